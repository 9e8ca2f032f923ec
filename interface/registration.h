// The driver registration record, exported as the data object QVL_DrvReg:
// through it the runtime and its development environment learn the driver's
// name, library, entry point, capabilities, limits, structure sizes, the
// operations and data types it supports, and how to obtain its
// development-environment interface.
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
// Thread-safety: constant after load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/file_decl.h"
#include "host/operation_catalogue.h"

namespace qvl {

inline constexpr char kDriverName[] = "QUORVEL";
inline constexpr uint32_t kCapabilityBits = 0x01BDEFBFu;

// The factory of the development-environment interface object. The object's
// code lives with the development-environment support, which installs it
// with SetInterfaceFactory (which returns the one it replaces); until then
// the factory gives null.
using InterfaceFactoryFn = void* (*)();
InterfaceFactoryFn SetInterfaceFactory(InterfaceFactoryFn factory);
void* CreateDevelopmentInterface();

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

// The data types announced, in the record's order.
inline constexpr uint8_t kAnnouncedTypes[] = {
    TYPE_UINT8,  TYPE_INT16,     TYPE_UINT16,    TYPE_DATE,    TYPE_TIME,      TYPE_INT32,
    TYPE_UINT32, TYPE_FLOAT32,   TYPE_FLOAT64,   TYPE_DECIMAL, TYPE_TEXT,      TYPE_ZTEXT,
    TYPE_CTEXT,  TYPE_OPAQUE_15, TYPE_OPAQUE_1B, TYPE_STRUCT,  TYPE_OPAQUE_18,
};
static_assert(sizeof kAnnouncedTypes == 17);

}  // namespace qvl

// The exported record (undecorated name).
extern "C" const qvl::RegistrationRecord QVL_DrvReg;
