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
        const OwnedRecord oldEntry(EntryFor(fcb, k, oldImage, recordStored));
        OwnedRecord newEntry(EntryFor(fcb, k, newImage, recordStored));
        if (oldEntry != nullptr && newEntry != nullptr && SameKey(oldEntry.get(), newEntry.get()))
            continue;
        // Left out for a build: the mark comes down even where the record makes no entry.
        if (built) {
            LowerMark(fcb, subject, native);
            continue;
        }
        if (oldEntry == nullptr && newEntry == nullptr) continue;
        StoreFile& store = KeyStore(k);
        int32_t change = 0;
        if (newEntry != nullptr) {
            // Records are added with rising numbers, so an entry of a key with duplicates
            // usually ends the run of its value, and an entry of a key whose values rise (a
            // running number, a date) is the key's new last one: a split then keeps the run's
            // pages full instead of leaving every page behind the run half empty. A unique
            // key's entry goes in only when its value is free; the duplicate's refusal frees it
            // and changes nothing.
            if (AllowsDuplicates(k)) {
                const uint32_t valueEnd = newEntry->keyLength - kRecordNumberBytes;
                InsertRecordInRun(store, newEntry.release(), valueEnd, kEntryPrefix);
            } else if (!InsertUnique(store, newEntry.release(), kEntryPrefix)) {
                MaintainKeyEntries(fcb, oldImage, newImage, recordStored, false, i);
                return err::kDuplicateKey;
            }
            ++change;
        }
        if (oldEntry != nullptr) {
            Record* found = FindExact(store, oldEntry->Bytes(), oldEntry->keyLength);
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
    const OwnedRecord e(BuildKeyEntry(fcb, key, image));
    StoreFile& store = KeyStore(key);
    if (!AllowsDuplicates(key)) return FindExact(store, e->Bytes(), e->keyLength);
    // Record number 0 sorts before every entry of the value: the next entry is the first one.
    Record* next = FindNext(store, e->Bytes(), e->keyLength);
    const uint32_t valueEnd = e->keyLength - kRecordNumberBytes;
    if (next == nullptr || next->keyLength != e->keyLength ||
        std::memcmp(next->Bytes(), e->Bytes(), valueEnd) != 0)
        return nullptr;
    return next;
}

bool WouldDuplicate(Drv_FCB& fcb, Drv_KCB& key, const uint8_t* image, uint32_t ownStored) {
    if (AllowsDuplicates(key) || IsBlank(fcb, key, image)) return false;
    const OwnedRecord e(BuildKeyEntry(fcb, key, image));
    const Record* found = FindExact(KeyStore(key), e->Bytes(), e->keyLength);
    return found != nullptr && EntryRecordNumber(*found) != ownStored;
}

}  // namespace qvl::tables
