// The driver registration record as the runtime and the driver read it: what the driver is,
// where its entry point is, its capabilities, limits and structure sizes, the operations and
// data types it supports, and how to obtain its development-environment interface. The driver
// exports one (QVL_DrvReg, interface/registration.h); its control blocks point at it and the
// property code reads its name, capability word and lists from it.
//
// Layout (192 bytes, byte-packed, integers little-endian, texts NUL-padded):
//   +0x00 21  driver name "QUORVEL"
//   +0x15 13  library file name "ORVQVLX.DLL"
//   +0x22 42  notice line
//   +0x4C 30  description "Quorvel (QVL)"
//   +0x6A  4  entry point (QUORVEL)
//   +0x6E  4  capability bits 0x01BDEFBF
//   +0x72  1  0
//   +0x73 18  nine 16-bit size limits 15000 14999 15000 15000 0 14999 0 15000 0
//   +0x85  1  4
//   +0x86  1  maximum keys 240      +0x87 1 maximum memos 255
//   +0x88  2  maximum memo size 64000, +0x8A 2 64000, +0x8C 2 0
//   +0x8E 16  sizes of Drv_FLD, Drv_KCB, Drv_MCB, Drv_FCB (50 45 49 227)
//   +0x9E 12  0
//   +0xAA  4  capability lists: a count byte and the operation numbers,
//             followed directly by a count byte and the type codes
//   +0xAE 13  second library file name "ORVQVLSX.DLL"
//   +0xBB  4  development-environment interface factory
//   +0xBF  1  0
//
// Thread-safety: plain data, constant after load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/file_decl.h"

namespace qvl {

#pragma pack(push, 1)
struct RegistrationRecord {
    char driverName[21];
    char libraryName[13];
    char notice[42];
    char description[30];
    int32_t (*entry)(int32_t op, FileDecl* decl, void* args);
    uint32_t capabilities;
    uint8_t zero72;
    uint16_t sizeLimits[9];
    uint8_t four85;
    uint8_t maxKeys;
    uint8_t maxMemos;
    uint16_t maxMemoSize;
    uint16_t memoSize8A;
    uint16_t zero8C;
    uint32_t fldSize;
    uint32_t kcbSize;
    uint32_t mcbSize;
    uint32_t fcbSize;
    uint8_t zero9E[12];
    const uint8_t* capabilityLists;
    char secondLibraryName[13];
    void* (*interfaceFactory)();
    uint8_t zeroBF;
};
#pragma pack(pop)

static_assert(offsetof(RegistrationRecord, libraryName) == 0x15);
static_assert(offsetof(RegistrationRecord, notice) == 0x22);
static_assert(offsetof(RegistrationRecord, description) == 0x4C);
static_assert(offsetof(RegistrationRecord, entry) == 0x6A);
static_assert(offsetof(RegistrationRecord, capabilities) == 0x6E);
static_assert(offsetof(RegistrationRecord, zero72) == 0x72);
static_assert(offsetof(RegistrationRecord, sizeLimits) == 0x73);
static_assert(offsetof(RegistrationRecord, four85) == 0x85);
static_assert(offsetof(RegistrationRecord, maxKeys) == 0x86);
static_assert(offsetof(RegistrationRecord, maxMemos) == 0x87);
static_assert(offsetof(RegistrationRecord, maxMemoSize) == 0x88);
static_assert(offsetof(RegistrationRecord, memoSize8A) == 0x8A);
static_assert(offsetof(RegistrationRecord, zero8C) == 0x8C);
static_assert(offsetof(RegistrationRecord, fldSize) == 0x8E);
static_assert(offsetof(RegistrationRecord, kcbSize) == 0x92);
static_assert(offsetof(RegistrationRecord, mcbSize) == 0x96);
static_assert(offsetof(RegistrationRecord, fcbSize) == 0x9A);
static_assert(offsetof(RegistrationRecord, zero9E) == 0x9E);
static_assert(offsetof(RegistrationRecord, capabilityLists) == 0xAA);
static_assert(offsetof(RegistrationRecord, secondLibraryName) == 0xAE);
static_assert(offsetof(RegistrationRecord, interfaceFactory) == 0xBB);
static_assert(offsetof(RegistrationRecord, zeroBF) == 0xBF);
static_assert(sizeof(RegistrationRecord) == 192);

// The two capability lists back to back: a count byte and that many operation numbers, then a
// count byte and that many type codes. True when `value` is in the list (0: operations,
// 1: types).
inline bool InCapabilityList(const RegistrationRecord& r, int list, std::int32_t value) {
    const std::uint8_t* p = r.capabilityLists;
    if (p == nullptr) return false;
    if (list == 1) p += 1 + p[0];
    for (std::uint32_t i = 1; i <= p[0]; ++i)
        if (p[i] == value) return true;
    return false;
}

}  // namespace qvl
