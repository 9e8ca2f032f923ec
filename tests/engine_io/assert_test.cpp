// The contract checks are on where they should be: a sanitizer build stops at a failed one.
#include <gtest/gtest.h>

#include "engine/qvl_assert.h"

namespace qvl {
namespace {

#ifndef NDEBUG
TEST(Contracts, AFailedAssertionStopsTheProcess) {
    EXPECT_DEATH(QVL_ASSERT(1 + 1 == 3), "assertion failed: 1 \\+ 1 == 3");
}
#endif

}  // namespace
}  // namespace qvl
