#include "engine/txn_set.h"

#include <cctype>
#include <memory>

#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/corruption.h"
#include "engine/host_ports.h"
#include "engine/lock_protocol.h"
#include "engine/store_file.h"
#include "engine/tcf.h"
#include "platform/platform.h"

namespace qvl {

namespace {

TxnClockFn g_clock = nullptr;

uint32_t Now() {
    return g_clock != nullptr ? g_clock() : platform::Current().EpochSeconds();
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool SameLocation(const TcfLocation& a, const TcfLocation& b) {
    return EqualNoCase(a.drive, b.drive) && EqualNoCase(a.dir, b.dir) &&
           EqualNoCase(a.name, b.name) && EqualNoCase(a.ext, b.ext);
}

bool SplitPath(const std::string& path, TcfLocation* out) {
    return FileNamePort().Split(path.c_str(), out);
}

// The TCF StoreFiles of one Commit all, each held in writer mode (its writer
// byte keeps other processes' transactions on the same TCF waiting).
class OpenTcfs {
  public:
    OpenTcfs() = default;
    OpenTcfs(const OpenTcfs&) = delete;
    OpenTcfs& operator=(const OpenTcfs&) = delete;
    ~OpenTcfs() { CloseAll(); }

    int Open(const std::string& path) {
        std::unique_ptr<StoreFile> f = CreateStoreFile();
        const int error = OpenStoreFile(*f, path.c_str(), kTcfUpdateMode, nullptr);
        if (error != 0) return error;
        // A control file's commits go home at once: its StoreFile lives for one transaction.
        f->lazyHome = false;
        EnterWriterMode(*f);
        files_.push_back(std::move(f));
        return 0;
    }
    StoreFile& Last() { return *files_.back(); }
    size_t Count() const { return files_.size(); }
    StoreFile& At(size_t i) { return *files_[i]; }

    void CloseAll() {
        for (auto& f : files_) {
            Abandon(*f);  // nothing is pending unless a TCF commit failed
            LeaveWriterMode(*f);
        }
        files_.clear();
    }

  private:
    std::vector<std::unique_ptr<StoreFile>> files_;
};

// Mark stage: records t in every TCF, raising t past numbers already listed.
int MarkStage(const std::vector<std::string>& tcfs, OpenTcfs& open, uint32_t* t) {
    for (;;) {
        bool restart = false;
        for (const std::string& path : tcfs) {
            const int error = open.Open(path);
            if (error != 0) return error;
            StoreFile& tcf = open.Last();
            if (TcfHolds(tcf, *t)) {
                // Another transaction uses t; numbers already recorded for it
                // stay behind, harmless, since no marker names them.
                ++*t;
                open.CloseAll();
                restart = true;
                break;
            }
            TcfInsert(tcf, *t);
            const int commit = Commit(tcf);
            if (commit != 0) return commit;
        }
        if (!restart) return 0;
    }
}

// Log stage: marker and log phase of every changed file; on a failure the
// files logged before it drop their logs again. *dropped tells whether every
// earlier log is gone: when one stays (its drop failed too), t must stay
// listed so that recovery rolls that log back.
int LogStage(StoreFile* head, uint32_t t, const std::string& markerPath, bool* dropped) {
    *dropped = true;
    for (StoreFile* f = head; f != nullptr; f = f->txnNext) {
        if (!f->updateInProgress) continue;
        if (Record* old = FindMarker(*f)) DeleteRecord(*f, old);
        InsertRecord(*f, NewMarkerRecord(t, markerPath.c_str()));
        const int error = CommitPhase(*f, kPhaseLog);
        if (error != 0) {
            for (StoreFile* g = head; g != f; g = g->txnNext) {
                if (g->updateInProgress && RewriteHeader(*g, false) != 0) *dropped = false;
            }
            return error;
        }
    }
    return 0;
}

// Clear stage: removes t from every TCF, the first one last: removing it
// there is the commit point, since every marker names the first TCF. The
// others only lose a record no marker names, so they go first, and a
// failure among them stops the transaction before its commit point.
// Returns 0 or the first error; *committed tells whether the commit point
// was passed.
int ClearStage(OpenTcfs& open, uint32_t t, bool* committed) {
    *committed = false;
    for (size_t i = open.Count(); i-- > 0;) {
        StoreFile& tcf = open.At(i);
        TcfRemove(tcf, t);
        const int error = Commit(tcf);
        if (error != 0) return error;
    }
    *committed = true;
    return 0;
}

int CommitTogether(TxnSet& set) {
    std::vector<std::string> tcfs;
    if (set.explicitTcf) {
        tcfs.push_back(*set.explicitTcf);
    } else {
        tcfs = set.paths;
        // Paths that could not be split left no location; the first file's
        // directory still needs a control file.
        if (tcfs.empty()) tcfs.push_back(DefaultTcfPath(set.head->os.Name()));
    }
    const std::string markerPath =
        set.explicitTcf ? *set.explicitTcf : (tcfs.size() == 1 ? kTcfPlaceholder : tcfs[0]);

    uint32_t t = Now();
    OpenTcfs open;
    int error = MarkStage(tcfs, open, &t);
    bool committed = false;
    if (error == 0) {
        bool dropped = true;
        error = LogStage(set.head, t, markerPath, &dropped);
        if (error == 0) {
            error = ClearStage(open, t, &committed);
        } else if (dropped) {
            // Only tidying: no log names t any more.
            bool ignored;
            ClearStage(open, t, &ignored);
        }
    }
    open.CloseAll();
    if (committed) {
        for (StoreFile* f = set.head; f != nullptr; f = f->txnNext) CommitPhase(*f, kPhaseHome);
    }
    return error;
}

}  // namespace

TxnSet& ProcessTxnSet() {
    static TxnSet set;
    return set;
}

void SetTxnClock(TxnClockFn fn) {
    g_clock = fn;
}

void SetUpTxnSet(TxnSet& set) {
    set.locations.clear();
    set.paths.clear();
    set.explicitTcf.reset();
    set.previousTcf.reset();
    set.head = nullptr;
}

void TearDownTxnSet(TxnSet& set) {
    set.explicitTcf.reset();
    set.previousTcf.reset();
    set.locations.clear();
    set.paths.clear();
    set.head = nullptr;
}

void Enlist(TxnSet& set, StoreFile& f) {
    if (!f.enlisted) {
        f.enlisted = true;
        f.txnNext = set.head;
        set.head = &f;
    }
    if (set.explicitTcf) return;
    const std::string path = DefaultTcfPath(f.os.Name());
    TcfLocation loc;
    if (!SplitPath(path, &loc)) return;
    for (const TcfLocation& known : set.locations) {
        if (SameLocation(known, loc)) return;
    }
    if (set.locations.size() >= kMaxTcfLocations) RaiseCorruption(Site::kTooManyTcf);
    set.locations.push_back(std::move(loc));
    set.paths.push_back(path);
}

int CommitAll(TxnSet& set) {
    uint32_t changed = 0;
    StoreFile* only = nullptr;
    for (StoreFile* f = set.head; f != nullptr; f = f->txnNext) {
        f->enlisted = false;
        if (f->updateInProgress) {
            ++changed;
            only = f;
        }
    }
    int error = 0;
    if (changed == 1) {
        error = Commit(*only);
    } else if (changed > 1) {
        error = CommitTogether(set);
    }
    RollBackAll(set);
    return error;
}

void RollBackAll(TxnSet& set) {
    StoreFile* f = set.head;
    while (f != nullptr) {
        StoreFile* next = f->txnNext;
        f->enlisted = false;
        f->txnNext = nullptr;
        Abandon(*f);
        f = next;
    }
    set.head = nullptr;
    set.locations.clear();
    set.paths.clear();
}

}  // namespace qvl
