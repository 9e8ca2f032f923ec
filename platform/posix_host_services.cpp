// The POSIX host services. OEM text is code page 850 (platform/oem850.h). Movable memory is
// the C heap behind a handle registry: a handle is the address of a MemBlock the registry
// knows, so a handle that did not come from MemAlloc (or was freed) is refused instead of
// being followed.
#ifndef _WIN32

#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/host_services.h"
#include "platform/oem850.h"

namespace qvl::platform {
namespace {

struct MemBlock {
    unsigned char* data;
    uint32_t size;
    uint32_t locks;
};

class PosixHostServices final : public HostServices {
  public:
    void OemToAnsi(char* text, size_t len) override {
        if (text) Oem850ToAnsi(text, len);
    }
    void AnsiToOem(char* text, size_t len) override {
        if (text) AnsiToOem850(text, len);
    }
    uint32_t OemCodePage() override { return 850; }

    MemHandle MemAlloc(uint32_t size, uint32_t flags) override {
        auto* b = new (std::nothrow) MemBlock{nullptr, 0, 0};
        if (!b) return nullptr;
        if (size > 0) {
            b->data = static_cast<unsigned char*>((flags & kMemZeroInit) ? ::calloc(size, 1)
                                                                         : ::malloc(size));
            if (!b->data) {
                delete b;
                return nullptr;
            }
        }
        b->size = size;
        std::lock_guard<std::mutex> guard(memMu_);
        try {
            blocks_.insert(b);
        } catch (...) {
            ::free(b->data);
            delete b;
            return nullptr;
        }
        return b;
    }

    MemHandle MemReAlloc(MemHandle h, uint32_t size, uint32_t flags) override {
        std::lock_guard<std::mutex> guard(memMu_);
        MemBlock* b = Find(h);
        if (!b) return nullptr;
        if (size == 0) {  // the block stays, empty (discarded), under the same handle
            ::free(b->data);
            b->data = nullptr;
            b->size = 0;
            return h;
        }
        auto* data = static_cast<unsigned char*>(::realloc(b->data, size));
        if (!data) return nullptr;
        if ((flags & kMemZeroInit) && size > b->size)
            std::memset(data + b->size, 0, size - b->size);
        b->data = data;
        b->size = size;
        return h;
    }

    void* MemLock(MemHandle h) override {
        std::lock_guard<std::mutex> guard(memMu_);
        MemBlock* b = Find(h);
        if (!b || !b->data) return nullptr;
        ++b->locks;
        return b->data;
    }

    bool MemUnlock(MemHandle h) override {
        std::lock_guard<std::mutex> guard(memMu_);
        MemBlock* b = Find(h);
        if (!b) return false;
        if (b->locks > 0) --b->locks;
        return b->locks > 0;
    }

    uint32_t MemSize(MemHandle h) override {
        std::lock_guard<std::mutex> guard(memMu_);
        MemBlock* b = Find(h);
        return b ? b->size : 0;
    }

    bool MemFree(MemHandle h) override {
        std::lock_guard<std::mutex> guard(memMu_);
        MemBlock* b = Find(h);
        if (!b) return false;
        blocks_.erase(b);
        ::free(b->data);
        delete b;
        return true;
    }

  private:
    MemBlock* Find(MemHandle h) {
        auto* b = static_cast<MemBlock*>(h);
        return blocks_.count(b) ? b : nullptr;
    }

    std::mutex memMu_;
    std::unordered_set<MemBlock*> blocks_;
};

}  // namespace

HostServices& OsHost() {
    // Never destroyed: blocks may still be freed by other static destructors.
    static PosixHostServices* const instance = new PosixHostServices;
    return *instance;
}

}  // namespace qvl::platform

#endif  // !_WIN32
