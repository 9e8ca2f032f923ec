// Snapshot: one read-only look at a Quorvel file, as every verb of qvl takes it.
//
// The file is opened read-only, deny none, so it follows the sharing protocol like any reader:
// the open refreshes the header under this process's reader slot (rolling a pending commit
// forward through its log without writing, when another process left one), and the slot stays
// held until the snapshot ends, so that what the verb shows is one committed state. Writers of
// other processes wait for the slot at their commit only; nothing is ever written.
//
// Two ways in: record lookups through the engine's tree (FindExact, ForEach), and the engine's
// StoreFile itself (File) for the checker of the stored tree (engine/tree_check.h). Damage raises
// the engine's fatal corruption error; the snapshot arms the error so that it is reported quietly
// and thrown as CorruptionError, which the verbs catch and turn into a finding or a clear message.
//
// Ownership: the snapshot owns its StoreFile. Not copyable. Thread-safety: one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_header.h"
#include "engine/tree_check.h"

namespace qvl {
struct StoreFile;
}

namespace qvl::tool {

using Bytes = std::vector<uint8_t>;

// One record copied out of the file.
using Rec = RecordBytes;

class Snapshot {
  public:
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Opens `path` read-only, deny none. Returns null with *error set to the host error
    // number of the open (2 not found, 5 access denied, 36 not a data file or wrong owner,
    // or 90 for damage, with its site code in *site) and *message to a line for the user.
    static std::unique_ptr<Snapshot> Open(const std::string& path, const std::string& owner,
                                          int* error, std::string* message,
                                          uint32_t* site = nullptr);

    // For a file whose header the engine refuses: the file opened read-only, deny none, with
    // the header as it is on disk (deciphered) taken as it stands and no lock of the sharing
    // protocol. Only raw page reads make sense on it (dump --salvage). Null when the file
    // cannot be opened or is shorter than a header.
    static std::unique_ptr<Snapshot> OpenUnchecked(const std::string& path,
                                                   const std::string& owner);
    // False for a snapshot of OpenUnchecked: its header was not checked.
    bool HeaderChecked() const { return checked_; }

    const std::string& Path() const { return path_; }
    // The header as the engine reads it (after rolling a pending commit forward).
    const FileHeader& Header() const;
    // The header bytes at offset 0 on disk (deciphered), which still carry the log bounds of a
    // commit left unfinished.
    const FileHeader& DiskHeader() const { return disk_; }
    bool CommitPending() const { return disk_.logStart != disk_.logEnd; }
    // True when the pending commit is read through its log (rolled forward); false when it was
    // unusable and the committed state is read instead.
    bool ReadingThroughLog() const;
    uint32_t FileLength() const;

    // Record lookups through the engine. Raise CorruptionError on damage.
    std::optional<Rec> FindExact(const Bytes& key);
    // Calls f for each record whose key begins with `prefix`, in key order, until f returns
    // false.
    void ForEach(const Bytes& prefix, const std::function<bool(const Rec&)>& f);

    // The engine's object of the file, for the checker (engine/tree_check.h).
    StoreFile& File() {
        ++calls_;
        return *file_;
    }

  private:
    Snapshot() = default;
    std::string path_;
    std::unique_ptr<StoreFile> file_;
    FileHeader disk_{};
    bool checked_ = true;
    // Counts the ways into the engine: a record of the tree stays valid while it does not
    // change (nothing else has run that could drop its page from the cache).
    uint64_t calls_ = 0;
};

// Text of the engine's fatal corruption error for a site.
std::string CorruptionText(uint32_t site);

}  // namespace qvl::tool
