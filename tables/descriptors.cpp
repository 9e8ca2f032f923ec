/*
 * Each function here walks one descriptor array, frees what every element owns, then frees the
 * array and resets its pointer and count. A second call therefore finds nothing to free. Links
 * from the program's declarations are cut while the descriptor they point at still exists.
 */
#include "tables/descriptors.h"

#include "host/drv_fcb.h"
#include "host/runtime.h"
#include "tables/blob_buffer.h"
#include "tables/navigation.h"

namespace qvl::tables {

void FreeFieldDescriptors(Drv_FCB& fcb) {
    for (uint32_t i = 0; i < fcb.nFields && fcb.fields != nullptr; ++i) {
        Drv_FLD& f = fcb.fields[i];
        // A name that is the label or the external name itself is freed with them.
        if (f.name != f.label && f.name != f.extName) Orv_Free(f.name);
        Orv_Free(f.label);
        Orv_Free(f.extName);
        Orv_Free(f.aux);
    }
    Orv_Free(fcb.fields);
    fcb.fields = nullptr;
    fcb.nFields = 0;
}

void FreeKeyDescriptors(Drv_FCB& fcb) {
    for (uint32_t i = 0; i < fcb.nKeys && fcb.keys != nullptr; ++i) {
        Drv_KCB& k = fcb.keys[i];
        Orv_Free(k.name);
        Orv_Free(k.extName);
        Orv_Free(k.components);
        // The declaration is cleared only while it still points at this descriptor; one that has
        // since been tied to another descriptor keeps its link.
        if (k.decl != nullptr && k.decl->kcb == &k) k.decl->kcb = nullptr;
    }
    Orv_Free(fcb.keys);
    fcb.keys = nullptr;
    fcb.nKeys = 0;
    fcb.navKey = nullptr;
    fcb.currentKey = nullptr;
    FreePosition(fcb);
}

void FreeMemoDescriptors(Drv_FCB& fcb) {
    for (uint32_t i = 0; i < fcb.nMemos && fcb.memos != nullptr; ++i) {
        Drv_MCB& m = fcb.memos[i];
        Orv_Free(m.name);
        Orv_Free(m.extName);
        Orv_Free(m.watchCopy);
        FreeBlobContents(m);  // a BLOB given contents while its table was closed
        if (m.decl != nullptr) {
            // Only a declaration that still shows this memo's own buffer loses it; any other
            // buffer set there stays. The comparison comes before the buffer is freed below.
            if (m.decl->buffer == m.buffer) m.decl->buffer = nullptr;
            if (m.decl->mcb == &m) m.decl->mcb = nullptr;
        }
        Orv_Free(m.buffer);
    }
    Orv_Free(fcb.memos);
    fcb.memos = nullptr;
    fcb.nMemos = 0;
}

void FreeDescriptors(Drv_FCB& fcb) {
    FreeMemoDescriptors(fcb);
    FreeKeyDescriptors(fcb);
    FreeFieldDescriptors(fcb);
}

}  // namespace qvl::tables
