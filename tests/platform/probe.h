// The second-process side of the cross-process lock and sharing test (see main.cpp).
#pragma once

#include <string>

namespace qvl::test {

// Records the path of this test program, so a test can start it again as a probe.
void SetSelfPath(const char* argv0);
const std::string& SelfPath();
// Runs the probes against dataFile and writes "name=result" lines to resultFile.
int RunProbe(const char* dataFile, const char* resultFile);

}  // namespace qvl::test
