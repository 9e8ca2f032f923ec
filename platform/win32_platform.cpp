// The Win32 platform. Files are kernel handles opened with CreateFileA: the mode word's access
// becomes GENERIC_READ (plus GENERIC_WRITE for write access) and its sharing the share flags,
// so the kernel itself enforces the deny modes, and LockFile/UnlockFile give per-handle
// exclusive locks that may lie beyond the end of the file. Reads and writes are positional
// (an OVERLAPPED offset on a synchronous handle), so no shared file pointer is involved.
#ifdef _WIN32

#define _CRT_RAND_S  // rand_s: random numbers from the system's generator
#include <stdlib.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/held_ranges.h"
#include "platform/platform.h"
#include "platform/temp_names.h"

namespace qvl::platform {
namespace {

// The host numbers are the system's own, except that a sharing violation reads as access
// denied to the caller.
OsError HostError(DWORD err) {
    if (err == ERROR_SHARING_VIOLATION) return kErrAccessDenied;
    if (err == ERROR_HANDLE_DISK_FULL) return kErrDiskFull;
    return err == 0 ? kErrGeneralFailure : static_cast<OsError>(err);
}

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

class Win32File final : public File {
  public:
    Win32File(HANDLE h, bool writes) : h_(h), writes_(writes) {}
    ~Win32File() override {
        ::CloseHandle(h_);  // releases every lock of the handle
        if (!deleteOnClose_.empty()) ::DeleteFileA(deleteOnClose_.c_str());
    }

    void DeleteOnClose(std::string path) { deleteOnClose_ = std::move(path); }

    OsError Read(uint32_t offset, void* buf, uint32_t len, uint32_t* got) override {
        uint32_t done = 0;
        OsError rc = kOk;
        while (done < len) {
            OVERLAPPED ov = At(uint64_t{offset} + done);
            DWORD n = 0;
            if (!::ReadFile(h_, static_cast<char*>(buf) + done, len - done, &n, &ov)) {
                const DWORD err = ::GetLastError();
                if (err != ERROR_HANDLE_EOF) rc = HostError(err);
                break;
            }
            if (n == 0) break;
            done += n;
        }
        if (got) *got = done;
        return Result(rc);
    }

    OsError Write(uint32_t offset, const void* buf, uint32_t len, uint32_t* written) override {
        if (written) *written = 0;
        if (!writes_) return Result(kErrAccessDenied);
        if (len == 0) return Result(kOk);
        if (uint64_t{offset} + len > kMaxFileLength) return Result(kErrDiskFull);
        uint32_t done = 0;
        OsError rc = kOk;
        while (done < len) {
            OVERLAPPED ov = At(uint64_t{offset} + done);
            DWORD n = 0;
            if (!::WriteFile(h_, static_cast<const char*>(buf) + done, len - done, &n, &ov)) {
                rc = HostError(::GetLastError());
                done += n;
                break;
            }
            if (n == 0) {
                rc = kErrDiskFull;
                break;
            }
            done += n;
        }
        if (written) *written = done;
        return Result(rc);
    }

    OsError Flush() override {
        if (!writes_) return Result(kOk);  // a read-only handle has nothing to flush
        return Result(::FlushFileBuffers(h_) ? kOk : HostError(::GetLastError()));
    }

    OsError Length(uint32_t* length) override {
        LARGE_INTEGER size;
        if (!::GetFileSizeEx(h_, &size)) {
            if (length) *length = 0;
            return Result(HostError(::GetLastError()));
        }
        const uint64_t s = static_cast<uint64_t>(size.QuadPart);
        if (length) *length = s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
        return Result(kOk);
    }

    OsError Truncate(uint32_t length) override {
        if (!writes_) return Result(kErrAccessDenied);
        if (length > kMaxFileLength) return Result(kErrDiskFull);
        FILE_END_OF_FILE_INFO info;
        info.EndOfFile.QuadPart = length;
        if (::SetFileInformationByHandle(h_, FileEndOfFileInfo, &info, sizeof info))
            return Result(kOk);
        // Older systems: through the file pointer, which positional I/O never relies on.
        std::lock_guard<std::mutex> guard(mu_);
        LARGE_INTEGER pos;
        pos.QuadPart = length;
        if (!::SetFilePointerEx(h_, pos, nullptr, FILE_BEGIN) || !::SetEndOfFile(h_))
            return Result(HostError(::GetLastError()));
        return Result(kOk);
    }

    bool Lock(uint32_t offset, uint32_t length) override {
        if (length == 0) return true;
        std::lock_guard<std::mutex> guard(mu_);
        if (held_.Overlaps(offset, length)) {
            Result(kErrLockViolation);
            return false;
        }
        if (!::LockFile(h_, offset, 0, length, 0)) {
            Result(HostError(::GetLastError()));
            return false;
        }
        held_.Add(offset, length);
        return true;
    }

    bool Unlock(uint32_t offset, uint32_t length) override {
        if (length == 0) return true;
        std::lock_guard<std::mutex> guard(mu_);
        if (!held_.Remove(offset, length)) {
            Result(kErrNotLocked);
            return false;
        }
        ::UnlockFile(h_, offset, 0, length, 0);
        return true;
    }

    OsError LastError() const override { return lastError_.load(std::memory_order_relaxed); }

  private:
    OsError Result(OsError rc) {
        if (rc != kOk) lastError_.store(rc, std::memory_order_relaxed);
        return rc;
    }

    const HANDLE h_;
    const bool writes_;
    std::string deleteOnClose_;
    std::mutex mu_;    // guards held_ and the file pointer
    HeldRanges held_;  // ranges this handle has locked
    std::atomic<OsError> lastError_{kOk};
};

OsError OpenHandle(const char* path, uint32_t mode, OpenDisposition disposition, DWORD attributes,
                   std::unique_ptr<Win32File>* out) {
    if (!path || !*path) return kErrPathNotFound;
    mode = NormalizeMode(mode);
    const bool writes = ModeWrites(mode);
    const ShareRights share = ShareRightsOf(mode);
    const DWORD access = GENERIC_READ | (writes ? GENERIC_WRITE : 0);
    const DWORD shareFlags =
        (share.othersRead ? FILE_SHARE_READ : 0) | (share.othersWrite ? FILE_SHARE_WRITE : 0);
    DWORD create = OPEN_EXISTING;
    switch (disposition) {
        case OpenDisposition::kOpenExisting:
            create = OPEN_EXISTING;
            break;
        case OpenDisposition::kOpenAlways:
            create = OPEN_ALWAYS;
            break;
        case OpenDisposition::kCreateAlways:
            create = CREATE_ALWAYS;
            break;
        case OpenDisposition::kCreateNew:
            create = CREATE_NEW;
            break;
    }
    const HANDLE h = ::CreateFileA(path, access, shareFlags, nullptr, create,
                                   attributes | FILE_FLAG_RANDOM_ACCESS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        ::SetLastError(0);
        return HostError(err == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : err);
    }
    *out = std::make_unique<Win32File>(h, writes);
    return kOk;
}

std::string RandomHex() {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 3; ++i) {
        unsigned int r = 0;
        if (::rand_s(&r) != 0) {
            // No random source: the exclusive creation still keeps the name ours alone.
            static std::atomic<unsigned int> counter{0};
            r = static_cast<unsigned int>(::GetTickCount64()) ^
                ::GetCurrentProcessId() * 2654435761u ^ counter.fetch_add(0x9E3779B9u);
        }
        for (int k = 0; k < 8; ++k) s += kHex[(r >> (4 * k)) & 15];
    }
    return s;
}

// The volume and file index of an existing file or directory, opened for no access with
// every sharing mode so that no other handle's sharing refuses it.
bool Identity(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
    const HANDLE h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ::SetLastError(0);
        return false;
    }
    const bool ok = ::GetFileInformationByHandle(h, info) != 0;
    ::CloseHandle(h);
    return ok;
}

class Win32Platform final : public Platform {
  public:
    OsError Open(const char* path, uint32_t mode, OpenDisposition disposition,
                 std::unique_ptr<File>* out) override {
        if (!out) return kErrInvalidParameter;
        std::unique_ptr<Win32File> f;
        const OsError rc = OpenHandle(path, mode, disposition, FILE_ATTRIBUTE_NORMAL, &f);
        if (rc == kOk) *out = std::move(f);
        return rc;
    }

    bool SameFile(const char* a, const char* b) override {
        BY_HANDLE_FILE_INFORMATION ia, ib;
        if (!a || !b || !Identity(a, &ia) || !Identity(b, &ib)) return false;
        return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
               ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    }

    OsError Delete(const char* path) override {
        if (!path || !*path) return kErrPathNotFound;
        if (::DeleteFileA(path)) return kOk;
        const DWORD err = ::GetLastError();
        ::SetLastError(0);
        return HostError(err);
    }

    void SleepMs(uint32_t ms) override { ::Sleep(ms); }

    uint32_t Clock100() override { return static_cast<uint32_t>(::GetTickCount64() / 10); }

    uint32_t TimeOfDay() override {
        SYSTEMTIME t;
        ::GetLocalTime(&t);
        return t.wHour * 3600u + t.wMinute * 60u + t.wSecond;
    }

    uint32_t EpochSeconds() override {
        FILETIME ft;
        ::GetSystemTimeAsFileTime(&ft);
        const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
        return static_cast<uint32_t>((ticks - 116444736000000000ull) / 10000000ull);
    }

    OsError CreateTempFile(const char* dir, std::unique_ptr<File>* out,
                           std::string* path) override {
        if (!out) return kErrInvalidParameter;
        std::string base;
        if (!TempDirectory(dir, &base)) return kErrPathNotFound;
        if (FirstUseOf(base)) RemoveOrphanTempFiles(base.c_str());
        OsError rc = kErrFileExists;
        // Exclusive creation makes the name ours; the random part makes it unguessable. The
        // system deletes the file when its last handle closes, also when the process dies.
        for (int attempt = 0; attempt < 100 && rc == kErrFileExists; ++attempt) {
            const std::string name =
                base + TempFileName(static_cast<uint32_t>(::GetCurrentProcessId()), RandomHex());
            std::unique_ptr<Win32File> f;
            rc =
                OpenHandle(name.c_str(), kModeReadWrite | kModeDenyAll, OpenDisposition::kCreateNew,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, &f);
            if (rc == kOk) {
                f->DeleteOnClose(name);
                if (path) *path = name;
                *out = std::move(f);
            }
        }
        return rc;
    }

    uint32_t RemoveOrphanTempFiles(const char* dir) override {
        std::string base;
        if (!TempDirectory(dir, &base)) return 0;
        WIN32_FIND_DATAA found;
        const HANDLE h = ::FindFirstFileA((base + "qvl-*.tmp").c_str(), &found);
        if (h == INVALID_HANDLE_VALUE) {
            ::SetLastError(0);
            return 0;
        }
        const auto self = static_cast<uint32_t>(::GetCurrentProcessId());
        uint32_t removed = 0;
        do {
            uint32_t pid = 0;
            if (!ParseTempFileName(found.cFileName, &pid) || pid == self) continue;
            if ((found.dwFileAttributes &
                 (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
                continue;
            if (ProcessRuns(pid)) continue;
            // A file still open (ours are opened denying every sharing) is not deleted.
            if (::DeleteFileA((base + found.cFileName).c_str())) ++removed;
        } while (::FindNextFileA(h, &found));
        ::FindClose(h);
        ::SetLastError(0);
        return removed;
    }

  private:
    static bool TempDirectory(const char* dir, std::string* base) {
        if (dir && *dir) {
            *base = dir;
        } else {
            char buf[MAX_PATH + 1];
            const DWORD n = ::GetTempPathA(sizeof buf, buf);
            if (n == 0 || n > MAX_PATH) return false;
            base->assign(buf, n);
        }
        if (base->back() != '\\' && base->back() != '/') *base += '\\';
        return true;
    }

    // True unless the process is known to have ended (a process we may not look at runs).
    static bool ProcessRuns(uint32_t pid) {
        const HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (p == nullptr) {
            const DWORD err = ::GetLastError();
            ::SetLastError(0);
            return err != ERROR_INVALID_PARAMETER;
        }
        const bool runs = ::WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
        ::CloseHandle(p);
        return runs;
    }
};

}  // namespace

Platform& Os() {
    // Never destroyed: files may still be released by other static destructors.
    static Win32Platform* const instance = new Win32Platform;
    return *instance;
}

}  // namespace qvl::platform

#endif  // _WIN32
