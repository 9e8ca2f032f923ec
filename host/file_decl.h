// Host declaration structures: how a program's file declaration looks to the driver.
//
// A program declares each file statically. The runtime hands the driver a `FileDecl*` on every
// call; the driver reads the slots below and writes only the slots marked "driver". The
// structures are byte-packed and their offsets are part of the interface between the runtime
// and the driver, so every slot is pinned by a static_assert (both targets are 32-bit).
//
// Ownership: the declaration and everything it points to (name texts, record buffer, layout,
// key and memo arrays) belong to the program. The driver owns what it hangs on the slots it
// writes (its control block, descriptor tables, memo value buffers) and clears them again.
//
// Text slots: a (pointer, length) pair. A length of -1 means the text is NUL-terminated, -2
// means its first byte holds the length; any other negative length is invalid.
//
// Record layout: `ClassLayout` is the runtime's descriptor of a record, a flat array of
// `FieldInfo` items. Item 0 describes the whole record (a structure); fields follow from
// item 1 in declaration order, and a structure's sub-fields follow it directly. A structure's
// `subFields` counts its direct sub-fields only (nested structures count as one each); use
// `ClassDesc::ItemSpan` (host/runtime.h) to step over a structure with everything inside it.
//
// Thread-safety: plain data; the program and the driver agree on who touches what when.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl {

// The driver's own descriptors; the runtime passes them around but does not look inside
// (except for the few control-block slots named in runtime.h).
struct Drv_FCB;
struct Drv_KCB;
struct Drv_MCB;
struct Drv_FLD;

// Field type codes of a record layout. This is the only list of them; everything else
// (the declaration API, the driver's binding, the definition record) reads it.
enum TypeCode : std::uint8_t {
    TYPE_UINT8 = 0x01,      // unsigned 8-bit
    TYPE_INT16 = 0x02,      // signed 16-bit, little-endian
    TYPE_UINT16 = 0x03,     // unsigned 16-bit
    TYPE_DATE = 0x04,       // unsigned 32-bit day number
    TYPE_TIME = 0x05,       // unsigned 32-bit time of day
    TYPE_INT32 = 0x06,      // signed 32-bit
    TYPE_UINT32 = 0x07,     // unsigned 32-bit
    TYPE_FLOAT32 = 0x08,    // IEEE single
    TYPE_FLOAT64 = 0x09,    // IEEE double
    TYPE_DECIMAL = 0x0A,    // packed decimal, sign in the high half of the first byte
    TYPE_DECIMAL_B = 0x0B,  // packed decimal, second form (overlay-only for the driver)
    TYPE_TEXT = 0x12,       // space-padded text
    TYPE_ZTEXT = 0x13,      // NUL-terminated text
    TYPE_CTEXT = 0x14,      // length byte followed by text
    TYPE_OPAQUE_15 = 0x15,  // host-private kinds: the driver keeps them only as overlays
    TYPE_STRUCT = 0x16,     // structure with sub-fields
    TYPE_OPAQUE_18 = 0x18,
    TYPE_OPAQUE_1B = 0x1B,
};

// One row per type code: the name used in messages and the natural element size of the
// scalar types (0 where the program chooses the size).
struct TypeCodeInfo {
    std::uint8_t code;
    const char* name;
    std::uint32_t naturalSize;
};

inline constexpr TypeCodeInfo kTypeCodes[] = {
    {TYPE_UINT8, "UINT8", 1},         {TYPE_INT16, "INT16", 2},
    {TYPE_UINT16, "UINT16", 2},       {TYPE_DATE, "DATE", 4},
    {TYPE_TIME, "TIME", 4},           {TYPE_INT32, "INT32", 4},
    {TYPE_UINT32, "UINT32", 4},       {TYPE_FLOAT32, "FLOAT32", 4},
    {TYPE_FLOAT64, "FLOAT64", 8},     {TYPE_DECIMAL, "DECIMAL", 0},
    {TYPE_DECIMAL_B, "DECIMAL_B", 0}, {TYPE_TEXT, "TEXT", 0},
    {TYPE_ZTEXT, "ZTEXT", 0},         {TYPE_CTEXT, "CTEXT", 0},
    {TYPE_OPAQUE_15, "OPAQUE_15", 4}, {TYPE_STRUCT, "STRUCT", 0},
    {TYPE_OPAQUE_18, "OPAQUE_18", 4}, {TYPE_OPAQUE_1B, "OPAQUE_1B", 4},
};

// Returns the row of a type code, or null for a code that is not in the list.
constexpr const TypeCodeInfo* FindTypeCode(std::uint8_t code) {
    for (const TypeCodeInfo& t : kTypeCodes)
        if (t.code == code) return &t;
    return nullptr;
}

// Attribute flags of FileDecl::attributes. The flags named by their value are the runtime's:
// the driver copies them into the control block and does not interpret them.
enum FileAttr : std::uint8_t {
    FILE_ATTR_02 = 0x02,
    FILE_ATTR_CREATE = 0x04,  // the file may be created
    FILE_ATTR_08 = 0x08,
    FILE_ATTR_THREAD = 0x10,  // per-thread declaration
    FILE_ATTR_OEM = 0x20,     // texts are converted between OEM and ANSI
    FILE_ATTR_40 = 0x40,
};

// Call flags of FileDecl::callFlags.
enum FileCallFlag : std::uint8_t {
    FILE_CALL_REDIRECTED = 0x01,  // set and cleared by the driver
    FILE_CALL_NO_TRACE = 0x02,    // set by the runtime: no trace line after operations
};

// Key attribute flags of KeyDecl::flags. KEY_08 and KEY_10 are the runtime's: the driver copies
// them into the key's control block and does not interpret them.
enum KeyFlag : std::uint32_t {
    KEY_DUP = 0x01,     // duplicates allowed
    KEY_OPT = 0x02,     // all-empty component values get no entry
    KEY_NOCASE = 0x04,  // case-insensitive
    KEY_08 = 0x08,
    KEY_10 = 0x10,
    KEY_INDEX = 0x4000,  // maintained only by builds
};

// Memo flags of MemoDecl::flags.
enum MemoFlag : std::uint8_t {
    MEMO_BINARY = 0x02,
    MEMO_BLOB = 0x04,
};

// Largest number of dimensions a field item holds.
inline constexpr std::uint32_t kMaxDims = 20;

#pragma pack(push, 1)

// One item of a record layout.
struct FieldInfo {
    std::uint32_t offset;    // +0x00 offset in the record
    std::uint32_t elemSize;  // +0x04 bytes of one element
    std::uint8_t places;     // +0x08 decimal places (decimal types)
    std::uint8_t pad09[3];
    const char* label;        // +0x0C NUL-terminated label, "" when none
    const char* extName;      // +0x10 NUL-terminated external name, "" when none
    const char* aux;          // +0x14 auxiliary text of string fields, "" when none
    std::uint32_t subFields;  // +0x18 direct sub-fields of a structure
    std::uint32_t pad1C;
    std::uint32_t dims[kMaxDims];  // +0x20 dimension sizes
    std::uint8_t nDims;            // +0x70 number of dimensions (0: a single element)
    std::uint8_t pad71;
    std::uint8_t type;  // +0x72 type code (TypeCode)
    std::uint8_t pad73;
};

// The runtime's record layout descriptor (FileDecl +0x30); read it through ClassDesc.
struct ClassLayout {
    std::uint32_t magic;   // kClassLayoutMagic
    std::uint32_t nItems;  // items including item 0
    const FieldInfo* items;
};
inline constexpr std::uint32_t kClassLayoutMagic = 0x4C594F43u;

struct KeyDecl {
    char* name;                // +0x00
    std::int32_t nameLen;      // +0x04
    char* extName;             // +0x08
    std::int32_t extNameLen;   // +0x0C
    Drv_KCB* kcb;              // +0x10 driver
    std::uint32_t flags;       // +0x14 KeyFlag
    std::uint8_t nComponents;  // +0x18
    std::int32_t* components;  // +0x19 field numbers from 1; negative: descending
    std::uint32_t slot1D;      // +0x1D the runtime's (reported by a key property)
};

struct MemoDecl {
    char* name;               // +0x00
    std::int32_t nameLen;     // +0x04
    char* extName;            // +0x08
    std::int32_t extNameLen;  // +0x0C
    char* buffer;             // +0x10 driver: value buffer
    Drv_MCB* mcb;             // +0x14 driver
    std::uint8_t number;      // +0x18 driver: memo number from 1
    std::uint8_t flags;       // +0x19 MemoFlag
    std::uint32_t size;       // +0x1A declared size in bytes
};

struct FileDecl {
    std::uint32_t magic;           // +0x00 kFileDeclMagic (runtime bookkeeping)
    void* host;                    // +0x04 runtime bookkeeping (the declaring object)
    std::uint32_t hostFlags;       // +0x08 runtime bookkeeping
    Drv_FCB* fcb;                  // +0x0C driver: control block, null while unbound
    char* name;                    // +0x10 file name
    std::int32_t nameLen;          // +0x14
    char* driverString;            // +0x18 driver string (options)
    std::int32_t driverStringLen;  // +0x1C
    char* owner;                   // +0x20 owner (password) text
    std::int32_t ownerLen;         // +0x24
    std::uint8_t* record;          // +0x28 record buffer
    std::uint32_t recordLen;       // +0x2C
    const ClassLayout* layout;     // +0x30 record layout, null when none
    KeyDecl** keys;                // +0x34
    MemoDecl** memos;              // +0x38
    std::uint8_t nKeys;            // +0x3C
    std::uint8_t nMemos;           // +0x3D
    std::uint8_t attributes;       // +0x3E FileAttr
    std::uint8_t callFlags;        // +0x3F FileCallFlag
    void* activation;              // +0x40 when non-null the driver reports open and close
    std::uint32_t slot44;          // +0x44 the runtime's (reported by a file property)
};
inline constexpr std::uint32_t kFileDeclMagic = 0x4C434446u;

#pragma pack(pop)

static_assert(sizeof(void*) == 4, "the host structures are laid out for 32-bit targets");

static_assert(offsetof(FieldInfo, offset) == 0x00);
static_assert(offsetof(FieldInfo, elemSize) == 0x04);
static_assert(offsetof(FieldInfo, places) == 0x08);
static_assert(offsetof(FieldInfo, label) == 0x0C);
static_assert(offsetof(FieldInfo, extName) == 0x10);
static_assert(offsetof(FieldInfo, aux) == 0x14);
static_assert(offsetof(FieldInfo, subFields) == 0x18);
static_assert(offsetof(FieldInfo, dims) == 0x20);
static_assert(offsetof(FieldInfo, nDims) == 0x70);
static_assert(offsetof(FieldInfo, type) == 0x72);
static_assert(sizeof(FieldInfo) == 0x74);

static_assert(offsetof(KeyDecl, name) == 0x00);
static_assert(offsetof(KeyDecl, nameLen) == 0x04);
static_assert(offsetof(KeyDecl, extName) == 0x08);
static_assert(offsetof(KeyDecl, extNameLen) == 0x0C);
static_assert(offsetof(KeyDecl, kcb) == 0x10);
static_assert(offsetof(KeyDecl, flags) == 0x14);
static_assert(offsetof(KeyDecl, nComponents) == 0x18);
static_assert(offsetof(KeyDecl, components) == 0x19);
static_assert(offsetof(KeyDecl, slot1D) == 0x1D);
static_assert(sizeof(KeyDecl) == 0x21);

static_assert(offsetof(MemoDecl, name) == 0x00);
static_assert(offsetof(MemoDecl, nameLen) == 0x04);
static_assert(offsetof(MemoDecl, extName) == 0x08);
static_assert(offsetof(MemoDecl, extNameLen) == 0x0C);
static_assert(offsetof(MemoDecl, buffer) == 0x10);
static_assert(offsetof(MemoDecl, mcb) == 0x14);
static_assert(offsetof(MemoDecl, number) == 0x18);
static_assert(offsetof(MemoDecl, flags) == 0x19);
static_assert(offsetof(MemoDecl, size) == 0x1A);
static_assert(sizeof(MemoDecl) == 0x1E);

static_assert(offsetof(FileDecl, fcb) == 0x0C);
static_assert(offsetof(FileDecl, name) == 0x10);
static_assert(offsetof(FileDecl, nameLen) == 0x14);
static_assert(offsetof(FileDecl, driverString) == 0x18);
static_assert(offsetof(FileDecl, driverStringLen) == 0x1C);
static_assert(offsetof(FileDecl, owner) == 0x20);
static_assert(offsetof(FileDecl, ownerLen) == 0x24);
static_assert(offsetof(FileDecl, record) == 0x28);
static_assert(offsetof(FileDecl, recordLen) == 0x2C);
static_assert(offsetof(FileDecl, layout) == 0x30);
static_assert(offsetof(FileDecl, keys) == 0x34);
static_assert(offsetof(FileDecl, memos) == 0x38);
static_assert(offsetof(FileDecl, nKeys) == 0x3C);
static_assert(offsetof(FileDecl, nMemos) == 0x3D);
static_assert(offsetof(FileDecl, attributes) == 0x3E);
static_assert(offsetof(FileDecl, callFlags) == 0x3F);
static_assert(offsetof(FileDecl, activation) == 0x40);
static_assert(offsetof(FileDecl, slot44) == 0x44);
static_assert(sizeof(FileDecl) == 0x48);

}  // namespace qvl
