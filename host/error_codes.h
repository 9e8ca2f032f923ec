// Host error numbers: the numbers the driver hands to the runtime as the
// result of an operation. The runtime owns the message texts; the numbers are
// fixed by the runtime and must never change. This header is the only place
// they are written down; every handler names its number from here.
//
// Numbers chosen by the runtime's declaration-error services (DFSet*), by the
// name checks and by the operating system are passed through unchanged and do
// not appear here.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

namespace qvl::err {

inline constexpr int32_t kNone = 0;
// The table was closed while a build or pack reported progress; never
// reported to the runtime and stored as 0.
inline constexpr int32_t kCancelledQuietly = -1;

inline constexpr int32_t kFileNotFound = 2;  // also: remote lookup for a null declaration
inline constexpr int32_t kPathNotFound = 3;
inline constexpr int32_t kAccessDenied = 5;
inline constexpr int32_t kNoMemory = 8;  // also: a string argument that cannot be copied
inline constexpr int32_t kTableLocked = 32;
inline constexpr int32_t kNoRecord = 33;
inline constexpr int32_t kRecordGone = 35;
inline constexpr int32_t kNotDataFile = 36;
inline constexpr int32_t kNotAvailable = 37;  // unwound failure without a control block, ...
inline constexpr int32_t kDuplicateKey = 40;
inline constexpr int32_t kHeldElsewhere = 43;
inline constexpr int32_t kEmptyName = 45;
inline constexpr int32_t kDefinitionMismatch = 47;  // sets unbind-pending
inline constexpr int32_t kOpenFileProperty = 52;
inline constexpr int32_t kNotCreatable = 54;
inline constexpr int32_t kBadLayout = 75;
inline constexpr int32_t kBadComponentList = 76;
inline constexpr int32_t kNullState = 78;  // a state handle that names no live saved state
inline constexpr int32_t kUnsupported = 80;
inline constexpr int32_t kRecordChanged = 89;
inline constexpr int32_t kCorrupt = 90;
inline constexpr int32_t kBuildCancelled = 93;
inline constexpr int32_t kRemoteDriverNotFound = 95;
inline constexpr int32_t kRemoteFileNotFound = 96;

// A key operation whose key slot is null, or whose key has no control block
// of this declaration: refused as an operation that cannot be done with the
// arguments given.
inline constexpr int32_t kBadKeyArgument = kUnsupported;
// A memo or BLOB operation whose memo number is 0 or beyond the declaration's memos.
inline constexpr int32_t kBadMemoArgument = kUnsupported;

}  // namespace qvl::err

// Message numbers of the runtime's message texts the driver asks for.
namespace qvl::msg {

inline constexpr int32_t kCorruption = 4101;  // "possible data corruption in file"

}  // namespace qvl::msg
