// The development environment's interface object: a reference-counted object whose first field
// is a table of seven operations, created by the factory named in the registration record.
//
// Layout (32-bit, byte-packed, as the development environment sees it):
//   +0x00 operation table  +0x04 reference count  +0x08 base-part table  +0x0C builder object
// Operations, each taking the object first:
//   1 add reference   2 release (below 0: disposed of, returns 1)   3 supports(feature)
//   4 import(FileDecl*)   5 edit driver string(size, buffer)   6 destructor
//   7 deleting destructor
// Feature 1 is the import; the other features are the driver-string builder's (an
// IDRVMETAWINDOW object, host/meta_window.h), which the object creates with itself and to which
// it forwards the edit of a driver string. The import binds an unbound declaration, refuses an
// open file with 37 and runs the import flow. It runs outside the entry's locks, on the
// development environment's thread, as its own recovery point: damage met by the import is its
// result 90 with the site code in the file error.
//
// The import flow and the builder belong to the development-environment layer, which this layer
// does not include: the driver library connects them at load (SetImportFlow,
// SetMetaWindowFactory). Without them the import answers 80 and the object has no builder.
//
// Ownership: the object owns its builder and releases it when it is destroyed; it is freed when
// its count drops below 0.
// Thread-safety: the count changes atomically; the import runs on the development
// environment's single thread.
#pragma once

#include <cstdint>

#include "host/drv_fcb.h"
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

// The factory: a new object with reference count 0.
void* CreateInterfaceObject();

// The import flow the driver runs for a control block whose table is not open.
using ImportFlow = int32_t (*)(Drv_FCB& fcb);
void SetImportFlow(ImportFlow flow);
// The import of a bound declaration (SEND "IMPORTFILE" and the object's import): 37 while its
// file is open, 80 without an import flow, else the flow's result.
int32_t ImportDeclaration(Drv_FCB& fcb);

// The builder factory used by new objects (null: objects have no builder).
using MetaWindowFactory = IDRVMETAWINDOW* (*)();
void SetMetaWindowFactory(MetaWindowFactory factory);

}  // namespace qvl
