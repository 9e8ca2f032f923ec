// The POSIX platform (Linux). Behaves as the Win32 platform does, in these ways:
//
// Byte-range locks. Windows locks belong to a handle: two handles of one process exclude each
// other. Classic fcntl locks belong to the process and would let two handles of one process
// share a range, so every lock here is an open-file-description lock (F_OFD_SETLK): each File
// opens its own description and its locks conflict with those of every other File, in this
// process or another. Windows also refuses a second lock on a range the same handle already
// holds, and unlocks only exact ranges; each File keeps the list of ranges it holds to give
// the same answers (POSIX would merge and split ranges silently). Locks are advisory here,
// mandatory on Windows; the lock area begins at 0x80000000, beyond every byte a file may hold,
// so no read or write ever meets a lock.
//
// Deny modes. Windows refuses an open whose access another handle's sharing forbids, or whose
// sharing forbids another handle's existing access. Here every File marks what it has and
// what it denies with shared OFD locks on four bytes at kShareBase (2^33, beyond any range a
// 32-bit offset and a 32-bit length can name, so lock requests of callers never touch them):
//     +0 has read access    +1 has write access    +2 denies read    +3 denies write
// An open places its own marks first and then probes the opposite bytes of others with
// F_OFD_GETLK (a probe sees locks of every other description, never its own): its read access
// against "denies read", its write access against "denies write", its deny-read against "has
// read", its deny-write against "has write". Any hit makes the open fail with 5 and closing
// the descriptor drops its marks. Because every open marks before it probes, two racing opens
// can never both succeed in conflict; an exclusive lock on the gate byte (+4) held from
// marking to probing keeps racing opens from both failing. The marks live exactly as long as
// the descriptor, so a crashed process leaves none behind. Delete probes "has read" (every
// handle has read access) and refuses to remove a file that is open, as Windows does.
//
// Every File opens its descriptor read-write when the file permits it (so that it can take
// exclusive locks, which need a writable descriptor) and enforces its own access: a read-only
// handle refuses writes with 5. A file the caller may only read is opened read-only; its
// handle then takes shared locks in place of exclusive ones (they still exclude every writer)
// and skips the gate.
#ifndef _WIN32

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/held_ranges.h"
#include "platform/platform.h"
#include "platform/temp_names.h"

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required for the lock area");

namespace qvl::platform {
namespace {

constexpr off_t kShareBase = off_t{1} << 33;
constexpr off_t kHasRead = kShareBase + 0;
constexpr off_t kHasWrite = kShareBase + 1;
constexpr off_t kDeniesRead = kShareBase + 2;
constexpr off_t kDeniesWrite = kShareBase + 3;
constexpr off_t kGate = kShareBase + 4;

// errno → host error number. Everything absent becomes the caller's fallback.
struct ErrnoEntry {
    int err;
    OsError host;
};
constexpr ErrnoEntry kErrnoTable[] = {
    {ENOENT, kErrFileNotFound},     {ENOTDIR, kErrPathNotFound},    {ELOOP, kErrPathNotFound},
    {EMFILE, kErrTooManyOpenFiles}, {ENFILE, kErrTooManyOpenFiles}, {EACCES, kErrAccessDenied},
    {EPERM, kErrAccessDenied},      {EISDIR, kErrAccessDenied},     {ETXTBSY, kErrAccessDenied},
    {EBADF, kErrInvalidHandle},     {ENOMEM, kErrNotEnoughMemory},  {EROFS, kErrWriteProtect},
    {EEXIST, kErrFileExists},       {EINVAL, kErrInvalidParameter}, {ENOSPC, kErrDiskFull},
    {EDQUOT, kErrDiskFull},         {EFBIG, kErrDiskFull},          {ENAMETOOLONG, kErrNameTooLong},
};

OsError HostError(int err, OsError fallback) {
    for (const auto& e : kErrnoTable)
        if (e.err == err) return e.host;
    return fallback;
}

// ENOENT says "file not found" also when a directory of the path is missing; Windows tells
// the two apart (2 and 3).
OsError NotFoundError(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash || slash == path) return kErrFileNotFound;
    std::string dir(path, static_cast<size_t>(slash - path));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrPathNotFound;
    return kErrFileNotFound;
}

OsError OpenError(int err, const char* path) {
    return err == ENOENT ? NotFoundError(path) : HostError(err, kErrAccessDenied);
}

bool SetLock(int fd, short type, off_t start, off_t len, bool wait) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// True when another open file description holds any lock on the byte.
bool OthersHold(int fd, off_t byte) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

// Places the sharing marks of a new descriptor and checks them against every other handle of
// the file (see the top of this file). Returns false on a sharing conflict.
bool AcquireSharing(int fd, bool canLockExclusive, uint32_t mode) {
    const ShareRights share = ShareRightsOf(mode);
    const bool writes = ModeWrites(mode);
    // An ungated open can only collide with another open racing it; a few tries sort that out.
    const int tries = canLockExclusive ? 1 : 3;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (attempt > 0) {
            struct timespec ts = {0, 1000000};
            ::nanosleep(&ts, nullptr);
        }
        const bool gated = canLockExclusive && SetLock(fd, F_WRLCK, kGate, 1, true);
        SetLock(fd, F_RDLCK, kHasRead, 1, false);
        if (writes) SetLock(fd, F_RDLCK, kHasWrite, 1, false);
        if (!share.othersRead) SetLock(fd, F_RDLCK, kDeniesRead, 1, false);
        if (!share.othersWrite) SetLock(fd, F_RDLCK, kDeniesWrite, 1, false);
        const bool conflict = OthersHold(fd, kDeniesRead) ||
                              (writes && OthersHold(fd, kDeniesWrite)) ||
                              (!share.othersRead && OthersHold(fd, kHasRead)) ||
                              (!share.othersWrite && OthersHold(fd, kHasWrite));
        if (gated) SetLock(fd, F_UNLCK, kGate, 1, false);
        if (!conflict) return true;
        SetLock(fd, F_UNLCK, kShareBase, 4, false);
    }
    return false;
}

class PosixFile final : public File {
  public:
    PosixFile(int fd, bool writes, bool exclusiveLocks)
        : fd_(fd), writes_(writes), exclusiveLocks_(exclusiveLocks) {}
    ~PosixFile() override {
        ::close(fd_);  // drops every lock and sharing mark of the description
        if (!deleteOnClose_.empty()) ::unlink(deleteOnClose_.c_str());
    }

    void DeleteOnClose(std::string path) { deleteOnClose_ = std::move(path); }

    OsError Read(uint32_t offset, void* buf, uint32_t len, uint32_t* got) override {
        uint32_t done = 0;
        OsError rc = kOk;
        while (done < len) {
            const ssize_t n = ::pread(fd_, static_cast<char*>(buf) + done, len - done,
                                      static_cast<off_t>(offset) + done);
            if (n < 0) {
                if (errno == EINTR) continue;
                rc = HostError(errno, kErrReadFault);
                break;
            }
            if (n == 0) break;
            done += static_cast<uint32_t>(n);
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
            const ssize_t n = ::pwrite(fd_, static_cast<const char*>(buf) + done, len - done,
                                       static_cast<off_t>(offset) + done);
            if (n < 0) {
                if (errno == EINTR) continue;
                rc = HostError(errno, kErrWriteFault);
                break;
            }
            if (n == 0) {
                rc = kErrDiskFull;
                break;
            }
            done += static_cast<uint32_t>(n);
        }
        if (written) *written = done;
        return Result(rc);
    }

    // A flush is fdatasync: it puts the file's data on the device together with every piece of
    // metadata needed to read it back, the file's size among them (a write past the end or a
    // truncation is flushed with it). It leaves out only what reading does not need, such as
    // the modification time, whose separate journal commit would otherwise cost every commit
    // of ours a second trip to the device. The commit protocol needs exactly what it keeps:
    // the bytes of a log (and its length) on the device before offset 0 names it.
    OsError Flush() override {
        if (!writes_) return Result(kOk);  // nothing of ours to flush
        return Result(::fdatasync(fd_) == 0 ? kOk : HostError(errno, kErrWriteFault));
    }

    OsError Length(uint32_t* length) override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) {
            if (length) *length = 0;
            return Result(HostError(errno, kErrGeneralFailure));
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (length) *length = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
        return Result(kOk);
    }

    OsError Truncate(uint32_t length) override {
        if (!writes_) return Result(kErrAccessDenied);
        if (length > kMaxFileLength) return Result(kErrDiskFull);
        for (;;) {
            if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return Result(kOk);
            if (errno != EINTR) return Result(HostError(errno, kErrWriteFault));
        }
    }

    bool Lock(uint32_t offset, uint32_t length) override {
        if (length == 0) return true;
        std::lock_guard<std::mutex> guard(mu_);
        if (held_.Overlaps(offset, length)) {
            Result(kErrLockViolation);
            return false;
        }
        if (!SetLock(fd_, exclusiveLocks_ ? F_WRLCK : F_RDLCK, static_cast<off_t>(offset),
                     static_cast<off_t>(length), false)) {
            const int e = errno;
            Result(e == EAGAIN || e == EACCES ? kErrLockViolation
                                              : HostError(e, kErrLockViolation));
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
        SetLock(fd_, F_UNLCK, static_cast<off_t>(offset), static_cast<off_t>(length), false);
        return true;
    }

    OsError LastError() const override { return lastError_.load(std::memory_order_relaxed); }

  private:
    OsError Result(OsError rc) {
        if (rc != kOk) lastError_.store(rc, std::memory_order_relaxed);
        return rc;
    }

    const int fd_;
    const bool writes_;          // the mode word grants write access
    const bool exclusiveLocks_;  // the descriptor is writable, so F_WRLCK is possible
    std::string deleteOnClose_;
    std::mutex mu_;    // guards held_
    HeldRanges held_;  // ranges this handle has locked
    std::atomic<OsError> lastError_{kOk};
};

// Opens the descriptor of a new handle and applies the sharing rules; *out gets the File.
OsError OpenHandle(const char* path, uint32_t mode, OpenDisposition disposition, int extraFlags,
                   mode_t perms, std::unique_ptr<PosixFile>* out) {
    if (!path || !*path) return kErrPathNotFound;
    mode = NormalizeMode(mode);
    const bool writes = ModeWrites(mode);
    int flags = O_CLOEXEC | extraFlags;
    switch (disposition) {
        case OpenDisposition::kOpenExisting:
            break;
        case OpenDisposition::kOpenAlways:
        case OpenDisposition::kCreateAlways:
            flags |= O_CREAT;
            break;
        case OpenDisposition::kCreateNew:
            flags |= O_CREAT | O_EXCL;
            break;
    }
    bool exclusiveLocks = true;
    int fd = ::open(path, flags | O_RDWR, perms);
    if (fd < 0 && !writes && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        exclusiveLocks = false;
        fd = ::open(path, flags | O_RDONLY, perms);
    }
    if (fd < 0) return OpenError(errno, path);
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return kErrAccessDenied;
    }
    if (!AcquireSharing(fd, exclusiveLocks, mode)) {
        ::close(fd);
        return kErrAccessDenied;  // a sharing violation is reported as access denied
    }
    // Truncation waits for the sharing check, so a refused open never destroys the contents.
    if (disposition == OpenDisposition::kCreateAlways && ::ftruncate(fd, 0) != 0) {
        const int e = errno;
        ::close(fd);
        return HostError(e, kErrAccessDenied);
    }
    *out = std::make_unique<PosixFile>(fd, writes, exclusiveLocks);
    return kOk;
}

class PosixPlatform final : public Platform {
  public:
    OsError Open(const char* path, uint32_t mode, OpenDisposition disposition,
                 std::unique_ptr<File>* out) override {
        if (!out) return kErrInvalidParameter;
        std::unique_ptr<PosixFile> f;
        const OsError rc = OpenHandle(path, mode, disposition, 0, 0666, &f);
        if (rc == kOk) *out = std::move(f);
        return rc;
    }

    bool SameFile(const char* a, const char* b) override {
        struct stat sa, sb;
        if (!a || !b || ::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }

    OsError Delete(const char* path) override {
        if (!path || !*path) return kErrPathNotFound;
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
            const bool open = OthersHold(fd, kHasRead);
            ::close(fd);
            if (open) return kErrAccessDenied;
        }
        if (::unlink(path) == 0) return kOk;
        return OpenError(errno, path);
    }

    void SleepMs(uint32_t ms) override {
        struct timespec ts = {static_cast<time_t>(ms / 1000),
                              static_cast<long>(ms % 1000) * 1000000};
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }

    uint32_t Clock100() override {
        struct timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t hundredths =
            static_cast<uint64_t>(ts.tv_sec) * 100 + static_cast<uint64_t>(ts.tv_nsec) / 10000000;
        return static_cast<uint32_t>(hundredths);
    }

    uint32_t TimeOfDay() override {
        const time_t now = ::time(nullptr);
        struct tm tm;
        if (!::localtime_r(&now, &tm)) return static_cast<uint32_t>(now % 86400);
        return static_cast<uint32_t>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    }

    uint32_t EpochSeconds() override { return static_cast<uint32_t>(::time(nullptr)); }

    OsError CreateTempFile(const char* dir, std::unique_ptr<File>* out,
                           std::string* path) override {
        if (!out) return kErrInvalidParameter;
        const std::string base = TempDirectory(dir);
        if (FirstUseOf(base)) RemoveOrphanTempFiles(base.c_str());
        OsError rc = kErrFileExists;
        // Exclusive creation (O_EXCL, no symlink followed, owner-only permissions) makes the
        // name ours; the random part makes it unguessable. A clash just draws a new name.
        for (int attempt = 0; attempt < 100 && rc == kErrFileExists; ++attempt) {
            const std::string name =
                base + TempFileName(static_cast<uint32_t>(::getpid()), RandomHex());
            std::unique_ptr<PosixFile> f;
            rc = OpenHandle(name.c_str(), kModeReadWrite | kModeDenyAll,
                            OpenDisposition::kCreateNew, O_NOFOLLOW, 0600, &f);
            if (rc == kOk) {
                f->DeleteOnClose(name);
                if (path) *path = name;
                *out = std::move(f);
            }
        }
        return rc;
    }

    uint32_t RemoveOrphanTempFiles(const char* dir) override {
        const std::string base = TempDirectory(dir);
        DIR* d = ::opendir(base.c_str());
        if (d == nullptr) return 0;
        const uid_t me = ::geteuid();
        const auto self = static_cast<uint32_t>(::getpid());
        uint32_t removed = 0;
        while (const dirent* e = ::readdir(d)) {
            uint32_t pid = 0;
            if (!ParseTempFileName(e->d_name, &pid) || pid == self) continue;
            // Only a file of this user, made owner-only as ours are, whose process is gone.
            struct stat st;
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode) || st.st_uid != me || (st.st_mode & 077) != 0) continue;
            if (pid <= 0x7FFFFFFFu && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
                continue;
            // Delete refuses a file some process still holds open, whatever its number says.
            if (Delete((base + e->d_name).c_str()) == kOk) ++removed;
        }
        ::closedir(d);
        return removed;
    }

  private:
    static std::string TempDirectory(const char* dir) {
        std::string base;
        if (dir && *dir) {
            base = dir;
        } else {
            const char* env = ::getenv("TMPDIR");
            base = (env && *env == '/') ? env : "/tmp";
        }
        if (base.back() != '/') base += '/';
        return base;
    }

    static std::string RandomHex() {
        uint8_t bytes[12];
        size_t got = 0;
        while (got < sizeof bytes) {
            const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                break;
            }
        }
        if (got < sizeof bytes) {
            // No random source: the exclusive creation still keeps the name ours alone.
            static std::atomic<uint32_t> counter{0};
            struct timespec ts;
            ::clock_gettime(CLOCK_REALTIME, &ts);
            uint64_t x = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^
                         static_cast<uint64_t>(::getpid()) ^ (uint64_t{counter.fetch_add(1)} << 40);
            for (auto& b : bytes) {
                x = x * 6364136223846793005u + 1442695040888963407u;
                b = static_cast<uint8_t>(x >> 56);
            }
        }
        static const char kHex[] = "0123456789abcdef";
        std::string s;
        for (uint8_t b : bytes) {
            s += kHex[b >> 4];
            s += kHex[b & 15];
        }
        return s;
    }
};

}  // namespace

Platform& Os() {
    // Never destroyed: files may still be released by other static destructors.
    static PosixPlatform* const instance = new PosixPlatform;
    return *instance;
}

}  // namespace qvl::platform

#endif  // !_WIN32
