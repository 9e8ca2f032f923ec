/*
 * Keeps an entry for each redirected declaration in a hash table and uses its two texts to reach
 * the remote driver. Add stores the texts, Lookup finds the driver and then the file, and Remove
 * or Discard ends the redirection. These work under the table's lock, and those that change the
 * table refresh g_active before letting go, so Active can answer from the atomic flag without the
 * lock.
 */
#include "interface/redirect_table.h"

#include <atomic>
#include <cstring>
#include <new>

#include "host/error_codes.h"
#include "host/runtime.h"

namespace qvl {

namespace {

struct RedirectKey {
    FileDecl* decl;
    uint32_t zero;
};

class RedirectEntry : public HashElement {
  public:
    RedirectEntry(const void* key, uint32_t keyLen) : HashElement(key, keyLen) {}
    ~RedirectEntry() override {
        Orv_Free(target);
        Orv_Free(driver);
    }
    char* target = nullptr;
    char* driver = nullptr;
};

class RedirectTable : public ProtectedHashTable {
  public:
    RedirectTable() : ProtectedHashTable(8, nullptr) {}

    // Holds the table's lock for a scope.
    class Guard {
      public:
        explicit Guard(RedirectTable& t) : t_(t) { t_.Lock(); }
        ~Guard() { t_.Release(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        RedirectTable& t_;
    };

    // The element factory: an entry with both texts null.
    HashElement* CreateElement(const void* key, uint32_t keyLen) override {
        return new (std::nothrow) RedirectEntry(key, keyLen);
    }

    RedirectEntry* Find(FileDecl* decl) {
        const RedirectKey key{decl, 0};
        return static_cast<RedirectEntry*>(HFind(&key, sizeof key));
    }
};

RedirectTable& Table() {
    static RedirectTable table;
    return table;
}

std::atomic<bool> g_active{false};

void UpdateActive(RedirectTable& t) {
    // Needs the table's lock held; otherwise two changes could store their results in the wrong
    // order and leave the flag stale.
    g_active.store(t.HCount() != 0);
}

// Pushes the entry's driver name, then its remote target, and asks the
// runtime for the remote driver.
int32_t FindDriver(const RedirectEntry& e) {
    Orv_PushCString(e.driver);
    Orv_PushCString(e.target);
    return FindRemoteDriver();
}

}  // namespace

namespace redirect {

int32_t Add(FileDecl* decl, const char* target, const char* driverName) {
    RedirectTable& t = Table();
    RedirectTable::Guard guard(t);
    const RedirectKey key{decl, 0};
    auto* e = static_cast<RedirectEntry*>(t.HAdd(&key, sizeof key));
    if (e == nullptr) return err::kNoMemory;
    // The old texts go before the new copies are made, so target and driverName must not point
    // into this entry, as a result of RemoteTarget would. In a new entry both are null.
    Orv_Free(e->target);
    Orv_Free(e->driver);
    e->target = Orv_StrDup(target);
    e->driver = Orv_StrDup(driverName);
    // An entry lacking either text is not kept. If this was a replacement, the earlier redirection
    // is lost as well.
    if (e->target == nullptr || e->driver == nullptr) {
        t.HDelete(&key, sizeof key);
        UpdateActive(t);
        return err::kNoMemory;
    }
    UpdateActive(t);
    return err::kNone;
}

int32_t Lookup(FileDecl* decl, void** remote) {
    *remote = nullptr;
    if (FindRemoteDriver == nullptr || FindRemoteFile == nullptr || CallRemoteFile == nullptr)
        return err::kUnsupported;
    if (decl == nullptr) return err::kFileNotFound;
    RedirectTable& t = Table();
    // Held across the runtime calls too, so no other thread can free the entry's texts while
    // FindDriver uses them.
    RedirectTable::Guard guard(t);
    RedirectEntry* e = t.Find(decl);
    if (e == nullptr || FindDriver(*e) == 0) return err::kRemoteDriverNotFound;
    *remote = FindRemoteFile(decl, 0);
    return *remote != nullptr ? err::kNone : err::kRemoteFileNotFound;
}

void Remove(FileDecl* decl) {
    RedirectTable& t = Table();
    RedirectTable::Guard guard(t);
    RedirectEntry* e = t.Find(decl);
    if (e == nullptr) return;
    // Has to come before HDelete, because FindDriver needs the entry's texts. The entry goes even
    // when the driver is not found.
    if (FindRemoteDriver != nullptr && FindDriver(*e) != 0 && DestroyRemoteFile != nullptr)
        DestroyRemoteFile(decl, 0);
    const RedirectKey key{decl, 0};
    t.HDelete(&key, sizeof key);
    UpdateActive(t);
}

void Discard(FileDecl* decl) {
    RedirectTable& t = Table();
    RedirectTable::Guard guard(t);
    const RedirectKey key{decl, 0};
    t.HDelete(&key, sizeof key);
    UpdateActive(t);
}

bool Active() {
    return g_active.load();
}

void CreateTable() {
    Table();
}

const char* RemoteTarget(FileDecl* decl) {
    RedirectTable& t = Table();
    RedirectTable::Guard guard(t);
    RedirectEntry* e = t.Find(decl);
    // This is the entry's own text, not a copy, and the lock ends with the return; a later Add for
    // the same declaration frees it too.
    return e != nullptr ? e->target : nullptr;
}

}  // namespace redirect

}  // namespace qvl
