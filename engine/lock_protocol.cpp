#include "engine/lock_protocol.h"

#include <cstring>

#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/corruption.h"
#include "engine/host_ports.h"
#include "engine/recovery.h"
#include "engine/regions.h"
#include "engine/store_file.h"
#include "platform/platform.h"

namespace qvl {

namespace {

void TraceLockFailure(void* trace, int error) {
    if (trace != nullptr) LockTracePort().LockRefused(trace, error);
}

// Whether the disk header `disk` shows nothing the header copy does not
// already account for. Besides the change counter, the log bounds are
// compared: a commit that died after switching offset 0 to its log leaves
// the old change counter there, and a process that had read the file before
// must still notice the pending log. A writer must moreover never work on a
// file whose log has not been copied home.
//
// A log this process's own commit left pending is the exception: while offset 0 holds exactly
// what that commit's switch wrote, nobody has touched the file since, and the header copy and
// pages (written home) are the committed state.
bool Unchanged(const StoreFile& f, const FileHeader& disk) {
    const FileHeader& copy = f.header;
    if (!HasSignature(copy)) return false;
    if (f.pending.active) return std::memcmp(&disk, &f.pending.atZero, kHeaderSize) == 0;
    if (disk.changeCounter > copy.changeCounter) return false;
    if (disk.logStart != copy.logStart || disk.logEnd != copy.logEnd) return false;
    if (disk.logStart != disk.logEnd && RecoversInWriterMode(f)) return false;
    return true;
}

// The header refresh proper, once the presence lock is taken.
int RefreshHeader(StoreFile& f) {
    if (!f.shared && HasSignature(f.header)) return kRefreshOk;

    FileHeader disk;
    std::memset(&disk, 0, sizeof disk);
    const uint32_t got = f.os.Read(0, &disk, kHeaderSize);
    if (got == 0) {
        // An empty file is a new one: the copy keeps its zeros.
        if (!HasSignature(f.header)) SetSignature(f.header);
        return kRefreshOk;
    }
    if (got != kHeaderSize || !HasSignature(disk)) return kRefreshNotDataFile;
    if (Unchanged(f, disk)) return kRefreshOk;

    // Another process rolled this process's pending log forward (and perhaps committed after):
    // it is no longer this process's to build on.
    f.pending.active = false;
    DiscardAll(f);
    f.header = disk;
    if (f.header.logStart != f.header.logEnd) Recover(f);
    if (!RegionsOrdered(f.header)) {
        // The next refresh reads the disk again (and fails again).
        DiscardAll(f);
        ClearSignature(f.header);
        RaiseCorruption(Site::kRegionsDisordered);
    }
    return kRefreshOk;
}

int TreeRefreshHook(StoreFile& f) {
    return HeaderRefresh(f, true);
}

// The record tree refreshes through the protocol from the first use on.
const bool g_treeRefreshInstalled = (SetTreeRefresh(&TreeRefreshHook), true);

}  // namespace

LockRange LockRangeOf(const OsFile& file, uint32_t item, int kind) {
    if (item != 0) return {ItemLockOffset(item - 1), 1};
    if (kind == kLockWriterByte) return {kWriterByte, 1};
    if (kind == kLockReaderSlot) return {kReaderSlotBase + file.LockSlot(), 1};
    return {kAllSlotsOffset, kAllSlotsLength};
}

int Lock(OsFile& file, void* trace, uint32_t item, int kind, bool wait) {
    if (item != 0 && kind != kLockWriterByte) RaiseCorruption(Site::kLockBoth);
    platform::File* h = file.Handle();
    if (h == nullptr) return 0;
    platform::Platform& os = platform::Current();
    for (int attempt = 1;; ++attempt) {
        const LockRange r = LockRangeOf(file, item, kind);
        if (h->Lock(r.offset, r.length)) return 0;
        // Lock results stay in the platform's numbering (33: another handle holds the range).
        const int error = static_cast<int>(h->LastError());
        TraceLockFailure(trace, error);
        os.SleepMs(kLockRetryMs);
        if (item == 0 && kind == kLockReaderSlot)
            file.SetLockSlot((file.LockSlot() + 1) % kReaderSlotCount);
        if (!wait && attempt >= kLockAttempts) return error;
    }
}

void Unlock(OsFile& file, uint32_t item, int kind) {
    if (item != 0 && kind != kLockWriterByte) RaiseCorruption(Site::kUnlockBoth);
    platform::File* h = file.Handle();
    if (h == nullptr) return;
    const LockRange r = LockRangeOf(file, item, kind);
    h->Unlock(r.offset, r.length);
}

int HeaderRefresh(StoreFile& f, bool wait) {
    (void)g_treeRefreshInstalled;
    if (f.presenceLocked) return kRefreshOk;
    if (f.shared && Lock(f.os, nullptr, 0, f.presenceKind, wait) != 0) return kRefreshLockRefused;
    f.presenceLocked = true;
    const int result = RefreshHeader(f);
    if (result == kRefreshNotDataFile) {
        // Not a data file: nothing is held on its behalf.
        f.presenceLocked = false;
        if (f.shared) Unlock(f.os, 0, f.presenceKind);
    }
    return result;
}

int Release(StoreFile& f) {
    // An enlisted writer keeps its writer byte, and so its cache, until the
    // transaction ends; an enlisted reader still gives its slot up.
    if (f.enlisted && f.presenceKind == kPresenceWriter) return 0;
    const int error = Commit(f);
    if (f.presenceLocked) {
        f.presenceLocked = false;
        if (f.shared) Unlock(f.os, 0, f.presenceKind);
    }
    return error;
}

void EnterWriterMode(StoreFile& f) {
    if (f.presenceKind == kPresenceReader) Release(f);
    f.presenceKind = kPresenceWriter;
}

int LeaveWriterMode(StoreFile& f) {
    if (f.enlisted) return 0;
    const int error = Release(f);
    f.presenceKind = kPresenceReader;
    return error;
}

void AllSlotsOn(StoreFile& f) {
    if (!(f.shared || f.denyWrite) || f.allSlotsLocked) return;
    Lock(f.os, nullptr, 0, kLockAllSlots, true);
    f.allSlotsLocked = true;
}

void AllSlotsOff(StoreFile& f) {
    if (!(f.shared || f.denyWrite) || !f.allSlotsLocked) return;
    Unlock(f.os, 0, kLockAllSlots);
    f.allSlotsLocked = false;
}

int LockItem(StoreFile& f, void* trace, uint32_t n) {
    if (f.itemLockDepth > 0) {
        ++f.itemLockDepth;
        return 0;
    }
    const int error = Lock(f.os, trace, n + 1, kLockWriterByte, false);
    if (error == 0) f.itemLockDepth = 1;
    return error;
}

bool UnlockItem(StoreFile& f, uint32_t n) {
    if (f.itemLockDepth <= 1) Unlock(f.os, n + 1, kLockWriterByte);
    if (f.itemLockDepth > 0) --f.itemLockDepth;
    return f.itemLockDepth == 0;
}

void ReleaseAllAtClose(StoreFile& f, uint32_t n) {
    Unlock(f.os, 0, kLockWriterByte);
    Unlock(f.os, 0, kLockReaderSlot);
    Unlock(f.os, 0, kLockAllSlots);
    AllSlotsOff(f);
    Unlock(f.os, n + 1, kLockWriterByte);
}

int OpenStoreFile(StoreFile& f, const char* name, uint32_t mode, const char* owner) {
    DataFileMode m;
    f.opened = false;
    f.presenceKind = kPresenceReader;
    f.presenceLocked = false;
    f.pending.active = false;
    f.lazyHome = true;
    const int error = OpenDataFile(f.os, m, name, mode, owner, [&] {
        f.mode = m.mode;
        f.shared = m.shared;
        f.denyWrite = m.denyWrite;
        return HeaderRefresh(f, true);
    });
    f.mode = m.mode;
    f.shared = m.shared;
    f.denyWrite = m.denyWrite;
    if (error != 0) {
        f.presenceLocked = false;
        f.header = NewFileHeader();
    }
    f.opened = error == 0;
    return error;
}

}  // namespace qvl
