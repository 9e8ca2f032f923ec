// Two-process checks: child copies of the test program in a role, and file signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace qvl::test {

// Child copies of the test program: Child in tests/support/child_process.h.
void Signal(const std::string& path);
bool AwaitSignal(const std::string& path);  // false after a minute without the signal

}  // namespace qvl::test
