// Fuzz target: a whole damaged data file taken through the engine.
//
// Input: a file image (header and page area, perhaps with a commit log). It
// is served from memory by a small platform that knows only that one file:
// any other name (a transaction control file named by a damaged marker
// record, say) is not found, and the image may grow to kImageLimit bytes,
// beyond which writes fail as on a full disk. The file is opened shared, as
// the driver opens it (or alone when the first byte is odd). First, on a copy
// of the image, the reads that find their pages compact in a fresh cache:
//   - a leaf walk (LeafWalk) over every record, which reads each leaf's
//     entries straight from its block;
//   - opened again, with nothing cached, each key from that walk (and from
//     the input's last bytes) looked up four times: its data only (the first
//     lookup in a leaf scans its block), as a record twice (a leaf looked up
//     again is decoded, flat when its entries are of one length, and the
//     index pages on the way are decoded and searched among fixed-width key
//     bytes), and shortened by a byte; then walks of key ranges (the records
//     that begin with part of a key, through decoded and flat leaves) and
//     skips by count, forward and back.
// A lookup of a record's data must agree with the exact lookup of the record:
// anything else is a finding (abort()). Then, on the image itself:
//   - in reader mode every record is visited in order with NextRecord, and
//     exact and previous finds look up keys taken from the walk and from the
//     input's last bytes;
//   - in writer mode a few records are inserted and deleted and the change
//     is committed;
//   - the tree check runs, and the file is opened once more and walked, so
//     that what the commit wrote is read back.
// Every CorruptionError ends the run as an expected outcome (the StoreFile is
// then dropped as a close would drop it). Anything else, a crash, a
// sanitizer report or a run that does not end, is a finding. The walks stop
// after kWalkLimit records; a walk whose keys stop rising is a tree the
// engine let through without noticing, reported by abort().
//
// With QVL_FUZZ_VERBOSE defined each run tells how it ended (on stderr).
// With QVL_FUZZ_NO_ENTRY defined only qvl::fuzz::StoreOne is built.
// With QVL_FUZZ_STORE_SEEDS defined a main() writes the seed images into the
// directory it is given instead (see the end of this file); it links with
// the same sources as the fuzz program (scripts/fuzz, target store).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/corruption.h"
#include "engine/leaf_walk.h"
#include "engine/lock_protocol.h"
#include "engine/page.h"
#include "engine/page_cache.h"
#include "engine/record.h"
#include "engine/store_file.h"
#include "engine/tree_check.h"
#include "platform/platform.h"

namespace qvl::fuzz {

namespace store_detail {

inline constexpr const char* kImageName = "fuzz-store.qvl";
inline constexpr uint32_t kImageLimit = 8u << 20;
inline constexpr uint32_t kWalkLimit = 5000;

// One file held in memory. Locks always succeed: this process is the only
// user, and a refused lock would make a waiting lock spin.
class MemFile final : public platform::File {
  public:
    explicit MemFile(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    platform::OsError Read(uint32_t offset, void* buf, uint32_t len, uint32_t* got) override {
        *got = 0;
        if (offset >= bytes_.size()) return platform::kOk;
        *got = static_cast<uint32_t>(std::min<size_t>(len, bytes_.size() - offset));
        std::memcpy(buf, bytes_.data() + offset, *got);
        return platform::kOk;
    }
    platform::OsError Write(uint32_t offset, const void* buf, uint32_t len,
                            uint32_t* written) override {
        if (written != nullptr) *written = 0;
        if (static_cast<uint64_t>(offset) + len > kImageLimit)
            return error_ = platform::kErrDiskFull;
        if (offset + len > bytes_.size()) bytes_.resize(offset + len);
        std::memcpy(bytes_.data() + offset, buf, len);
        if (written != nullptr) *written = len;
        return platform::kOk;
    }
    platform::OsError Flush() override { return platform::kOk; }
    platform::OsError Length(uint32_t* length) override {
        *length = static_cast<uint32_t>(bytes_.size());
        return platform::kOk;
    }
    platform::OsError Truncate(uint32_t length) override {
        if (length > kImageLimit) return error_ = platform::kErrDiskFull;
        bytes_.resize(length);
        return platform::kOk;
    }
    bool Lock(uint32_t, uint32_t) override { return true; }
    bool Unlock(uint32_t, uint32_t) override { return true; }
    platform::OsError LastError() const override { return error_; }

  private:
    std::vector<uint8_t>& bytes_;
    platform::OsError error_ = platform::kOk;
};

class MemPlatform final : public platform::PlatformWrapper {
  public:
    explicit MemPlatform(std::vector<uint8_t>& bytes)
        : PlatformWrapper(platform::Os()), bytes_(bytes) {}
    platform::OsError Open(const char* path, uint32_t, platform::OpenDisposition,
                           std::unique_ptr<platform::File>* out) override {
        if (path == nullptr || std::strcmp(path, kImageName) != 0)
            return platform::kErrFileNotFound;
        *out = std::make_unique<MemFile>(bytes_);
        return platform::kOk;
    }
    platform::OsError Delete(const char*) override { return platform::kErrAccessDenied; }
    void SleepMs(uint32_t) override {}
    platform::OsError CreateTempFile(const char*, std::unique_ptr<platform::File>*,
                                     std::string*) override {
        return platform::kErrAccessDenied;
    }

  private:
    std::vector<uint8_t>& bytes_;
};

inline Record* KeyOf(const uint8_t* key, uint32_t length) {
    return NewKeyRecord(key, length);
}

// Visits every record in order from the empty key; collects a few keys.
inline void Walk(StoreFile& f, std::vector<std::string>* keys) {
    const OwnedRecord start(KeyOf(nullptr, 0));
    std::string last;
    Record* r = NextRecord(f, *start);
    for (uint32_t n = 0; r != nullptr && n < kWalkLimit; ++n) {
        std::string key(reinterpret_cast<const char*>(r->Bytes()), r->keyLength);
        // The walk must make progress: NextRecord returns a greater key.
        if (n > 0 && CompareKeys(reinterpret_cast<const uint8_t*>(key.data()),
                                 static_cast<uint32_t>(key.size()),
                                 reinterpret_cast<const uint8_t*>(last.data()),
                                 static_cast<uint32_t>(last.size())) <= 0)
            std::abort();
        if (keys != nullptr && (n < 4 || n % 37 == 0) && keys->size() < 24) keys->push_back(key);
        last = std::move(key);
        r = NextRecord(f, *r);
    }
}

inline void Finds(StoreFile& f, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
        const OwnedRecord key(
            KeyOf(reinterpret_cast<const uint8_t*>(k.data()), static_cast<uint32_t>(k.size())));
        FindExact(f, *key);
        FindPrevious(f, *key);
    }
}

// Inserts records just after some of the keys and deletes a few found ones.
inline void Changes(StoreFile& f, const std::vector<std::string>& keys) {
    BeginUpdate(f);
    unsigned inserted = 0;
    for (const std::string& k : keys) {
        if (inserted == 6) break;
        std::string nk = k + '\x01';
        if (nk.size() >= 200) nk.resize(200);
        const OwnedRecord key(
            KeyOf(reinterpret_cast<const uint8_t*>(nk.data()), static_cast<uint32_t>(nk.size())));
        if (FindExact(f, *key) != nullptr) continue;
        Record* rec = NewRecord(static_cast<uint32_t>(nk.size()), 40);
        std::memcpy(rec->Bytes(), nk.data(), nk.size());
        std::memset(rec->Data(), 0x5A, 40);
        InsertRecord(f, rec);
        ++inserted;
    }
    unsigned deleted = 0;
    for (size_t i = keys.size(); i-- > 0 && deleted < 3;) {
        if (keys[i].empty()) continue;
        const OwnedRecord key(KeyOf(reinterpret_cast<const uint8_t*>(keys[i].data()),
                                    static_cast<uint32_t>(keys[i].size())));
        Record* found = FindExact(f, *key);
        if (found == nullptr) continue;
        DeleteRecord(f, found);
        ++deleted;
    }
}

// A store opened on the image as the driver opens a shared file, or one it
// opens alone (which repairs a pending log at once).
inline std::unique_ptr<StoreFile> OpenImage(bool alone) {
    auto f = CreateStoreFile();
    const uint32_t mode =
        platform::kModeReadWrite | (alone ? platform::kModeDenyAll : platform::kModeDenyNone);
    if (OpenStoreFile(*f, kImageName, mode, nullptr) != 0) return nullptr;
    return f;
}

// Keys from the input's tail: up to four slices of its last 64 bytes.
inline std::vector<std::string> TailKeys(const uint8_t* data, size_t size) {
    std::vector<std::string> keys;
    const size_t tail = std::min<size_t>(size, 64);
    for (size_t i = 0; i < tail; i += 16)
        keys.emplace_back(reinterpret_cast<const char*>(data + size - tail + i),
                          std::min<size_t>(16, tail - i));
    return keys;
}

inline const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Walks the records from the first one above `from` (those that begin with
// its first prefixLength bytes, when that is not 0), collecting some of their
// keys and the last when `keys` is given. Every record of a range walk must
// begin with the prefix. Keys need not rise from one leaf to the next: the
// walk takes the leaves in the order of their index entries, and a damaged
// index may put them out of order.
inline void LeafWalkFrom(StoreFile& f, const std::string& from, uint32_t prefixLength,
                         LeafWalk::Passed passed, std::vector<std::string>* keys) {
    LeafWalk walk(f, passed);
    const uint8_t none = 0;
    std::string key;
    bool more = walk.Seek(from.empty() ? &none : Bytes(from), static_cast<uint32_t>(from.size()),
                          false, prefixLength);
    for (uint32_t n = 0; more && n < kWalkLimit; ++n) {
        key.assign(reinterpret_cast<const char*>(walk.Key()), walk.KeyLength());
        if (key.size() < prefixLength || std::memcmp(key.data(), from.data(), prefixLength) != 0)
            std::abort();
        if (keys != nullptr && (n < 4 || n % 37 == 0) && keys->size() < 48) keys->push_back(key);
        more = walk.Next();
    }
    if (keys != nullptr && !key.empty()) keys->push_back(key);
}

// The lookups of one key on a cache that keeps its pages compact (see the top).
inline void LookUp(StoreFile& f, const std::string& k) {
    static uint8_t data[kRecordLimit];
    uint32_t dataLength = 0;
    const uint32_t keyLength = static_cast<uint32_t>(k.size());
    const bool had = FindExactData(f, Bytes(k), keyLength, data, sizeof data, &dataLength);
    const OwnedRecord key(KeyOf(Bytes(k), keyLength));
    for (int again = 0; again < 2; ++again) {
        const Record* r = FindExact(f, *key);
        if ((r != nullptr) != had) std::abort();
        if (r != nullptr &&
            (r->DataLength() != dataLength || std::memcmp(r->Data(), data, dataLength) != 0))
            std::abort();
    }
    if (keyLength != 0) {
        const OwnedRecord shorter(KeyOf(Bytes(k), keyLength - 1));
        FindExact(f, *shorter);
    }
}

// Reads a copy of the image as a fresh cache meets it: the leaf walk, then,
// opened again, the lookups, range walks and skips.
inline void ReadFresh(std::vector<std::string> keys, bool alone) {
    try {
        auto f = OpenImage(alone);
        if (f == nullptr) return;
        LeafWalkFrom(*f, std::string(), 0, LeafWalk::Passed::kStay, &keys);
        Release(*f);
        f.reset();

        f = OpenImage(false);
        if (f == nullptr) return;
        for (const std::string& k : keys) LookUp(*f, k);
        for (size_t i = 0; i < keys.size(); i += 5) {
            const std::string& k = keys[i];
            LeafWalkFrom(*f, k, static_cast<uint32_t>(k.size() / 2),
                         i % 2 == 0 ? LeafWalk::Passed::kStay : LeafWalk::Passed::kLeave, nullptr);
        }
        if (!keys.empty()) {
            uint32_t passed = 0;
            const OwnedRecord first(KeyOf(nullptr, 0));
            SkipRecords(*f, *first, 60, false, 0, &passed);
            const std::string& k = keys.back();
            const OwnedRecord last(KeyOf(Bytes(k), static_cast<uint32_t>(k.size())));
            SkipRecords(*f, *last, 60, true, 0, &passed);
        }
        Release(*f);
    } catch (const CorruptionError& e) {
#ifdef QVL_FUZZ_VERBOSE
        std::fprintf(stderr, "fresh reads: corruption error %u\n", e.site);
#else
        (void)e;
#endif
    }
}

inline void Run(const uint8_t* data, size_t size) {
    std::vector<std::string> keys = TailKeys(data, size);

    std::unique_ptr<StoreFile> f;
    try {
        // The low bit of the first byte (the header's home offset, which
        // nothing reads) chooses the sharing.
        const bool alone = size > 0 && (data[0] & 1) != 0;
        f = OpenImage(alone);  // a pending log is recovered here
        if (f == nullptr) return;
        Walk(*f, &keys);
        Finds(*f, keys);
        Release(*f);

        EnterWriterMode(*f);
        Changes(*f, keys);
        Commit(*f);
        Walk(*f, nullptr);
        CheckTree(*f);
        LeaveWriterMode(*f);
        Release(*f);
        f.reset();

        // Read back what the commit left.
        f = OpenImage(false);
        if (f == nullptr) return;
        Walk(*f, nullptr);
        CheckTree(*f);
        Release(*f);
        f.reset();
#ifdef QVL_FUZZ_VERBOSE
        std::fprintf(stderr, "no corruption found\n");
#endif
    } catch (const CorruptionError& e) {
        // The StoreFile is dropped as a close after the error would drop it.
#ifdef QVL_FUZZ_VERBOSE
        std::fprintf(stderr, "corruption error %u\n", e.site);
#else
        (void)e;
#endif
    }
}

}  // namespace store_detail

inline void StoreOne(const uint8_t* data, size_t size) {
    using namespace store_detail;
    // Stand in for the entry point, which arms every operation (and puts
    // the thread's context back afterwards).
    struct Armed {
        CorruptionContext saved = CurrentCorruptionContext();
        Armed() { CurrentCorruptionContext().armed = true; }
        ~Armed() { CurrentCorruptionContext() = saved; }
    } armed;
    {
        std::vector<uint8_t> copy(data, data + size);
        MemPlatform mem(copy);
        platform::ScopedInstall use(mem);
        ReadFresh(TailKeys(data, size), size > 0 && (data[0] & 1) != 0);
    }
    std::vector<uint8_t> image(data, data + size);
    MemPlatform mem(image);
    platform::ScopedInstall use(mem);
    Run(data, size);
}

}  // namespace qvl::fuzz

#ifdef QVL_FUZZ_STORE_SEEDS
// Writes seed images into the directory named on the command line: files
// made by the engine itself, with a few hundred records over several
// levels, one whose last commit stopped after the switch at offset 0 (its
// log still pending), and some whose blocks are sound but whose tree is not
// (children swapped or shared, keys out of order), which byte changes
// rarely produce.
#include "engine/record_tree.h"

namespace qvl::fuzz::store_detail {

inline void SaveImage(const std::vector<uint8_t>& image, const std::string& path) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::exit(1);
    std::fwrite(image.data(), 1, image.size(), out);
    std::fclose(out);
}

inline uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    return x;
}

// How the keys of a seed go: "k" and five digits in a scattered order, padded
// to keyLength (long keys make deep trees of small files: runs compress);
// "r" and a 32-bit number counting up from 0 (a table's data records, leaves
// of one shape); or "gggg", a 32-bit group number (a group for every 400
// records) and the record's own number, 12 bytes (index pages whose entries
// share four bytes after their common prefix).
enum class Keys { kDigits, kInARow, kGrouped };

inline void PutNumber(std::string& key, size_t at, uint32_t n) {
    for (int b = 0; b < 4; ++b) key[at + b] = static_cast<char>(n >> (24 - 8 * b));
}

// Inserts up to `count` records with keys as `keys` says.
inline void Fill(StoreFile& f, uint32_t count, uint32_t keyLength, uint32_t dataLength,
                 uint32_t salt, Keys keys = Keys::kDigits) {
    BeginUpdate(f);
    for (uint32_t i = 0; i < count; ++i) {
        std::string key;
        if (keys == Keys::kInARow) {
            key.assign(5, 'r');
            PutNumber(key, 1, i + salt);
        } else if (keys == Keys::kGrouped) {
            key.assign(12, 'g');
            PutNumber(key, 4, (i + salt) / 400);
            PutNumber(key, 8, i + salt);
        } else {
            key.assign(keyLength < 6 ? 6 : keyLength, 'p');
            char digits[8];
            std::snprintf(digits, sizeof digits, "k%05u", (i * 7919u + salt) % 100000u);
            std::memcpy(key.data(), digits, 6);
            if (key.size() > 8) key[key.size() - 1] = static_cast<char>('a' + Mix(i) % 26);
        }
        const OwnedRecord probe(
            KeyOf(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size())));
        if (FindExact(f, *probe) != nullptr) continue;
        Record* rec = NewRecord(static_cast<uint32_t>(key.size()), dataLength);
        std::memcpy(rec->Bytes(), key.data(), key.size());
        for (uint32_t b = 0; b < dataLength; ++b)
            rec->Data()[b] = static_cast<uint8_t>(b % 8 < 4 ? Mix(i * 131 + b) : 0);
        InsertRecord(f, rec);
    }
}

// A file of `count` records, committed in `rounds` commits.
inline std::vector<uint8_t> MakeImage(uint32_t count, uint32_t keyLength, uint32_t dataLength,
                                      int rounds, Keys keys = Keys::kDigits) {
    std::vector<uint8_t> image;
    MemPlatform mem(image);
    platform::ScopedInstall use(mem);
    auto f = CreateStoreFile();
    if (OpenStoreFile(*f, kImageName,
                      platform::kModeReadWrite | platform::kModeDenyNone | platform::kModeCreate,
                      nullptr) != 0)
        std::exit(1);
    EnterWriterMode(*f);
    for (int r = 0; r < rounds; ++r) {
        const uint32_t share = count / rounds;
        Fill(*f, share, keyLength, dataLength,
             keys == Keys::kDigits ? static_cast<uint32_t>(r) * 31u
                                   : static_cast<uint32_t>(r) * share,
             keys);
        if (Commit(*f) != 0) std::exit(1);
    }
    const int level = GetPage(*f, f->header.rootPage)->level;
    LeaveWriterMode(*f);
    // The room kept ahead of a growing file goes, so that the seed fits the
    // fuzzer's input limit.
    if (TruncateToContent(*f) != 0) std::exit(1);
    std::fprintf(stderr, "%u records, root level %d, %zu bytes\n", count, level, image.size());
    Release(*f);
    f.reset();
    return image;
}

// The same, with one more commit whose home phase never ran.
inline std::vector<uint8_t> MakePendingImage(uint32_t count, uint32_t keyLength,
                                             uint32_t dataLength) {
    std::vector<uint8_t> image = MakeImage(count, keyLength, dataLength, 2);
    MemPlatform mem(image);
    platform::ScopedInstall use(mem);
    auto f = CreateStoreFile();
    if (OpenStoreFile(*f, kImageName, platform::kModeReadWrite | platform::kModeDenyNone,
                      nullptr) != 0)
        std::exit(1);
    EnterWriterMode(*f);
    Fill(*f, 40, keyLength, dataLength, 77);
    // The new keys land in committed pages, so the log holds their new images.
    if (CommitPhase(*f, kPhaseLog) != 0) std::exit(1);
    std::vector<uint8_t> pending = image;  // as a crash right after the switch leaves it
    f.reset();
    return pending;
}

// A file of 300 records over two levels whose pages are sound blocks but
// whose tree is damaged as `damage` says, written through a commit.
enum class Damage { kSwapChildren, kChildTwice, kIndexKeyHigh, kLeafKeyHigh };

inline std::vector<uint8_t> MakeDamagedImage(Damage damage) {
    std::vector<uint8_t> image = MakeImage(300, 6, 40, 1);
    MemPlatform mem(image);
    platform::ScopedInstall use(mem);
    auto f = CreateStoreFile();
    if (OpenStoreFile(*f, kImageName, platform::kModeReadWrite | platform::kModeDenyNone,
                      nullptr) != 0)
        std::exit(1);
    EnterWriterMode(*f);
    BeginUpdate(*f);
    Page* root = GetPage(*f, f->header.rootPage);
    std::vector<Record*> entries;
    TreeForEach(root->tree, [&](Record* r) { entries.push_back(r); });
    if (root->level != 1 || entries.size() < 4) std::exit(1);
    Page* changed = root;
    switch (damage) {
        case Damage::kSwapChildren:
            std::swap(entries[1]->child, entries[2]->child);
            break;
        case Damage::kChildTwice:
            entries[2]->child = entries[1]->child;
            break;
        case Damage::kIndexKeyHigh:
            entries[1]->Bytes()[0] = 'z';
            break;
        case Damage::kLeafKeyHigh: {
            changed = GetPage(*f, entries[1]->child);
            Record* first = TreeFirst(changed->tree);
            first->Bytes()[0] = 'z';
            break;
        }
    }
    MarkDirty(*changed);
    if (Commit(*f) != 0) std::exit(1);
    LeaveWriterMode(*f);
    f.reset();
    return image;
}

}  // namespace qvl::fuzz::store_detail

int main(int argc, char** argv) {
    using namespace qvl::fuzz::store_detail;
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    SaveImage(MakeImage(30, 6, 20, 1), dir + "/small-one-leaf");
    SaveImage(MakeImage(300, 6, 40, 3), dir + "/records-300-two-levels");
    SaveImage(MakeImage(400, 220, 8, 2), dir + "/records-400-long-keys");
    SaveImage(MakeImage(600, 5, 24, 2, Keys::kInARow), dir + "/records-600-in-a-row");
    SaveImage(MakeImage(2000, 12, 4, 1, Keys::kGrouped), dir + "/records-2000-grouped-keys");
    SaveImage(MakePendingImage(200, 6, 30), dir + "/commit-log-pending");
    SaveImage(MakeDamagedImage(Damage::kSwapChildren), dir + "/tree-children-swapped");
    SaveImage(MakeDamagedImage(Damage::kChildTwice), dir + "/tree-child-twice");
    SaveImage(MakeDamagedImage(Damage::kIndexKeyHigh), dir + "/tree-index-key-high");
    SaveImage(MakeDamagedImage(Damage::kLeafKeyHigh), dir + "/tree-leaf-key-high");
    return 0;
}
#endif

#if !defined(QVL_FUZZ_NO_ENTRY) && !defined(QVL_FUZZ_STORE_SEEDS)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvl::fuzz::StoreOne(data, size);
    return 0;
}
#endif
