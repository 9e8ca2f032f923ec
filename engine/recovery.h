// Recovery of a commit that another process (or an earlier run) left
// unfinished: the header at offset 0 holds the bounds of a log.
//
// The log is walked block by block into the file's LogMap. A walk that runs
// short, meets a block of impossible size or with a home reaching into the
// log, or does not end exactly at the log end with the header image makes
// the log unusable, and so does a logged header whose regions are out of
// order: the commit is rolled back. Otherwise the logged header is read and the transaction's
// marker record (key 0xFF, found through the logged state) decides: a marker whose transaction
// number is still listed in its transaction control file means the multi-file transaction never
// reached its commit point (roll back); anything else rolls forward.
//
// In reader mode nothing is written: rolling back reads the committed header
// and ignores the log, rolling forward keeps the logged header and the
// LogMap, so every page is read from its logged image where it has one. In
// writer mode (and for a file opened without sharing but with write access,
// which reads its header only once) the file is repaired: the log is copied
// home or dropped, and the header at offset 0 rewritten. A deny-write file
// holds the writer byte while it repairs.
//
// Thread-safety: none; runs inside the header refresh of one operation.
#pragma once

#include <cstdint>

namespace qvl {

struct StoreFile;

// REQUIRES: the header copy holds the disk header and log start != log end;
// the presence lock is held.
void Recover(StoreFile& file);

// Copies the log named by the header copy's log bounds home and drops it
// from offset 0 (under the writer byte for a deny-write file), after clearing
// the sticky write error. Returns 0 (the LogMap is then cleared) or the
// first write or flush error; offset 0 keeps the log when the pages may not
// all be home. REQUIRES: the header copy's log bounds name a log that
// WalkLog accepts.
int CopyLogHome(StoreFile& file);

// Whether a recovery of this file repairs the disk (writer mode, or a file
// that is not shared and was opened with write access).
bool RecoversInWriterMode(const StoreFile& file);

// Fills the LogMap from the header copy's log bounds. Returns false when the
// log is broken (see above); the LogMap is then left empty.
bool WalkLog(StoreFile& file);

// Whether the marker record in the file's current state names a transaction
// still listed in its control file. Opening that file is retried, 1 ms
// apart, while access is denied (for about ten seconds); any other failure
// to open it counts as abandoned.
bool WasAbandoned(StoreFile& file);

}  // namespace qvl
