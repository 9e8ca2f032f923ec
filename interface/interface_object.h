// The development environment's interface object: a reference-counted object whose first field
// is a table of seven operations, created by the factory named in the registration record.
//
// Layout (32-bit, byte-packed, as the development environment sees it):
//   +0x00 operation table  +0x04 reference count  +0x08 base-part table  +0x0C builder object
// Operations, each taking the object first:
//   1 add reference   2 release (below 0: disposed of, returns 1)   3 supports(feature)
//   4 import(FileDecl*)   5 edit driver string(size, buffer)   6 destructor
//   7 deleting destructor
// Feature 1 is the import; the other features belong to a driver-string builder, which this
// library does not have, so they are 0. The import binds an unbound declaration, refuses an
// open file with 37 and otherwise reports 80: this library has no import flow.
//
// Ownership: the object owns its builder; it is freed when its count drops below 0.
// Thread-safety: the count changes atomically; the import runs on the development
// environment's single thread.
#pragma once

#include <cstdint>

#include "host/file_decl.h"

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

// The builder window object's operations the interface object uses (null when absent).
struct DevBuilder;
struct DevBuilderTable {
    int32_t (*supports)(DevBuilder* self, int32_t feature);
    int32_t (*edit)(DevBuilder* self, uint32_t size, char* buffer);
    void (*release)(DevBuilder* self);
};
struct DevBuilder {
    const DevBuilderTable* table;
};

#pragma pack(push, 1)
struct DevInterface {
    const DevInterfaceTable* table;
    volatile int32_t refs;
    const DevInterfaceBaseTable* baseTable;
    DevBuilder* builder;
};
#pragma pack(pop)
static_assert(sizeof(DevInterface) == 16);
static_assert(offsetof(DevInterface, refs) == 4);
static_assert(offsetof(DevInterface, builder) == 12);

inline constexpr int32_t kFeatureImport = 1;

// The factory: a new object with reference count 0.
void* CreateInterfaceObject();

// Installs the builder factory used by new objects (null: objects have no builder).
using DevBuilderFactory = DevBuilder* (*)();
void SetDevBuilderFactory(DevBuilderFactory factory);

}  // namespace qvl
