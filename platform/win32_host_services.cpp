// The Win32 host services. The OEM conversions are the system's (CharToOemBuffA /
// OemToCharBuffA) and movable memory is the Global* family, so the handles are the system's
// own and may be passed to programs.
#ifdef _WIN32

#include <windows.h>

#include "platform/host_services.h"

namespace qvl::platform {
namespace {

class Win32HostServices final : public HostServices {
  public:
    void OemToAnsi(char* text, size_t len) override {
        while (text && len > 0) {
            const DWORD n = len > 0x10000000 ? 0x10000000 : static_cast<DWORD>(len);
            ::OemToCharBuffA(text, text, n);
            text += n;
            len -= n;
        }
    }
    void AnsiToOem(char* text, size_t len) override {
        while (text && len > 0) {
            const DWORD n = len > 0x10000000 ? 0x10000000 : static_cast<DWORD>(len);
            ::CharToOemBuffA(text, text, n);
            text += n;
            len -= n;
        }
    }
    uint32_t OemCodePage() override { return ::GetOEMCP(); }

    MemHandle MemAlloc(uint32_t size, uint32_t flags) override {
        return ::GlobalAlloc(flags, size);
    }
    MemHandle MemReAlloc(MemHandle h, uint32_t size, uint32_t flags) override {
        return h ? ::GlobalReAlloc(h, size, flags) : nullptr;
    }
    void* MemLock(MemHandle h) override { return h ? ::GlobalLock(h) : nullptr; }
    bool MemUnlock(MemHandle h) override { return h && ::GlobalUnlock(h); }
    uint32_t MemSize(MemHandle h) override {
        return h ? static_cast<uint32_t>(::GlobalSize(h)) : 0;
    }
    bool MemFree(MemHandle h) override { return h && ::GlobalFree(h) == nullptr; }
};

}  // namespace

HostServices& OsHost() {
    // Never destroyed: blocks may still be freed by other static destructors.
    static Win32HostServices* const instance = new Win32HostServices;
    return *instance;
}

}  // namespace qvl::platform

#endif  // _WIN32
