// The platform interface: the only door to the operating system for the storage engine
// and the table layer. One implementation per OS (posix_platform.cpp, win32_platform.cpp),
// both with the same observable behaviour: the same error numbers, the same sharing rules
// of the open-mode word, the same byte-range lock semantics.
//
// Ownership: Open and CreateTempFile hand out a File in a std::unique_ptr; destroying the File
// closes the handle and releases every byte-range lock it holds.
//
// OEM text and movable memory, which the driver needs on the program's behalf rather than the
// engine's, are the host services beside this interface (platform/host_services.h).
//
// Thread-safety: a Platform may be used from several threads at once. One File may be used
// from several threads too (reads and writes are positional, the lock bookkeeping has its
// own mutex), but callers normally serialise work on one file themselves.
//
// Tests decorate the platform: derive from PlatformWrapper / FileWrapper, override only what
// is to be broken, and Install() the wrapper; Install(nullptr) restores the OS platform.
// fault_platform.h holds a ready-made fault injector and write recorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qvl::platform {

// ---------------------------------------------------------------------------------------------
// Error numbers. Every call reports errors in the host's numbering (the classic DOS/Windows
// numbers); the POSIX implementation translates errno into these in one table. They are a type
// of their own, apart from the driver's host errors (host/error_codes.h), some of which have
// the same numbers with other meanings (32, 33, 80): the engine turns a platform result into a
// host error in one place, HostErrorOf (engine/os_file.h).
enum class OsError : int {
    kOk = 0,
    kErrFileNotFound = 2,       // no such file
    kErrPathNotFound = 3,       // a directory of the path is missing, or an empty path
    kErrTooManyOpenFiles = 4,   // the process or the system ran out of handles
    kErrAccessDenied = 5,       // permission, directory, read-only handle, sharing violation
    kErrInvalidHandle = 6,      // the File is not open
    kErrNotEnoughMemory = 8,    // allocation failed
    kErrWriteProtect = 19,      // read-only medium or file system
    kErrWriteFault = 29,        // the device failed a write
    kErrReadFault = 30,         // the device failed a read
    kErrGeneralFailure = 31,    // anything the table below does not name
    kErrSharingViolation = 32,  // internal only: Open and Delete report it as 5
    kErrLockViolation = 33,     // a byte-range lock conflicts with one already held
    kErrFileExists = 80,        // exclusive creation of a file that exists
    kErrInvalidParameter = 87,  // a null pointer or a range that cannot be named
    kErrDiskFull = 112,         // no space, or a write that would reach kMaxFileLength
    kErrNotLocked = 158,        // Unlock of a range this handle does not hold
    kErrNameTooLong = 206,      // the path is too long
};
using enum OsError;

// A file may never grow to 0x80000000 bytes: the byte-range lock area begins there. A write or
// truncate whose end would pass kMaxFileLength fails with kErrDiskFull and changes nothing.
inline constexpr uint32_t kLockAreaStart = 0x80000000u;
inline constexpr uint32_t kMaxFileLength = kLockAreaStart - 1;

// ---------------------------------------------------------------------------------------------
// The host's open-mode word.
//   bits 0x03  access:  0 read only, 1 write only, 2 read and write
//   bits 0x70  sharing: 0x00 compatibility, 0x10 deny all, 0x20 deny write, 0x30 deny read,
//                       0x40 deny none
//   bit 0x100  create the file when it is missing; with 0x200: always create it new and empty
// A whole mode value below 0x10 (compatibility sharing, no create bits) is taken as deny none.
// Sharing as the OS sees it: compatibility and deny none let others read and write, deny
// write lets others only read, deny all and deny read let others do nothing. Write-only
// access opens the file for reading and writing (the engine reads back what it writes).
inline constexpr uint32_t kModeAccessMask = 0x03;
inline constexpr uint32_t kModeRead = 0x00;
inline constexpr uint32_t kModeWrite = 0x01;
inline constexpr uint32_t kModeReadWrite = 0x02;
inline constexpr uint32_t kModeShareMask = 0x70;
inline constexpr uint32_t kModeCompat = 0x00;
inline constexpr uint32_t kModeDenyAll = 0x10;
inline constexpr uint32_t kModeDenyWrite = 0x20;
inline constexpr uint32_t kModeDenyRead = 0x30;
inline constexpr uint32_t kModeDenyNone = 0x40;
inline constexpr uint32_t kModeCreate = 0x100;
inline constexpr uint32_t kModeTruncate = 0x200;

// A mode below 0x10 becomes deny none (0x40 added); every other mode is returned unchanged.
constexpr uint32_t NormalizeMode(uint32_t mode) {
    return mode < 0x10 ? mode + kModeDenyNone : mode;
}

// What the sharing bits allow other handles to do with the file.
struct ShareRights {
    bool othersRead;
    bool othersWrite;
};
constexpr ShareRights ShareRightsOf(uint32_t mode) {
    const uint32_t s = mode & 0x30;  // deny none (0x40) and compatibility (0x00) both give 0
    if (s == 0) return {true, true};
    if (s == kModeDenyWrite) return {true, false};
    return {false, false};
}
// True when the handle may write (access 1 or 2).
constexpr bool ModeWrites(uint32_t mode) {
    return (mode & kModeAccessMask) != kModeRead;
}

enum class OpenDisposition {
    kOpenExisting,  // fail with 2 when missing
    kOpenAlways,    // open, create when missing (mode bit 0x100)
    kCreateAlways,  // create, truncating an existing file (mode bits 0x100 + 0x200)
    kCreateNew,     // create; fail with 80 when the file exists
};
constexpr OpenDisposition DispositionFromMode(uint32_t mode) {
    if ((mode & kModeCreate) == 0) return OpenDisposition::kOpenExisting;
    return (mode & kModeTruncate) ? OpenDisposition::kCreateAlways : OpenDisposition::kOpenAlways;
}

// ---------------------------------------------------------------------------------------------
// One open handle. Closing is destruction.
class File {
  public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    virtual ~File() = default;

    // Reads up to len bytes at offset; *got receives the count (0 at or beyond the end of file).
    // REQUIRES: got != nullptr, buf holds len bytes.
    virtual OsError Read(uint32_t offset, void* buf, uint32_t len, uint32_t* got) = 0;
    // Writes len bytes at offset, extending the file (with zeros in any gap) as needed. Returns 0
    // when the call succeeded; *written (when not null) receives the count, which is below len
    // only for a short write. A read-only handle fails with 5; a write whose end would pass
    // kMaxFileLength fails with 112 and writes nothing.
    virtual OsError Write(uint32_t offset, const void* buf, uint32_t len, uint32_t* written) = 0;
    // Forces written data to the device.
    virtual OsError Flush() = 0;
    virtual OsError Length(uint32_t* length) = 0;
    // Sets the end of file (shorter or longer; a longer file reads zeros in the new part).
    virtual OsError Truncate(uint32_t length) = 0;
    // Exclusive, non-blocking byte-range lock; the range may lie anywhere in the 32-bit offset
    // space, beyond the end of the file included. Locks of two handles exclude each other even
    // inside one process. A handle cannot lock a range that overlaps one it already holds
    // (33). A zero length locks nothing and succeeds. On failure LastError() tells why
    // (33 when another handle holds an overlapping range).
    virtual bool Lock(uint32_t offset, uint32_t length) = 0;
    // Releases a range exactly as it was locked. A range this handle does not hold is left
    // alone (LastError() 158): unlocking what is not held never harms another lock.
    virtual bool Unlock(uint32_t offset, uint32_t length) = 0;
    // The error number of the last failed call on this handle (0 after none).
    virtual OsError LastError() const = 0;
};

// ---------------------------------------------------------------------------------------------
class Platform {
  public:
    Platform() = default;
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;
    virtual ~Platform() = default;

    // Opens path with the mode word (normalised as NormalizeMode; the create bits are ignored
    // here, the disposition decides). Errors: 2 not found, 3 path not found, 4 too many open
    // files, 5 access denied or sharing violation, 80 exists (kCreateNew), 206 name too long.
    // REQUIRES: out != nullptr; *out is untouched on failure.
    virtual OsError Open(const char* path, uint32_t mode, OpenDisposition disposition,
                         std::unique_ptr<File>* out) = 0;
    // Deletes a file. A file that some handle holds open cannot be deleted (5), as on Windows.
    virtual OsError Delete(const char* path) = 0;
    // True when both names lead to one existing file (the same device and file, whatever the
    // spelling, links or case); false when they do not or either cannot be reached.
    virtual bool SameFile(const char* a, const char* b) = 0;

    virtual void SleepMs(uint32_t ms) = 0;
    // A monotonic clock in hundredths of a second; it wraps modulo 2^32, so compare differences.
    virtual uint32_t Clock100() = 0;
    // Local time of day in seconds since midnight (0..86399).
    virtual uint32_t TimeOfDay() = 0;
    // Seconds since 1970-01-01 UTC.
    virtual uint32_t EpochSeconds() = 0;

    // Creates a new temporary file with an unpredictable name by exclusive creation, opened read
    // and write with deny all. dir == nullptr or "" uses the system's temporary directory. The
    // file is deleted when the File is destroyed; *path receives its name.
    // REQUIRES: out != nullptr.
    // The name is "qvl-PID-RANDOM.tmp", PID this process's number. Before the first temporary
    // file of a process in a directory, the files left there by ended processes are removed.
    virtual OsError CreateTempFile(const char* dir, std::unique_ptr<File>* out,
                                   std::string* path) = 0;
    // Removes from dir (nullptr or "": the system's temporary directory) the temporary files of
    // processes that ended without removing them: names of CreateTempFile's form, files of this
    // user made owner-only, whose process no longer runs and which nobody holds open. Never
    // touches a file of this process or of a process that still runs. Returns how many it
    // removed.
    virtual uint32_t RemoveOrphanTempFiles(const char* dir) = 0;
};

// The installed platform (the OS platform unless a test installed another).
Platform& Current();
// Installs p as the current platform; nullptr restores the OS platform.
// REQUIRES: p outlives its installation; no call through Current() runs while switching.
void Install(Platform* p);
// The OS platform itself, whatever is installed.
Platform& Os();

// ---------------------------------------------------------------------------------------------
// Forwarding decorators. FileWrapper owns its target; PlatformWrapper refers to its target,
// which must outlive it. PlatformWrapper passes every File it opens through WrapFile, so a
// subclass can decorate files without re-implementing Open.
class FileWrapper : public File {
  public:
    explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}
    OsError Read(uint32_t offset, void* buf, uint32_t len, uint32_t* got) override {
        return target_->Read(offset, buf, len, got);
    }
    OsError Write(uint32_t offset, const void* buf, uint32_t len, uint32_t* written) override {
        return target_->Write(offset, buf, len, written);
    }
    OsError Flush() override { return target_->Flush(); }
    OsError Length(uint32_t* length) override { return target_->Length(length); }
    OsError Truncate(uint32_t length) override { return target_->Truncate(length); }
    bool Lock(uint32_t offset, uint32_t length) override { return target_->Lock(offset, length); }
    bool Unlock(uint32_t offset, uint32_t length) override {
        return target_->Unlock(offset, length);
    }
    OsError LastError() const override { return target_->LastError(); }

  protected:
    File& target() { return *target_; }

  private:
    std::unique_ptr<File> target_;
};

class PlatformWrapper : public Platform {
  public:
    explicit PlatformWrapper(Platform& target) : target_(target) {}
    OsError Open(const char* path, uint32_t mode, OpenDisposition disposition,
                 std::unique_ptr<File>* out) override;
    OsError Delete(const char* path) override { return target_.Delete(path); }
    bool SameFile(const char* a, const char* b) override { return target_.SameFile(a, b); }
    void SleepMs(uint32_t ms) override { target_.SleepMs(ms); }
    uint32_t Clock100() override { return target_.Clock100(); }
    uint32_t TimeOfDay() override { return target_.TimeOfDay(); }
    uint32_t EpochSeconds() override { return target_.EpochSeconds(); }
    OsError CreateTempFile(const char* dir, std::unique_ptr<File>* out, std::string* path) override;
    uint32_t RemoveOrphanTempFiles(const char* dir) override {
        return target_.RemoveOrphanTempFiles(dir);
    }

  protected:
    // Called with every File this wrapper's Open or CreateTempFile produced; returns the File
    // to hand out. The default hands out f itself.
    virtual std::unique_ptr<File> WrapFile(const std::string& path, uint32_t mode,
                                           OpenDisposition disposition, std::unique_ptr<File> f) {
        return f;
    }
    Platform& target() { return target_; }

  private:
    Platform& target_;
};

// Installs a platform for the lifetime of the guard and restores the previous one after.
class ScopedInstall {
  public:
    explicit ScopedInstall(Platform& p);
    ~ScopedInstall();
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

  private:
    Platform* previous_;
};

}  // namespace qvl::platform
