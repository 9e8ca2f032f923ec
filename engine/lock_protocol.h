// The inter-process sharing protocol of a data file: byte-range locks in a
// fixed area beyond the data, and change detection through the header's
// change counter.
//
// Lock area (32-bit offsets; every range is locked and unlocked exactly as
// listed, so that every process sharing the file agrees on it):
//   reader slot s    0x80000000 + s, length 1, s = 0..1022: held by a process
//                    in reader mode from its header refresh to its release
//   writer byte      0x800003FF, length 1: held by a process in writer mode
//                    from its header refresh to its release
//   all slots        0x80000000, length 1023: held by a writer while its
//                    commit writes the file; it waits for the readers to go
//                    and keeps new ones out
//   item lock n      0x80000401 + n, length 1: a table lock or record hold
//
// Item numbers run up to 0xFDFFFFFF, but only 0x7FFFFBFF bytes lie between
// 0x80000401 and the top of the 32-bit offset space. Numbers from 0x7FFFFBFF
// on therefore wrap around inside the item area (n modulo 0x7FFFFBFF): two
// such numbers may share a byte, which makes them exclude each other, but no
// item lock ever lands below 0x80000401, on the slots, the writer byte or the
// data. Numbers below 0x7FFFFBFF get exactly their own byte.
//
// A process in reader mode holds one reader slot per operation; readers
// never exclude each other (a taken slot just moves the process to the next
// one). Writers exclude each other through the writer byte and readers only
// while a commit holds all slots. At each header refresh a process compares
// the disk header with its copy; when another process committed meanwhile it
// drops its whole page cache, and when a commit was left unfinished it runs
// the recovery (engine/recovery.h).
//
// Files opened shared (sharing compatibility or deny none) follow the
// protocol; any other file reads its header once and takes no presence lock,
// while a deny-write file still takes all slots for its commits.
//
// Ownership: the functions work on the StoreFile's members (presence kind,
// presence lock held, all-slots lock held, item lock nesting count) and on
// the reader slot number kept in its OsFile.
// Thread-safety: none; the entry point runs one operation at a time.
#pragma once

#include <cstdint>

#include "engine/os_file.h"

namespace qvl {

struct StoreFile;

inline constexpr uint32_t kReaderSlotBase = 0x80000000u;
inline constexpr uint32_t kWriterByte = 0x800003FFu;
inline constexpr uint32_t kAllSlotsOffset = 0x80000000u;
inline constexpr uint32_t kAllSlotsLength = kReaderSlotCount;
inline constexpr uint32_t kItemLockBase = 0x80000400u;  // item value v (= n + 1) at base + v
// Item bytes available above the base: 0x80000401 .. 0xFFFFFFFF.
inline constexpr uint32_t kItemLockBytes = 0xFFFFFFFFu - kItemLockBase;  // 0x7FFFFBFF

// Lock kinds (a request names either a kind or an item).
inline constexpr int kLockWriterByte = 0;
inline constexpr int kLockReaderSlot = 1;
inline constexpr int kLockAllSlots = 2;

// Lock retries without waiting, and their pause.
inline constexpr int kLockAttempts = 3;
inline constexpr uint32_t kLockRetryMs = 1;

// Results of HeaderRefresh.
inline constexpr int kRefreshOk = 0;
inline constexpr int kRefreshNotDataFile = 1;
inline constexpr int kRefreshLockRefused = 5;

struct LockRange {
    uint32_t offset;
    uint32_t length;
};

// The byte of item lock n.
constexpr uint32_t ItemLockOffset(uint32_t n) {
    return kItemLockBase + 1 + n % kItemLockBytes;
}

// The range a request names: item (0 = none, else item number + 1) or kind;
// kind 1 uses the file's current reader slot.
LockRange LockRangeOf(const OsFile& file, uint32_t item, int kind);

// Takes the range exclusively: three attempts 1 ms apart, unlimited with
// `wait`. After each refused attempt the lock-trace port is told (when a
// trace is given: the host's trace object of the table, passed on as it is;
// the driver's port writes "LockFile failed with error <n>" while the trace
// logs), and a reader slot request moves
// on to the next slot. Returns 0 or the OS error of the last attempt; a file
// without a handle succeeds at once. Naming both an item and a kind other
// than 0 raises the fatal corruption error 2328.
int Lock(OsFile& file, void* trace, uint32_t item, int kind, bool wait);

// Releases the range; OS errors are ignored. Naming both raises 2352.
void Unlock(OsFile& file, uint32_t item, int kind);

// Makes sure the header copy matches the disk before an operation reads or
// writes (see the file comment). Returns 0; 1 when the file is shorter than
// a header or lacks the signature (its presence lock is given up again); 5
// when the presence lock was refused (only without waiting).
int HeaderRefresh(StoreFile& file, bool wait);

// Commits the pending update (engine/commit.h) and gives up the presence
// lock. Returns the commit's error. Nothing at all is done while the file is
// enlisted in a multi-file transaction and in writer mode: it keeps its
// writer byte and its cache until the transaction ends.
int Release(StoreFile& file);

// Reader mode -> writer mode: releases the reader slot first. The next
// refresh then waits for the writer byte.
void EnterWriterMode(StoreFile& file);

// Commits, gives up the writer byte and returns to reader mode, unless the
// file is enlisted (then nothing happens). Returns Release's result.
int LeaveWriterMode(StoreFile& file);

// All-slots lock for a commit; only shared and deny-write files take it.
void AllSlotsOn(StoreFile& file);
void AllSlotsOff(StoreFile& file);

// Item locks with a nesting count: only the outermost lock and unlock touch
// the OS, whatever their item numbers. LockItem returns 0 or the OS error
// (three attempts, no waiting); UnlockItem returns true when no level remains.
int LockItem(StoreFile& file, void* trace, uint32_t n);
bool UnlockItem(StoreFile& file, uint32_t n);

// At table close: unlocks the writer byte, the reader slot and all slots
// unconditionally, switches the all-slots lock off and unlocks item n once.
void ReleaseAllAtClose(StoreFile& file, uint32_t n);

// Opens a data file (or transaction control file) in `file`: records the
// adjusted mode and its flags, opens the OsFile and checks the header with a
// waiting refresh. Returns 0, the open's error, 36 (not a data file) or 5.
// On failure the file is left unopened. REQUIRES: file is new or was closed.
int OpenStoreFile(StoreFile& file, const char* name, uint32_t mode, const char* owner);

}  // namespace qvl
