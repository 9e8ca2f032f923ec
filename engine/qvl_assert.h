// QVL_ASSERT: a contract check of debug builds.
//
// QVL_ASSERT(condition) states a precondition (a REQUIRES clause) or an invariant where it must
// hold. Builds without NDEBUG (the sanitizer build) check it and stop the process at the first
// one that fails, with the condition and its place on stderr; release builds compile it away
// without evaluating the condition, so it may be as costly as the check needs.
//
// Damage read from a file is never asserted: it raises the corruption error. An assertion
// states what the code itself guarantees.
//
// Thread-safety: the check itself has no state.
#pragma once

namespace qvl {

[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line);

}  // namespace qvl

#ifdef NDEBUG
#define QVL_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#else
#define QVL_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::qvl::AssertionFailed(#condition, __FILE__, __LINE__))
#endif
