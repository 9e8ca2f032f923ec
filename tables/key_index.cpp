#include "tables/key_index.h"

#include <cstring>

#include "engine/record.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "tables/key_encoding.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"

namespace qvl::tables {

namespace {

// Frees a temporary entry when it goes out of scope.
struct TempEntry {
    Record* r = nullptr;
    TempEntry() = default;
    explicit TempEntry(Record* entry) : r(entry) {}
    ~TempEntry() { FreeRecord(r); }
    TempEntry(const TempEntry&) = delete;
    TempEntry& operator=(const TempEntry&) = delete;
    Record* Take() {
        Record* t = r;
        r = nullptr;
        return t;
    }
};

Record* EntryFor(const Drv_FCB& fcb, const Drv_KCB& k, const uint8_t* image, uint32_t number) {
    if (image == nullptr || IsBlank(fcb, k, image)) return nullptr;
    Record* e = BuildKeyEntry(fcb, k, image);
    SetEntryRecordNumber(*e, number);
    return e;
}

bool SameKey(const Record* a, const Record* b) {
    return a->keyLength == b->keyLength && std::memcmp(a->Bytes(), b->Bytes(), a->keyLength) == 0;
}

}  // namespace

StoreFile& KeyStore(const Drv_KCB& key) {
    return *static_cast<StoreFile*>(key.store);
}

int32_t MaintainKeyEntries(Drv_FCB& fcb, const uint8_t* newImage, const uint8_t* oldImage,
                           uint32_t recordStored, bool deferred, uint32_t keyCount) {
    const uint32_t native = StoredToNative(recordStored);
    for (uint32_t i = 0; i < keyCount && i < fcb.nKeys; ++i) {
        Drv_KCB& k = fcb.keys[i];
        if (IsDynamicIndex(k)) continue;
        const uint8_t subject = static_cast<uint8_t>(k.fileKeyNumber);
        const bool built = IsIndex(k) || deferred;
        if (built) {
            const uint32_t mark = LowerMark(fcb, subject, 0);
            if (native - 1u >= mark - 1u) continue;  // at or above the mark: the build adds it
        }
        TempEntry oldEntry(EntryFor(fcb, k, oldImage, recordStored));
        TempEntry newEntry(EntryFor(fcb, k, newImage, recordStored));
        if (oldEntry.r != nullptr && newEntry.r != nullptr && SameKey(oldEntry.r, newEntry.r))
            continue;
        if (oldEntry.r == nullptr && newEntry.r == nullptr) continue;
        if (built) {
            LowerMark(fcb, subject, native);
            continue;
        }
        StoreFile& store = KeyStore(k);
        int32_t change = 0;
        if (newEntry.r != nullptr) {
            if (!AllowsDuplicates(k) &&
                FindExact(store, newEntry.r->Bytes(), newEntry.r->keyLength) != nullptr) {
                MaintainKeyEntries(fcb, oldImage, newImage, recordStored, false, i);
                return err::kDuplicateKey;
            }
            InsertRecord(store, newEntry.Take());
            ++change;
        }
        if (oldEntry.r != nullptr) {
            Record* found = FindExact(store, oldEntry.r->Bytes(), oldEntry.r->keyLength);
            if (found != nullptr && EntryRecordNumber(*found) == recordStored) {
                DeleteRecord(store, found);
                --change;
            }
        }
        if (change != 0) AddToCount(fcb, subject, change);
    }
    return 0;
}

int32_t InsertKeyEntries(Drv_FCB& fcb, const uint8_t* image, uint32_t recordStored, bool deferred) {
    return MaintainKeyEntries(fcb, image, nullptr, recordStored, deferred, fcb.nKeys);
}

int32_t UpdateKeyEntries(Drv_FCB& fcb, const uint8_t* newImage, const uint8_t* oldImage,
                         uint32_t recordStored) {
    return MaintainKeyEntries(fcb, newImage, oldImage, recordStored, false, fcb.nKeys);
}

void RemoveKeyEntries(Drv_FCB& fcb, const uint8_t* oldImage, uint32_t recordStored) {
    MaintainKeyEntries(fcb, nullptr, oldImage, recordStored, false, fcb.nKeys);
}

Record* FindEntryForImage(Drv_FCB& fcb, Drv_KCB& key, const uint8_t* image) {
    TempEntry e(BuildKeyEntry(fcb, key, image));
    StoreFile& store = KeyStore(key);
    if (!AllowsDuplicates(key)) return FindExact(store, e.r->Bytes(), e.r->keyLength);
    // Record number 0 sorts before every entry of the value: the next entry is the first one.
    Record* next = FindNext(store, e.r->Bytes(), e.r->keyLength);
    const uint32_t valueEnd = e.r->keyLength - kRecordNumberBytes;
    if (next == nullptr || next->keyLength != e.r->keyLength ||
        std::memcmp(next->Bytes(), e.r->Bytes(), valueEnd) != 0)
        return nullptr;
    return next;
}

bool WouldDuplicate(Drv_FCB& fcb, Drv_KCB& key, const uint8_t* image, uint32_t ownStored) {
    if (AllowsDuplicates(key) || IsBlank(fcb, key, image)) return false;
    TempEntry e(BuildKeyEntry(fcb, key, image));
    const Record* found = FindExact(KeyStore(key), e.r->Bytes(), e.r->keyLength);
    return found != nullptr && EntryRecordNumber(*found) != ownStored;
}

}  // namespace qvl::tables
