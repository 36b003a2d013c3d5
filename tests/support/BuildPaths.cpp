/*
 * Turns path macros, which must be string literals, into strings built once on first use, so the
 * returned references stay valid while tests run.
 */
#include "support/BuildPaths.h"

namespace korvel::test {

const std::string& testBinaryDir() {
    static const std::string path = KORVEL_TEST_BINARY_DIR;
    return path;
}

const std::string& sourceDir() {
    static const std::string path = KORVEL_SOURCE_DIR;
    return path;
}

const std::string& resourcesDir() {
    static const std::string path = KORVEL_SOURCE_DIR "/resources";
    return path;
}

std::string probePath() { return testBinaryDir() + "/tools/korvel-probe"; }

}  // namespace korvel::test
