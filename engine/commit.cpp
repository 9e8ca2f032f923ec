#include "engine/commit.h"

#include <cstring>

#include "engine/block_writer.h"
#include "engine/btree.h"
#include "engine/corruption.h"
#include "engine/lock_protocol.h"
#include "engine/page.h"
#include "engine/page_cache.h"
#include "engine/recovery.h"
#include "engine/regions.h"
#include "engine/store_file.h"
#include "engine/tcf.h"
#include "engine/write_gather.h"

namespace qvl {

namespace {

CommitStats g_stats;
bool g_lazyHome = true;
// How far a pending log may reach beyond the page area before a commit drops it first (see
// kPendingLogReach).
uint32_t g_pendingLogReach = kPendingLogReach;

constexpr uint32_t kReserveUnit = 64u << 10;
constexpr uint32_t kReserveMin = 64u << 10;
constexpr uint32_t kReserveMax = 1u << 20;

// The change counter wraps instead of overflowing.
void RaiseChangeCounter(FileHeader& h) {
    h.changeCounter = static_cast<int32_t>(static_cast<uint32_t>(h.changeCounter) + 1);
}

int FlushFile(StoreFile& f) {
    ++g_stats.flushes;
    return f.os.Flush();
}

// The first error of the writes so far, else `flushed`.
int WriteOrFlushError(StoreFile& f, int flushed) {
    return f.os.WriteError() != 0 ? static_cast<int>(f.os.WriteError()) : flushed;
}

// After the switch at offset 0 the log is complete on the device and offset 0 names it: the
// commit stands whatever fails from then on. When something did not reach the disk, the
// process forgets what it believes (its header copy and pages), so that its next refresh reads
// offset 0 again and rolls the log forward there.
void LeaveToRecovery(StoreFile& f) {
    f.pending.active = false;
    ClearSignature(f.header);
    DiscardAll(f);
}

// Whether a block at [home, home + length) would land on this process's pending log, which
// must stay whole until a switch names a newer one.
bool OnPendingLog(const StoreFile& f, uint32_t home, uint32_t length) {
    return f.pending.active && home < f.pending.end && home + length > f.pending.start;
}

// Whether the log pass appends the block to the log rather than writing it home: everything
// that overwrites committed data, and fresh space where a pending log still lies.
bool GoesToLog(const StoreFile& f, uint32_t home, uint32_t length) {
    return home < f.oldEndOfPageArea || OnPendingLog(f, home, length);
}

// The bytes the log pass will append: the blocks it logs and the header image. Pages that
// compaction moved have no block yet; theirs are built here, so every length is the one the
// log pass writes.
uint32_t LogLength(StoreFile& f) {
    uint32_t total = kHeaderSize;
    Page* p = f.dirtyHead;
    for (uint32_t n = f.dirtyCount; n != 0; --n, p = p->ringNext) {
        if (!p->block.bytes) BuildBlock(*p);
        if (GoesToLog(f, PageOffset(p->number), p->block.length)) total += p->block.length;
    }
    return total;
}

// Where the page writer's blocks go: fresh space home at once, the rest to
// the log (pass 1) and home after the switch (pass 2).
// Blocks that follow each other in the file (fresh pages, the log) are written in runs
// (WriteGather); Drain writes what is gathered and comes before any other write, read or flush.
class CommitBlockWriter final : public BlockWriter {
  public:
    bool WriteBlock(StoreFile& f, uint8_t* block, uint32_t length, int pass) override {
        uint32_t home;
        std::memcpy(&home, block, 4);
        if (pass == kPassLog && GoesToLog(f, home, length)) {
            log_.Write(f.os, f.header.logEnd, block, length);
            f.header.logEnd += length;
            ++g_stats.loggedBlocks;
            return false;
        }
        home_.Write(f.os, home, block, length);
        if (pass == kPassLog) ++g_stats.homeBlocks;
        return true;
    }
    // Appends bytes that are not a page's block (the header image) to the log. The log's end
    // moves first, so that an image of the header holds the end of its own log.
    void AppendToLog(StoreFile& f, void* bytes, uint32_t length) {
        const uint32_t at = f.header.logEnd;
        f.header.logEnd += length;
        log_.Write(f.os, at, static_cast<uint8_t*>(bytes), length);
        ++g_stats.loggedBlocks;
    }
    void Drain(StoreFile& f) {
        home_.Drain(f.os);
        log_.Drain(f.os);
    }

  private:
    WriteGather home_, log_;
};

// The end of the page area as the file has it committed. The header copy's may lie lower: a
// page that lost its last record since the last commit released its slot, and the region's
// last page moved into it, in memory only. What lies between the two ends is still committed
// data: a page written there in place, or a log written over it, would destroy the committed
// state when this commit does not complete.
//
// When offset 0 names this process's own pending log (the refresh found it as the switch left
// it), the committed state is the log's, whose pages are home: its end counts, and the pending
// log itself is kept clear of every write of the commit (OnPendingLog).
uint32_t CommittedEndOfPageArea(StoreFile& f) {
    uint32_t end = EndOfPageArea(f.header);
    if (f.pending.active) {
        const uint32_t committed = EndOfPageArea(f.pending.logged);
        return committed > end ? committed : end;
    }
    FileHeader disk;
    if (f.os.Read(0, &disk, kHeaderSize) == kHeaderSize && HasSignature(disk)) {
        const uint32_t committed = disk.logStart != disk.logEnd ? disk.logEnd : EndOfPageArea(disk);
        if (committed > end) end = committed;
    }
    return end;
}

// The room a growing file is given beyond what a commit writes: an eighth of its length,
// between 64 KiB and 1 MiB.
uint32_t ReserveFor(uint32_t length) {
    const uint32_t eighth = length / 8 / kReserveUnit * kReserveUnit;
    return eighth < kReserveMin ? kReserveMin : eighth > kReserveMax ? kReserveMax : eighth;
}

// Makes sure the file reaches past `needed` (the end of this commit's log) with written
// bytes: when it does not, zeros are written from there on for the reserve. A write into
// space the file already holds changes neither its size nor its allocation, so the flush of
// the log carries no metadata; without the reserve nearly every commit of a growing file
// would lengthen it. Only data files that this process truncates at close get a reserve.
// The zeros lie beyond everything the file holds and nothing reads them; a failure to write
// them is no failure of the commit (its own writes then lengthen the file as they would
// anyway).
//
// The length a reserve reached is remembered only while the commit builds on this process's
// own pending log (`ownLog`: offset 0 held exactly what its switch wrote). Another process
// cuts the file only at its close and never while a log is pending on disk, so it must roll
// that log forward first, which changes offset 0: the refresh that sees the change drops the
// pending state, and the next commit asks the file again and reserves anew. Every other commit
// (the first after an open, one after another process's change, a commit copying its log
// home) asks the file. The file itself always says where writing zeros is safe: they start
// where it ends, so nothing another process wrote is overwritten.
void Reserve(StoreFile& f, uint32_t needed, bool ownLog) {
    if (!f.lazyHome || (ownLog && needed <= f.reservedTo)) return;
    const uint32_t length = f.os.Length();
    if (needed <= length) {
        f.reservedTo = length;
        return;
    }
    uint32_t to = needed + ReserveFor(length);
    if (to > platform::kMaxFileLength || to < needed)
        to = platform::kMaxFileLength / kCipherUnit * kCipherUnit;
    if (to > needed && f.os.WriteZeros(needed, to) == 0) f.reservedTo = to;
}

int LogPhase(StoreFile& f) {
    // Whatever failed before belongs to an operation that has reported it: this commit starts
    // with a clean slate and reports only its own errors.
    f.os.ClearWriteError();
    // A log left by a repair that could not copy it home must not be overwritten by a new one:
    // those pages exist nowhere else. Try again now (the cached pages were read through that
    // log, so they stay valid once it is home); a failure is this commit's own.
    if (!f.logMap.Empty()) {
        const int error = CopyLogHome(f);
        if (error != 0) {
            Abandon(f);
            return error;
        }
        FileHeader disk;
        f.os.ReadExactly(0, &disk, kHeaderSize);
        f.header.changeCounter = disk.changeCounter;
    }
    // A file that never had a root (an update that only took a number)
    // gets its empty root now: a committed header names a real root page.
    if (f.header.changeCounter == 0) RootPage(f);
    const bool ownLog = f.pending.active;
    if (f.pending.active && f.pending.end - EndOfPageArea(f.header) > g_pendingLogReach) {
        const int error = SettlePendingLog(f);
        if (error != 0) {
            Abandon(f);
            return error;
        }
    }
    AllSlotsOn(f);
    FileHeader old = f.header;
    const uint32_t oldEnd = CommittedEndOfPageArea(f);
    old.logStart = oldEnd;  // the committed state has no log
    old.logEnd = oldEnd;

    // What offset 0 holds when this commit fails. A file that is still
    // shorter than a header gets the header of an empty file first: a crash
    // that kept the new pages but not the header would otherwise leave a
    // file whose first bytes are zeros, which can never be opened again.
    // When that header does not reach the device, nothing else is written
    // and the file is cut back to what it held.
    FileHeader committed = f.pending.active ? f.pending.atZero : old;
    const uint32_t length = oldEnd == kHeaderSize ? f.os.Length() : oldEnd;
    if (length < kHeaderSize) {
        committed = NewFileHeader();
        SetSignature(committed);
        f.os.Write(0, &committed, kHeaderSize);
        const int error = WriteOrFlushError(f, FlushFile(f));
        if (error != 0) {
            f.os.ClearWriteError();
            f.os.Truncate(length);
            Abandon(f);
            return error;
        }
    }
    f.oldEndOfPageArea = oldEnd;

    CommitBlockWriter writer;
    WriteDirtyPages(f, kPassPlace, &writer);
    CompactRegions(f);

    const uint32_t end = EndOfPageArea(f.header);
    uint32_t start = end > oldEnd ? end : oldEnd;
    const uint32_t logLength = LogLength(f);
    // A pending log of ours stays whole until the switch names the new one: the new log goes
    // below it when it fits there, else after it.
    if (f.pending.active && start < f.pending.end && start + logLength > f.pending.start)
        start = f.pending.end;
    Reserve(f, start + logLength, ownLog);
    f.header.logStart = start;
    f.header.logEnd = start;
    RaiseChangeCounter(f.header);

    WriteDirtyPages(f, kPassLog, &writer);
    // The header image ends the log, in the same write as the blocks before it.
    writer.AppendToLog(f, &f.header, kHeaderSize);
    writer.Drain(f);

    // The log must be on the device before offset 0 names it; when it may
    // not be, the commit fails with offset 0 untouched.
    int error = f.os.WriteError() != 0 ? static_cast<int>(f.os.WriteError()) : FlushFile(f);
    if (error != 0) {
        Abandon(f);
        return error;
    }
    FileHeader switched = old;
    switched.logStart = f.header.logStart;
    switched.logEnd = f.header.logEnd;
    f.os.Write(0, &switched, kHeaderSize);
    error = WriteOrFlushError(f, f.os.WriteError() != 0 ? 0 : FlushFile(f));
    if (error != 0) {
        // The switch failed, or the device did not confirm it, perhaps after part of it
        // reached the disk: put back what offset 0 held, so that the file keeps the state the
        // failed commit reports.
        f.os.ClearWriteError();
        f.os.Write(0, &committed, kHeaderSize);
        FlushFile(f);
        Abandon(f);
        return error;
    }
    // The new log supersedes any pending one: the state offset 0 now builds on is the one the
    // pending log stood for, and the flush of the log made its pages at home durable.
    f.pending.active = false;
    f.pending.start = f.header.logStart;
    f.pending.end = f.header.logEnd;
    f.pending.atZero = switched;
    f.pending.logged = f.header;
    return 0;
}

int HomePhase(StoreFile& f) {
    CommitBlockWriter writer;
    WriteDirtyPages(f, kPassHome, &writer);
    writer.Drain(f);
    f.os.Write(0, &f.header, kHeaderSize);
    // A failure here loses nothing: the commit stands through its log (see
    // LeaveToRecovery), so the result stays 0.
    if (RewriteHeader(f, true) != 0) LeaveToRecovery(f);
    AllSlotsOff(f);
    f.updateInProgress = false;
    return 0;
}

// The home phase of a commit that leaves its log pending: the logged pages are written home
// and not flushed, and offset 0 keeps naming the log, which stays whole until the next switch
// names a newer one; that commit's first flush makes these pages durable before it.
void HomeLazily(StoreFile& f) {
    CommitBlockWriter writer;
    WriteDirtyPages(f, kPassHome, &writer);
    writer.Drain(f);
    if (f.os.WriteError() != 0)
        LeaveToRecovery(f);
    else
        f.pending.active = true;
    AllSlotsOff(f);
    f.updateInProgress = false;
}

// Whether the commit may leave its log pending. Only a commit of its own does (a multi-file
// transaction's logs go home before it ends), and only on a file without a transaction marker:
// a process that meets a pending log holding a marker asks the marker's control file, which
// may list the same number again for a later transaction.
bool MayLeavePending(StoreFile& f) {
    if (!g_lazyHome || !f.lazyHome || f.enlisted || !f.updateInProgress || !f.opened ||
        f.presenceKind != kPresenceWriter || !f.presenceLocked)
        return false;
    return FindMarker(f) == nullptr;
}

}  // namespace

CommitStats& GetCommitStats() {
    return g_stats;
}

uint32_t BeginUpdate(StoreFile& f) {
    if (!InWriterMode(f)) RaiseCorruption(Site::kBeginUpdateReaderMode);
    if (HeaderRefresh(f, true) != 0) RaiseCorruption(Site::kBeginUpdateRefresh);
    f.updateInProgress = true;
    uint8_t* c = f.header.numberCounter;
    for (int i = 3; i >= 0; --i) {
        if (++c[i] != 0) break;
    }
    if (c[0] >= 0xFE) RaiseCorruption(Site::kCounterExhausted);
    uint32_t stored;
    std::memcpy(&stored, c, 4);
    return stored;
}

void SetNumberCounter(StoreFile& f, uint32_t stored) {
    std::memcpy(f.header.numberCounter, &stored, 4);
}

int CommitPhase(StoreFile& f, int phase) {
    if (f.enlisted || !f.updateInProgress) return 0;
    if (f.presenceKind == kPresenceReader) {
        // Only the empty root that a first read of a new file makes can be
        // pending here; a reader holds no writer byte and must not write.
        Abandon(f);
        return 0;
    }
    if (!f.opened) {
        const int error = static_cast<int>(f.os.WriteError());
        Abandon(f);
        return error;
    }
    return phase == kPhaseLog ? LogPhase(f) : HomePhase(f);
}

int Commit(StoreFile& f) {
    const bool lazily = MayLeavePending(f);
    const int error = CommitPhase(f, kPhaseLog);
    if (error == 0) {
        if (lazily)
            HomeLazily(f);
        else
            CommitPhase(f, kPhaseHome);
    }
    return error;
}

void SetLazyHome(bool on, uint32_t reach) {
    g_lazyHome = on;
    g_pendingLogReach = reach;
}

bool LazyHome() {
    return g_lazyHome;
}

uint32_t PendingLogReach() {
    return g_pendingLogReach;
}

int SettlePendingLog(StoreFile& f) {
    if (!f.pending.active) return 0;
    f.pending.active = false;
    f.os.ClearWriteError();
    FileHeader settled = f.pending.logged;
    settled.logStart = EndOfPageArea(settled);
    settled.logEnd = settled.logStart;
    RaiseChangeCounter(settled);
    // The pages written home must be on the device before the log that also holds them goes.
    int error = FlushFile(f);
    if (error == 0) {
        f.os.Write(0, &settled, kHeaderSize);
        error = WriteOrFlushError(f, FlushFile(f));
    }
    if (error != 0) {
        LeaveToRecovery(f);
        return error;
    }
    f.header.logStart = settled.logStart;
    f.header.logEnd = settled.logEnd;
    f.header.changeCounter = settled.changeCounter;
    return 0;
}

void Abandon(StoreFile& f) {
    f.pending.active = false;
    if (f.updateInProgress) {
        f.updateInProgress = false;
        ClearSignature(f.header);
        DiscardAll(f);
        Release(f);
    }
    AllSlotsOff(f);
}

int RewriteHeader(StoreFile& f, bool logCopiedHome) {
    // Pages copied home must be on the device before the log that also
    // holds them is dropped.
    const int before = FlushFile(f);
    if (before != 0 && logCopiedHome) return before;
    FileHeader disk;
    f.os.ReadExactly(0, &disk, kHeaderSize);
    disk.logStart = EndOfPageArea(disk);
    disk.logEnd = disk.logStart;
    RaiseChangeCounter(disk);
    f.os.Write(0, &disk, kHeaderSize);
    return WriteOrFlushError(f, FlushFile(f));
}

}  // namespace qvl
