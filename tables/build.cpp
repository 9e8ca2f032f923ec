#include "tables/build.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/cursor.h"
#include "engine/external_sort.h"
#include "engine/leaf_walk.h"
#include "engine/record.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/file_decl.h"
#include "host/runtime.h"
#include "tables/key_encoding.h"
#include "tables/key_index.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"
#include "tables/table.h"

namespace qvl::tables {

namespace {

uint32_t checkpointPages = kBuildCheckpointPages;
constexpr size_t kEntryBlockBytes = 16 * 1024;
// Keys built through one scan of the records at most (each has a sort and its file meanwhile).
constexpr size_t kKeysTogether = 8;
// Sorted entries appended to the key's pages at a time.
constexpr size_t kPendingEntries = 64;

// The smaller of two marks, 0 meaning none.
uint32_t LowerOf(uint32_t a, uint32_t b) {
    return (a - 1u) <= (b - 1u) ? a : b;
}

struct ParsedFilter {
    ParsedExpr* expr = nullptr;
    ~ParsedFilter() { Orv_FreeParsed(expr); }
};

// The program's record buffer, put back when a build that loads records into it (for a
// filter) ends. REQUIRES (when loading): the buffer holds the table's record length.
struct SavedRecordBuffer {
    Drv_FCB& fcb;
    std::vector<uint8_t> copy;
    SavedRecordBuffer(Drv_FCB& f, bool loading) : fcb(f) {
        if (loading && fcb.recordLen != 0) copy.assign(fcb.record, fcb.record + fcb.recordLen);
    }
    ~SavedRecordBuffer() {
        if (!copy.empty()) std::memcpy(fcb.record, copy.data(), copy.size());
    }
};

struct BuildState {
    Drv_FCB& fcb;
    Drv_KCB& k;
    const BuildProgress& progress;
    uint32_t position;  // among the keys of the run, from 1 (0 for one key)
    uint32_t keyCount;
    uint8_t subject;   // the key's statistics subject
    StoreFile& store;  // the key's entries
    uint32_t valueLength;
    uint32_t itemSize;   // value + record number
    bool checkExisting;  // entries from the start on may exist already (a maintained key)
    bool dynamic;
    int32_t error = 0;
    uint32_t kept = 0;
    uint32_t todo = 0;
    uint32_t done = 0;
    uint32_t failed = 0;  // lowest record that could not be indexed (native), 0 none
    uint32_t start = 1;   // native record number
    ParsedExpr* filter = nullptr;
    std::vector<uint8_t> image;
    bool closed = false;  // the host closed the table in an event
    // Set while the key held no entry when the pass began: the sorted entries then go in one
    // after the other through a cursor, a page's worth at a time (see StoreEntry).
    Cursor* appender = nullptr;
    std::vector<uint8_t> previous;  // the value of the entry inserted last, while appending
    std::vector<Record*> pending;   // sorted entries not yet appended (see AppendPending)
    // The entries' memory: a few large blocks instead of one per entry (they are many, small,
    // and go into the tree in order, so a block's entries leave the cache together).
    RecordArena entries;
};

int32_t AddressCheck(void* context, const void* address) {
    const Drv_FCB& fcb = *static_cast<const Drv_FCB*>(context);
    const auto* p = static_cast<const uint8_t*>(address);
    return fcb.record != nullptr && p >= fcb.record && p < fcb.record + fcb.recordLen ? 1 : 0;
}

void FreeValue(void*, void* value) {
    Orv_FreeUfo(value);
}

// Goes to the first data record numbered `from` (native) or above; false when there is none.
bool SeekDataRecord(LeafWalk& scan, const Drv_FCB& fcb, uint32_t from) {
    uint8_t key[kDataKeyLength];
    std::memcpy(key, &fcb.tableNumber, 4);
    key[4] = kKindData;
    PutBE32(key + 5, from - 1);  // REQUIRES: from >= 1
    return scan.Seek(key, sizeof key);
}

// True when the scan's record is a data record of the table.
bool AtDataRecordOf(const Drv_FCB& fcb, const LeafWalk& scan) {
    return scan.KeyLength() == kDataKeyLength &&
           std::memcmp(scan.Key(), &fcb.tableNumber, 4) == 0 && scan.Key()[4] == kKindData;
}

uint32_t DataNumber(const LeafWalk& scan) {
    return GetBE32(scan.Key() + 5);
}

// Stores the count and the mark and commits the key's store.
void Checkpoint(BuildState& s, uint32_t passStart) {
    SetCount(s.fcb, s.subject, s.kept);
    if (!s.dynamic) SetMark(s.fcb, s.subject, LowerOf(s.failed, passStart));
    const int32_t e = CommitFile(s.store);
    if (s.error == 0) s.error = e;
}

// Removes the key's entries of records numbered `from` (native) or above; returns how many
// entries stay.
uint32_t RemoveEntriesFrom(BuildState& s, uint32_t from) {
    uint8_t prefix[kEntryPrefix];
    std::memcpy(prefix, &s.fcb.tableNumber, 4);
    prefix[4] = s.subject;
    uint32_t stay = 0;
    const uint32_t counted = Count(s.fcb, s.subject);
    uint32_t removed = 0;
    Record* r = FindNext(s.store, prefix, sizeof prefix);
    std::vector<uint8_t> key;
    while (r != nullptr && r->keyLength > kEntryPrefix &&
           std::memcmp(r->Bytes(), prefix, kEntryPrefix) == 0) {
        if (StoredToNative(EntryRecordNumber(*r)) < from) {
            ++stay;
            r = NextRecord(s.store, r);
            continue;
        }
        key.assign(r->Bytes(), r->Bytes() + r->keyLength);
        DeleteRecord(s.store, r);
        ++removed;
        if (DirtyPageCount(s.store) >= checkpointPages && !s.dynamic) {
            // The entries from `from` on are not all there: the mark says so.
            s.kept = counted > removed ? counted - removed : 0;
            Checkpoint(s, from);
        }
        r = FindNext(s.store, key.data(), uint32_t(key.size()));
    }
    return stay;
}

// True when the build raises progress events (a deferred operation with a hook).
bool EventsOn(const Drv_FCB& fcb, const BuildProgress& progress) {
    return progress.hook != nullptr && (fcb.stateFlags & FCB_STATE_RUNNING_DEFERRED);
}

// Reports progress and lets the host run; false when the build must stop (cancel or close).
bool ReportProgress(BuildState& s) {
    const uint32_t keys = s.keyCount != 0 ? s.keyCount : 1;
    const uint32_t position = s.position != 0 ? s.position : 1;
    uint64_t percent = uint64_t(position - 1) * 100 / keys;
    if (s.done != 0 && keys <= 100 && s.todo != 0)
        percent += uint64_t(100) * s.done / (uint64_t(s.todo) * keys);
    s.fcb.progressPercent = static_cast<uint16_t>(percent > 100 ? 100 : percent);
    const int32_t answer = s.progress.hook(s.fcb, s.k, s.progress.context);
    if (answer == kHostClosedTable) {
        s.closed = true;
        s.error = err::kCancelledQuietly;
        return false;
    }
    if (answer != 0) {
        s.error = err::kBuildCancelled;
        return false;
    }
    return true;
}

// True when the key has no entry in its store.
bool HoldsNoEntry(BuildState& s) {
    uint8_t prefix[kEntryPrefix];
    std::memcpy(prefix, &s.fcb.tableNumber, 4);
    prefix[4] = s.subject;
    const Record* r = FindNext(s.store, prefix, sizeof prefix);
    return r == nullptr || r->keyLength <= kEntryPrefix ||
           std::memcmp(r->Bytes(), prefix, kEntryPrefix) != 0;
}

// The key entry of a sorted item: table number, key number, the item (value and record number;
// the record number is part of the key when the key allows duplicates).
Record* NewEntry(BuildState& s, const uint8_t* item) {
    const uint32_t keyLength = kEntryPrefix + (AllowsDuplicates(s.k) ? s.itemSize : s.valueLength);
    Record* entry = s.entries.New(keyLength, kEntryPrefix + s.itemSize - keyLength);
    uint8_t* b = entry->Bytes();
    std::memcpy(b, &s.fcb.tableNumber, 4);
    b[4] = s.subject;
    std::memcpy(b + kEntryPrefix, item, s.itemSize);
    return entry;
}

// Appends the pending entries through the cursor: each page takes as many as it holds before
// its split size in one go, and the entry that does not fit goes in alone (splitting the page).
void AppendPending(BuildState& s) {
    size_t i = 0;
    while (i < s.pending.size()) {
        uint32_t taken = CursorAppendFitting(*s.appender, s.pending.data() + i,
                                             static_cast<uint32_t>(s.pending.size() - i));
        if (taken == 0) {
            Record* r = s.pending[i];
            s.pending[i] = nullptr;
            CursorInsertRecord(*s.appender, r);
            taken = 1;
        }
        // The file owns them now.
        std::fill_n(s.pending.begin() + i, taken, nullptr);
        i += taken;
    }
    s.pending.clear();
}

// Inserts one sorted entry.
void StoreEntry(BuildState& s, const uint8_t* item) {
    Record* entry = NewEntry(s, item);
    OwnedRecord owned(entry);
    if (s.appender != nullptr) {
        // Nothing lies between the entry inserted last and this one: the key held no entry
        // when the pass began, and the entries come in ascending order. So a unique key's
        // duplicate can only be the entry before, and the cursor's page, where the entry before
        // went, is this one's page too.
        if (!AllowsDuplicates(s.k) && !s.previous.empty() &&
            std::memcmp(s.previous.data(), item, s.valueLength) == 0) {
            s.failed = LowerOf(s.failed, GetBE32(item + s.valueLength));
            return;
        }
        s.previous.assign(item, item + s.valueLength);
        s.pending.push_back(owned.release());
        ++s.kept;
        if (s.pending.size() >= kPendingEntries) AppendPending(s);
        return;
    }
    if (!AllowsDuplicates(s.k)) {
        if (Record* there = FindExact(s.store, entry->Bytes(), entry->keyLength)) {
            if (EntryRecordNumber(*there) != EntryRecordNumber(*entry))
                s.failed = LowerOf(s.failed, GetBE32(item + s.valueLength));
            return;
        }
    } else if (s.checkExisting && FindExact(s.store, entry->Bytes(), entry->keyLength) != nullptr) {
        return;
    }
    InsertRecord(s.store, owned.release());
    ++s.kept;
}

// Copies the scan's data record into the record image (the record buffer when a filter reads
// it) and returns the image.
uint8_t* LoadImage(BuildState& s, const LeafWalk& scan) {
    const uint32_t length = scan.DataLength();
    const uint32_t recordLength = s.fcb.recordLen;  // a field of a packed structure
    const uint32_t n = std::min(length, recordLength);
    uint8_t* image = s.filter != nullptr ? s.fcb.record : s.image.data();
    if (n != 0) std::memcpy(image, scan.Data(), n);
    if (n < recordLength) std::memset(image + n, 0, recordLength - n);
    return image;
}

// Adds the entry of record `number` to the sort. REQUIRES: image converted from OEM.
void AddEntry(BuildState& s, ExternalSort& sort, const uint8_t* image, uint32_t number,
              std::vector<uint8_t>& item) {
    EncodeKeyValue(s.fcb, s.k, item.data(), image);
    PutBE32(item.data() + s.valueLength, number);
    sort.Add(item.data());
}

// Ends a pass's input and inserts its sorted entries, with a checkpoint every so many dirty
// pages. Sets s.error on failure (the pass then counts as not done).
void InsertSorted(BuildState& s, ExternalSort& sort, uint32_t passStart) {
    if (sort.FinishInput() != ExternalSort::kReady) {
        s.error = sort.OsError() != 0 ? sort.OsError() : err::kNoMemory;
        return;
    }
    const bool checkpoints = !s.dynamic;  // see BuildKey: a dynamic index is not committed
    struct Appender {
        BuildState& s;
        explicit Appender(BuildState& state) : s(state) {
            if (HoldsNoEntry(s)) s.appender = NewCursor(s.store);
            s.previous.clear();
        }
        ~Appender() {
            for (Record* r : s.pending) FreeRecord(r);  // left by a failure (null: appended)
            s.pending.clear();
            FreeCursor(s.appender);
            s.appender = nullptr;
        }
    } appender(s);
    const size_t entryBytes = RecordFootprint(kEntryPrefix + s.itemSize);
    size_t held = 0;  // memory of the entries inserted since the last checkpoint
    while (const uint8_t* sorted = sort.Next()) {
        StoreEntry(s, sorted);
        held += entryBytes;
        if (checkpoints && s.pending.empty() &&
            (DirtyPageCount(s.store) >= checkpointPages || held >= kBuildCheckpointBytes)) {
            held = 0;
            Checkpoint(s, passStart);
            if (s.error != 0) return;
        }
    }
    if (s.appender != nullptr) AppendPending(s);
    if (sort.Failed()) s.error = sort.OsError() != 0 ? sort.OsError() : err::kNoMemory;
}

// One pass: feeds every record from s.start on into a sort, then inserts the sorted entries.
// Returns where a next pass would begin (0: none).
uint32_t SortPass(BuildState& s) {
    const uint32_t passStart = s.start;
    ExternalSort sort(s.itemSize);
    const int16_t mask16 = static_cast<int16_t>((s.fcb.progressStep - 1) * 256 + 127);
    const uint32_t mask = static_cast<uint32_t>(int32_t{mask16});
    const bool events = EventsOn(s.fcb, s.progress);
    uint32_t countdown = 0xFFFFFFFFu;
    std::vector<uint8_t> item(s.itemSize);
    uint32_t next = 0;
    {
        LeafWalk scan(*s.fcb.file, LeafWalk::Passed::kLeave);
        bool more = SeekDataRecord(scan, s.fcb, s.start) && AtDataRecordOf(s.fcb, scan);
        while (countdown != 0 && more) {
            const uint32_t number = DataNumber(scan);
            uint8_t* image = LoadImage(s, scan);
            if (!IsBlank(s.fcb, s.k, image)) {
                FromOem(s.fcb, image);
                if (s.filter == nullptr || Orv_EvalParsed(s.filter) == 1)
                    AddEntry(s, sort, image, number, item);
            }
            more = scan.Next() && AtDataRecordOf(s.fcb, scan);
            if (events && (countdown & mask) == 0) {
                const uint32_t resume = more ? DataNumber(scan) : 0;
                // The host may use the file meanwhile: the scan finds its place again.
                scan.Pause();
                if (!ReportProgress(s)) return passStart;
                more = resume != 0 && SeekDataRecord(scan, s.fcb, resume) &&
                       AtDataRecordOf(s.fcb, scan);
            }
            ++s.done;
            --countdown;
        }
        if (countdown == 0 && more) next = DataNumber(scan);
    }
    InsertSorted(s, sort, passStart);
    return s.error != 0 ? passStart : next;
}

void RenewDynamicStore(Drv_FCB& fcb, Drv_KCB& k) {
    FreeCursor(static_cast<Cursor*>(k.cursor));
    k.cursor = nullptr;
    if (k.store != nullptr && k.store != fcb.file) {
        auto* old = static_cast<StoreFile*>(k.store);
        DestroyStore(old);
    }
    k.store = NewPrivateStore();
    Cursor* c = NewCursor(KeyStore(k));
    k.cursor = c;
    InsertStatistics(fcb, static_cast<uint8_t>(k.fileKeyNumber), *c);
}

}  // namespace

uint32_t BuildCheckpointPages() {
    return checkpointPages;
}

void SetBuildCheckpointPages(uint32_t pages) {
    checkpointPages = pages != 0 ? pages : kBuildCheckpointPages;
}

namespace {

// The state of a build of key k from record `start` (native) on.
std::unique_ptr<BuildState> NewBuildState(Drv_FCB& fcb, Drv_KCB& k, const BuildProgress& progress,
                                          uint32_t position, uint32_t keyCount, uint32_t start,
                                          ParsedExpr* filter) {
    const bool full = (fcb.opFlags & kOpFullBuild) != 0;
    const uint32_t valueLength = KeyValueLength(k);
    return std::unique_ptr<BuildState>(
        new BuildState{fcb,
                       k,
                       progress,
                       position,
                       keyCount,
                       static_cast<uint8_t>(k.fileKeyNumber),
                       KeyStore(k),
                       valueLength,
                       valueLength + kRecordNumberBytes,
                       !(IsIndex(k) || full),
                       IsDynamicIndex(k),
                       0,
                       0,
                       0,
                       0,
                       0,
                       start,
                       filter,
                       std::vector<uint8_t>(fcb.recordLen != 0 ? fcb.recordLen : 1),
                       false,
                       nullptr,
                       {},
                       {},
                       RecordArena(kEntryBlockBytes)});
}

// Before the first pass: an index, and every key in a full build, loses its entries from the
// start on; the count and the mark say what the key holds.
void BeginBuild(BuildState& s) {
    Drv_FCB& fcb = s.fcb;
    if (IsIndex(s.k) || (fcb.opFlags & kOpFullBuild) != 0)
        s.kept = RemoveEntriesFrom(s, s.start);
    else
        s.kept = Count(fcb, s.subject);
    // Count and mark say from the start what the key holds, so that a commit made while the
    // build lets the host run (a close in the progress event) keeps the key consistent.
    SetCount(fcb, s.subject, s.kept);
    if (!s.dynamic) SetMark(fcb, s.subject, LowerOf(LowerMark(fcb, s.subject, 0), s.start));
    const uint32_t records = Count(fcb, kSubjectData);
    s.todo = records > s.kept ? records - s.kept : 0;
}

// After the last pass: the count and the mark (the lowest record not indexed: a duplicate, or
// the start of a pass that did not finish), and the key's store committed.
int32_t FinishBuild(BuildState& s) {
    if (s.closed) return err::kCancelledQuietly;
    SetCount(s.fcb, s.subject, s.kept);
    if (!s.dynamic) SetMark(s.fcb, s.subject, LowerOf(s.failed, s.start));
    // A dynamic index lives in memory only: its store has nothing to commit (a commit of a
    // store that was never opened would discard it).
    const int32_t committed = s.dynamic ? 0 : CommitFile(s.store);
    if (s.error == 0) s.error = committed;
    if (s.error == 0 && s.failed != 0) s.error = err::kDuplicateKey;
    return s.error;
}

// Where the build of k begins (native): 0 when it is up to date.
uint32_t BuildStart(Drv_FCB& fcb, Drv_KCB& k) {
    if (IsDynamicIndex(k) || (fcb.opFlags & kOpFullBuild) != 0) return 1;
    return LowerMark(fcb, static_cast<uint8_t>(k.fileKeyNumber), 0);
}

// Builds several keys (no filter, no events, so one pass each) through one scan of the
// records: each record is loaded and converted once and its entry added to the sort of every
// key whose build has reached it. Then the keys are finished in order, as one build after the
// other would, ending at the first failure.
int32_t BuildTogether(Drv_FCB& fcb, const std::vector<Drv_KCB*>& keys,
                      const BuildProgress& progress) {
    std::vector<std::unique_ptr<BuildState>> states;
    std::vector<std::unique_ptr<ExternalSort>> sorts;
    std::vector<std::vector<uint8_t>> items;
    uint32_t from = 0;
    for (Drv_KCB* k : keys) {
        const uint32_t start = BuildStart(fcb, *k);
        if (start == 0) continue;
        states.push_back(NewBuildState(fcb, *k, progress, 0, 1, start, nullptr));
        from = states.size() == 1 ? start : LowerOf(from, start);
    }
    if (states.empty()) return 0;
    // The sorts share the memory one sort would have.
    const uint32_t runBytes = std::max<uint32_t>(ExternalSort::kRunBytes / uint32_t(states.size()),
                                                 ExternalSort::kRunBytes / 8);
    for (const auto& s : states) {
        sorts.push_back(std::make_unique<ExternalSort>(s->itemSize, runBytes));
        items.emplace_back(s->itemSize);
    }
    std::vector<uint8_t> blank(states.size());
    LeafWalk scan(*fcb.file, LeafWalk::Passed::kLeave);
    for (bool more = SeekDataRecord(scan, fcb, from) && AtDataRecordOf(fcb, scan); more;
         more = scan.Next() && AtDataRecordOf(fcb, scan)) {
        const uint32_t number = DataNumber(scan);
        uint8_t* image = LoadImage(*states[0], scan);
        bool any = false;
        for (size_t i = 0; i < states.size(); ++i) {
            blank[i] = number < states[i]->start || IsBlank(fcb, states[i]->k, image);
            any = any || !blank[i];
        }
        if (!any) continue;
        FromOem(fcb, image);
        for (size_t i = 0; i < states.size(); ++i)
            if (!blank[i]) AddEntry(*states[i], *sorts[i], image, number, items[i]);
    }
    scan.Pause();
    for (size_t i = 0; i < states.size(); ++i) {
        BuildState& s = *states[i];
        BeginBuild(s);
        s.done = s.todo;
        InsertSorted(s, *sorts[i], s.start);
        if (s.error == 0) s.start = 0;
        sorts[i].reset();
        if (const int32_t e = FinishBuild(s)) return e;
    }
    return 0;
}

}  // namespace

int32_t BuildKey(Drv_FCB& fcb, Drv_KCB& k, const char* filter, uint32_t position, uint32_t keyCount,
                 const BuildProgress& progress) {
    if (k.nComponents == 0) return 0;

    ParsedFilter parsed;
    if (filter != nullptr && *filter != 0) {
        // A filter that cannot be read or names no field would index every record or none:
        // the build refuses it instead.
        parsed.expr = Orv_ParseCString(filter);
        if (parsed.expr == nullptr) return err::kBadComponentList;
        const ExprBinding binding{&fcb, &AddressCheck, &FreeValue};
        if (Orv_BindParsed(parsed.expr, fcb.decl, &binding) != 0) return err::kBadComponentList;
        // The filter reads the fields from the record buffer, which must hold a record.
        if (fcb.record == nullptr || fcb.decl == nullptr || fcb.decl->recordLen < fcb.recordLen)
            return err::kBadComponentList;
    }

    if (IsDynamicIndex(k)) RenewDynamicStore(fcb, k);
    const uint32_t start = BuildStart(fcb, k);
    if (start == 0) return 0;

    const auto state = NewBuildState(fcb, k, progress, position, keyCount, start, parsed.expr);
    BuildState& s = *state;
    const SavedRecordBuffer saved(fcb, parsed.expr != nullptr);
    BeginBuild(s);
    while (s.start != 0 && s.error == 0) s.start = SortPass(s);
    return FinishBuild(s);
}

int32_t PackFile(Drv_FCB& fcb) {
    StoreFile& file = *fcb.file;
    std::vector<uint8_t> resume;
    for (bool more = true; more;) {
        EnterWriterMode(file);
        more = MergeSparseLeaves(file, &resume, checkpointPages);
        if (const int32_t e = CommitFile(file)) return e;
    }
    return TruncateToContent(file);
}

int32_t BuildAllKeys(Drv_FCB& fcb, const BuildProgress& progress) {
    if (fcb.opFlags & kOpFullBuild) RewriteCollation(fcb);
    uint32_t count = 0;
    for (uint32_t i = 0; i < fcb.nKeys; ++i)
        if (!IsIndex(fcb.keys[i])) ++count;
    if (!EventsOn(fcb, progress)) {
        std::vector<Drv_KCB*> keys;
        for (uint32_t i = 0; i < fcb.nKeys; ++i) {
            Drv_KCB& k = fcb.keys[i];
            if (!IsIndex(k) && k.nComponents != 0) keys.push_back(&k);
        }
        for (size_t i = 0; i < keys.size(); i += kKeysTogether) {
            const std::vector<Drv_KCB*> group(
                keys.begin() + i, keys.begin() + std::min(keys.size(), i + kKeysTogether));
            if (const int32_t e = BuildTogether(fcb, group, progress)) return e;
        }
        return 0;
    }
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        Drv_KCB& k = fcb.keys[i];
        if (IsIndex(k)) continue;
        if (const int32_t e = BuildKey(fcb, k, nullptr, i + 1, count, progress)) return e;
    }
    return 0;
}

}  // namespace qvl::tables
