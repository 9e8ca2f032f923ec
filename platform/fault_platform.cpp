/*
 * Puts a FaultFile between the caller and the real file for whatever is opened through the
 * platform. Its reads, writes, flushes and truncates first ask Decide whether a rule fires, then
 * reach the wrapped file only as far as the rule allows, and changes that really happened go to
 * Record. The mutex behind this shared state is not recursive, so code holding it must not call
 * Decide, Record or Forget. ReplayImage needs only a copied log to rebuild a file's bytes, and
 * WriteImage can then put those bytes on disk.
 */
#include "platform/fault_platform.h"

#include <algorithm>
#include <utility>

namespace qvl::platform {

class FaultPlatform::FaultFile final : public FileWrapper {
  public:
    FaultFile(FaultPlatform& owner, uint32_t serial, std::string path, std::unique_ptr<File> f)
        : FileWrapper(std::move(f)), owner_(owner), serial_(serial), path_(std::move(path)) {}

    ~FaultFile() override {
        // Must come first: StartRecording reads the inner file of whatever is in live_, and the
        // base class destroys that file right after this body.
        owner_.Forget(this);
        IoEvent e;
        e.kind = IoEvent::Kind::kClose;
        owner_.Record(Event(std::move(e)));
    }

    uint32_t serial() const { return serial_; }
    const std::string& path() const { return path_; }
    // Gives Snapshot the undecorated file, so its reads are neither counted nor failed and do not
    // lock the owner's mutex a second time.
    File& inner() { return target(); }

    OsError Read(uint32_t offset, void* buf, uint32_t len, uint32_t* got) override {
        const Decision d = owner_.Decide(FaultOp::kRead, path_);
        if (!d.fires) return Note(target().Read(offset, buf, len, got));
        uint32_t n = 0;
        OsError rc = kOk;
        // With keepBytes 3 and len 8, three bytes are read and *got is at most 3; with keepBytes
        // 100 and len 8 the whole request goes through. At 0 the wrapped file is not called.
        const uint32_t keep = std::min(d.keepBytes, len);
        if (keep > 0) rc = target().Read(offset, buf, keep, &n);
        if (got) *got = n;
        // A real error wins over the injected one; an injected kOk leaves a short read that
        // reports success.
        return Note(rc != kOk ? rc : d.error);
    }

    OsError Write(uint32_t offset, const void* buf, uint32_t len, uint32_t* written) override {
        const Decision d = owner_.Decide(FaultOp::kWrite, path_);
        const uint32_t ask = d.fires ? std::min(d.keepBytes, len) : len;
        uint32_t n = 0;
        OsError rc = kOk;
        // A zero-length write that no rule hits is still forwarded, so the wrapped file can report
        // its own errors; a fired rule that keeps nothing skips the call.
        if (ask > 0 || !d.fires) rc = target().Write(offset, buf, ask, &n);
        // Logs the count that was transferred, not the count requested, and does so even when the
        // call failed, because those bytes can be on disk.
        if (n > 0) {
            IoEvent e;
            e.kind = IoEvent::Kind::kWrite;
            e.offset = offset;
            e.length = n;
            const auto* p = static_cast<const uint8_t*>(buf);
            e.data.assign(p, p + n);
            owner_.Record(Event(std::move(e)));
        }
        if (written) *written = n;
        if (d.fires && rc == kOk) rc = d.error;
        return Note(rc);
    }

    OsError Flush() override {
        const Decision d = owner_.Decide(FaultOp::kFlush, path_);
        // A failed flush leaves no event, so a replay goes on treating the earlier changes as not
        // yet durable.
        if (d.fires) return Note(d.error);
        const OsError rc = target().Flush();
        if (rc == kOk) {
            IoEvent e;
            e.kind = IoEvent::Kind::kFlush;
            owner_.Record(Event(std::move(e)));
        }
        return Note(rc);
    }

    OsError Truncate(uint32_t length) override {
        const Decision d = owner_.Decide(FaultOp::kTruncate, path_);
        if (d.fires) return Note(d.error);
        const OsError rc = target().Truncate(length);
        if (rc == kOk) RecordTruncate(length);
        return Note(rc);
    }

    bool Lock(uint32_t offset, uint32_t length) override {
        const bool ok = target().Lock(offset, length);
        // Locks are not subject to rules, but LastError answers from lastError_, so the wrapped
        // file's reason has to be copied here.
        if (!ok) Note(target().LastError());
        return ok;
    }

    bool Unlock(uint32_t offset, uint32_t length) override {
        const bool ok = target().Unlock(offset, length);
        if (!ok) Note(target().LastError());
        return ok;
    }

    OsError LastError() const override { return lastError_; }

    void RecordTruncate(uint32_t length) {
        IoEvent e;
        e.kind = IoEvent::Kind::kTruncate;
        e.length = length;
        owner_.Record(Event(std::move(e)));
    }

  private:
    // Stamps the handle's serial and path on the event; ReplayImage selects events by that path.
    IoEvent Event(IoEvent e) const {
        e.file = serial_;
        e.path = path_;
        return e;
    }
    OsError Note(OsError rc) {
        // Success does not clear the stored error, so LastError keeps naming the most recent
        // failure.
        if (rc != kOk) lastError_ = rc;
        return rc;
    }

    FaultPlatform& owner_;
    const uint32_t serial_;
    const std::string path_;
    OsError lastError_ = kOk;
};

FaultPlatform::FaultPlatform(Platform& target) : PlatformWrapper(target) {}
FaultPlatform::~FaultPlatform() = default;

void FaultPlatform::AddRule(const FaultRule& rule) {
    std::lock_guard<std::mutex> guard(mu_);
    rules_.push_back({rule, 0});
}

void FaultPlatform::ClearRules() {
    std::lock_guard<std::mutex> guard(mu_);
    rules_.clear();
}

void FaultPlatform::FailWrite(uint32_t nth, OsError error, const std::string& pathContains) {
    // keepBytes keeps its default of 0, so the failing write transfers nothing.
    FaultRule r;
    r.op = FaultOp::kWrite;
    r.nth = nth;
    r.error = error;
    r.pathContains = pathContains;
    AddRule(r);
}

void FaultPlatform::ShortWrite(uint32_t nth, uint32_t keepBytes, const std::string& pathContains) {
    FaultRule r;
    r.op = FaultOp::kWrite;
    r.nth = nth;
    // kOk makes the shortened write report success, leaving the count as the only sign of it.
    r.error = kOk;
    r.keepBytes = keepBytes;
    r.pathContains = pathContains;
    AddRule(r);
}

// Called with mu_ held. If the length or the read fails, the event is returned with hasSnapshot
// false, and a replay ignores its data.
IoEvent FaultPlatform::Snapshot(File& f, uint32_t serial, const std::string& path, bool contents) {
    IoEvent e;
    e.kind = IoEvent::Kind::kOpen;
    e.file = serial;
    e.path = path;
    if (!contents) return e;
    uint32_t length = 0;
    if (f.Length(&length) != kOk) return e;
    e.data.resize(length);
    uint32_t got = 0;
    if (length > 0 && f.Read(0, e.data.data(), length, &got) != kOk) return e;
    // Trims the buffer to what was really read, in case that is less than the reported length.
    e.data.resize(got);
    e.length = got;
    e.hasSnapshot = true;
    return e;
}

void FaultPlatform::StartRecording(bool snapshots) {
    std::lock_guard<std::mutex> guard(mu_);
    recording_ = true;
    snapshots_ = snapshots;
    // Files already open: their present contents are where a replay starts.
    std::vector<FaultFile*> open(live_.begin(), live_.end());
    // The set has no useful order; sorting by serial logs the files in the order they were opened.
    // Earlier log entries are kept, as only ClearLog drops them.
    std::sort(open.begin(), open.end(),
              [](FaultFile* a, FaultFile* b) { return a->serial() < b->serial(); });
    for (FaultFile* f : open)
        log_.push_back(Snapshot(f->inner(), f->serial(), f->path(), snapshots));
}

void FaultPlatform::StopRecording() {
    std::lock_guard<std::mutex> guard(mu_);
    recording_ = false;
}

std::vector<IoEvent> FaultPlatform::Log() const {
    std::lock_guard<std::mutex> guard(mu_);
    return log_;
}

void FaultPlatform::ClearLog() {
    std::lock_guard<std::mutex> guard(mu_);
    log_.clear();
}

uint64_t FaultPlatform::Calls(FaultOp op) const {
    std::lock_guard<std::mutex> guard(mu_);
    return calls_[static_cast<int>(op)];
}

uint32_t FaultPlatform::FaultsFired() const {
    std::lock_guard<std::mutex> guard(mu_);
    return fired_;
}

OsError FaultPlatform::Delete(const char* path) {
    // No rule applies to deletes; only one that succeeded is logged, with file left at 0 as no
    // handle is involved.
    const OsError rc = PlatformWrapper::Delete(path);
    if (rc == kOk) {
        IoEvent e;
        e.kind = IoEvent::Kind::kDelete;
        e.path = path;
        Record(std::move(e));
    }
    return rc;
}

std::unique_ptr<File> FaultPlatform::WrapFile(const std::string& path, uint32_t mode,
                                              OpenDisposition disposition,
                                              std::unique_ptr<File> f) {
    std::unique_ptr<FaultFile> wrapped;
    {
        // One lock covers numbering, registration and the open event, so serials and open events
        // follow the same order, and StartRecording cannot log this file twice or miss it.
        std::lock_guard<std::mutex> guard(mu_);
        wrapped = std::make_unique<FaultFile>(*this, ++serial_, path, std::move(f));
        live_.insert(wrapped.get());
        if (recording_) log_.push_back(Snapshot(wrapped->inner(), serial_, path, snapshots_));
    }
    // A create-and-truncate of a file that had contents is a change a replay must see.
    if (disposition == OpenDisposition::kCreateAlways) wrapped->RecordTruncate(0);
    return wrapped;
}

FaultPlatform::Decision FaultPlatform::Decide(FaultOp op, const std::string& path) {
    std::lock_guard<std::mutex> guard(mu_);
    ++calls_[static_cast<int>(op)];
    Decision d;
    for (ActiveRule& a : rules_) {
        if (a.rule.op != op) continue;
        if (!a.rule.pathContains.empty() && path.find(a.rule.pathContains) == std::string::npos)
            continue;
        // Counts the match even if an earlier rule already fired. After FailWrite(1) and
        // FailWrite(2), the first write brings both rules to 1 and fires the first; the second
        // write fires the other.
        ++a.seen;
        // With nth 3, a plain rule hits call 3 only, a sticky one calls 3, 4, 5 and so on.
        const bool hit = a.rule.sticky ? a.seen >= a.rule.nth : a.seen == a.rule.nth;
        // When several rules hit the same call, the one added first decides, and the call counts
        // once in fired_.
        if (hit && !d.fires) {
            d.fires = true;
            d.error = a.rule.error;
            d.keepBytes = a.rule.keepBytes;
        }
    }
    if (d.fires) ++fired_;
    return d;
}

void FaultPlatform::Record(IoEvent event) {
    std::lock_guard<std::mutex> guard(mu_);
    if (recording_) log_.push_back(std::move(event));
}

void FaultPlatform::Forget(FaultFile* f) {
    std::lock_guard<std::mutex> guard(mu_);
    live_.erase(f);
}

std::vector<uint8_t> ReplayImage(const std::vector<IoEvent>& log, const std::string& path,
                                 size_t count, const std::function<bool(size_t)>& keepUnflushed) {
    count = std::min(count, log.size());
    // The last flush of the path within the replayed events: changes before it are durable.
    size_t durableEnd = 0;
    // For write, flush, write with count 3, durableEnd is 2: event 0 is kept unconditionally and
    // event 2 is left to keepUnflushed. With count 1 the flush is outside the range, so event 0 is
    // optional too.
    for (size_t i = 0; i < count; ++i)
        if (log[i].path == path && log[i].kind == IoEvent::Kind::kFlush) durableEnd = i + 1;

    std::vector<uint8_t> image;
    bool based = false;
    for (size_t i = 0; i < count; ++i) {
        const IoEvent& e = log[i];
        if (e.path != path) continue;
        if (e.kind == IoEvent::Kind::kOpen) {
            // Only a snapshot in the path's first event is used; a later one already contains
            // changes that this replay applies, or drops, itself.
            if (!based && e.hasSnapshot) image = e.data;
            based = true;
            continue;
        }
        based = true;
        const bool isChange = e.kind == IoEvent::Kind::kWrite ||
                              e.kind == IoEvent::Kind::kTruncate ||
                              e.kind == IoEvent::Kind::kDelete;
        if (!isChange) continue;
        // The index passed is the position in the whole log, not among this path's events.
        if (i >= durableEnd && keepUnflushed && !keepUnflushed(i)) continue;
        switch (e.kind) {
            case IoEvent::Kind::kWrite:
                // Growing fills with zeros: three bytes at offset 6 in a 4-byte image give 9
                // bytes, with 4 and 5 zero. This also covers gaps left by dropped writes.
                if (image.size() < size_t{e.offset} + e.data.size())
                    image.resize(size_t{e.offset} + e.data.size());
                std::copy(e.data.begin(), e.data.end(), image.begin() + e.offset);
                break;
            case IoEvent::Kind::kTruncate:
                image.resize(e.length);
                break;
            case IoEvent::Kind::kDelete:
                image.clear();
                break;
            default:
                break;
        }
    }
    return image;
}

OsError WriteImage(const std::string& path, const std::vector<uint8_t>& bytes, Platform& platform) {
    std::unique_ptr<File> f;
    // kCreateAlways empties an existing file first, so no old bytes remain beyond a shorter image.
    OsError rc = platform.Open(path.c_str(), kModeReadWrite | kModeDenyAll,
                               OpenDisposition::kCreateAlways, &f);
    if (rc != kOk) return rc;
    uint32_t written = 0;
    if (!bytes.empty()) {
        rc = f->Write(0, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
        // A short write can report success, so the count is checked too and a shortfall becomes an
        // error.
        if (rc == kOk && written != bytes.size()) rc = kErrDiskFull;
    }
    // Also reached for an empty image, which needs no write. The handle closes when f goes out of
    // scope.
    if (rc == kOk) rc = f->Flush();
    return rc;
}

}  // namespace qvl::platform
