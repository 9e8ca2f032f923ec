#include "engine/commit.h"

#include <cstring>

#include "engine/block_writer.h"
#include "engine/btree.h"
#include "engine/corruption.h"
#include "engine/lock_protocol.h"
#include "engine/page_cache.h"
#include "engine/recovery.h"
#include "engine/regions.h"
#include "engine/store_file.h"

namespace qvl {

namespace {

CommitStats g_stats;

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
    ClearSignature(f.header);
    DiscardAll(f);
}

// Where the page writer's blocks go: fresh space home at once, the rest to
// the log (pass 1) and home after the switch (pass 2).
class CommitBlockWriter final : public BlockWriter {
  public:
    bool WriteBlock(StoreFile& f, uint8_t* block, uint32_t length, int pass) override {
        uint32_t home;
        std::memcpy(&home, block, 4);
        if (pass == kPassLog && home < f.oldEndOfPageArea) {
            f.os.Write(f.header.logEnd, block, length);
            f.header.logEnd += length;
            ++g_stats.loggedBlocks;
            return false;
        }
        f.os.Write(home, block, length);
        if (pass == kPassLog) ++g_stats.homeBlocks;
        return true;
    }
};

// The end of the page area as the file has it committed. The header copy's may lie lower: a
// page that lost its last record since the last commit released its slot, and the region's
// last page moved into it, in memory only. What lies between the two ends is still committed
// data: a page written there in place, or a log written over it, would destroy the committed
// state when this commit does not complete.
uint32_t CommittedEndOfPageArea(StoreFile& f) {
    uint32_t end = EndOfPageArea(f.header);
    FileHeader disk;
    if (f.os.Read(0, &disk, kHeaderSize) == kHeaderSize && HasSignature(disk)) {
        const uint32_t committed = disk.logStart != disk.logEnd ? disk.logEnd : EndOfPageArea(disk);
        if (committed > end) end = committed;
    }
    return end;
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
    FileHeader committed = old;
    const uint32_t length = f.os.Length();
    if (oldEnd == kHeaderSize && length < kHeaderSize) {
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
    f.header.logStart = end > oldEnd ? end : oldEnd;
    f.header.logEnd = f.header.logStart;
    RaiseChangeCounter(f.header);

    WriteDirtyPages(f, kPassLog, &writer);
    const uint32_t headerAt = f.header.logEnd;
    f.header.logEnd += kHeaderSize;
    f.os.Write(headerAt, &f.header, kHeaderSize);
    ++g_stats.loggedBlocks;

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
    error = static_cast<int>(f.os.WriteError());
    if (error != 0) {
        // The switch itself failed, perhaps after part of it reached the
        // disk: put the committed header back so that the file keeps its
        // old state, as the failed commit reports.
        f.os.ClearWriteError();
        f.os.Write(0, &committed, kHeaderSize);
        FlushFile(f);
        Abandon(f);
        return error;
    }
    if (FlushFile(f) != 0) {
        // The switch was written but the device did not confirm it. The log
        // it names is on the device, so the commit stands (0), but the pages
        // are not copied home over the committed state while offset 0 may
        // still hold the old header: the home phase leaves the file to the
        // next refresh, which reads offset 0 again and rolls the log forward.
        f.homeDeferred = true;
    }
    return 0;
}

int HomePhase(StoreFile& f) {
    bool home = !f.homeDeferred;
    f.homeDeferred = false;
    if (home) {
        CommitBlockWriter writer;
        WriteDirtyPages(f, kPassHome, &writer);
        f.os.Write(0, &f.header, kHeaderSize);
        home = RewriteHeader(f, true) == 0;
    }
    // A failure here loses nothing: the commit stands through its log (see
    // LeaveToRecovery), so the result stays 0.
    if (!home) LeaveToRecovery(f);
    AllSlotsOff(f);
    f.updateInProgress = false;
    return 0;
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
    const int error = CommitPhase(f, kPhaseLog);
    if (error == 0) CommitPhase(f, kPhaseHome);
    return error;
}

void Abandon(StoreFile& f) {
    f.homeDeferred = false;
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
