#include "engine/recovery.h"

#include <cstring>
#include <memory>
#include <string>

#include "engine/commit.h"
#include "engine/lock_protocol.h"
#include "engine/page_block.h"
#include "engine/regions.h"
#include "engine/store_file.h"
#include "engine/tcf.h"
#include "platform/alloc_faults.h"
#include "platform/platform.h"

namespace qvl {

namespace {

// Opens of a TCF that report access denied are repeated this far apart, for
// about ten seconds: the driver's own opens never deny access to a TCF for
// long, and a path that always refuses (a directory, a file without read
// permission) must not hang the recovery. It then counts as not opened.
constexpr uint32_t kTcfRetryMs = 1;
constexpr uint32_t kTcfAttempts = 10000;

void LockForRepair(StoreFile& f) {
    if (f.denyWrite) Lock(f.os, nullptr, 0, kLockWriterByte, true);
}
void UnlockAfterRepair(StoreFile& f) {
    if (f.denyWrite) Unlock(f.os, 0, kLockWriterByte);
}

// After a repair, the header copy is what offset 0 now holds; when a write
// failed the copy cannot be trusted and the next refresh reads the disk.
void ReloadAfterRepair(StoreFile& f) {
    if (f.os.WriteError() == 0) {
        FileHeader disk;
        if (f.os.Read(0, &disk, kHeaderSize) == kHeaderSize && HasSignature(disk)) {
            f.header = disk;
            return;
        }
    }
    ClearSignature(f.header);
}

void RollBack(StoreFile& f, bool repair) {
    DiscardAll(f);
    f.os.ReadExactly(0, &f.header, kHeaderSize);
    if (!repair) return;
    LockForRepair(f);
    RewriteHeader(f, false);
    UnlockAfterRepair(f);
    ReloadAfterRepair(f);
}

void RollForward(StoreFile& f, bool repair) {
    if (!repair) return;  // read through the LogMap from now on
    DiscardAll(f);
    if (CopyLogHome(f) != 0) {
        // Not all of the log reached home: keep reading through it.
        if (WalkLog(f)) return;
    }
    ReloadAfterRepair(f);
}

}  // namespace

int CopyLogHome(StoreFile& f) {
    // A write error left by an earlier operation would make every write of
    // this repair a silent no-op.
    f.os.ClearWriteError();
    LockForRepair(f);
    // One buffer of the largest block serves every block.
    platform::CheckAllocation();
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxBlockSize]);
    for (uint32_t pos = f.header.logStart; pos != f.header.logEnd;) {
        f.os.ReadExactly(pos, buf.get(), kUnitSize);
        uint32_t home;
        uint16_t size;
        std::memcpy(&home, buf.get(), 4);
        std::memcpy(&size, buf.get() + 4, 2);
        const uint32_t length = RoundUpToUnit(size);
        if (length > kUnitSize)
            f.os.ReadExactly(pos + kUnitSize, buf.get() + kUnitSize, length - kUnitSize);
        f.os.Write(home, buf.get(), length);
        pos += length;
    }
    const int error = RewriteHeader(f, true);
    UnlockAfterRepair(f);
    if (error == 0) f.logMap.Clear();
    return error;
}

bool RecoversInWriterMode(const StoreFile& f) {
    if (f.presenceKind == kPresenceWriter) return true;
    return !f.shared && platform::ModeWrites(f.mode);
}

bool WalkLog(StoreFile& f) {
    f.logMap.Clear();
    const uint32_t start = f.header.logStart;
    const uint32_t end = f.header.logEnd;
    bool headerSeen = false;
    uint32_t pos = start;
    // Every block is at least one unit, so a log that does not move forward
    // or passes its end is damaged.
    while (pos != end) {
        if (pos > end || end - pos < kHeaderSize) break;
        uint8_t head[kHeaderSize];
        if (f.os.Read(pos, head, kHeaderSize) != kHeaderSize) break;
        uint32_t home;
        uint16_t size;
        std::memcpy(&home, head, 4);
        std::memcpy(&size, head + 4, 2);
        const uint32_t length = RoundUpToUnit(size);
        // Every home offset (0 for the header, 512 + 256n for page n) is a
        // whole number of units, and every block's home lies below the log
        // (a commit logs only pages of the page area, which ends by the log
        // start): copying a block home must never overwrite the log that is
        // still being copied.
        if (length == 0 || length > kMaxBlockSize || length > end - pos || home % kUnitSize != 0 ||
            home > start || length > start - home)
            break;
        f.logMap.Add(home, pos);
        headerSeen = home == 0 && size == kHeaderSize;
        pos += length;
    }
    // A complete log ends with the header image.
    if (pos != end || !headerSeen) {
        f.logMap.Clear();
        return false;
    }
    return true;
}

bool WasAbandoned(StoreFile& f) {
    Record* marker = FindMarker(f);
    if (marker == nullptr) return false;
    uint32_t t = 0;
    std::string path;
    if (!ReadMarker(*marker, &t, &path)) return false;
    path = ResolveMarkerTcf(path, f.os.Name());

    std::unique_ptr<StoreFile> tcf = CreateStoreFile();
    int error = OpenStoreFile(*tcf, path.c_str(), kTcfCheckMode, nullptr);
    for (uint32_t attempt = 1; error == 5 && attempt < kTcfAttempts; ++attempt) {
        platform::Current().SleepMs(kTcfRetryMs);
        error = OpenStoreFile(*tcf, path.c_str(), kTcfCheckMode, nullptr);
    }
    if (error != 0) return true;
    bool listed = false;
    try {
        listed = TcfHolds(*tcf, t);
    } catch (...) {
        Release(*tcf);
        throw;
    }
    Release(*tcf);
    return listed;
}

void Recover(StoreFile& f) {
    const bool repair = RecoversInWriterMode(f);
    // A repair is a fresh attempt: an earlier write error must not make its
    // writes silent no-ops (the log would then never go home).
    if (repair) f.os.ClearWriteError();
    if (!WalkLog(f)) {
        RollBack(f, repair);
        return;
    }
    FileHeader logged;
    // A logged header whose regions are out of order is as broken as a
    // short log: the commit that wrote it cannot have finished its pages.
    if (f.os.Read(f.logMap.Lookup(0), &logged, kHeaderSize) != kHeaderSize ||
        !HasSignature(logged) || !RegionsOrdered(logged)) {
        RollBack(f, repair);
        return;
    }
    f.header = logged;
    if (WasAbandoned(f))
        RollBack(f, repair);
    else
        RollForward(f, repair);
}

}  // namespace qvl
