// Builds: making a key's entries agree with the table's data records, and pack.
//
// A build reads the data records in record order from the key's pending-build mark on (from the
// first record with a full build, and always for a dynamic index, which is made anew in its
// private store), sorts their entries with the engine's external sort and inserts them in
// ascending order. An index, and every key in a full build, first loses its entries from the
// start on, so the build makes them all again. A maintained key keeps the entries it has.
//
// Outcomes and the mark (the contract with record maintenance, tables/key_index.h):
//   0     every record from the start on has its entry; the mark is 0;
//   40    a record would duplicate another's value in a unique key: it gets no entry, the other
//         records do, and the mark is the lowest such record, where the next build begins;
//   93    cancelled in the progress event: the cancelled pass inserted nothing; the mark is the
//         record where it began;
//   -1    the host closed the table during the progress event: the build stops at once and
//         touches nothing (the close decided what became of the table);
//   an OS error number (disk full, write or read fault of the sort's temporary file): the
//         entries inserted so far are sound, the mark stays at the pass's start.
// A key is never marked complete with entries missing. Every 400 dirty pages of the key's store
// (or 1 MiB of entries inserted, whichever comes first) the count and the mark are stored and
// the store committed, which bounds a build's memory;
// a crash after such a checkpoint leaves the key consistent up to its mark.
//
// While the record buffer is needed for a filter it is loaded with each record; the program's
// record buffer is put back when the build ends.
//
// Thread-safety: none (inside the entry's locks; the progress hook leaves them for the event).
// REQUIRES: the table is open read/write and its file in writer mode.
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
struct Drv_KCB;
}  // namespace qvl

namespace qvl::tables {

// Runs the host's progress event for the key being built (the build has already stored the
// percentage in the control block): 0 to go on, non-zero to cancel, kHostClosedTable when the
// host closed the table.
inline constexpr int32_t kHostClosedTable = -1;
using ProgressHook = int32_t (*)(Drv_FCB& fcb, Drv_KCB& key, void* context);
struct BuildProgress {
    ProgressHook hook = nullptr;  // none: no events
    void* context = nullptr;
};

// Dirty pages of the key's store at which a build stores the key's count and mark and commits.
inline constexpr uint32_t kBuildCheckpointPages = 400;
// The memory of the entries a build inserted since its last checkpoint at which it also makes
// one (48 bytes an entry of an INT32 key: some 22,000 entries, 165 full pages of them), which
// bounds what the dirty pages hold between checkpoints.
inline constexpr uint32_t kBuildCheckpointBytes = 1024 * 1024;
// The threshold in force: kBuildCheckpointPages, unless lowered (a test making checkpoints of a
// small table); 0 restores it.
uint32_t BuildCheckpointPages();
void SetBuildCheckpointPages(uint32_t pages);

// Builds key k. filter (null or empty: none) is an expression over the declaration's fields; a
// record is indexed when it holds. position (from 1) and keyCount place this key in a build of
// several, for the percentage; a single build passes 0 and 1. Dynamic indexes without
// components are not built (0).
int32_t BuildKey(Drv_FCB& fcb, Drv_KCB& k, const char* filter, uint32_t position, uint32_t keyCount,
                 const BuildProgress& progress);

// Builds every key that is not an index, in order, stopping at the first failure. With the
// full-build flag the collation record is written anew first (the keys are built with the
// host's collation of now). Without progress events the keys are built a few at a time from
// one scan of the records, each from its own start; the outcome is that of one build after
// the other (a failing key leaves the keys after it as they were).
int32_t BuildAllKeys(Drv_FCB& fcb, const BuildProgress& progress);

// Pack after the keys are built: moves the records of sparse leaf pages together, a commit
// every checkpoint's worth of dirty pages, and then cuts the file to its content, so the space
// of deleted records goes back to the system. The records, keys and their order stay as they
// were. Works on the whole file (every table in it shares its pages). 0 or the error of a
// commit or of the truncation.
int32_t PackFile(Drv_FCB& fcb);

// Rewrites the table's collation record from the host's collation and the declaration's OEM
// setting (table.cpp).
void RewriteCollation(Drv_FCB& fcb);

}  // namespace qvl::tables
