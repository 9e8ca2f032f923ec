// Record layout reader, hash tables, the reader/writer lock and the interface base.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/runtime.h"

namespace qvl {

// ---- ClassDesc ----

ClassDesc::ClassDesc(const ClassLayout* layout)
    : layout_(layout && layout->magic == kClassLayoutMagic && layout->nItems > 0 && layout->items
                  ? layout
                  : nullptr) {}

std::uint32_t ClassDesc::NFields() const {
    return layout_ ? layout_->nItems - 1 : 0;
}

const FieldInfo* ClassDesc::Item(std::uint32_t n) const {
    return layout_ && n < layout_->nItems ? &layout_->items[n] : nullptr;
}

std::uint32_t ClassDesc::ItemSpan(std::uint32_t n) const {
    const FieldInfo* item = Item(n);
    if (!item) return 0;
    std::uint32_t span = 1;
    if (item->type == TYPE_STRUCT) {
        for (std::uint32_t i = 0; i < item->subFields && n + span < layout_->nItems; ++i)
            span += ItemSpan(n + span);
    }
    // A damaged layout cannot make a span reach past the last item.
    return n + span <= layout_->nItems ? span : layout_->nItems - n;
}

// ---- HashElement, HashTable ----

HashElement::HashElement(const void* key, std::uint32_t keyLen)
    : key_(Orv_Alloc(keyLen)), keyLen_(keyLen) {
    if (key_ && keyLen) std::memcpy(key_, key, keyLen);
}

HashElement::~HashElement() {
    Orv_Free(key_);
}

class HashTableImpl {
  public:
    std::unordered_map<std::string, HashElement*> map;
    static std::string KeyOf(const void* key, std::uint32_t len) {
        return std::string(static_cast<const char*>(key), len);
    }
};

HashTable::HashTable(std::uint32_t sizeHint) : impl_(new HashTableImpl) {
    impl_->map.reserve(sizeHint);
}

HashTable::~HashTable() {
    for (auto& kv : impl_->map) delete kv.second;
    delete impl_;
}

HashElement* HashTable::CreateElement(const void* key, std::uint32_t keyLen) {
    return new HashElement(key, keyLen);
}

HashElement* HashTable::HAdd(const void* key, std::uint32_t keyLen) {
    std::string k = HashTableImpl::KeyOf(key, keyLen);
    auto it = impl_->map.find(k);
    if (it != impl_->map.end()) return it->second;
    HashElement* e = CreateElement(key, keyLen);
    if (e) impl_->map.emplace(std::move(k), e);
    return e;
}

HashElement* HashTable::HFind(const void* key, std::uint32_t keyLen) const {
    auto it = impl_->map.find(HashTableImpl::KeyOf(key, keyLen));
    return it == impl_->map.end() ? nullptr : it->second;
}

bool HashTable::HDelete(const void* key, std::uint32_t keyLen) {
    auto it = impl_->map.find(HashTableImpl::KeyOf(key, keyLen));
    if (it == impl_->map.end()) return false;
    HashElement* e = it->second;
    impl_->map.erase(it);
    delete e;
    return true;
}

std::uint32_t HashTable::HCount() const {
    return static_cast<std::uint32_t>(impl_->map.size());
}

void HashTable::HForEach(bool (*fn)(HashElement*, void*), void* context) const {
    for (auto& kv : impl_->map)
        if (!fn(kv.second, context)) break;
}

ProtectedHashTable::ProtectedHashTable(std::uint32_t sizeHint, ReadWriteLock* externalLock)
    : HashTable(sizeHint),
      ownLock_(externalLock ? nullptr : new std::recursive_mutex),
      externalLock_(externalLock) {}

ProtectedHashTable::~ProtectedHashTable() {
    delete static_cast<std::recursive_mutex*>(ownLock_);
}

void ProtectedHashTable::Lock() {
    if (externalLock_)
        externalLock_->WriteLock();
    else
        static_cast<std::recursive_mutex*>(ownLock_)->lock();
}

void ProtectedHashTable::Release() {
    if (externalLock_)
        externalLock_->WriteUnlock();
    else
        static_cast<std::recursive_mutex*>(ownLock_)->unlock();
}

// ---- ReadWriteLock ----
// Readers enter while no writer holds the lock and none waits, except that a thread already
// reading may read again (nested calls of one thread must not wait behind a waiting writer).
// The writing thread may read and write again; its reads are counted apart.
//
// A reader that finds the gate open enters with one atomic step on `state` and leaves with
// another; the mutex is taken only to wait, or to wake a writer when the last reader leaves.
// `state` holds the number of read locks held (nested ones included) and kGateClosed while a
// writer holds the lock or waits for it; the gate is closed and opened under the mutex only.
// Which locks a thread reads, and how deeply, it keeps itself (ThreadReads), so that a nested
// read passes a closed gate and a read unlock without a read lock is found.

namespace {

constexpr std::uint32_t kGateClosed = 0x80000000u;

// The read depth of one lock on the calling thread.
struct ReadDepth {
    const void* lock;
    int depth;
};

// The calling thread's read locks: a handful at most (nested calls into one driver). Plain
// data, so that reaching it costs no initialisation check; a thread that reads more locks at
// once than it holds keeps the rest in the lock (ReadWriteLockImpl::moreReaders).
struct ThreadReads {
    static constexpr int kSlots = 8;
    ReadDepth slots[kSlots];
    int elsewhere;  // entries of this thread in locks' moreReaders

    ReadDepth* Find(const void* lock) {
        for (ReadDepth& d : slots)
            if (d.lock == lock) return &d;
        return nullptr;
    }
    ReadDepth* Free() {
        for (ReadDepth& d : slots)
            if (d.lock == nullptr) return &d;
        return nullptr;
    }
};

thread_local ThreadReads tReads;

}  // namespace

class ReadWriteLockImpl {
  public:
    std::mutex m;
    std::condition_variable cv;
    std::atomic<std::uint32_t> state{0};
    int waitingReaders = 0;                 // under m
    int waitingWriters = 0;                 // under m
    std::atomic<std::thread::id> writer{};  // set and cleared under m, by the writer itself
    std::atomic<int> writeDepth{0};         // changed by the writer only
    int writerReads = 0;                    // the writer's own reads; the writer's only
    // Read depths of threads whose ThreadReads was full; the list under m, each depth its own
    // thread's (a node stays where it is until its thread takes it out).
    std::list<std::pair<std::thread::id, int>> moreReaders;

    // The calling thread's read depth of this lock: in its ThreadReads, else in moreReaders.
    // With `make`, an absent entry is made (depth 0); otherwise null when absent.
    int* Depth(std::thread::id me, bool make) {
        ThreadReads& t = tReads;
        if (ReadDepth* d = t.Find(this)) return &d->depth;
        if (t.elsewhere > 0) {
            std::lock_guard<std::mutex> g(m);
            for (auto& r : moreReaders)
                if (r.first == me) return &r.second;
        }
        if (!make) return nullptr;
        if (ReadDepth* d = t.Free()) {
            *d = {this, 0};
            return &d->depth;
        }
        std::lock_guard<std::mutex> g(m);
        moreReaders.emplace_back(me, 0);
        ++t.elsewhere;
        return &moreReaders.back().second;
    }
    // Forgets the calling thread's entry, whose depth has fallen to 0.
    void Forget(std::thread::id me, int* depth) {
        if (ReadDepth* d = tReads.Find(this); d != nullptr && &d->depth == depth) {
            *d = {nullptr, 0};
            return;
        }
        std::lock_guard<std::mutex> g(m);
        for (auto it = moreReaders.begin(); it != moreReaders.end(); ++it) {
            if (it->first != me) continue;
            moreReaders.erase(it);
            --tReads.elsewhere;
            return;
        }
    }
};

ReadWriteLock::ReadWriteLock() : impl_(new ReadWriteLockImpl) {}
ReadWriteLock::~ReadWriteLock() {
    delete impl_;
}

void ReadWriteLock::ReadLock() {
    ReadWriteLockImpl& impl = *impl_;
    const std::thread::id me = std::this_thread::get_id();
    // Only this thread makes itself the writer, so the test cannot see it wrongly.
    if (impl.writeDepth.load() > 0 && impl.writer.load() == me) {
        ++impl.writerReads;
        return;
    }
    int* mine = impl.Depth(me, true);
    if (*mine > 0) {
        impl.state.fetch_add(1);
        ++*mine;
        return;
    }
    std::uint32_t s = impl.state.load();
    while (!(s & kGateClosed)) {
        if (impl.state.compare_exchange_weak(s, s + 1)) {
            *mine = 1;
            return;
        }
    }
    std::unique_lock<std::mutex> g(impl.m);
    ++impl.waitingReaders;
    impl.cv.wait(g, [&] { return !(impl.state.load() & kGateClosed); });
    --impl.waitingReaders;
    impl.state.fetch_add(1);
    *mine = 1;
}

void ReadWriteLock::ReadUnlock() {
    ReadWriteLockImpl& impl = *impl_;
    const std::thread::id me = std::this_thread::get_id();
    if (impl.writeDepth.load() > 0 && impl.writer.load() == me && impl.writerReads > 0) {
        --impl.writerReads;
        return;
    }
    int* mine = impl.Depth(me, false);
    if (mine == nullptr || *mine == 0) {
        Orv_rterr(1, "ReadWriteLock: read unlock without a read lock");
        return;
    }
    if (--*mine == 0) impl.Forget(me, mine);
    // Only a writer waits for the readers to leave; it closed the gate before it waited.
    if (impl.state.fetch_sub(1) == (kGateClosed | 1)) {
        std::lock_guard<std::mutex> g(impl.m);
        impl.cv.notify_all();
    }
}

void ReadWriteLock::WriteLock() {
    ReadWriteLockImpl& impl = *impl_;
    const std::thread::id me = std::this_thread::get_id();
    if (impl.writeDepth.load() > 0 && impl.writer.load() == me) {
        impl.writeDepth.fetch_add(1);
        return;
    }
    std::unique_lock<std::mutex> g(impl.m);
    ++impl.waitingWriters;
    impl.state.fetch_or(kGateClosed);
    impl.cv.wait(g,
                 [&] { return impl.state.load() == kGateClosed && impl.writeDepth.load() == 0; });
    --impl.waitingWriters;
    impl.writer.store(me);
    impl.writerReads = 0;
    impl.writeDepth.store(1);
}

void ReadWriteLock::WriteUnlock() {
    ReadWriteLockImpl& impl = *impl_;
    std::unique_lock<std::mutex> g(impl.m);
    if (impl.writeDepth.load() == 0 || impl.writer.load() != std::this_thread::get_id()) {
        Orv_rterr(1, "ReadWriteLock: write unlock by a thread that does not hold it");
        return;
    }
    if (impl.writeDepth.fetch_sub(1) == 1) {
        impl.writer.store(std::thread::id());
        impl.writerReads = 0;
        if (impl.waitingWriters == 0) impl.state.fetch_and(~kGateClosed);
        if (impl.waitingReaders > 0 || impl.waitingWriters > 0) impl.cv.notify_all();
    }
}

bool ReadWriteLock::HeldForWriteByMe() const {
    return impl_->writeDepth.load() > 0 && impl_->writer.load() == std::this_thread::get_id();
}

// ---- CInterface ----

CInterface::CInterface() : refs_(0), names_{}, nNames_(0) {}
CInterface::~CInterface() = default;
void CInterface::BeforeDispose() {}

std::int32_t CInterface::AddRef() {
    return __atomic_add_fetch(&refs_, 1, __ATOMIC_SEQ_CST);
}

std::int32_t CInterface::Release() {
    if (__atomic_sub_fetch(&refs_, 1, __ATOMIC_SEQ_CST) < 0) {
        BeforeDispose();
        delete this;
        return 1;
    }
    return 0;
}

void* CInterface::QueryInterface(const char* name) {
    if (!name) return nullptr;
    for (std::uint32_t i = 0; i < nNames_; ++i)
        if (std::strcmp(names_[i], name) == 0) return this;
    return nullptr;
}

void CInterface::AddInterfaceName(const char* name) {
    if (name && nNames_ < sizeof names_ / sizeof names_[0]) names_[nNames_++] = name;
}

}  // namespace qvl
