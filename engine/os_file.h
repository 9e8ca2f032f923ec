// OsFile: one open operating-system file of the storage engine (a data file
// or a transaction control file), with the owner key and the sticky write
// error kept beside the handle.
//
// All I/O is in whole 64-byte units: a read or write whose length is not a
// multiple of 64 is a fatal corruption error (2272 read, 2286 write) raised
// before any I/O. Under an owner key every unit is enciphered on its way to
// the disk and deciphered on its way back; the write path enciphers the
// caller's buffer in place and restores it before returning, so no second
// buffer is needed. A short read is handed back as read, not deciphered.
//
// Write errors do not return: the first one is kept as the sticky write
// error, every later write of the file is skipped until the commit clears it
// and reports it as the operation's error.
//
// Ownership: an OsFile owns its handle, its name copy and its key; it is
// owned by its StoreFile. Not copyable.
// Thread-safety: none of its own; the entry point serialises operations.
// REQUIRES (every offset): a multiple of 64, so each unit is enciphered on its
// own whatever the block around it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/cipher.h"
#include "host/error_codes.h"
#include "platform/platform.h"

namespace qvl {

// The host error (host/error_codes.h) a platform result stands for: the same number, except
// that a sharing violation, which the platform keeps to itself, is access denied.
constexpr int HostErrorOf(platform::OsError e) {
    return e == platform::kErrSharingViolation ? err::kAccessDenied : static_cast<int>(e);
}

// Reader slots of the inter-process protocol (engine/lock_protocol.h): one byte each.
inline constexpr uint32_t kReaderSlotCount = 1023;

class OsFile {
  public:
    // No handle, no key, no name; the lock slot comes from the process clock.
    OsFile();
    OsFile(const OsFile&) = delete;
    OsFile& operator=(const OsFile&) = delete;
    ~OsFile() = default;  // closes the handle, frees key and name

    // Opens (mode bit 0x100: creates when missing; with 0x200: always creates
    // a new, empty file) and, on success, builds the owner key from a
    // non-empty owner string. The name is replaced in every case; an earlier
    // handle and key are given up first. Returns 0 or the host error number
    // (5 for a sharing violation).
    // REQUIRES: name is not null; owner may be null.
    int Open(const char* name, uint32_t mode, const char* owner);

    // Closes the handle and opens the stored name again with `mode` (the
    // create bits ignored), keeping the owner key. Returns 0 or the error.
    // After a failure the file has lost its handle: until the next open,
    // reads raise 2277 and writes fail with that error (sticky), so that it
    // neither reads as an empty file nor reports writes that never happened.
    int Reopen(uint32_t mode);

    // Reads up to len bytes at offset and returns how many came back (0
    // without a handle). Raises 2272 for a bad length, 2341 when the OS
    // cannot position at the range and 2277 when the OS read fails.
    uint32_t Read(uint32_t offset, void* buf, uint32_t len);
    // Read, and 2172 when fewer than len bytes came back.
    void ReadExactly(uint32_t offset, void* buf, uint32_t len);

    // Writes len bytes at offset; buf is enciphered in place under an owner
    // key and restored before return. Raises 2286 for a bad length. Without
    // a handle, or with the sticky write error set, nothing is written.
    void Write(uint32_t offset, void* buf, uint32_t len);

    // Flushes the OS buffers. Returns the OS error (0 without a handle).
    int Flush();
    // Current length in bytes, 0 when not open.
    uint32_t Length();
    // Sets the end of file at length. Returns the OS error (0 without a handle).
    int Truncate(uint32_t length);
    // Writes zero bytes over [from, to) (both multiples of 64), in plain form whatever the
    // owner key: space reserved beyond everything the file holds, so that later writes there
    // change neither the file's size nor its allocation. Leaves the sticky write error alone;
    // returns the OS error of the first failed write (0 without a handle).
    int WriteZeros(uint32_t from, uint32_t to);

    // Closes the handle and deletes the file by its stored name. Returns 0
    // or the OS error of the delete.
    int CloseAndDelete();

    // Gives up handle, key and name: the file is as new, with a fresh slot.
    void Reset();

    bool IsOpen() const { return handle_ != nullptr; }
    // The path the file was opened with; empty when none.
    const std::string& Name() const { return name_; }
    bool HasOwnerKey() const { return key_ != nullptr; }

    // The sticky write error: 0, or the error of the first failed write
    // (5 for a short write).
    uint32_t WriteError() const { return writeError_; }
    void ClearWriteError() { writeError_ = 0; }

    // This process's reader slot (0..1022) for the inter-process protocol.
    uint32_t LockSlot() const { return lockSlot_; }
    void SetLockSlot(uint32_t slot) { lockSlot_ = slot; }

    // The OS handle for the byte-range locks; null when not open.
    platform::File* Handle() { return handle_.get(); }

  private:
    uint32_t writeError_ = 0;
    int lost_ = 0;  // the error of a failed Reopen, 0 while the handle is usable
    std::string name_;
    uint32_t lockSlot_;
    std::unique_ptr<platform::File> handle_;
    std::unique_ptr<OwnerKey> key_;
};

// The open-mode word of a data file and what its sharing bits imply.
struct DataFileMode {
    uint32_t mode = 0;       // as adjusted (below 0x10 taken as deny none)
    bool shared = false;     // sharing compatibility or deny none
    bool denyWrite = false;  // sharing deny write
};

// Adjusts a requested mode for a data-file open and derives its flags.
DataFileMode DataFileModeOf(uint32_t requested);

// The mode for a second open of a file already open with `current` in this
// process: access is kept when equal, else read and write; sharing is kept
// when equal, a deny-none side yields to the other, and any other mix is
// deny all. Only the access and sharing bits are returned.
uint32_t MergeOpenModes(uint32_t current, uint32_t requested);

// Maps the header refresh's result at open to the open's error: 1 (shorter
// than a header or no signature) is 36, a refused presence lock is 5.
constexpr int DataFileOpenError(int refreshResult) {
    return refreshResult == 1 ? err::kNotDataFile : refreshResult;
}

// Opens a data file: adjusts and records the mode in `mode`, opens `file`
// and checks its header with `refresh` (the header refresh with waiting,
// returning 0, 1 or 5). On any failure `file` is left fresh and unopened.
// Returns 0, the open's error, 36 or 5.
template <class Refresh>
int OpenDataFile(OsFile& file, DataFileMode& mode, const char* name, uint32_t requested,
                 const char* owner, Refresh&& refresh) {
    mode = DataFileModeOf(requested);
    int error = file.Open(name, mode.mode, owner);
    if (error != 0) return error;
    error = DataFileOpenError(refresh());
    if (error != 0) file.Reset();
    return error;
}

// Reopens a file already open in this process for a second open with
// `requested`: the merged mode becomes mode.mode (the shared and deny-write
// flags keep their first values). When the merged reopen fails the file is
// reopened with its old mode, which it keeps, and the error is returned.
int MergeAndReopen(OsFile& file, DataFileMode& mode, uint32_t requested);

}  // namespace qvl
