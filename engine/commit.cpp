#include "engine/commit.h"

#include <cstring>

#include "engine/block_writer.h"
#include "engine/btree.h"
#include "engine/corruption.h"
#include "engine/lock_protocol.h"
#include "engine/page_cache.h"
#include "engine/regions.h"
#include "engine/store_file.h"

namespace qvl {

namespace {

CommitStats g_stats;

// The change counter wraps instead of overflowing.
void RaiseChangeCounter(FileHeader& h) {
    h.changeCounter = static_cast<int32_t>(static_cast<uint32_t>(h.changeCounter) + 1);
}

void FlushFile(StoreFile& f) {
    f.os.Flush();
    ++g_stats.flushes;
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

int LogPhase(StoreFile& f) {
    // A log left by a recovery that could not copy it home must not be
    // overwritten by a new one: those pages exist nowhere else.
    if (!f.logMap.Empty()) {
        const int error = f.os.WriteError() != 0 ? static_cast<int>(f.os.WriteError()) : 5;
        Abandon(f);
        return error;
    }
    AllSlotsOn(f);
    FileHeader old = f.header;
    const uint32_t oldEnd = EndOfPageArea(f.header);
    old.logStart = oldEnd;  // the committed state has no log
    old.logEnd = oldEnd;

    // What offset 0 holds when this commit fails. A file that is still
    // shorter than a header gets the header of an empty file first: a crash
    // that kept the new pages but not the header would otherwise leave a
    // file whose first bytes are zeros, which can never be opened again.
    FileHeader committed = old;
    if (oldEnd == kHeaderSize && f.os.Length() < kHeaderSize) {
        committed = NewFileHeader();
        SetSignature(committed);
        f.os.Write(0, &committed, kHeaderSize);
        FlushFile(f);
    }
    f.oldEndOfPageArea = oldEnd;

    CommitBlockWriter writer;
    WriteDirtyPages(f, kPassPlace, &writer);
    CompactRegions(f);

    const uint32_t end = EndOfPageArea(f.header);
    f.header.logStart = end > oldEnd ? end : oldEnd;
    f.header.logEnd = f.header.logStart;
    RaiseChangeCounter(f.header);
    f.os.ClearWriteError();

    WriteDirtyPages(f, kPassLog, &writer);
    const uint32_t headerAt = f.header.logEnd;
    f.header.logEnd += kHeaderSize;
    f.os.Write(headerAt, &f.header, kHeaderSize);
    ++g_stats.loggedBlocks;

    if (f.os.WriteError() == 0) {
        FlushFile(f);
        FileHeader switched = old;
        switched.logStart = f.header.logStart;
        switched.logEnd = f.header.logEnd;
        f.os.Write(0, &switched, kHeaderSize);
        FlushFile(f);
        if (f.os.WriteError() == 0) return 0;
        // The switch itself failed, perhaps after part of it reached the
        // disk: put the committed header back so that the file keeps its
        // old state, as the failed commit reports.
        const int error = static_cast<int>(f.os.WriteError());
        f.os.ClearWriteError();
        f.os.Write(0, &committed, kHeaderSize);
        FlushFile(f);
        Abandon(f);
        return error;
    }
    const int error = static_cast<int>(f.os.WriteError());
    Abandon(f);
    return error;
}

int HomePhase(StoreFile& f) {
    CommitBlockWriter writer;
    WriteDirtyPages(f, kPassHome, &writer);
    f.os.Write(0, &f.header, kHeaderSize);
    RewriteHeader(f);
    if (f.os.WriteError() != 0) {
        // The log is complete on disk but not (all) home: forget what this
        // process believes, so that its next refresh reads the disk again
        // and recovers.
        ClearSignature(f.header);
        DiscardAll(f);
    }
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
    if (f.updateInProgress) {
        f.updateInProgress = false;
        ClearSignature(f.header);
        DiscardAll(f);
        Release(f);
    }
    AllSlotsOff(f);
}

void RewriteHeader(StoreFile& f) {
    FlushFile(f);
    FileHeader disk;
    f.os.ReadExactly(0, &disk, kHeaderSize);
    disk.logStart = EndOfPageArea(disk);
    disk.logEnd = disk.logStart;
    RaiseChangeCounter(disk);
    f.os.Write(0, &disk, kHeaderSize);
    FlushFile(f);
}

}  // namespace qvl
