// A platform decorator for I/O-error and crash tests. Install a FaultPlatform (it forwards to
// the OS platform by default) and every file opened through it can
//   - fail a chosen read, write, flush or truncate with a chosen error (the nth matching call,
//     or that call and every later one),
//   - write or read only part of what was asked (a short write or read, reported as success
//     or together with an error),
//   - and have every write, truncate and flush recorded with its bytes, so that a test can
//     rebuild the images a power loss could leave (ReplayImage): everything flushed survives,
//     and of the changes made since a file's last flush any chosen subset.
//
// Files are told apart by the path they were opened with. Recording starts with
// StartRecording, which also takes a snapshot of the contents of every file already open
// through this platform; files opened later are snapshot at their open, so a replay starts
// from the bytes the file held before the recorded changes.
//
// Thread-safety: rules, counters and the log are guarded by one mutex; files may be used from
// several threads. The FaultPlatform must outlive the files it opened.
//
// Typical use:
//     platform::FaultPlatform faults;
//     platform::ScopedInstall use(faults);
//     faults.FailWrite(3);                  // the third write from now on fails with 29
//     faults.StartRecording();
//     ... run the operation ...
//     auto log = faults.Log();
//     for (size_t n = 0; n <= log.size(); ++n) {
//         auto image = platform::ReplayImage(log, path, n, [](size_t) { return false; });
//         ... check that the image opens and holds the old or the new state ...
//     }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"

namespace qvl::platform {

enum class FaultOp { kRead, kWrite, kFlush, kTruncate };

struct FaultRule {
    FaultOp op = FaultOp::kWrite;
    // The rule fires on the nth call that matches it, counted from 1 from when it was added.
    uint32_t nth = 1;
    // When set, the nth matching call and every later one fire (a device that stays broken).
    bool sticky = false;
    // What the faulty call returns; 0 makes it succeed (useful with keepBytes: a short write
    // or short read that reports success).
    OsError error = kErrWriteFault;
    // Reads and writes: how many of the requested bytes are really transferred before the call
    // returns (clamped to the request). Flush and truncate do nothing when they fire.
    uint32_t keepBytes = 0;
    // Only files whose path contains this text; empty matches every file.
    std::string pathContains;
};

struct IoEvent {
    enum class Kind {
        kOpen,      // a file was opened (or was open when recording began); data: snapshot
        kWrite,     // bytes that reached the file: offset, data
        kTruncate,  // the end of file was set: length (also recorded for a create-and-truncate)
        kFlush,     // the file's data were forced to the device
        kClose,     // the handle was closed
        kDelete,    // the file was deleted (file is 0)
    };
    Kind kind = Kind::kOpen;
    uint32_t file = 0;  // serial number of the handle, 1 for the first one opened
    std::string path;
    uint32_t offset = 0;
    uint32_t length = 0;  // kTruncate: the new length; kWrite: data.size()
    bool hasSnapshot = false;
    std::vector<uint8_t> data;
};

class FaultPlatform : public PlatformWrapper {
  public:
    explicit FaultPlatform(Platform& target = Os());
    ~FaultPlatform() override;

    void AddRule(const FaultRule& rule);
    void ClearRules();
    // Shorthands: the nth write from now on fails with error (nothing written), or writes only
    // keepBytes bytes and reports success with the short count.
    void FailWrite(uint32_t nth, OsError error = kErrWriteFault,
                   const std::string& pathContains = {});
    void ShortWrite(uint32_t nth, uint32_t keepBytes, const std::string& pathContains = {});

    void StartRecording(bool snapshots = true);
    void StopRecording();
    std::vector<IoEvent> Log() const;
    void ClearLog();

    // Calls of one kind seen by this platform's files since it was made (faulty ones included).
    uint64_t Calls(FaultOp op) const;
    // How many calls a rule has made fail or come up short.
    uint32_t FaultsFired() const;

    OsError Delete(const char* path) override;

  protected:
    std::unique_ptr<File> WrapFile(const std::string& path, uint32_t mode,
                                   OpenDisposition disposition, std::unique_ptr<File> f) override;

  private:
    class FaultFile;
    friend class FaultFile;
    struct ActiveRule {
        FaultRule rule;
        uint32_t seen = 0;
    };
    struct Decision {
        bool fires = false;
        OsError error = kOk;
        uint32_t keepBytes = 0;
    };

    Decision Decide(FaultOp op, const std::string& path);
    void Record(IoEvent event);
    void Forget(FaultFile* f);
    static IoEvent Snapshot(File& f, uint32_t serial, const std::string& path, bool contents);

    mutable std::mutex mu_;
    std::vector<ActiveRule> rules_;
    uint64_t calls_[4] = {};
    uint32_t fired_ = 0;
    bool recording_ = false;
    bool snapshots_ = true;
    uint32_t serial_ = 0;
    std::vector<IoEvent> log_;
    std::unordered_set<FaultFile*> live_;
};

// The bytes `path` holds after the first `count` events of `log` reached the disk and then
// the power went: every write and truncate followed (within those events) by a flush of the
// same path survives; of the others, those for which keepUnflushed(event index) is true
// survive (no function: all of them). The replay starts from the file's first snapshot in the
// log (empty without one); a delete empties the image.
std::vector<uint8_t> ReplayImage(const std::vector<IoEvent>& log, const std::string& path,
                                 size_t count,
                                 const std::function<bool(size_t)>& keepUnflushed = {});

// Replaces the file at path with exactly these bytes (create or truncate, write, flush) through
// the given platform (the OS platform by default).
OsError WriteImage(const std::string& path, const std::vector<uint8_t>& bytes,
                   Platform& platform = Os());

}  // namespace qvl::platform
