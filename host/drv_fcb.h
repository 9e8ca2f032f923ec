// The driver's control block of one declaration (Drv_FCB) and its three
// descriptor tables: one Drv_FLD per field of the record layout, one Drv_KCB
// per key and one Drv_MCB per memo or BLOB.
//
// Layout. All four are byte-packed; the runtime receives the control block in
// drv_check_state, drv_update_state and its trace object and reads some of its
// slots, so every offset below is part of the interface and is pinned by a
// static_assert. Integers are little-endian (both targets are 32-bit x86).
//
// Ownership. The control block hangs on FileDecl slot +0x0C from binding
// until it is destroyed (interface/binding.h). It owns every text copy, the
// descriptor arrays, the component arrays, the memo value buffers, the saved
// positions, the deferred-operation strings and the redirection text; all of
// them come from the runtime's allocator (Orv_Alloc / Orv_Free). The physical
// file object, cursors and collation data belong to the table layer, which
// releases them when the table is closed.
//
// Thread-safety: a control block is used only inside the entry's locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/file_decl.h"

namespace qvl {

class TraceFile;
struct StoreFile;
struct Cursor;
struct RegistrationRecord;

// Attribute bits of Drv_FCB::attributes (copied from FileDecl +0x3E). The bits named by their
// value are the runtime's: copied, not interpreted.
enum FcbAttr : uint8_t {
    FCB_ATTR_01 = 0x01,      // <- FILE_ATTR_02
    FCB_ATTR_CREATE = 0x02,  // <- FILE_ATTR_CREATE: the file may be created
    FCB_ATTR_04 = 0x04,      // <- FILE_ATTR_08
    FCB_ATTR_THREAD = 0x08,  // <- FILE_ATTR_THREAD: per-thread declaration
    FCB_ATTR_OEM = 0x10,     // <- FILE_ATTR_OEM
    FCB_ATTR_20 = 0x20,      // <- FILE_ATTR_40
};

// State flags of Drv_FCB::stateFlags.
enum FcbState : uint32_t {
    FCB_STATE_OPEN = 0x0001,
    // Set by the runtime: OP_BYTES gives the record length instead of the file's, and a
    // duplicate test passes over the current record's own entry.
    FCB_STATE_RECORD_LEVEL = 0x0002,
    // Set by the runtime: commits are deferred as in a batch, so OP_BATCH_BEGIN adds nothing.
    FCB_STATE_RUNTIME_BATCHING = 0x0008,
    FCB_STATE_WRITE = 0x0040,
    FCB_STATE_DENY_WRITE = 0x0080,
    FCB_STATE_RUNNING_DEFERRED = 0x4000,
    FCB_STATE_DEFER_NEXT = 0x8000,
};

// Runtime flags of Drv_FCB::runtimeFlags (set by the runtime).
enum FcbRuntimeFlag : uint32_t {
    FCB_RT_CLEAR_ERROR = 0x01,      // clear the host error after success
    FCB_RT_ZERO_STATEMENT = 0x02,   // store 0 as the last statement
    FCB_RT_RECORD_LAST_OP = 0x04,   // keep last operation, error and read position
    FCB_RT_STORE_STATEMENT = 0x10,  // store the operation as the last statement
    FCB_RT_DROP_RESYNC = 0x20,      // drop the re-synchronisation position
};

// Name-refresh blockers of Drv_FCB::refreshBlockers.
enum FcbRefreshBlocker : uint32_t {
    FCB_KEEP_NAME = 0x01,
    FCB_KEEP_OWNER = 0x02,
    FCB_KEEP_DRIVER_STRING = 0x04,
};

// Flags of Drv_KCB::flags.
enum KcbFlag : uint8_t {
    KCB_DUP = 0x01,
    KCB_OPT = 0x02,
    KCB_NOCASE = 0x04,
    KCB_08 = 0x08,
    KCB_10 = 0x10,
    KCB_INDEX = 0x20,               // <- KEY_INDEX
    KCB_RUNTIME_COMPONENTS = 0x40,  // index without components: set at run time
};

#pragma pack(push, 1)

struct Drv_FLD {
    uint8_t type;           // +0x00 type code
    uint32_t offset;        // +0x01 offset in the record
    char* name;             // +0x05 the external name copy, or the label when that is empty
    char* label;            // +0x09
    char* extName;          // +0x0D
    uint32_t subFields;     // +0x11 structures only
    uint32_t elements;      // +0x15 product of the dimensions, 1 without
    uint32_t totalSize;     // +0x19 element size x elements
    uint32_t overlays;      // +0x1D 1 when it lies over storage of an earlier field
    uint32_t overlaidItem;  // +0x21 layout item number of the field overlaid, else 0
    uint32_t number;        // +0x25 field number from 0
    uint8_t nameFromLabel;  // +0x29
    // +0x2A decimal: places (1 byte) then element size (1 byte);
    //       strings: element size (4 bytes).
    union {
        struct {
            uint8_t places;
            uint8_t elemSize;
        } decimal;
        uint32_t stringSize;
    } u;
    char* aux;  // +0x2E strings: auxiliary text copy
};

// One key component: the field and its direction.
struct KeyComponent {
    Drv_FLD* field;
    uint32_t descending;  // 1 descending, 0 ascending
};

struct Drv_KCB {
    Drv_FCB* fcb;              // +0x00 owner
    char* name;                // +0x04
    char* extName;             // +0x08
    KeyComponent* components;  // +0x0C
    uint32_t nComponents;      // +0x10
    uint8_t flags;             // +0x14 KcbFlag
    uint32_t unused15;         // +0x15
    uint32_t index;            // +0x19 key number from 0
    KeyDecl* decl;             // +0x1D
    uint32_t fileKeyNumber;    // +0x21 the key's number in the file (record kind of its entries)
    void* store;               // +0x25 the physical file, or a private store of a run-time index
    Cursor* cursor;            // +0x29
};

struct Drv_MCB {
    char* name;           // +0x00
    char* extName;        // +0x04
    char* buffer;         // +0x08 value buffer, declared size, filled with spaces
    uint32_t size;        // +0x0C declared size
    uint32_t flags;       // +0x10 MEMO_BINARY, MEMO_BLOB
    Drv_FCB* fcb;         // +0x14 owner
    MemoDecl* decl;       // +0x18
    Cursor* cursor;       // +0x1C
    uint32_t blobSize;    // +0x20
    void* blobData;       // +0x24 locked data pointer
    void* blobHandle;     // +0x28 movable memory handle
    uint8_t blobTouched;  // +0x2C
    char* watchCopy;      // +0x2D copy of a non-BLOB memo for watching
};

struct Drv_FCB {
    char* name;                // +0x00 file name; after open the full name with the table
    char* importTable;         // +0x04 table chosen in the import dialog, or null
    char* owner;               // +0x08
    char* driverString;        // +0x0C
    uint8_t attributes;        // +0x10 FcbAttr
    uint8_t* record;           // +0x11 record buffer
    uint32_t recordLen;        // +0x15
    Drv_MCB* memos;            // +0x19
    uint32_t nMemos;           // +0x1D
    Drv_KCB* keys;             // +0x21
    uint32_t nKeys;            // +0x25
    Drv_FLD* fields;           // +0x29
    uint32_t nFields;          // +0x2D
    uint32_t accessMode;       // +0x31 access mode of the last open
    int32_t lastOp;            // +0x35
    int32_t lastOpError;       // +0x39
    int32_t lastStatement;     // +0x3D
    uint32_t runtimeFlags;     // +0x41 FcbRuntimeFlag
    uint32_t stateFlags;       // +0x45 FcbState
    uint32_t refreshBlockers;  // +0x49 FcbRefreshBlocker
    int32_t lastError;         // +0x4D
    TraceFile* trace;          // +0x51
    uint8_t unbindPending;     // +0x55
    int32_t deferredOp;        // +0x56
    Drv_KCB* deferredKcb;      // +0x5A
    char* deferredS1;          // +0x5E
    char* deferredS2;          // +0x62
    uint16_t progressStep;     // +0x66
    uint16_t progressPercent;  // +0x68
    char* redirection;         // +0x6A redirection text
    const RegistrationRecord* registration;  // +0x6E
    FileDecl* decl;                          // +0x72
    Drv_KCB* currentKey;                     // +0x76 null in file order
    uint8_t* savedPos;                       // +0x7A position after the last read
    uint32_t savedPosLen;                    // +0x7E
    uint8_t* resyncPos;                      // +0x82 re-synchronisation position
    uint32_t resyncPosLen;                   // +0x86
    uint8_t* resetPos;                       // +0x8A copy of the last reset position
    uint32_t resetPosLen;                    // +0x8E
    int32_t holdWait;                        // +0x92 seconds, -1 for none
    KeyDecl* setFileKey;                     // +0x96
    int32_t setPointer;                      // +0x9A
    uint8_t rebindRequest;                   // +0x9E
    uint16_t opFlags;                        // +0x9F table layer
    uint32_t tableNumber;                    // +0xA1 stored byte order
    int32_t navState;                        // +0xA5
    void* navKey;                            // +0xA9
    void* navSearch;                         // +0xAD
    uint32_t currentPointer;                 // +0xB1 stored byte order
    char* positionBuffer;                    // +0xB5
    int32_t pendingHoldWait;                 // +0xB9
    uint8_t* watchImage;                     // +0xBD
    uint8_t* compareImage;                   // +0xC1
    int32_t holdClock;                       // +0xC5
    StoreFile* file;                         // +0xC9
    Cursor* statsCursor;                     // +0xCD
    Cursor* dataCursor;                      // +0xD1
    uint32_t pendingCorruption;              // +0xD5
    uint32_t opsSinceCommit;                 // +0xD9
    uint8_t batching;                        // +0xDD
    uint8_t noDecimalCheck;                  // +0xDE
    void* collation;                         // +0xDF
};

#pragma pack(pop)

static_assert(sizeof(void*) == 4, "the control block is laid out for 32-bit targets");

static_assert(offsetof(Drv_FLD, type) == 0x00);
static_assert(offsetof(Drv_FLD, offset) == 0x01);
static_assert(offsetof(Drv_FLD, name) == 0x05);
static_assert(offsetof(Drv_FLD, label) == 0x09);
static_assert(offsetof(Drv_FLD, extName) == 0x0D);
static_assert(offsetof(Drv_FLD, subFields) == 0x11);
static_assert(offsetof(Drv_FLD, elements) == 0x15);
static_assert(offsetof(Drv_FLD, totalSize) == 0x19);
static_assert(offsetof(Drv_FLD, overlays) == 0x1D);
static_assert(offsetof(Drv_FLD, overlaidItem) == 0x21);
static_assert(offsetof(Drv_FLD, number) == 0x25);
static_assert(offsetof(Drv_FLD, nameFromLabel) == 0x29);
static_assert(offsetof(Drv_FLD, u) == 0x2A);
static_assert(offsetof(Drv_FLD, aux) == 0x2E);
static_assert(sizeof(Drv_FLD) == 50);

static_assert(sizeof(KeyComponent) == 8);
static_assert(offsetof(Drv_KCB, fcb) == 0x00);
static_assert(offsetof(Drv_KCB, name) == 0x04);
static_assert(offsetof(Drv_KCB, extName) == 0x08);
static_assert(offsetof(Drv_KCB, components) == 0x0C);
static_assert(offsetof(Drv_KCB, nComponents) == 0x10);
static_assert(offsetof(Drv_KCB, flags) == 0x14);
static_assert(offsetof(Drv_KCB, unused15) == 0x15);
static_assert(offsetof(Drv_KCB, index) == 0x19);
static_assert(offsetof(Drv_KCB, decl) == 0x1D);
static_assert(offsetof(Drv_KCB, fileKeyNumber) == 0x21);
static_assert(offsetof(Drv_KCB, store) == 0x25);
static_assert(offsetof(Drv_KCB, cursor) == 0x29);
static_assert(sizeof(Drv_KCB) == 45);

static_assert(offsetof(Drv_MCB, name) == 0x00);
static_assert(offsetof(Drv_MCB, extName) == 0x04);
static_assert(offsetof(Drv_MCB, buffer) == 0x08);
static_assert(offsetof(Drv_MCB, size) == 0x0C);
static_assert(offsetof(Drv_MCB, flags) == 0x10);
static_assert(offsetof(Drv_MCB, fcb) == 0x14);
static_assert(offsetof(Drv_MCB, decl) == 0x18);
static_assert(offsetof(Drv_MCB, cursor) == 0x1C);
static_assert(offsetof(Drv_MCB, blobSize) == 0x20);
static_assert(offsetof(Drv_MCB, blobData) == 0x24);
static_assert(offsetof(Drv_MCB, blobHandle) == 0x28);
static_assert(offsetof(Drv_MCB, blobTouched) == 0x2C);
static_assert(offsetof(Drv_MCB, watchCopy) == 0x2D);
static_assert(sizeof(Drv_MCB) == 49);

static_assert(offsetof(Drv_FCB, name) == 0x00);
static_assert(offsetof(Drv_FCB, importTable) == 0x04);
static_assert(offsetof(Drv_FCB, owner) == 0x08);
static_assert(offsetof(Drv_FCB, driverString) == 0x0C);
static_assert(offsetof(Drv_FCB, attributes) == 0x10);
static_assert(offsetof(Drv_FCB, record) == 0x11);
static_assert(offsetof(Drv_FCB, recordLen) == 0x15);
static_assert(offsetof(Drv_FCB, memos) == 0x19);
static_assert(offsetof(Drv_FCB, nMemos) == 0x1D);
static_assert(offsetof(Drv_FCB, keys) == 0x21);
static_assert(offsetof(Drv_FCB, nKeys) == 0x25);
static_assert(offsetof(Drv_FCB, fields) == 0x29);
static_assert(offsetof(Drv_FCB, nFields) == 0x2D);
static_assert(offsetof(Drv_FCB, accessMode) == 0x31);
static_assert(offsetof(Drv_FCB, lastOp) == 0x35);
static_assert(offsetof(Drv_FCB, lastOpError) == 0x39);
static_assert(offsetof(Drv_FCB, lastStatement) == 0x3D);
static_assert(offsetof(Drv_FCB, runtimeFlags) == 0x41);
static_assert(offsetof(Drv_FCB, stateFlags) == 0x45);
static_assert(offsetof(Drv_FCB, refreshBlockers) == 0x49);
static_assert(offsetof(Drv_FCB, lastError) == 0x4D);
static_assert(offsetof(Drv_FCB, trace) == 0x51);
static_assert(offsetof(Drv_FCB, unbindPending) == 0x55);
static_assert(offsetof(Drv_FCB, deferredOp) == 0x56);
static_assert(offsetof(Drv_FCB, deferredKcb) == 0x5A);
static_assert(offsetof(Drv_FCB, deferredS1) == 0x5E);
static_assert(offsetof(Drv_FCB, deferredS2) == 0x62);
static_assert(offsetof(Drv_FCB, progressStep) == 0x66);
static_assert(offsetof(Drv_FCB, progressPercent) == 0x68);
static_assert(offsetof(Drv_FCB, redirection) == 0x6A);
static_assert(offsetof(Drv_FCB, registration) == 0x6E);
static_assert(offsetof(Drv_FCB, decl) == 0x72);
static_assert(offsetof(Drv_FCB, currentKey) == 0x76);
static_assert(offsetof(Drv_FCB, savedPos) == 0x7A);
static_assert(offsetof(Drv_FCB, savedPosLen) == 0x7E);
static_assert(offsetof(Drv_FCB, resyncPos) == 0x82);
static_assert(offsetof(Drv_FCB, resyncPosLen) == 0x86);
static_assert(offsetof(Drv_FCB, resetPos) == 0x8A);
static_assert(offsetof(Drv_FCB, resetPosLen) == 0x8E);
static_assert(offsetof(Drv_FCB, holdWait) == 0x92);
static_assert(offsetof(Drv_FCB, setFileKey) == 0x96);
static_assert(offsetof(Drv_FCB, setPointer) == 0x9A);
static_assert(offsetof(Drv_FCB, rebindRequest) == 0x9E);
static_assert(offsetof(Drv_FCB, opFlags) == 0x9F);
static_assert(offsetof(Drv_FCB, tableNumber) == 0xA1);
static_assert(offsetof(Drv_FCB, navState) == 0xA5);
static_assert(offsetof(Drv_FCB, navKey) == 0xA9);
static_assert(offsetof(Drv_FCB, navSearch) == 0xAD);
static_assert(offsetof(Drv_FCB, currentPointer) == 0xB1);
static_assert(offsetof(Drv_FCB, positionBuffer) == 0xB5);
static_assert(offsetof(Drv_FCB, pendingHoldWait) == 0xB9);
static_assert(offsetof(Drv_FCB, watchImage) == 0xBD);
static_assert(offsetof(Drv_FCB, compareImage) == 0xC1);
static_assert(offsetof(Drv_FCB, holdClock) == 0xC5);
static_assert(offsetof(Drv_FCB, file) == 0xC9);
static_assert(offsetof(Drv_FCB, statsCursor) == 0xCD);
static_assert(offsetof(Drv_FCB, dataCursor) == 0xD1);
static_assert(offsetof(Drv_FCB, pendingCorruption) == 0xD5);
static_assert(offsetof(Drv_FCB, opsSinceCommit) == 0xD9);
static_assert(offsetof(Drv_FCB, batching) == 0xDD);
static_assert(offsetof(Drv_FCB, noDecimalCheck) == 0xDE);
static_assert(offsetof(Drv_FCB, collation) == 0xDF);
static_assert(sizeof(Drv_FCB) == 227);

}  // namespace qvl
