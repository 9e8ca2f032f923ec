#include "tables/blob_buffer.h"

#include <cstring>

#include "host/drv_fcb.h"
#include "platform/host_services.h"
#include "tables/record_kinds.h"

namespace qvl::tables {

bool ResizeBlobBuffer(Drv_MCB& m, uint32_t size) {
    if (size == 0) {
        FreeBlobContents(m);
        return true;
    }
    if (size > kBlobLimit) return false;
    platform::HostServices& p = platform::Host();
    platform::MemHandle h = m.blobHandle;
    if (h == nullptr) {
        h = p.MemAlloc(size, platform::kMemMoveable);
        if (h == nullptr) return false;
    } else {
        p.MemUnlock(h);
        platform::MemHandle grown = p.MemReAlloc(h, size, platform::kMemMoveable);
        if (grown == nullptr) {
            // The block is as it was: lock it again where it now lies.
            m.blobData = p.MemLock(h);
            return false;
        }
        h = grown;
    }
    void* data = p.MemLock(h);
    if (data == nullptr) {
        p.MemFree(h);
        m.blobHandle = nullptr;
        m.blobData = nullptr;
        m.blobSize = 0;
        return false;
    }
    m.blobHandle = h;
    m.blobData = data;
    m.blobSize = size;
    return true;
}

void FreeBlobContents(Drv_MCB& m) {
    if (m.blobHandle != nullptr) {
        platform::Host().MemUnlock(m.blobHandle);
        platform::Host().MemFree(m.blobHandle);
    }
    m.blobHandle = nullptr;
    m.blobData = nullptr;
    m.blobSize = 0;
}

bool SetBlobContents(Drv_MCB& m, const void* data, uint32_t size) {
    if (!ResizeBlobBuffer(m, size)) return false;
    if (size != 0) std::memmove(m.blobData, data, size);
    return true;
}

}  // namespace qvl::tables
