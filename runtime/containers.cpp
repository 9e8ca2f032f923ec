// Record layout reader, hash tables, the reader/writer lock and the interface base.
#include <atomic>
#include <condition_variable>
#include <cstring>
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

// Item 0 is not counted, so a layout of 4 items has 3 fields. The constructor rejects layouts
// without items, which keeps the subtraction from wrapping.
std::uint32_t ClassDesc::NFields() const {
    return layout_ ? layout_->nItems - 1 : 0;
}

const FieldInfo* ClassDesc::Item(std::uint32_t n) const {
    return layout_ && n < layout_->nItems ? &layout_->items[n] : nullptr;
}

// Counts the item itself plus everything nested in it; subFields counts direct children only. For
// a struct with a plain field and an inner struct of one field, span grows from 1 to 2 for the
// plain field, then by 2 for the inner struct, giving 4. An index out of range gives 0.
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
    // The element keeps its own copy of the key, so the caller's buffer may be reused after the
    // call.
    if (key_ && keyLen) std::memcpy(key_, key, keyLen);
}

HashElement::~HashElement() {
    Orv_Free(key_);
}

class HashTableImpl {
  public:
    std::unordered_map<std::string, HashElement*> map;
    // The length is passed on explicitly, so keys are compared as raw bytes and may contain NULs.
    static std::string KeyOf(const void* key, std::uint32_t len) {
        return std::string(static_cast<const char*>(key), len);
    }
};

HashTable::HashTable(std::uint32_t sizeHint) : impl_(new HashTableImpl) {
    impl_->map.reserve(sizeHint);
}

// The table owns its elements: pointers returned by HAdd and HFind end with the table or with
// HDelete.
HashTable::~HashTable() {
    for (auto& kv : impl_->map) delete kv.second;
    delete impl_;
}

HashElement* HashTable::CreateElement(const void* key, std::uint32_t keyLen) {
    return new HashElement(key, keyLen);
}

// A key already present returns its existing element, so a caller cannot tell from the result
// whether anything was added. A null from CreateElement is returned without entering the map.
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

// The order is unspecified, and a false from fn ends the walk. fn must not add or delete elements
// of this table, since that can invalidate the iterator in use.
void HashTable::HForEach(bool (*fn)(HashElement*, void*), void* context) const {
    for (auto& kv : impl_->map)
        if (!fn(kv.second, context)) break;
}

// Exactly one of the two locks is set. The table's own lock is recursive, so a thread may nest
// Lock calls if it releases as often.
ProtectedHashTable::ProtectedHashTable(std::uint32_t sizeHint, ReadWriteLock* externalLock)
    : HashTable(sizeHint),
      ownLock_(externalLock ? nullptr : new std::recursive_mutex),
      externalLock_(externalLock) {}

ProtectedHashTable::~ProtectedHashTable() {
    // Null when an external lock was given, and then nothing is deleted; the external lock stays
    // with its owner.
    delete static_cast<std::recursive_mutex*>(ownLock_);
}

void ProtectedHashTable::Lock() {
    // Even a caller that only reads takes the write side here, so it excludes all other users of
    // the external lock.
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

class ReadWriteLockImpl {
  public:
    std::mutex m;
    std::condition_variable cv;
    // Reading threads and their depth: a handful at most, so a vector that keeps its storage
    // costs no allocation per lock, which a map node would.
    std::vector<std::pair<std::thread::id, int>> readers;
    // Sum of the depths in readers: two threads reading at depths 2 and 1 make 3. The writer's own
    // reads are not in it.
    int readCount = 0;
    // Together with waitingWriters this lets an unlock skip the notification when nobody waits.
    int waitingReaders = 0;
    std::thread::id writer;
    // Zero means no writer; the writer id has meaning only while this is above zero.
    int writeDepth = 0;
    int writerReads = 0;
    int waitingWriters = 0;
};

namespace {
// The caller must hold impl.m, and the iterator is good only until readers changes.
std::vector<std::pair<std::thread::id, int>>::iterator FindReader(ReadWriteLockImpl& impl,
                                                                  std::thread::id me) {
    auto it = impl.readers.begin();
    while (it != impl.readers.end() && it->first != me) ++it;
    return it;
}
}  // namespace

ReadWriteLock::ReadWriteLock() : impl_(new ReadWriteLockImpl) {}
ReadWriteLock::~ReadWriteLock() {
    delete impl_;
}

void ReadWriteLock::ReadLock() {
    std::unique_lock<std::mutex> g(impl_->m);
    std::thread::id me = std::this_thread::get_id();
    if (impl_->writeDepth > 0 && impl_->writer == me) {
        ++impl_->writerReads;
        return;
    }
    auto it = FindReader(*impl_, me);
    // Only a thread's first read waits. A nested read skips this, because a waiting writer needs
    // this thread to leave first and both would otherwise wait for each other.
    if (it == impl_->readers.end()) {
        ++impl_->waitingReaders;
        // Waiting writers hold back new readers too, so a steady stream of readers cannot keep a
        // writer out.
        impl_->cv.wait(g, [&] { return impl_->writeDepth == 0 && impl_->waitingWriters == 0; });
        --impl_->waitingReaders;
        impl_->readers.emplace_back(me, 0);
        it = impl_->readers.end() - 1;
    }
    ++it->second;
    ++impl_->readCount;
}

void ReadWriteLock::ReadUnlock() {
    std::unique_lock<std::mutex> g(impl_->m);
    std::thread::id me = std::this_thread::get_id();
    // A writer has no entry in readers, since WriteLock waits until readCount is zero; its reads
    // must be matched here before the list is searched.
    if (impl_->writeDepth > 0 && impl_->writer == me && impl_->writerReads > 0) {
        --impl_->writerReads;
        return;
    }
    auto it = FindReader(*impl_, me);
    if (it == impl_->readers.end()) {
        Orv_rterr(1, "ReadWriteLock: read unlock without a read lock");
        return;
    }
    // At depth zero the last entry takes this one's place, which is allowed because the order of
    // readers means nothing.
    if (--it->second == 0) {
        *it = impl_->readers.back();
        impl_->readers.pop_back();
    }
    // Only a writer waits for the readers to leave.
    if (--impl_->readCount == 0 && impl_->waitingWriters > 0) impl_->cv.notify_all();
}

// A thread must give up its read locks before calling this: they count in readCount, and the wait
// ends only when that reaches zero.
void ReadWriteLock::WriteLock() {
    std::unique_lock<std::mutex> g(impl_->m);
    std::thread::id me = std::this_thread::get_id();
    if (impl_->writeDepth > 0 && impl_->writer == me) {
        ++impl_->writeDepth;
        return;
    }
    ++impl_->waitingWriters;
    impl_->cv.wait(g, [&] { return impl_->readCount == 0 && impl_->writeDepth == 0; });
    --impl_->waitingWriters;
    impl_->writer = me;
    impl_->writeDepth = 1;
    impl_->writerReads = 0;
}

void ReadWriteLock::WriteUnlock() {
    std::unique_lock<std::mutex> g(impl_->m);
    if (impl_->writeDepth == 0 || impl_->writer != std::this_thread::get_id()) {
        Orv_rterr(1, "ReadWriteLock: write unlock by a thread that does not hold it");
        return;
    }
    // Only the outermost unlock frees the lock. All waiters are woken because readers and writers
    // share one condition variable, and each checks its own condition again.
    if (--impl_->writeDepth == 0) {
        impl_->writer = std::thread::id();
        impl_->writerReads = 0;
        if (impl_->waitingReaders > 0 || impl_->waitingWriters > 0) impl_->cv.notify_all();
    }
}

// A true answer stays true until this thread unlocks, as no other thread can take the lock away.
bool ReadWriteLock::HeldForWriteByMe() const {
    std::unique_lock<std::mutex> g(impl_->m);
    return impl_->writeDepth > 0 && impl_->writer == std::this_thread::get_id();
}

// ---- CInterface ----

CInterface::CInterface() : refs_(0), names_{}, nNames_(0) {}
CInterface::~CInterface() = default;
void CInterface::BeforeDispose() {}

std::int32_t CInterface::AddRef() {
    return __atomic_add_fetch(&refs_, 1, __ATOMIC_SEQ_CST);
}

// The count starts at 0 and stands for references beyond the creator's. After one AddRef the first
// Release goes from 1 to 0 and returns 0; the second reaches -1, deletes the object and returns 1.
// The object must not be touched after a 1.
std::int32_t CInterface::Release() {
    if (__atomic_sub_fetch(&refs_, 1, __ATOMIC_SEQ_CST) < 0) {
        BeforeDispose();
        delete this;
        return 1;
    }
    return 0;
}

// The count is not raised, so a caller that keeps the pointer needs its own AddRef. The result
// points to the CInterface part and must be cast back to that type first.
void* CInterface::QueryInterface(const char* name) {
    if (!name) return nullptr;
    for (std::uint32_t i = 0; i < nNames_; ++i)
        if (std::strcmp(names_[i], name) == 0) return this;
    return nullptr;
}

// Only the pointer is stored, so the text must outlive the object. Null names, and names beyond
// the array's capacity, are ignored.
void CInterface::AddInterfaceName(const char* name) {
    if (name && nNames_ < sizeof names_ / sizeof names_[0]) names_[nNames_++] = name;
}

}  // namespace qvl
