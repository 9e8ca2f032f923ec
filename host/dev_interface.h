// The development environment's interface object as the environment sees it: a
// reference-counted object whose first field is a table of seven operations, made by the factory
// that the registration record names (host/registration_record.h, +0xBB).
//
// Layout (32-bit, byte-packed):
//   +0x00 operation table  +0x04 reference count  +0x08 base-part table  +0x0C builder object
// Operations, each taking the object first:
//   1 add reference   2 release (below 0: disposed of, returns 1)   3 supports(feature)
//   4 import(FileDecl*)   5 edit driver string(size, buffer)   6 destructor
//   7 deleting destructor
// Feature 1 is the import (kFeatureImport); the other features are the driver-string builder's
// (an IDRVMETAWINDOW object, host/meta_window.h). The import binds an unbound declaration,
// refuses an open file with 37, and leaves the stored layout of the table it chose in the
// declaration's control block, where the properties read it; its error is also reported as a
// statement's is.
//
// Thread-safety: the count changes atomically; the import runs on the development
// environment's single thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/file_decl.h"
#include "host/meta_window.h"

namespace qvl {

struct DevInterface;

struct DevInterfaceTable {
    int32_t (*addRef)(DevInterface* self);
    int32_t (*release)(DevInterface* self);
    int32_t (*supports)(DevInterface* self, int32_t feature);
    int32_t (*import)(DevInterface* self, FileDecl* decl);
    int32_t (*editDriverString)(DevInterface* self, uint32_t size, char* buffer);
    void (*destroy)(DevInterface* self);
    void (*deletingDestroy)(DevInterface* self);
};

// The base part's own table: destructor, the hook before disposal, deleting destructor.
struct DevInterfaceBaseTable {
    void (*destroy)(DevInterface* self);
    void (*beforeDispose)(DevInterface* self);
    void (*deletingDestroy)(DevInterface* self);
};

#pragma pack(push, 1)
struct DevInterface {
    const DevInterfaceTable* table;
    volatile int32_t refs;
    const DevInterfaceBaseTable* baseTable;
    IDRVMETAWINDOW* builder;
};
#pragma pack(pop)
static_assert(sizeof(DevInterface) == 16);
static_assert(offsetof(DevInterface, refs) == 4);
static_assert(offsetof(DevInterface, builder) == 12);

}  // namespace qvl
