/*
 * Turns text keys and values into engine records and back, so that tests can compare a whole file
 * with a plain map. Changes run inside writer mode: the update helper enters it, applies puts and
 * then erases, and hands back the result of leaving it, which is where the commit happens. Reads
 * walk the tree from key to key and may leave the presence lock held, so a caller ends them with a
 * release. Processes order themselves through files that one side renames into place and the other
 * polls for.
 */
#include "tests/engine_sharing/sharing_util.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/btree.h"
#include "engine/lock_protocol.h"
#include "engine/page.h"
#include "engine/page_cache.h"
#include "engine/record.h"
#include "engine/record_tree.h"
#include "engine/tcf.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace qvl::test {

namespace {

std::string g_program;

Record* KeyRecord(const std::string& key) {
    return NewKeyRecord(reinterpret_cast<const uint8_t*>(key.data()),
                        static_cast<uint32_t>(key.size()));
}

// The key record serves only as a probe and is freed here; the result is the tree's own record,
// which callers must not free, or null when the key is absent.
Record* FindKey(StoreFile& f, const std::string& key) {
    Record* k = KeyRecord(key);
    Record* r = FindExact(f, *k);
    FreeRecord(k);
    return r;
}

class NoSyncFile final : public platform::FileWrapper {
  public:
    using FileWrapper::FileWrapper;
    platform::OsError Flush() override { return platform::kOk; }
};

class NoSync final : public platform::PlatformWrapper {
  public:
    NoSync() : PlatformWrapper(platform::Os()) {}

  protected:
    std::unique_ptr<platform::File> WrapFile(const std::string&, uint32_t,
                                             platform::OpenDisposition,
                                             std::unique_ptr<platform::File> f) override {
        return std::make_unique<NoSyncFile>(std::move(f));
    }
};

}  // namespace

platform::Platform& NoSyncPlatform() {
    static NoSync p;
    return p;
}

std::unique_ptr<StoreFile> OpenFile(const std::string& path, uint32_t mode, int* error) {
    auto f = CreateStoreFile();
    const int e = OpenStoreFile(*f, path.c_str(), mode, nullptr);
    if (error != nullptr) *error = e;
    if (e != 0) return nullptr;
    // The caller starts without a presence lock, so an open file that has read nothing does not
    // hold up another process's commit.
    Release(*f);
    return f;
}

int32_t FirstLeaf(StoreFile& f) {
    // A root at level 0 is itself the first leaf, and its own number is returned.
    Page* p = RootPage(f);
    while (p->level > 0) p = GetPage(f, TreeFirst(p->tree)->child);
    return p->number;
}

void Put(StoreFile& f, const std::string& key, const std::string& value) {
    // The old record goes first, since the new value may differ in length and the key must not
    // occur twice.
    if (Record* old = FindKey(f, key)) DeleteRecord(f, old);
    Record* r = NewRecord(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size()));
    std::memcpy(r->Bytes(), key.data(), key.size());
    std::memcpy(r->Data(), value.data(), value.size());
    InsertRecord(f, r);
}

void Erase(StoreFile& f, const std::string& key) {
    if (Record* old = FindKey(f, key)) DeleteRecord(f, old);
}

int Update(StoreFile& f, const State& puts, const std::vector<std::string>& erases) {
    EnterWriterMode(f);
    for (const auto& [k, v] : puts) Put(f, k, v);
    // Erases come after puts, so a key named in both ends up absent.
    for (const auto& k : erases) Erase(f, k);
    return LeaveWriterMode(f);
}

State ReadAll(StoreFile& f) {
    State s;
    OwnedRecord key(NewKeyRecord(nullptr, 0));
    for (;;) {
        Record* r = NextRecord(f, *key);
        if (r == nullptr) break;
        std::string k(reinterpret_cast<const char*>(r->Bytes()), r->keyLength);
        // The cast matters where char is signed: a byte above 127 would otherwise compare as
        // negative. A skipped marker still moves the cursor on below.
        if (!(k.size() == 1 && static_cast<uint8_t>(k[0]) == kMarkerKey))
            s[k].assign(reinterpret_cast<const char*>(r->Data()), r->DataLength());
        key.reset(CopyKey(*r));
    }
    return s;
}

State ReadOperation(StoreFile& f) {
    State s = ReadAll(f);
    Release(f);
    return s;
}

bool Has(StoreFile& f, const std::string& key) {
    return FindKey(f, key) != nullptr;
}

State MakeState(int n, int size, int seed) {
    State s;
    for (int i = 0; i < n; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%04d", i);
        std::string v(static_cast<size_t>(size), '\0');
        // With i = 1, j = 2 and seed = 3 the sum is 7 + 2 + 39 = 48, and 48 % 26 = 22 gives 'w'.
        // Adding 1 to the seed shifts every letter by 13, so seeds 1 and 2 differ everywhere while
        // 1 and 3 give equal values.
        for (int j = 0; j < size; ++j) v[j] = static_cast<char>('a' + (i * 7 + j + seed * 13) % 26);
        s[key] = v;
    }
    return s;
}

void SetProgramPath(const char* argv0) {
    g_program = argv0;
}

void Signal(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << text;
    }
    std::error_code ec;
    // The stream is closed by now, so its text is written out before the awaited name appears.
    fs::rename(tmp, path, ec);
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool AwaitSignal(const std::string& path, std::string* text) {
    // A hang guard only: a broken protocol fails the test instead of
    // blocking the run.
    for (int i = 0; i < 60000 && !Exists(path); ++i) SleepMs(1);
    if (!Exists(path)) return false;
    if (text != nullptr) {
        // Under wine the file that a rename has just put in place can read as empty for a
        // moment: a signal with text is read again until its text is there (or for 200 ms, for
        // a signal that carries none).
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            *text = s.str();
            if (!text->empty()) break;
            SleepMs(1);
        }
    }
    return true;
}

void SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace qvl::test
