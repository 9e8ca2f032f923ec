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

// What the control block's search slot holds: the position record P and a cursor that, in the
// positioned states, stays on the record P names, so that the next step goes on from it inside
// its page instead of descending from the root. Only a step moves the cursor along with P; any
// other change of P lets it go, and the next step finds its record from P's key (always right)
// and takes the cursor along from there. The cursor belongs to the store it was made for.
struct NavPosition {
    Record* record = nullptr;  // P
    Cursor* cursor = nullptr;
    StoreFile* cursorStore = nullptr;
    bool follows = false;  // the cursor is on P's record
    // The record P was before the last step, kept for the copy of the next step's candidate
    // (see Keep), so that a walk makes and frees no record per step; null or in no tree.
    Record* spare = nullptr;
};

NavPosition* Nav(Drv_FCB& fcb) {
    return static_cast<NavPosition*>(fcb.navSearch);
}
Record* Position(Drv_FCB& fcb) {
    NavPosition* nav = Nav(fcb);
    return nav != nullptr ? nav->record : nullptr;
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
    NavPosition* nav = Nav(fcb);
    if (nav == nullptr) {
        if (p == nullptr) return;
        nav = new NavPosition;
        fcb.navSearch = nav;
    }
    FreeRecord(nav->record);
    nav->record = p;
    nav->follows = false;
    if (p == nullptr) {
        FreeCursor(nav->cursor);
        FreeRecord(nav->spare);
        delete nav;
        fcb.navSearch = nullptr;
    }
}

// Puts the cursor on r, a record of store, so that it can follow P once P takes r's key. Reads
// no page, so records found before stay valid.
void Follow(NavPosition& nav, StoreFile& store, const Record& r) {
    if (nav.cursorStore != &store) {
        FreeCursor(nav.cursor);
        nav.cursor = NewCursor(store);
        nav.cursorStore = &store;
    }
    CursorSetKey(*nav.cursor, r.Bytes(), r.keyLength);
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

// The record after (before) P in the scope. A cursor that follows P steps on from P's record
// (with `move`; it then stays on the record it found); otherwise the record is looked up from P's
// key. *followed tells which.
Record* Onward(NavPosition& nav, const Scope& scope, const Record& p, bool backward, bool move,
               bool* followed) {
    if (move && nav.follows && nav.cursorStore == scope.store) {
        Record* r = CursorStepRecord(*nav.cursor, backward);
        if (scope.Holds(r)) {
            *followed = true;
            return r;
        }
        // Beyond the scope, or P's record is gone: the lookup decides.
        nav.follows = false;
    }
    return scope.Beyond(p, backward);
}

struct Candidate {
    Record* record = nullptr;  // belongs to its page
    StoreFile* store = nullptr;
    int32_t after = kNavOnRecord;
    bool followed = false;  // the navigation cursor is on it
};

// With `move` the navigation cursor may move (a step); without it nothing changes (a test).
Candidate Find(Drv_FCB& fcb, Record& p, bool backward, bool move) {
    Drv_KCB* k = NavKey(fcb);
    const int32_t s = fcb.navState;
    Candidate c;
    c.after =
        (s == kNavOnRecord || s == kNavRecordEnd || s == kNavAtRecord || s == kNavByKeyThenRecords)
            ? kNavOnRecord
            : kNavOnEntry;
    const bool keyOrder = s == kNavOnEntry || s >= kNavByKeyThenRecords;
    if (keyOrder && k == nullptr) return c;
    c.store = keyOrder ? &KeyStore(*k) : fcb.file;
    switch (s) {
        case kNavOnRecord:
            c.record = Onward(*Nav(fcb), DataScope(fcb), p, backward, move, &c.followed);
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
            c.record = Onward(*Nav(fcb), KeyScope(fcb, *k), p, backward, move, &c.followed);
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
            if (c.record != nullptr)
                c.store = fcb.file;
            else
                c.record = KeyScope(fcb, *k).End(true);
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
        // The copy becomes P; the old P is kept for the next step's copy.
        NavPosition& nav = *Nav(fcb);
        FreeRecord(nav.spare);
        nav.spare = nav.record;
        nav.record = reached;
    }
    fcb.navState = after;
}

// A copy of a candidate that outlives page changes: an entry whole, a data record by its key;
// made in the navigation's spare record when that has the copy's lengths.
Record* Keep(NavPosition& nav, const Record& r) {
    const uint32_t length = IsDataKey(r) ? r.keyLength : r.length;
    Record* s = nav.spare;
    if (s != nullptr && s->length == length && s->keyLength == r.keyLength) {
        nav.spare = nullptr;
        std::memcpy(s->Bytes(), r.Bytes(), length);
        return s;
    }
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
    NavPosition& nav = *Nav(fcb);
    for (;;) {
        p = Position(fcb);
        const Candidate c = Find(fcb, *p, backward, mode != StepMode::kTest);
        if (mode == StepMode::kTest) return c.record == nullptr ? 1 : 0;
        if (c.record == nullptr) {
            ClearOneShotRequests(fcb);
            return err::kNoRecord;
        }
        const bool data = IsDataKey(*c.record);
        const bool rebuild = fcb.navState == kNavAtKeyRecord && data;
        // Whether P takes the candidate's key, so that the cursor can follow it there.
        const bool follow = fcb.navState != kNavByKeyThenRecords && !rebuild;
        if (follow && !c.followed) Follow(nav, *c.store, *c.record);
        Record* reached = Keep(nav, *c.record);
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
            nav.follows = follow;
            Orv_Free(image);
            ClearOneShotRequests(fcb);
            return 0;
        }
        const int32_t r = ReadFound(fcb, data ? c.record : reached);
        if (r != 0 && r != err::kRecordGone) {
            // P stays where it was; the cursor may have moved on.
            nav.follows = false;
            FreeRecord(reached);
            if (r != err::kHeldElsewhere) ClearOneShotRequests(fcb);
            return r;
        }
        Arrive(fcb, reached, c.after, RecordBuffer(fcb));
        nav.follows = follow;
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
    // The rest are counted through the records of the order (table number and kind) from P on;
    // leaves passed over whole are counted without reading their records.
    const int32_t state = fcb.navState;
    const Scope scope = state == kNavOnEntry ? KeyScope(fcb, *NavKey(fcb)) : DataScope(fcb);
    const Record& p = *Position(fcb);
    uint32_t passed = 0;
    Record* last =
        SkipRecords(*scope.store, p.Bytes(), p.keyLength, n, backward, kTablePrefix, &passed);
    if (last == nullptr) return;
    NavPosition& nav = *Nav(fcb);
    Follow(nav, *scope.store, *last);
    Arrive(fcb, Keep(nav, *last), state, nullptr);
    nav.follows = true;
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
