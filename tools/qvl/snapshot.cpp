#include "tools/qvl/snapshot.h"

#include <cstdio>
#include <cstring>

#include "engine/btree.h"
#include "engine/corruption.h"
#include "engine/lock_protocol.h"
#include "engine/record.h"
#include "engine/store_file.h"
#include "host/error_codes.h"

namespace qvl::tool {

namespace {

// Read access, deny none: the open mode of a reader that shares the file with its programs.
constexpr uint32_t kReadDenyNone = 0x40;

// A key-only engine record for a lookup.
OwnedRecord KeyRecord(const Bytes& key) {
    return OwnedRecord(NewKeyRecord(key.data(), static_cast<uint32_t>(key.size())));
}

Rec CopyOut(const Record& r) {
    Rec out;
    out.bytes.assign(r.Bytes(), r.Bytes() + r.length);
    out.keyLength = r.keyLength;
    return out;
}

bool HasPrefix(const Record& r, const Bytes& prefix) {
    return r.keyLength >= prefix.size() &&
           (prefix.empty() || std::memcmp(r.Bytes(), prefix.data(), prefix.size()) == 0);
}

std::string OpenMessage(int error) {
    switch (error) {
        case err::kFileNotFound:
            return "file not found";
        case err::kPathNotFound:
            return "path not found";
        case err::kAccessDenied:
            return "access denied";
        case err::kNotDataFile:
            return "not a Quorvel file";
        default:
            return "cannot open (error " + std::to_string(error) + ")";
    }
}

}  // namespace

std::string CorruptionText(uint32_t site) {
    return "possible data corruption (site " + std::to_string(site) + ")";
}

Snapshot::~Snapshot() {
    if (file_) {
        try {
            // Gives up the reader slot; nothing is pending, so nothing is written.
            Release(*file_);
        } catch (const CorruptionError&) {
        }
    }
}

std::unique_ptr<Snapshot> Snapshot::Open(const std::string& path, const std::string& owner,
                                         int* error, std::string* message, uint32_t* site) {
    // Armed: the engine reports damage through the file error state, not as a runtime error
    // on the console, and throws; the verbs word it for the user.
    CorruptionContext& ctx = CurrentCorruptionContext();
    ctx.armed = true;
    ctx.hostFile = nullptr;

    std::unique_ptr<Snapshot> s(new Snapshot);
    s->path_ = path;
    s->file_ = CreateStoreFile();
    int e = 0;
    try {
        e = OpenStoreFile(*s->file_, path.c_str(), kReadDenyNone,
                          owner.empty() ? nullptr : owner.c_str());
        if (e == 0 && s->file_->os.Read(0, &s->disk_, kHeaderSize) != kHeaderSize)
            e = err::kNotDataFile;
    } catch (const CorruptionError& c) {
        *error = err::kCorrupt;
        *message = CorruptionText(c.site);
        if (site != nullptr) *site = c.site;
        return nullptr;
    }
    if (e != 0) {
        *error = e;
        *message = OpenMessage(e);
        return nullptr;
    }
    *error = 0;
    return s;
}

std::unique_ptr<Snapshot> Snapshot::OpenUnchecked(const std::string& path,
                                                  const std::string& owner) {
    CorruptionContext& ctx = CurrentCorruptionContext();
    ctx.armed = true;
    ctx.hostFile = nullptr;
    std::unique_ptr<Snapshot> s(new Snapshot);
    s->path_ = path;
    s->checked_ = false;
    s->file_ = CreateStoreFile();
    if (s->file_->os.Open(path.c_str(), kReadDenyNone, owner.empty() ? nullptr : owner.c_str()) !=
        0)
        return nullptr;
    try {
        if (s->file_->os.Read(0, &s->disk_, kHeaderSize) != kHeaderSize) return nullptr;
    } catch (const CorruptionError&) {
        return nullptr;
    }
    s->file_->header = s->disk_;
    return s;
}

const FileHeader& Snapshot::Header() const {
    return file_->header;
}

bool Snapshot::ReadingThroughLog() const {
    return !file_->logMap.Empty();
}

uint32_t Snapshot::FileLength() const {
    return StoreFileLength(*file_);
}

std::optional<Rec> Snapshot::FindExact(const Bytes& key) {
    ++calls_;
    const OwnedRecord k = KeyRecord(key);
    const Record* r = qvl::FindExact(*file_, *k);
    if (r == nullptr) return std::nullopt;
    return CopyOut(*r);
}

void Snapshot::ForEach(const Bytes& prefix, const std::function<bool(const Rec&)>& f) {
    // The first record at or after the prefix: the exact one, else the next above it.
    ++calls_;
    const OwnedRecord start = KeyRecord(prefix);
    const Record* r = qvl::FindExact(*file_, *start);
    if (r == nullptr || r->keyLength == 0) r = NextRecord(*file_, *start);
    while (r != nullptr && HasPrefix(*r, prefix)) {
        // The callback sees a copy: the engine's record is only valid until its next call.
        Rec copy = CopyOut(*r);
        const uint64_t before = calls_;
        if (!f(copy)) return;
        if (calls_ == before) {
            // Nothing ran in the engine meanwhile: the next record follows in the page.
            r = NextRecord(*file_, *r);
            continue;
        }
        ++calls_;
        const OwnedRecord at = KeyRecord(Bytes(copy.Key(), copy.Key() + copy.keyLength));
        r = NextRecord(*file_, *at);
    }
}

}  // namespace qvl::tool
