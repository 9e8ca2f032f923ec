#include "tables/navigation.h"

#include <cstring>

#include "engine/record.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "tables/key_encoding.h"
#include "tables/key_index.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"

namespace qvl::tables {

namespace {

Record* Position(Drv_FCB& fcb) {
    return static_cast<Record*>(fcb.navSearch);
}
Drv_KCB* NavKey(Drv_FCB& fcb) {
    return static_cast<Drv_KCB*>(fcb.navKey);
}

bool IsDataKey(const Record& r) {
    return r.keyLength == kDataKeyLength && r.Bytes()[4] == kKindData;
}

// The record number a position or candidate names: a data record's key bytes 5..8, an entry's
// last 4 bytes.
uint32_t NumberOf(const Record& r) {
    uint32_t stored;
    std::memcpy(&stored, IsDataKey(r) ? r.Bytes() + 5 : r.Bytes() + r.length - 4, 4);
    return stored;
}
void SetNumberOf(Record& r, uint32_t stored) {
    std::memcpy(IsDataKey(r) ? r.Bytes() + 5 : r.Bytes() + r.length - 4, &stored, 4);
}

void ReplacePosition(Drv_FCB& fcb, Record* p) {
    FreeRecord(Position(fcb));
    fcb.navSearch = p;
}

// The entry of the key for an image (null: zeros), with the record number 0.
Record* EntryPosition(const Drv_FCB& fcb, const Drv_KCB& key, const uint8_t* image) {
    Record* p = BuildKeyEntry(fcb, key, image);
    if (image == nullptr) std::memset(p->Bytes() + kEntryPrefix, 0, KeyValueLength(key));
    return p;
}

const uint8_t* RecordBuffer(const Drv_FCB& fcb) {
    return fcb.record != nullptr && fcb.recordLen != 0 ? fcb.record : nullptr;
}

// A store and the 5-byte prefix (table number, kind) its candidates must carry.
struct Scope {
    StoreFile* store;
    uint8_t prefix[kTablePrefix];

    bool Holds(const Record* r) const {
        return r != nullptr && r->keyLength > kTablePrefix &&
               std::memcmp(r->Bytes(), prefix, kTablePrefix) == 0;
    }
    Record* Exact(const Record& key) const {
        Record* r = FindExact(*store, key.Bytes(), key.keyLength);
        return Holds(r) ? r : nullptr;
    }
    Record* Beyond(const Record& key, bool backward) const {
        Record* r = backward ? FindPrevious(*store, key.Bytes(), key.keyLength)
                             : FindNext(*store, key.Bytes(), key.keyLength);
        return Holds(r) ? r : nullptr;
    }
    Record* End(bool last) const {
        uint8_t key[kTablePrefix];
        std::memcpy(key, prefix, kTablePrefix);
        if (!last) {
            Record* r = FindNext(*store, key, kTablePrefix);
            return Holds(r) ? r : nullptr;
        }
        ++key[4];  // key numbers and the data kind are below 0xFF
        Record* r = FindPrevious(*store, key, kTablePrefix);
        return Holds(r) ? r : nullptr;
    }
};

Scope DataScope(Drv_FCB& fcb) {
    Scope s{fcb.file, {}};
    std::memcpy(s.prefix, &fcb.tableNumber, 4);
    s.prefix[4] = kKindData;
    return s;
}
Scope KeyScope(Drv_FCB& fcb, const Drv_KCB& key) {
    Scope s{&KeyStore(key), {}};
    std::memcpy(s.prefix, &fcb.tableNumber, 4);
    s.prefix[4] = static_cast<uint8_t>(key.fileKeyNumber);
    return s;
}

struct Candidate {
    Record* record = nullptr;  // belongs to its page
    int32_t after = kNavOnRecord;
};

Candidate Find(Drv_FCB& fcb, Record& p, bool backward) {
    Drv_KCB* k = NavKey(fcb);
    const int32_t s = fcb.navState;
    Candidate c;
    c.after =
        (s == kNavOnRecord || s == kNavRecordEnd || s == kNavAtRecord || s == kNavByKeyThenRecords)
            ? kNavOnRecord
            : kNavOnEntry;
    const bool keyOrder = s == kNavOnEntry || s >= kNavByKeyThenRecords;
    if (keyOrder && k == nullptr) return c;
    switch (s) {
        case kNavOnRecord:
            c.record = DataScope(fcb).Beyond(p, backward);
            break;
        case kNavRecordEnd:
            c.record = DataScope(fcb).End(backward);
            break;
        case kNavAtRecord: {
            const Scope data = DataScope(fcb);
            c.record = data.Exact(p);
            if (c.record == nullptr) c.record = data.Beyond(p, backward);
            if (c.record == nullptr) c.record = data.End(true);
            break;
        }
        case kNavOnEntry:
            c.record = KeyScope(fcb, *k).Beyond(p, backward);
            break;
        case kNavKeyEnd:
            c.record = KeyScope(fcb, *k).End(backward);
            break;
        case kNavAtEntry: {
            const Scope entries = KeyScope(fcb, *k);
            c.record = entries.Exact(p);
            if (c.record == nullptr) c.record = entries.Beyond(p, backward);
            break;
        }
        case kNavByKeyThenRecords:
        case kNavAtValue: {
            SetNumberOf(p, backward ? 0xFFFFFFFFu : 0u);
            const Scope entries = KeyScope(fcb, *k);
            if (!AllowsDuplicates(*k)) c.record = entries.Exact(p);
            if (c.record == nullptr) c.record = entries.Beyond(p, backward);
            break;
        }
        case kNavAtKeyRecord:
            c.record = FindDataRecord(fcb, NumberOf(p));
            if (c.record == nullptr) c.record = KeyScope(fcb, *k).End(true);
            break;
        default:
            break;
    }
    return c;
}

// Moves P to what a step reached (`reached`: a copy of the candidate) and takes the new state.
// `image` is the reached record's image when the step came from state 8 to a data record.
void Arrive(Drv_FCB& fcb, Record* reached, int32_t after, const uint8_t* image) {
    const int32_t from = fcb.navState;
    const uint32_t number = NumberOf(*reached);
    if (from == kNavByKeyThenRecords) {
        SetNavigationKey(fcb, nullptr);
        SetNumberOf(*Position(fcb), number);
        FreeRecord(reached);
    } else if (from == kNavAtKeyRecord && IsDataKey(*reached)) {
        Drv_KCB* k = NavKey(fcb);
        ReplacePosition(fcb, EntryPosition(fcb, *k, image));
        SetNumberOf(*Position(fcb), number);
        FreeRecord(reached);
    } else {
        Record* p = Position(fcb);
        if (p->length == reached->length && p->keyLength == reached->keyLength) {
            std::memcpy(p->Bytes(), reached->Bytes(), p->length);
            FreeRecord(reached);
        } else {
            ReplacePosition(fcb, reached);
        }
    }
    fcb.navState = after;
}

// A copy of a candidate that outlives page changes: an entry whole, a data record by its key.
Record* Keep(const Record& r) {
    return IsDataKey(r) ? CopyKey(r) : CopyRecord(r);
}

}  // namespace

void FreePosition(Drv_FCB& fcb) {
    ReplacePosition(fcb, nullptr);
}

void SetNavigationKey(Drv_FCB& fcb, Drv_KCB* key) {
    fcb.navKey = key;
    fcb.currentKey = key;
    if (key != nullptr) {
        ReplacePosition(fcb, EntryPosition(fcb, *key, RecordBuffer(fcb)));
        return;
    }
    Record* p = NewRecord(kDataKeyLength, 0);
    PutTablePrefix(p->Bytes(), StoredToNative(fcb.tableNumber), kKindData);
    std::memset(p->Bytes() + kTablePrefix, 0, 4);
    ReplacePosition(fcb, p);
}

void SetFile(Drv_FCB& fcb) {
    SetNavigationKey(fcb, nullptr);
    fcb.navState = kNavRecordEnd;
}

void SetFilePointer(Drv_FCB& fcb, int32_t pointer) {
    SetNavigationKey(fcb, nullptr);
    fcb.setPointer = pointer;
    if (pointer <= 0) {
        fcb.navState = kNavRecordEnd;
        return;
    }
    SetNumberOf(*Position(fcb), NativeToStored(static_cast<uint32_t>(pointer)));
    fcb.navState = kNavAtRecord;
}

void ResetFile(Drv_FCB& fcb, const uint8_t* text, uint32_t length) {
    SetNavigationKey(fcb, nullptr);
    uint8_t number[4] = {};
    if (text != nullptr) std::memcpy(number, text, length < 4 ? length : 4);
    std::memcpy(Position(fcb)->Bytes() + kTablePrefix, number, 4);
    fcb.navState = kNavAtRecord;
}

void SetKey(Drv_FCB& fcb, Drv_KCB& key) {
    SetNavigationKey(fcb, &key);
    fcb.navState = kNavKeyEnd;
}

void SetFileKey(Drv_FCB& fcb, Drv_KCB& key) {
    SetNavigationKey(fcb, &key);
    fcb.setFileKey = key.decl;
    fcb.navState = kNavByKeyThenRecords;
}

void SetKeyKey(Drv_FCB& fcb, Drv_KCB& key) {
    SetNavigationKey(fcb, &key);
    fcb.navState = kNavAtValue;
}

void SetKeyPointer(Drv_FCB& fcb, Drv_KCB& key, int32_t pointer) {
    SetNavigationKey(fcb, &key);
    fcb.setPointer = pointer;
    SetNumberOf(*Position(fcb), NativeToStored(static_cast<uint32_t>(pointer)));
    fcb.navState = kNavAtEntry;
}

void SetKeyKeyPointer(Drv_FCB& fcb, Drv_KCB& key, int32_t pointer) {
    fcb.setPointer = pointer;
    if (pointer <= 0) {
        SetKey(fcb, key);
        return;
    }
    // The starting record number is kept in the position's record number (the value is built
    // anew from the record found).
    SetNavigationKey(fcb, &key);
    SetNumberOf(*Position(fcb), NativeToStored(static_cast<uint32_t>(pointer)));
    fcb.navState = kNavAtKeyRecord;
}

void ResetKey(Drv_FCB& fcb, Drv_KCB& key, const uint8_t* text, uint32_t length) {
    SetNavigationKey(fcb, &key);
    Record* p = Position(fcb);
    const uint32_t value = KeyValueLength(key);
    uint8_t number[4] = {};
    if (text != nullptr) {
        std::memcpy(number, text, length < 4 ? length : 4);
        const uint32_t given = length > 4 ? length - 4 : 0;
        std::memset(p->Bytes() + kEntryPrefix, 0, value);
        std::memcpy(p->Bytes() + kEntryPrefix, text + 4, given < value ? given : value);
    }
    std::memcpy(p->Bytes() + p->length - 4, number, 4);
    fcb.navState = kNavAtEntry;
}

int32_t Step(Drv_FCB& fcb, StepMode mode, bool backward) {
    Record* p = Position(fcb);
    if (p == nullptr) {
        if (mode == StepMode::kTest) return 1;
        ClearOneShotRequests(fcb);
        return err::kNoRecord;
    }
    // A position made before the table was opened takes the open table's number.
    std::memcpy(p->Bytes(), &fcb.tableNumber, 4);
    for (;;) {
        p = Position(fcb);
        const Candidate c = Find(fcb, *p, backward);
        if (mode == StepMode::kTest) return c.record == nullptr ? 1 : 0;
        if (c.record == nullptr) {
            ClearOneShotRequests(fcb);
            return err::kNoRecord;
        }
        const bool data = IsDataKey(*c.record);
        const bool rebuild = fcb.navState == kNavAtKeyRecord && data;
        Record* reached = Keep(*c.record);
        if (mode == StepMode::kSkip) {
            uint8_t* image = nullptr;
            if (rebuild && fcb.recordLen != 0) {
                // Nothing is read: the position is built from the record found.
                image = static_cast<uint8_t*>(Orv_Alloc(fcb.recordLen));
                const uint32_t n =
                    c.record->DataLength() < fcb.recordLen ? c.record->DataLength() : fcb.recordLen;
                std::memset(image, 0, fcb.recordLen);
                std::memcpy(image, c.record->Data(), n);
                FromOem(fcb, image);
            }
            Arrive(fcb, reached, c.after, image);
            Orv_Free(image);
            ClearOneShotRequests(fcb);
            return 0;
        }
        const int32_t r = ReadFound(fcb, data ? c.record : reached);
        if (r == err::kHeldElsewhere) {
            FreeRecord(reached);
            return r;
        }
        if (r != 0 && r != err::kRecordGone) {
            FreeRecord(reached);
            ClearOneShotRequests(fcb);
            return r;
        }
        Arrive(fcb, reached, c.after, RecordBuffer(fcb));
        if (r == 0) return CompleteRead(fcb, 0);
        // An entry whose record is gone: passed over.
    }
}

int32_t ReadOn(Drv_FCB& fcb, bool backward) {
    StartHoldTimer(fcb);
    for (;;) {
        const int32_t r = Step(fcb, StepMode::kRead, backward);
        if (r != err::kHeldElsewhere || HoldTimerExpired(fcb)) return r;
    }
}

void Skip(Drv_FCB& fcb, int32_t count) {
    const bool backward = count < 0;
    uint32_t n = backward ? 0u - static_cast<uint32_t>(count) : static_cast<uint32_t>(count);
    // The first step leaves any starting state for a positioned one.
    if (n == 0 || Step(fcb, StepMode::kSkip, backward) != 0 || --n == 0) return;
    // The rest go from record to record of the same pages, without a descent each: nothing but
    // these lookups touches the file meanwhile, so each record found stays valid for the next.
    const int32_t state = fcb.navState;
    const Scope scope = state == kNavOnEntry ? KeyScope(fcb, *NavKey(fcb)) : DataScope(fcb);
    Record* last = scope.Beyond(*Position(fcb), backward);
    if (last == nullptr) return;
    while (--n > 0) {
        Record* next = StepRecord(*scope.store, last, backward);
        if (!scope.Holds(next)) break;
        last = next;
    }
    Arrive(fcb, Keep(*last), state, nullptr);
}

void KeyPosition(const Drv_FCB& fcb, const Drv_KCB& key, uint8_t* out) {
    std::memcpy(out, &fcb.currentPointer, 4);
    const uint8_t* image =
        fcb.currentPointer != 0 && fcb.watchImage != nullptr ? fcb.watchImage : RecordBuffer(fcb);
    if (image != nullptr)
        EncodeKeyValue(fcb, key, out + 4, image);
    else
        std::memset(out + 4, 0, KeyValueLength(key));
}

}  // namespace qvl::tables
