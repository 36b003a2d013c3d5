#pragma once
// Where this build's files are: the build folder, the source tree and its resources. Only
// BuildPaths.cpp is compiled with these paths, so that every other file compiles the same in
// any checkout (and a compiler cache shares it between checkouts).
//
// Thread-safety: the values are fixed at build time; any thread may read them.
#include <string>

namespace korvel::test {

const std::string& testBinaryDir();
const std::string& sourceDir();
const std::string& resourcesDir();
// The build's korvel-probe.
std::string probePath();

}  // namespace korvel::test
