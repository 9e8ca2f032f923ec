// What the operating system offers the driver on the program's behalf, beside the platform
// that the storage engine uses (platform/platform.h): the conversion of record text between
// the program's (ANSI) character set and the OEM one, and movable memory blocks (BLOB
// contents, handles the program may receive). The engine uses neither; the table layer does.
// One implementation per OS (posix_host_services.cpp, win32_host_services.cpp) with the same
// observable behaviour.
//
// Ownership: a movable memory block belongs to whoever holds its handle until MemFree.
//
// Tests replace the services (InstallHost) to make an allocation fail; everything else reaches
// them through Host().
//
// Thread-safety: every call may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::platform {

// Movable memory blocks. A handle stays valid across MemReAlloc; the pointer from MemLock is
// valid until the block is reallocated or freed.
using MemHandle = void*;
inline constexpr uint32_t kMemMoveable = 0x0002;
inline constexpr uint32_t kMemZeroInit = 0x0040;

class HostServices {
  public:
    HostServices() = default;
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;
    virtual ~HostServices() = default;

    // In-place conversion between the program's (ANSI) and the OEM character set; len bytes,
    // NUL bytes included as ordinary bytes. Characters the target set lacks become a close
    // look-alike or '?'.
    virtual void OemToAnsi(char* text, size_t len) = 0;
    virtual void AnsiToOem(char* text, size_t len) = 0;
    // The OEM code page the conversions use (850 on POSIX; the system's on Windows).
    virtual uint32_t OemCodePage() = 0;

    // Movable memory. MemAlloc/MemReAlloc return null on failure (a failed MemReAlloc leaves the
    // block as it was). MemLock returns null for an unknown handle or an empty block; MemUnlock
    // returns true while the block is still locked. MemSize is 0 for an unknown handle.
    // MemFree returns false for an unknown handle. Flags: kMemMoveable, kMemZeroInit.
    virtual MemHandle MemAlloc(uint32_t size, uint32_t flags) = 0;
    virtual MemHandle MemReAlloc(MemHandle h, uint32_t size, uint32_t flags) = 0;
    virtual void* MemLock(MemHandle h) = 0;
    virtual bool MemUnlock(MemHandle h) = 0;
    virtual uint32_t MemSize(MemHandle h) = 0;
    virtual bool MemFree(MemHandle h) = 0;
};

// The services in use: the operating system's unless a test installed others.
HostServices& Host();
// The operating system's services, whatever is installed.
HostServices& OsHost();
// Installs h as the services in use; nullptr restores the operating system's.
// REQUIRES: h outlives its installation; no call through Host() runs while switching.
void InstallHost(HostServices* h);

}  // namespace qvl::platform
