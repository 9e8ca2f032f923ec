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
// A commit of its own (not one of a multi-file transaction) on a file opened
// through the lock protocol normally stops sooner: it writes the logged
// pages home without flushing them, gives up all slots and leaves offset 0
// naming its log. The commit is durable once the switch is flushed; the log
// stays pending, which every other process already handles: a reader reads
// through it and a writer rolls it forward. The committing process keeps
// building on it while offset 0 holds exactly what its switch wrote: its
// next commit places its log clear of the pending one (below it when it
// fits there, else after it; pages of fresh space that would land on it are
// logged as well), and that log's flush makes the pages written home
// durable before the switch replaces the pending log. The pending log is
// dropped by SettlePendingLog (at close, before a truncation, and when it
// would reach far beyond the page area). A file holding a transaction
// marker commits in full: a process that meets a pending log with a marker
// asks the marker's control file, which may list the same number again.
//
// A data file that grows keeps room ahead of its writes: when a commit's log would end beyond
// the file, zeros are written after the log for an eighth of the file's length (64 KiB to
// 1 MiB), so that the following commits write only into space the file already holds and
// their flushes carry no change of its size or allocation. The room lies beyond everything the
// file holds; the truncation at close cuts it away with the rest. How far the room reaches is
// remembered only while the process builds on its own pending log; any other commit asks the
// file, so that room another process's close cut away comes back at the next commit.
//
// Write errors are sticky (engine/os_file.h): a failure anywhere in the log
// phase, a failed flush of the log or of the switch included, makes the
// commit abandon the update and return the error with the file as it was
// (after a failed switch, what offset 0 held before is written back). A
// failure after the switch is flushed leaves a complete log on disk: the
// commit stands and returns 0, and the process forgets its header copy and
// pages so that its next refresh reads offset 0 again and rolls the log
// forward. A commit starts by clearing the sticky error, so that it reports
// its own errors only, and by copying home a log that an earlier repair left
// behind.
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

// One phase (kPhaseLog, kPhaseHome); see the file comment. The home phase
// always copies home and drops the log.
int CommitPhase(StoreFile& file, int phase);

// Drops this process's pending log (file.pending) from offset 0: flush (the
// pages written home), write the logged header without a log and with its
// change counter raised, flush. Returns 0 when nothing is pending or the log
// is dropped; on a failure the process forgets its header copy and pages
// (the log stays valid on disk) and the error is returned. REQUIRES: the
// writer byte and a refresh that found offset 0 as the pending log left it.
int SettlePendingLog(StoreFile& file);

// How far a pending log may reach beyond the page area before the next
// commit drops it first: later logs go below the pending one when they fit
// there and after it otherwise, so a long run of commits keeps its logs
// within about this bound.
inline constexpr uint32_t kPendingLogReach = 1u << 20;

// Whether commits may leave their log pending (on by default), and the reach
// above; a process-wide switch, for tests and measurements of the full
// sequence.
void SetLazyHome(bool on, uint32_t reach = kPendingLogReach);
bool LazyHome();
uint32_t PendingLogReach();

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
