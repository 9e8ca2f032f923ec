// The driver registration record, exported as the data object QVL_DrvReg:
// through it the runtime and its development environment learn the driver's
// name, library, entry point, capabilities, limits, structure sizes, the
// operations and data types it supports, and how to obtain its
// development-environment interface.
//
// The record's layout is in host/registration_record.h.
//
// Thread-safety: constant after load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/file_decl.h"
#include "host/operation_catalogue.h"
#include "host/registration_record.h"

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
