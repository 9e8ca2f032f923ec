/*
 * Implements the environment's interface object as a plain block of memory with two function
 * tables. CreateInterfaceObject fills the block and asks the installed factory for a builder;
 * later calls arrive through the tables and either act here or pass to that builder. An import
 * goes from Import, through Bind if needed, to ImportOutsideTheEntry, ImportDeclaration and the
 * installed flow.
 */
#include "interface/interface_object.h"

#include "engine/corruption.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "interface/binding.h"
#include "interface/registration.h"

namespace qvl {

namespace {

ImportFlow g_importFlow = nullptr;
MetaWindowFactory g_builderFactory = nullptr;

int32_t AtomicAdd(volatile int32_t* p, int32_t delta) {
    return __atomic_add_fetch(p, delta, __ATOMIC_SEQ_CST);
}

int32_t AddRef(DevInterface* self) {
    return AtomicAdd(&self->refs, 1);
}

int32_t ReleaseObject(DevInterface* self) {
    // The count holds the references beyond the first: a new object has 0, AddRef gives 1, one
    // release gives 0 and the next gives -1, which destroys it. After a return of 1, self is
    // already freed.
    if (AtomicAdd(&self->refs, -1) < 0) {
        self->baseTable->beforeDispose(self);
        self->baseTable->deletingDestroy(self);
        return 1;
    }
    return 0;
}

int32_t Supports(DevInterface* self, int32_t feature) {
    // Answered before the builder is looked at, so an object without one still offers the import.
    if (feature == kFeatureImport) return 1;
    if (self->builder == nullptr) return 0;
    return self->builder->table->supports(self->builder, feature);
}

// The import outside any entry call: the thread is armed for the corruption error, which the
// import's steps turn into their result, and the thread's current file is given back after.
int32_t ImportOutsideTheEntry(Drv_FCB& fcb) {
    CorruptionContext& cc = CurrentCorruptionContext();
    // A copy is needed because cc is changed in place; it is written back after a normal result
    // and after a caught corruption alike.
    const CorruptionContext saved = cc;
    cc.armed = true;
    cc.hostFile = fcb.name != nullptr ? fcb.name : fcb.importTable;
    int32_t error = 0;
    try {
        error = ImportDeclaration(fcb);
    } catch (const CorruptionError&) {
        error = err::kCorrupt;
    }
    cc = saved;
    return error;
}

int32_t Import(DevInterface*, FileDecl* decl) {
    Orv_clearerror();
    int32_t error = 0;
    if (decl == nullptr) {
        error = err::kFileNotFound;
    } else {
        if (decl->fcb == nullptr) {
            // A failed binding destroys what it made (and reports that) itself.
            error = Bind(decl, &QVL_DrvReg);
        }
        // A failed Bind leaves error set, which skips this dereference.
        if (error == 0) error = ImportOutsideTheEntry(*decl->fcb);
    }
    if (error != 0) {
        Orv_seterror(error);
        Orv_SetErrorFile(decl);
    }
    return error;
}

int32_t EditDriverString(DevInterface* self, uint32_t size, char* buffer) {
    if (self->builder == nullptr) return 0;
    return self->builder->table->editDriverString(self->builder, size, buffer);
}

void DestroyObject(DevInterface* self) {
    if (self->builder != nullptr) self->builder->table->release(self->builder);
    // Cleared so that a second destroy cannot release the builder twice.
    self->builder = nullptr;
}

void DeletingDestroy(DevInterface* self) {
    DestroyObject(self);
    Orv_Free(self);
}

void BeforeDispose(DevInterface*) {}

constexpr DevInterfaceTable kTable = {&AddRef,           &ReleaseObject, &Supports,       &Import,
                                      &EditDriverString, &DestroyObject, &DeletingDestroy};
constexpr DevInterfaceBaseTable kBaseTable = {&DestroyObject, &BeforeDispose, &DeletingDestroy};

const struct FactoryAtLoad {
    FactoryAtLoad() { SetInterfaceFactory(&CreateInterfaceObject); }
} kFactoryAtLoad;

}  // namespace

void* CreateInterfaceObject() {
    // No constructor runs on this block, so its members are set by hand, and DeletingDestroy
    // returns it with Orv_Free.
    DevInterface* o = static_cast<DevInterface*>(Orv_Alloc(sizeof(DevInterface)));
    if (o == nullptr) return nullptr;
    o->table = &kTable;
    o->refs = 0;
    o->baseTable = &kBaseTable;
    o->builder = g_builderFactory != nullptr ? g_builderFactory() : nullptr;
    return o;
}

void SetImportFlow(ImportFlow flow) {
    g_importFlow = flow;
}

int32_t ImportDeclaration(Drv_FCB& fcb) {
    if (fcb.stateFlags & FCB_STATE_OPEN) return err::kNotAvailable;
    if (g_importFlow == nullptr) return err::kUnsupported;
    return g_importFlow(fcb);
}

void SetMetaWindowFactory(MetaWindowFactory factory) {
    g_builderFactory = factory;
}

}  // namespace qvl
