// The process-wide multi-file transaction: the data files enlisted by LOGOUT
// and committed together by COMMIT or dropped by ROLLBACK.
//
// Enlisted files stay in writer mode and defer their commits. Commit all
// makes the transaction's number t (the clock in seconds, raised past every
// number one of its TCFs already lists), records t in every TCF (mark), then
// gives each changed data file a marker naming t and its TCF and runs its
// log phase (log), removes t from the TCFs (clear: the commit point) and
// finally runs every file's home phase (home). A crash before the commit
// point leaves logs whose markers name a listed t, which recovery rolls
// back; after it every log is rolled forward. A failure in the mark or log
// stage leaves every data file in its committed state.
//
// The TCFs are the explicit TCF name when one is set (the TCF driver
// option), else the default TCF of each enlisted file's directory ("quorvel.
// tcf" beside it), at most 100 distinct ones. With a single TCF the markers
// name it by the placeholder "C:\quorVeL.TCF" (or by the explicit name).
// When the files lie in several directories, the markers of all of them
// name the first directory's TCF by its path: the commit point must be one
// record in one file, or a crash between two clears would leave some files
// rolled forward and others rolled back.
//
// Ownership: the set refers to enlisted StoreFiles without owning them (the
// open-file registry does); it owns its TCF names and locations, and the
// TCF StoreFiles it opens during Commit all.
// Thread-safety: used from the driver's entry under its serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/host_ports.h"

namespace qvl {

struct StoreFile;

inline constexpr uint32_t kMaxTcfLocations = 100;

// A TCF location: the four components of its path as the host splits them.
using TcfLocation = FileNameParts;

struct TxnSet {
    std::vector<TcfLocation> locations;  // at most kMaxTcfLocations
    std::vector<std::string> paths;      // the full path of each location
    // Set by the TCF driver option; the previous name stays alive until the
    // next change because the option's reply points at it.
    std::optional<std::string> explicitTcf;
    std::optional<std::string> previousTcf;
    StoreFile* head = nullptr;  // enlisted files, newest first
};

// The process's transaction set.
TxnSet& ProcessTxnSet();

// At driver load and unload.
void SetUpTxnSet(TxnSet& set);
void TearDownTxnSet(TxnSet& set);

// Marks the file enlisted (once) and, without an explicit TCF name, adds the
// default TCF of its directory to the locations unless one with the same
// components (ignoring case) is there. A 101st location raises the fatal
// corruption error 2183; a path that cannot be split is ignored.
void Enlist(TxnSet& set, StoreFile& file);

// Commits every enlisted file as one transaction (see the file comment) and
// empties the set. Returns 0 or the first error.
int CommitAll(TxnSet& set);

// Abandons every enlisted file's pending change and empties the set.
void RollBackAll(TxnSet& set);

// The number Commit all starts from; tests replace it to force collisions.
using TxnClockFn = uint32_t (*)();
void SetTxnClock(TxnClockFn fn);  // null restores the platform's clock

}  // namespace qvl
