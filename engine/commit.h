// Commits of one data file through the redo log inside the file, and the
// number counter of the header.
//
// A commit runs in two phases. The log phase takes all slots (no reader of
// another process is inside an operation), places every dirty page in the
// region of its new size and compacts the regions, then writes pages in
// fresh space (at or beyond the old end of the page area) straight home and
// appends every other page, and the header copy last, to the log after the
// page area. After a flush, the old header with the log's bounds is written
// at offset 0 and flushed: from that write on the commit is recoverable, and
// before it nothing committed has been touched. The home phase copies the
// logged pages home, writes the new header, flushes, drops the log from the
// header at offset 0 (raising the change counter a second time), flushes and
// gives up all slots.
//
// Write errors are sticky (engine/os_file.h): a failure anywhere in the log
// phase, a failed flush of the log included, makes the commit abandon the
// update and return the error with the file as it was. A failure after the
// switch at offset 0 (a write, or a flush the device did not confirm) leaves
// a complete log on disk: the commit stands and returns 0, and the process
// forgets its header copy and pages so that its next refresh reads offset 0
// again and rolls the log forward. A commit starts by clearing the sticky
// error, so that it reports its own errors only, and by copying home a log
// that an earlier repair left behind.
//
// Ownership: works on the StoreFile's pages (engine/page_cache.h) and
// header copy. Thread-safety: none; one operation at a time.
#pragma once

#include <cstdint>

namespace qvl {

struct StoreFile;

inline constexpr int kPhaseLog = 0;
inline constexpr int kPhaseHome = 1;

// Starts an update and issues the next table or record number: the header
// copy's big-endian counter raised by one, returned as its 4 stored bytes
// (read into a uint32_t in memory order). Fatal corruption errors: 1163
// outside writer mode, 1164 when the header refresh fails, 1173 when the
// counter's most significant byte reaches 0xFE.
uint32_t BeginUpdate(StoreFile& file);

// Stores 4 counter bytes (as BeginUpdate returns them) into the header copy.
void SetNumberCounter(StoreFile& file, uint32_t stored);

// Phase 0 then, when it succeeded, phase 1. Returns phase 0's result: 0, or
// the error that made the commit abandon the update. Returns 0 and does
// nothing while the file is enlisted or without an update in progress.
int Commit(StoreFile& file);

// One phase (kPhaseLog, kPhaseHome); see the file comment.
int CommitPhase(StoreFile& file, int phase);

// Drops an update in progress: the page cache and log map are discarded,
// the header copy loses its signature (the next refresh reads the disk) and
// the file is released. The all-slots lock is given up in every case.
void Abandon(StoreFile& file);

// Drops a log from the header on disk: flush, read offset 0, set its log
// start and end to its end of page area, raise its change counter, write it
// back, flush. With `logCopiedHome` (the log's pages were just written home)
// a failed first flush leaves offset 0 as it is: the log is still needed.
// Returns 0 or the first write or flush error.
int RewriteHeader(StoreFile& file, bool logCopiedHome);

// Counters of the last commits, for tests and benchmarks.
struct CommitStats {
    uint32_t flushes = 0;       // flushes issued by commits and recovery
    uint32_t loggedBlocks = 0;  // blocks appended to logs (header images included)
    uint32_t homeBlocks = 0;    // blocks written straight to fresh space
};
CommitStats& GetCommitStats();

}  // namespace qvl
