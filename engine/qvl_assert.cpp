/*
 * Reports a failed condition with its place, then ends the process.
 */
#include "engine/qvl_assert.h"

#include <cstdio>
#include <cstdlib>

namespace qvl {

void AssertionFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
    // abort need not flush buffered output.
    std::fflush(stderr);
    std::abort();
}

}  // namespace qvl
