#include "tables/blob_buffer.h"

#include <cstring>
#include <unordered_map>

#include "host/drv_fcb.h"
#include "platform/host_services.h"
#include "tables/record_kinds.h"

namespace qvl::tables {

namespace {

// Kept beside the descriptors, whose layout is fixed. An entry lives no longer than the block
// it describes: freeing the block erases it, and a lookup checks the block. Never destroyed, so
// that blocks freed by the closes of the library's shut-down still find it.
std::unordered_map<const Drv_MCB*, BlobStoredState>& Known() {
    static auto* const known = new std::unordered_map<const Drv_MCB*, BlobStoredState>;
    return *known;
}

// How many entries await their operation's commit (so that operations without any pass at once).
uint32_t g_awaiting = 0;

void Erase(std::unordered_map<const Drv_MCB*, BlobStoredState>::iterator it) {
    if (it->second.awaitingCommit) --g_awaiting;
    Known().erase(it);
}

}  // namespace

void NoteBlobStored(const Drv_MCB& m, const StoreFile& file, uint32_t record,
                    int32_t changeCounter) {
    if (m.blobHandle == nullptr) {
        ForgetBlobStored(m);
        return;
    }
    BlobStoredState& s = Known()[&m];
    if (s.awaitingCommit) --g_awaiting;
    s = BlobStoredState{};
    s.file = &file;
    s.record = record;
    s.changeCounter = changeCounter;
    s.size = m.blobSize;
    s.handle = m.blobHandle;
}

void NoteBlobWrittenBack(const Drv_MCB& m, const StoreFile& file, uint32_t record) {
    NoteBlobStored(m, file, record, 0);
    auto& known = Known();
    const auto it = known.find(&m);
    if (it == known.end()) return;
    it->second.awaitingCommit = true;
    ++g_awaiting;
}

void SettleBlobWrittenBack(const Drv_MCB& m, bool committed, int32_t changeCounter) {
    if (g_awaiting == 0) return;
    auto& known = Known();
    const auto it = known.find(&m);
    if (it == known.end() || !it->second.awaitingCommit) return;
    if (!committed) {
        Erase(it);
        return;
    }
    it->second.awaitingCommit = false;
    --g_awaiting;
    it->second.changeCounter = changeCounter;
}

const BlobStoredState* BlobStored(const Drv_MCB& m) {
    auto& known = Known();
    if (known.empty()) return nullptr;
    const auto it = known.find(&m);
    if (it == known.end()) return nullptr;
    if (it->second.handle != m.blobHandle || it->second.size != m.blobSize) {
        Erase(it);
        return nullptr;
    }
    return it->second.awaitingCommit ? nullptr : &it->second;
}

void NoteBlobWritten(const Drv_MCB& m, uint32_t from, uint32_t to) {
    if (from >= to) return;
    auto& known = Known();
    const auto it = known.find(&m);
    if (it == known.end()) return;
    BlobStoredState& s = it->second;
    if (s.awaitingCommit) {
        // The bytes go to the buffer before the commit that would make the rest known.
        Erase(it);
        return;
    }
    if (s.writtenFrom >= s.writtenTo) {
        s.writtenFrom = from;
        s.writtenTo = to;
        return;
    }
    if (from < s.writtenFrom) s.writtenFrom = from;
    if (to > s.writtenTo) s.writtenTo = to;
}

void ForgetBlobStored(const Drv_MCB& m) {
    auto& known = Known();
    if (known.empty()) return;
    const auto it = known.find(&m);
    if (it != known.end()) Erase(it);
}

bool ResizeBlobBuffer(Drv_MCB& m, uint32_t size) {
    if (size == m.blobSize && m.blobHandle != nullptr && m.blobData != nullptr) return true;
    ForgetBlobStored(m);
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
    ForgetBlobStored(m);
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
    ForgetBlobStored(m);
    if (size != 0) std::memmove(m.blobData, data, size);
    return true;
}

}  // namespace qvl::tables
