// The operation catalogue: one row per operation number the entry can
// receive (0x00..0x70). For each operation it gives the strings and the key
// the entry takes, the numeric argument slots in order, what happens while
// the declaration is redirected to a remote driver, and the per-operation
// behaviours of the entry (name refresh, corruption gate, deferral, string
// result, BLOB touched flags, recorded position).
//
// The list below (QVL_OPERATIONS) is the only place these facts are written.
// The OP_ constants, the row table, the dispatcher, the registration record's
// operation list and the property code are all generated from or read it.
//
// Thread-safety: constant data only.
#pragma once

#include <array>
#include <cstdint>

namespace qvl {

// Kind of one numeric argument slot. Every slot is 4 bytes in the list; the
// kind says how much of it is meaningful (u8: low byte, u16: low half).
enum class Slot : uint8_t { kNone, kU8, kU16, kI32, kU32 };

// What the entry does with an operation while the declaration is redirected.
enum class Remote : uint8_t {
    kLocal,    // runs locally as usual
    kRefused,  // fails with 80
    kForward,  // the entry passes it to the remote driver
    kHandler,  // the handler decides; when it forwards it uses RemoteArgs
};

// The argument form passed to the remote driver after the remote handle and
// the operation number.
enum class RemoteArgs : uint8_t {
    kNone,         // ()
    kSlot0,        // (first numeric slot)
    kKeyNumber,    // (key number)
    kZeroText,     // (0, &text, &textLength)
    kKeyText,      // (key number, &text, &textLength)
    kZeroS1,       // (0, s1 pointer, s1 length)
    kKeyS1,        // (key number, s1 pointer, s1 length)
    kPropertySet,  // s1 and s2 pushed back, then (property number, index, &flags)
    kPropertyGet,  // (s1 pointer, index, &text, &textLength)
    kMessage,      // (s1 pointer, 0, &text, &textLength)
};

// Behaviour flags of a row.
enum OpFlag : uint16_t {
    kListed = 0x0001,             // accepted by the entry; numbers without it give 80
    kNameRefresh = 0x0002,        // refresh the control block's names while closed
    kPassesGate = 0x0004,         // runs although a corruption code is pending
    kDeferrable = 0x0008,         // may be postponed (state flag 0x8000)
    kStringResult = 0x0010,       // the entry pushes a string result
    kClearsBlobTouched = 0x0020,  // the after-operation step clears BLOB touched flags
    kRecordsPosition = 0x0040,    // position recorded for state saving (runtime flag 0x04)
    kOneOnError = 0x0080,         // number = 1 when the operation fails
    kKeyByNumber = 0x0100,        // the key slot may hold a key number from 1 instead of a KeyDecl*
};

// X(number, name, strings, key, slot1, slot2, slot3, remote, remoteArgs,
//   flags, registration index)
// strings: how many strings the entry pops (s1, then s2). key: 1 when the
// first list slot is a KeyDecl*. registration index: position in the
// registration record's operation list, -1 when not announced there.
#define QVL_OPERATIONS(X)                                                                          \
    /* Records and navigation */                                                                   \
    X(0x01, OP_ADD, 0, 0, kNone, kNone, kNone, kRefused, kNone, kListed | kClearsBlobTouched, 0)   \
    X(0x04, OP_APPEND, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed | kClearsBlobTouched, 1)  \
    X(0x0B, OP_DELETE, 0, 0, kNone, kNone, kNone, kRefused, kNone, kListed | kClearsBlobTouched,   \
      12)                                                                                          \
    X(0x1E, OP_PUT, 0, 0, kNone, kNone, kNone, kRefused, kNone, kListed | kClearsBlobTouched, 37)  \
    X(0x36, OP_PUT_POINTER, 0, 0, kU32, kNone, kNone, kLocal, kNone, kListed | kClearsBlobTouched, \
      38)                                                                                          \
    X(0x0F, OP_GET_KEY, 0, 1, kNone, kNone, kNone, kLocal, kNone, kListed | kClearsBlobTouched,    \
      17)                                                                                          \
    X(0x10, OP_GET_POINTER, 0, 0, kU32, kNone, kNone, kLocal, kNone, kListed | kClearsBlobTouched, \
      18)                                                                                          \
    X(0x11, OP_GET_KEY_POINTER, 0, 1, kU32, kNone, kNone, kLocal, kNone,                           \
      kListed | kClearsBlobTouched, 19)                                                            \
    X(0x42, OP_REGET_FILE, 1, 0, kNone, kNone, kNone, kLocal, kNone, kListed | kClearsBlobTouched, \
      41)                                                                                          \
    X(0x43, OP_REGET_KEY, 1, 1, kNone, kNone, kNone, kLocal, kNone, kListed | kClearsBlobTouched,  \
      42)                                                                                          \
    X(0x18, OP_NEXT, 0, 0, kNone, kNone, kNone, kForward, kNone,                                   \
      kListed | kClearsBlobTouched | kRecordsPosition, 28)                                         \
    X(0x1F, OP_PREV, 0, 0, kNone, kNone, kNone, kForward, kNone,                                   \
      kListed | kClearsBlobTouched | kRecordsPosition, 36)                                         \
    X(0x31, OP_SKIP, 0, 0, kI32, kNone, kNone, kLocal, kNone, kListed, 60)                         \
    X(0x0E, OP_END_TEST, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed | kOneOnError, 7)       \
    X(0x02, OP_START_TEST, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed | kOneOnError, 2)     \
    X(0x1B, OP_POINTER, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, 32)                     \
    X(0x1C, OP_POINTER_KEY, 0, 1, kNone, kNone, kNone, kLocal, kNone, kListed, 33)                 \
    X(0x3D, OP_POSITION_FILE, 0, 0, kNone, kNone, kNone, kForward, kZeroText,                      \
      kListed | kStringResult, 34)                                                                 \
    X(0x3E, OP_POSITION_KEY, 0, 1, kNone, kNone, kNone, kForward, kKeyText,                        \
      kListed | kStringResult, 35)                                                                 \
    X(0x20, OP_RECORDS, 0, 0, kNone, kNone, kNone, kRefused, kNone, kListed, 39)                   \
    X(0x21, OP_RECORDS_KEY, 0, 1, kNone, kNone, kNone, kLocal, kNone, kListed, 40)                 \
    X(0x5F, OP_RECORDS_ABOVE, 0, 0, kU32, kNone, kNone, kLocal, kNone, kListed, -1)                \
    X(0x0C, OP_DUPLICATE_ANY, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, 13)               \
    X(0x39, OP_DUPLICATE_KEY, 0, 1, kNone, kNone, kNone, kLocal, kNone, kListed, 14)               \
    X(0x52, OP_CLEAR, 0, 0, kI32, kNone, kNone, kLocal, kNone, kListed, -1)                        \
    X(0x49, OP_CURRENT_KEY, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, -1)                 \
    /* Sequence setting */                                                                         \
    X(0x29, OP_SET_FILE, 0, 0, kNone, kNone, kNone, kForward, kNone, kListed, 50)                  \
    X(0x2B, OP_SET_FILE_POINTER, 0, 0, kI32, kNone, kNone, kLocal, kNone, kListed, 52)             \
    X(0x2A, OP_SET_FILE_KEY, 0, 1, kNone, kNone, kNone, kLocal, kNone, kListed, 51)                \
    X(0x2C, OP_SET_KEY, 0, 1, kNone, kNone, kNone, kForward, kKeyNumber, kListed, 53)              \
    X(0x2E, OP_SET_KEY_POINTER, 0, 1, kI32, kNone, kNone, kLocal, kNone, kListed, 56)              \
    X(0x2D, OP_SET_KEY_KEY, 0, 1, kNone, kNone, kNone, kForward, kKeyNumber, kListed, 55)          \
    X(0x2F, OP_SET_KEY_KEY_POINTER, 0, 1, kI32, kNone, kNone, kLocal, kNone, kListed, 54)          \
    X(0x3F, OP_RESET_FILE, 1, 0, kNone, kNone, kNone, kForward, kZeroS1, kListed, 46)              \
    X(0x40, OP_RESET_KEY, 1, 1, kNone, kNone, kNone, kForward, kKeyS1, kListed, 47)                \
    /* Holding, locking and transactions */                                                        \
    X(0x12, OP_HOLD, 0, 0, kNone, kNone, kNone, kRefused, kNone, kListed, 22)                      \
    X(0x13, OP_HOLD_TIMED, 0, 0, kI32, kNone, kNone, kLocal, kNone, kListed, 23)                   \
    X(0x24, OP_RELEASE, 0, 0, kNone, kNone, kNone, kRefused, kNone, kListed, 43)                   \
    X(0x3A, OP_WATCH, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, 63)                       \
    X(0x41, OP_SKIP_MEMOS, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, 29)                  \
    X(0x14, OP_LOCK, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, 24)                        \
    X(0x15, OP_LOCK_TIMED, 0, 0, kI32, kNone, kNone, kLocal, kNone, kListed, 25)                   \
    X(0x32, OP_UNLOCK, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, 62)                      \
    X(0x16, OP_LOGOUT, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, 26)                      \
    X(0x08, OP_COMMIT, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, 9)                       \
    X(0x28, OP_ROLLBACK, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, 48)                    \
    X(0x5C, OP_BATCH_BEGIN, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, -1)                 \
    X(0x5D, OP_BATCH_END, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, -1)                   \
    X(0x1D, OP_FLUSH, 0, 0, kNone, kNone, kNone, kRefused, kNone, kListed, 16)                     \
    X(0x23, OP_EXCLUSIVE_BEGIN, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, -1)             \
    X(0x27, OP_EXCLUSIVE_END, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, -1)               \
    /* Files, tables and keys */                                                                   \
    X(0x19, OP_OPEN, 0, 0, kU32, kNone, kNone, kForward, kSlot0, kListed | kNameRefresh, 30)       \
    X(0x30, OP_OPEN_2, 0, 0, kU32, kNone, kNone, kForward, kSlot0, kListed | kNameRefresh, 59)     \
    X(0x0A, OP_CREATE, 0, 0, kNone, kNone, kNone, kHandler, kNone, kListed | kNameRefresh, 11)     \
    X(0x07, OP_CLOSE, 0, 0, kNone, kNone, kNone, kForward, kNone, kListed | kPassesGate, 8)        \
    X(0x68, OP_UNBIND, 0, 0, kU32, kNone, kNone, kHandler, kSlot0, kListed, -1)                    \
    X(0x0D, OP_EMPTY, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed | kNameRefresh, 15)        \
    X(0x25, OP_REMOVE, 0, 0, kNone, kNone, kNone, kRefused, kNone,                                 \
      kListed | kNameRefresh | kPassesGate, 44)                                                    \
    X(0x09, OP_COPY, 1, 0, kNone, kNone, kNone, kRefused, kNone, kListed | kNameRefresh, 10)       \
    X(0x26, OP_RENAME, 1, 0, kNone, kNone, kNone, kLocal, kNone, kListed | kNameRefresh, 45)       \
    X(0x03, OP_BUILD_ALL, 0, 0, kNone, kNone, kNone, kRefused, kNone,                              \
      kListed | kNameRefresh | kDeferrable, 4)                                                     \
    X(0x06, OP_BUILD_KEY, 0, 1, kNone, kNone, kNone, kLocal, kNone, kListed | kDeferrable, 5)      \
    X(0x05, OP_BUILD_INDEX, 1, 1, kNone, kNone, kNone, kLocal, kNone, kListed | kDeferrable, 3)    \
    X(0x22, OP_BUILD_INDEX_FILTERED, 2, 1, kNone, kNone, kNone, kLocal, kNone,                     \
      kListed | kDeferrable, 64)                                                                   \
    X(0x1A, OP_PACK, 0, 0, kNone, kNone, kNone, kRefused, kNone,                                   \
      kListed | kNameRefresh | kDeferrable, 31)                                                    \
    X(0x54, OP_RUN_DEFERRED, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, -1)                \
    X(0x34, OP_BYTES, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed | kNameRefresh, 6)         \
    X(0x17, OP_NAME, 0, 0, kNone, kNone, kNone, kLocal, kNone,                                     \
      kListed | kNameRefresh | kPassesGate | kStringResult, 27)                                    \
    X(0x38, OP_IGNORED, 0, 0, kNone, kNone, kNone, kRefused, kNone, kListed, 61)                   \
    X(0x5B, OP_ENTRY_ADDRESS, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, -1)               \
    X(0x6B, OP_LIGHT_BIND, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, -1)                  \
    X(0x6C, OP_NO_ACTION, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, -1)                   \
    X(0x4A, OP_RETURN_ZERO, 0, 0, kNone, kNone, kNone, kLocal, kNone, kListed, -1)                 \
    /* Properties, memos and BLOBs, state */                                                       \
    X(0x47, OP_SET_PROPERTY, 2, 0, kI32, kNone, kNone, kHandler, kPropertySet, kListed, 57)        \
    X(0x48, OP_GET_PROPERTY, 1, 0, kI32, kNone, kNone, kHandler, kPropertyGet,                     \
      kListed | kNameRefresh | kStringResult, 20)                                                  \
    X(0x55, OP_SET_KEY_PROPERTY, 2, 1, kI32, kNone, kNone, kLocal, kNone, kListed | kKeyByNumber,  \
      58)                                                                                          \
    X(0x56, OP_GET_KEY_PROPERTY, 1, 1, kI32, kNone, kNone, kLocal, kNone,                          \
      kListed | kStringResult | kKeyByNumber, 21)                                                  \
    X(0x4B, OP_BLOB_READ, 0, 0, kU16, kU32, kU32, kLocal, kNone, kListed, 65)                      \
    X(0x4C, OP_BLOB_WRITE, 0, 0, kU16, kU32, kU32, kLocal, kNone, kListed, 66)                     \
    X(0x4D, OP_BLOB_SIZE, 0, 0, kU16, kNone, kNone, kLocal, kNone, kListed, 67)                    \
    X(0x4E, OP_SET_BLOB_PROPERTY, 2, 0, kU16, kNone, kNone, kLocal, kNone, kListed, 68)            \
    X(0x4F, OP_GET_BLOB_PROPERTY, 1, 0, kU16, kNone, kNone, kLocal, kNone,                         \
      kListed | kStringResult, 69)                                                                 \
    X(0x3C, OP_SEND, 1, 0, kNone, kNone, kNone, kHandler, kMessage,                                \
      kListed | kNameRefresh | kStringResult, 49)                                                  \
    X(0x62, OP_SAVE_STATE, 0, 0, kU8, kNone, kNone, kLocal, kNone, kListed, 70)                    \
    X(0x63, OP_RESTORE_STATE, 0, 0, kU32, kU8, kNone, kLocal, kNone, kListed, 71)                  \
    X(0x66, OP_FREE_STATE, 0, 0, kU32, kNone, kNone, kLocal, kNone, kListed, 72)                   \
    /* Unsupported numbers that still take arguments or give a string */                           \
    X(0x58, OP_RESERVED_58, 1, 0, kNone, kNone, kNone, kLocal, kNone, 0, -1)                       \
    X(0x59, OP_RESERVED_59, 1, 1, kNone, kNone, kNone, kLocal, kNone, 0, -1)                       \
    X(0x5A, OP_RESERVED_5A, 1, 0, kNone, kNone, kNone, kLocal, kNone, 0, -1)                       \
    X(0x61, OP_RESERVED_61, 1, 0, kNone, kNone, kNone, kLocal, kNone, 0, -1)                       \
    X(0x60, OP_RESERVED_60, 0, 0, kNone, kNone, kNone, kLocal, kNone, kStringResult, -1)

#define QVL_OP_CONSTANT(num, name, ...) name = num,
enum OpNumber : int32_t { QVL_OPERATIONS(QVL_OP_CONSTANT) };
#undef QVL_OP_CONSTANT

// One row of the catalogue.
struct OperationInfo {
    int32_t number = 0;
    const char* name = nullptr;  // "OP_ADD"; null for numbers not in the list
    uint8_t strings = 0;         // strings popped: 0, 1 (s1) or 2 (s1, s2)
    bool key = false;            // first list slot is a KeyDecl*
    Slot slots[3] = {Slot::kNone, Slot::kNone, Slot::kNone};
    uint8_t slotCount = 0;
    Remote remote = Remote::kLocal;
    RemoteArgs remoteArgs = RemoteArgs::kNone;
    uint16_t flags = 0;
    int8_t registrationIndex = -1;

    constexpr bool Has(uint16_t f) const { return (flags & f) != 0; }
};

inline constexpr int32_t kHighestOperation = 0x70;
inline constexpr int32_t kOperationCount = kHighestOperation + 1;

namespace detail {
constexpr OperationInfo MakeRow(int32_t number, const char* name, uint8_t strings, bool key, Slot a,
                                Slot b, Slot c, Remote remote, RemoteArgs args, uint16_t flags,
                                int8_t reg) {
    OperationInfo row;
    row.number = number;
    row.name = name;
    row.strings = strings;
    row.key = key;
    row.slots[0] = a;
    row.slots[1] = b;
    row.slots[2] = c;
    row.slotCount =
        static_cast<uint8_t>((a != Slot::kNone) + (b != Slot::kNone) + (c != Slot::kNone));
    row.remote = remote;
    row.remoteArgs = args;
    row.flags = flags;
    row.registrationIndex = reg;
    return row;
}

constexpr std::array<OperationInfo, kOperationCount> BuildCatalogue() {
    std::array<OperationInfo, kOperationCount> rows{};
    for (int32_t i = 0; i < kOperationCount; ++i) rows[i].number = i;
#define QVL_OP_ROW(num, name, str, key, a, b, c, remote, args, flags, reg)                    \
    rows[num] = MakeRow(num, #name, str, key != 0, Slot::a, Slot::b, Slot::c, Remote::remote, \
                        RemoteArgs::args, static_cast<uint16_t>(flags), reg);
    QVL_OPERATIONS(QVL_OP_ROW)
#undef QVL_OP_ROW
    return rows;
}
}  // namespace detail

// The catalogue, indexed by operation number.
inline constexpr std::array<OperationInfo, kOperationCount> kCatalogue = detail::BuildCatalogue();

// The row of an operation number; numbers outside 0..0x70 get the row of an
// unlisted number (no arguments, unsupported).
inline const OperationInfo& OperationRow(int32_t op) {
    // Any number past the table behaves like an unlisted one; 0x00 is never
    // listed, so its row serves.
    if (op < 0 || op > kHighestOperation) return kCatalogue[0];
    return kCatalogue[op];
}

// Number of operations announced in the registration record.
inline constexpr int kAnnouncedOperationCount = [] {
    int n = 0;
    for (const auto& row : kCatalogue) n += row.registrationIndex >= 0;
    return n;
}();

// The announced operation numbers in the order of the registration record.
inline constexpr std::array<uint8_t, kAnnouncedOperationCount> kAnnouncedOperations = [] {
    std::array<uint8_t, kAnnouncedOperationCount> list{};
    for (const auto& row : kCatalogue)
        if (row.registrationIndex >= 0)
            list[row.registrationIndex] = static_cast<uint8_t>(row.number);
    return list;
}();

static_assert(kAnnouncedOperationCount == 73);
static_assert(
    [] {
        bool seen[kAnnouncedOperationCount] = {};
        for (const auto& row : kCatalogue) {
            if (row.registrationIndex < 0) continue;
            if (row.registrationIndex >= kAnnouncedOperationCount || seen[row.registrationIndex])
                return false;
            seen[row.registrationIndex] = true;
        }
        return true;
    }(),
    "every announced operation has its own place in the registration list");

}  // namespace qvl
