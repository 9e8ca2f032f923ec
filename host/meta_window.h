// The driver-string builder object (IDRVMETAWINDOW): a small reference-counted object behind the
// development environment's interface object, which shows the window that edits a declaration's
// driver string.
//
// Layout (32-bit, byte-packed), as the interface object and the environment see it:
//   +0x00 operation table  +0x04 COUNT (references beyond the creator's own)
//   +0x08 CDD (1: check decimal places)  +0x09 TCF (256 bytes, NUL-terminated)
// Operations, each taking the object first, in slot order:
//   1 add reference: COUNT += 1
//   2 release: COUNT > 0: COUNT -= 1 and the new count; COUNT 0: the object is freed, 0
//   3 supports(feature): 1 for feature 2 (the builder), else 0
//   4 edit driver string(size, buffer): runs the window on the NUL-terminated string in the
//     buffer; 1 after OK (the buffer holds the new string, cut to its size), 0 after Cancel (the
//     buffer is unchanged)
//
// Thread-safety: the object is used on the development environment's thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl {

struct IDRVMETAWINDOW;

struct MetaWindowTable {
    void (*addRef)(IDRVMETAWINDOW* self);
    uint32_t (*release)(IDRVMETAWINDOW* self);
    int32_t (*supports)(IDRVMETAWINDOW* self, int32_t feature);
    int32_t (*editDriverString)(IDRVMETAWINDOW* self, uint32_t size, char* buffer);
};

inline constexpr uint32_t kMetaWindowTcfSize = 256;

#pragma pack(push, 1)
struct IDRVMETAWINDOW {
    const MetaWindowTable* table;
    uint32_t count;
    uint8_t cdd;
    char tcf[kMetaWindowTcfSize];
};
#pragma pack(pop)
static_assert(sizeof(IDRVMETAWINDOW) == 265);
static_assert(offsetof(IDRVMETAWINDOW, count) == 4);
static_assert(offsetof(IDRVMETAWINDOW, cdd) == 8);
static_assert(offsetof(IDRVMETAWINDOW, tcf) == 9);

// The features the environment asks about.
inline constexpr int32_t kFeatureImport = 1;
inline constexpr int32_t kFeatureDriverStringBuilder = 2;

}  // namespace qvl
