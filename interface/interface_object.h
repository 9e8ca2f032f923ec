// The development environment's interface object (its layout and operations: host/dev_interface.h),
// created by the factory named in the registration record. The object makes an IDRVMETAWINDOW
// builder (host/meta_window.h) with itself and forwards the edit of a driver string and the
// features other than the import to it. The import binds an unbound declaration, refuses an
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

#include "host/dev_interface.h"
#include "host/drv_fcb.h"
#include "host/file_decl.h"
#include "host/meta_window.h"

namespace qvl {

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
