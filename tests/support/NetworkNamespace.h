#pragma once
// Runs one test of the current test program again inside a user and network namespace of its
// own, where only the loopback link exists and the test may bring links up and change routes
// without privileges on the host.
#include <string>

namespace korvel {

// True in the copy of the test program started by runTestInOwnNetworkNamespace.
bool inOwnNetworkNamespace();

// Brings the loopback link up; a fresh network namespace starts with it down.
bool setLoopbackUp();

// Starts this test program under unshare with only `testName` (Suite.Test) selected and expects
// that one test to pass. Skips the calling test where unshare or unprivileged namespaces are not
// available. Uses gtest assertions, so call it as the last statement of a test.
void runTestInOwnNetworkNamespace(const std::string& testName);

}  // namespace korvel
