/*
 * Adds, rewrites, deletes and reads a table's data records, keeping key entries, statistics words,
 * memos and item holds in step with them. Changes enter writer mode first and touch the key
 * entries before the data record where a duplicate key can refuse the operation. Reads end in
 * ImageRead, which fills the read image and sets the current record; CompleteRead then adds the
 * memos and settles the one-shot requests. fcb.currentPointer names both the current record and
 * the held one, so a hold must be released before the pointer changes. Record numbers travel in
 * stored byte order and are converted to native only for item locks. AfterOperation decides
 * whether an operation commits now or later.
 */
#include "tables/records.h"

#include <cstring>

#include "engine/cursor.h"
#include "engine/record.h"
#include "engine/store_file.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "platform/host_services.h"
#include "tables/key_index.h"
#include "tables/memo_store.h"
#include "tables/record_kinds.h"
#include "tables/store_ops.h"
#include "tables/table.h"

namespace qvl::tables {

namespace {

// Requests that apply to the next read only. They are cleared together once that read is over, but
// survive a "held elsewhere" result so that a retry still asks for the same things.
constexpr uint16_t kOneShotRequests = kOpHoldNext | kOpWatchNext | kOpSkipMemosNext;

void ClearFlags(Drv_FCB& fcb, uint16_t flags) {
    fcb.opFlags &= static_cast<uint16_t>(~flags);
}

// Both numbers are already in stored byte order, so plain copies give big-endian key bytes. Record
// 258 is held as the bytes 00 00 01 02, and the key becomes the four table bytes, F3, 00 00 01 02.
void DataKey(uint8_t* key, const Drv_FCB& fcb, uint32_t recordStored) {
    std::memcpy(key, &fcb.tableNumber, 4);
    key[4] = kKindData;
    std::memcpy(key + 5, &recordStored, 4);
}

// Returns the number in stored form. A 9-byte key entry cannot pass for a data record, because key
// kinds stop at 0xEF. The record length covers key and data, so the last 4 bytes are the number
// whether the entry keeps it at the end of its key or as its data.
uint32_t RecordNumberOf(const Record& r) {
    // A data record carries its number at key bytes 5..8, a key entry in its last 4 bytes.
    uint32_t stored;
    if (r.keyLength == kDataKeyLength && r.Bytes()[4] == kKindData)
        std::memcpy(&stored, r.Bytes() + 5, 4);
    else
        std::memcpy(&stored, r.Bytes() + r.length - 4, 4);
    return stored;
}

// Copies a data record's image into `image` (record length bytes; a shorter stored image is
// padded with zeros).
void CopyImage(const Drv_FCB& fcb, const Record& r, uint8_t* image) {
    const uint32_t n = r.DataLength() < fcb.recordLen ? r.DataLength() : fcb.recordLen;
    if (n != 0) std::memcpy(image, r.Data(), n);
    if (n < fcb.recordLen) std::memset(image + n, 0, fcb.recordLen - n);
}

// Builds the record from the program's buffer. The OEM conversion runs on the new record's own
// copy, so the buffer keeps its ANSI text.
Record* BuildDataRecord(Drv_FCB& fcb, uint32_t recordStored) {
    Record* r = NewRecord(kDataKeyLength, fcb.recordLen);
    DataKey(r->Bytes(), fcb, recordStored);
    if (fcb.recordLen != 0) std::memcpy(r->Data(), fcb.record, fcb.recordLen);
    ToOem(fcb, r->Data());
    return r;
}

// Key subjects are matched by the key's number in the file, not by its position in fcb.keys. Null
// means that the table has no such subject.
Cursor* SubjectCursor(Drv_FCB& fcb, uint8_t subject) {
    if (subject == kSubjectData) return fcb.statsCursor;
    for (uint32_t i = 0; i < fcb.nKeys; ++i)
        if (fcb.keys[i].fileKeyNumber == subject) return fcb.keys[i].cursor;
    return nullptr;
}

// The cursor is handed out even when the record is missing. StatisticsRecordCreating relies on
// this to tell a known subject without a record from an unknown one. A record with fewer than 8
// data bytes counts as missing, so callers can read both words without a check.
Record* StatisticsRecord(Drv_FCB& fcb, uint8_t subject, Cursor** cursorOut) {
    Cursor* c = SubjectCursor(fcb, subject);
    if (cursorOut != nullptr) *cursorOut = c;
    if (c == nullptr) return nullptr;
    Record* r = CursorRecord(*c);
    if (r == nullptr || r->DataLength() < kStatisticsDataLength) return nullptr;
    return r;
}

// Changes the word inside the cached page, so `c` must be the cursor standing on `r`: it is that
// cursor's page which is marked dirty, and without the mark the change would not count as one to
// commit.
void StoreWord(Cursor& c, Record& r, uint32_t offset, uint32_t value) {
    PutLE32(r.Data() + offset, value);
    CursorMarkPageDirty(c);
}

bool IsTextType(uint8_t t) {
    return t == TYPE_TEXT || t == TYPE_ZTEXT || t == TYPE_CTEXT;
}

// Converts the text fields in place, in the direction fixed by the template argument. Overlaying
// fields are skipped, since they share bytes with other fields and a second conversion would
// garble text already converted.
template <bool kToOem>
void ConvertImage(Drv_FCB& fcb, uint8_t* image) {
    if ((fcb.attributes & FCB_ATTR_OEM) == 0 || image == nullptr) return;
    platform::HostServices& p = platform::Host();
    for (uint32_t i = 0; i < fcb.nFields; ++i) {
        const Drv_FLD& f = fcb.fields[i];
        if (f.overlays != 0 || !IsTextType(f.type) || f.totalSize == 0) continue;
        if (f.offset >= fcb.recordLen) continue;
        uint32_t size = f.totalSize;
        // Clips a field that runs past the image: with offset 90, size 20 and a record length of
        // 100, only 10 bytes are converted.
        if (f.offset + size > fcb.recordLen) size = fcb.recordLen - f.offset;
        char* text = reinterpret_cast<char*>(image + f.offset);
        uint32_t len = 0;
        switch (f.type) {
            case TYPE_TEXT:
                len = size;
                break;
            // Only the text before the terminator is converted; bytes behind it stay as they are.
            // A field without a terminator is converted over its whole size.
            case TYPE_ZTEXT:
                while (len < size && text[len] != 0) ++len;
                break;
            case TYPE_CTEXT: {
                len = static_cast<uint8_t>(text[0]);
                // The length byte comes from the record and may exceed the field. In a 10-byte
                // field a length byte of 200 is cut to 9, the room behind the length byte. The
                // length byte itself is not converted.
                if (len > size - 1) len = size - 1;
                ++text;
                break;
            }
            default:
                break;
        }
        if (len == 0) continue;
        if (kToOem)
            p.AnsiToOem(text, len);
        else
            p.OemToAnsi(text, len);
    }
}

}  // namespace

void ToOem(Drv_FCB& fcb, uint8_t* image) {
    ConvertImage<true>(fcb, image);
}
void FromOem(Drv_FCB& fcb, uint8_t* image) {
    ConvertImage<false>(fcb, image);
}

Record* FindDataRecord(Drv_FCB& fcb, uint32_t recordStored) {
    uint8_t key[kDataKeyLength];
    DataKey(key, fcb, recordStored);
    return FindExact(*fcb.file, key, sizeof key);
}

// ---- statistics ----

uint32_t Count(Drv_FCB& fcb, uint8_t subject) {
    // A result of 0 means either a count of zero or a missing statistics record; callers that must
    // tell them apart use StatisticsRecord.
    const Record* r = StatisticsRecord(fcb, subject, nullptr);
    return r != nullptr ? GetLE32(r->Data()) : 0;
}

uint32_t Mark(Drv_FCB& fcb, uint8_t subject) {
    const Record* r = StatisticsRecord(fcb, subject, nullptr);
    return r != nullptr ? GetLE32(r->Data() + 4) : 0;
}

uint32_t SetCount(Drv_FCB& fcb, uint8_t subject, uint32_t value) {
    Cursor* c = nullptr;
    Record* r = StatisticsRecord(fcb, subject, &c);
    if (r == nullptr) return 0;
    // An unchanged value is not written, which keeps the page from becoming dirty for nothing.
    if (GetLE32(r->Data()) != value) StoreWord(*c, *r, 0, value);
    return value;
}

uint32_t AddToCount(Drv_FCB& fcb, uint8_t subject, int32_t delta) {
    Cursor* c = nullptr;
    Record* r = StatisticsRecord(fcb, subject, &c);
    if (r == nullptr) return 0;
    // The sum is taken modulo 2^32, so a negative delta works as unsigned: 10 plus -1 is 10 +
    // 0xFFFFFFFF, which wraps to 9.
    const uint32_t value = GetLE32(r->Data()) + static_cast<uint32_t>(delta);
    if (delta != 0) StoreWord(*c, *r, 0, value);
    return value;
}

namespace {
// Inserts the record only when the subject has a cursor, then looks it up again to get the record
// in its page. The result can still be null, for instance for an unknown subject.
Record* StatisticsRecordCreating(Drv_FCB& fcb, uint8_t subject, Cursor** c) {
    Record* r = StatisticsRecord(fcb, subject, c);
    if (r == nullptr && *c != nullptr) {
        InsertStatistics(fcb, subject, **c);
        r = StatisticsRecord(fcb, subject, c);
    }
    return r;
}
}  // namespace

// Subtracting 1 in unsigned arithmetic turns 0 into the largest value, so one comparison covers
// the "no mark" cases. Old 0 and value 7 compare 6 with 0xFFFFFFFF and give 7; old 7 and value 0
// compare the other way and keep 7; old 7 and value 3 give 3.
uint32_t LowerMark(Drv_FCB& fcb, uint8_t subject, uint32_t value) {
    Cursor* c = nullptr;
    Record* r = StatisticsRecordCreating(fcb, subject, &c);
    if (r == nullptr) return 0;
    const uint32_t old = GetLE32(r->Data() + 4);
    // 0 is no mark; lowering by 0 keeps the mark; otherwise the smaller number wins.
    const uint32_t mark = (value - 1u) <= (old - 1u) ? value : old;
    if (mark != old) StoreWord(*c, *r, 4, mark);
    return mark;
}

// Replaces the mark unconditionally, so unlike LowerMark it can raise a mark or clear it to 0.
uint32_t SetMark(Drv_FCB& fcb, uint8_t subject, uint32_t value) {
    Cursor* c = nullptr;
    Record* r = StatisticsRecordCreating(fcb, subject, &c);
    if (r == nullptr) return 0;
    if (GetLE32(r->Data() + 4) != value) StoreWord(*c, *r, 4, value);
    return value;
}

// ---- holds ----

int32_t ReleaseHold(Drv_FCB& fcb) {
    // The lock to give back is found through currentPointer, so this must run before the pointer
    // is changed or zeroed. The held flag stays set when the unlock reports false.
    if (fcb.opFlags & kOpHeld) {
        if (UnlockItem(*fcb.file, StoredToNative(fcb.currentPointer))) ClearFlags(fcb, kOpHeld);
    }
    return 0;
}

// A wait of -1 has no time limit, so it needs no starting time; HoldTimerExpired then answers
// false without looking at the clock.
void StartHoldTimer(Drv_FCB& fcb) {
    if ((fcb.opFlags & kOpHoldNext) && fcb.pendingHoldWait != -1) fcb.holdClock = Orv_clock();
}

bool HoldTimerExpired(Drv_FCB& fcb) {
    if (fcb.pendingHoldWait == -1) return false;
    // Clock differences wrap like the clock; the limit is taken in 64 bits.
    const int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(Orv_clock()) -
                                                 static_cast<uint32_t>(fcb.holdClock));
    // The wait is scaled by 100 to clock units: a wait of 3 expires once more than 300 units have
    // passed. In 32 bits a wait of 30,000,000 would already overflow.
    if (int64_t{elapsed} > int64_t{100} * fcb.pendingHoldWait) {
        ClearFlags(fcb, kOneShotRequests);
        return true;
    }
    return false;
}

// ---- changes ----

int32_t Add(Drv_FCB& fcb, bool append) {
    StoreFile& file = *fcb.file;
    EnterWriterMode(file);
    const uint32_t number = TakeNumber(file);
    // Key entries go first because a duplicate key can refuse the add. At this point the hold, the
    // current record and the read image are still those of the previous operation, and they stay
    // so on refusal.
    if (InsertKeyEntries(fcb, fcb.record, number, append) != 0) return err::kDuplicateKey;
    ReleaseHold(fcb);
    ClearFlags(fcb, kOpWatched | kOpMemosNotLoaded);
    fcb.currentPointer = 0;
    // The new record becomes the read image. The take-back below also needs it, to work out which
    // key entries to remove.
    if (fcb.recordLen != 0) std::memcpy(fcb.watchImage, fcb.record, fcb.recordLen);
    CursorInsertRecord(*fcb.dataCursor, BuildDataRecord(fcb, number));
    fcb.currentPointer = number;
    Cursor* statsCursor = nullptr;
    // The record is fetched directly because AddToCount would pass over a missing one in silence,
    // while here its absence must refuse the add.
    Record* stats = StatisticsRecord(fcb, kSubjectData, &statsCursor);
    if (stats == nullptr) {
        // A table without its data statistics record is damaged: take back only what this add
        // stored and refuse the add, leaving the table's other records alone.
        if (Record* r = FindDataRecord(fcb, number)) DeleteRecord(file, r);
        RemoveKeyEntries(fcb, fcb.watchImage, number);
        fcb.currentPointer = 0;
        return err::kAccessDenied;
    }
    StoreWord(*statsCursor, *stats, 0, GetLE32(stats->Data()) + 1);
    // Memos are written last, after the count is known to be storable, so the take-back above has
    // no memo chunks to remove.
    WriteNewMemos(fcb, number);
    return 0;
}

int32_t Put(Drv_FCB& fcb) {
    StoreFile& file = *fcb.file;
    EnterWriterMode(file);
    if (fcb.currentPointer == 0) return err::kNoRecord;
    // Sampled before this put changes anything; taken later, the put's own dirty pages would look
    // like earlier changes to UpdateMemos.
    const bool changedBefore = file.updateInProgress || DirtyPageCount(file) != 0;
    const uint32_t number = fcb.currentPointer;
    const uint32_t native = StoredToNative(number);
    // A put without a hold takes the lock for its own duration, so no other holder can change the
    // record between the comparison and the rewrite.
    if ((fcb.opFlags & kOpHeld) == 0) {
        if (LockItem(file, fcb.trace, native) != 0) return err::kAccessDenied;
        fcb.opFlags |= kOpHeld;
    }
    int32_t result = 0;
    Record* r = FindDataRecord(fcb, number);
    if (r == nullptr) {
        result = err::kNoRecord;
    } else {
        // The stored copy is brought to ANSI because the program's buffer and the read image, with
        // which it is compared, are both ANSI.
        CopyImage(fcb, *r, fcb.compareImage);
        FromOem(fcb, fcb.compareImage);
        // With a watch, the stored record must still equal the image last read. Memos are compared
        // only if that read loaded them.
        if (fcb.opFlags & kOpWatched) {
            if (std::memcmp(fcb.compareImage, fcb.watchImage, fcb.recordLen) != 0 ||
                ((fcb.opFlags & kOpMemosNotLoaded) == 0 && MemosChangedSinceWatch(fcb, number)))
                result = err::kRecordChanged;
        }
        // An unchanged image skips the key entries and the data record, but the memos below are
        // still updated, since they can change on their own.
        if (result == 0 && std::memcmp(fcb.record, fcb.compareImage, fcb.recordLen) != 0) {
            // The old image supplies the old key values. If this step fails, the stored data
            // record has not been touched yet.
            result = UpdateKeyEntries(fcb, fcb.record, fcb.compareImage, number);
            if (result == 0) {
                std::memcpy(fcb.watchImage, fcb.record, fcb.recordLen);
                // Looked up afresh, because the key updates above may have rearranged pages since
                // `r` was found. The replacement has the same number and therefore the same key.
                if (Record* again = FindDataRecord(fcb, number)) DeleteRecord(file, again);
                InsertRecord(file, BuildDataRecord(fcb, number));
            }
        }
        if (result == 0) {
            if ((fcb.opFlags & kOpMemosNotLoaded) == 0) UpdateMemos(fcb, number, changedBefore);
            // Runs before the unlock below, so that unless the commit is deferred, the next holder
            // finds the new content.
            result = AfterOperation(fcb, false);
        }
    }
    // The hold ends here whatever the result, also one taken by an earlier read, so a put refused
    // for a changed record leaves nothing held.
    if (UnlockItem(file, native)) ClearFlags(fcb, kOpHeld);
    ClearFlags(fcb, kOpWatched);
    return result;
}

int32_t Delete(Drv_FCB& fcb) {
    StoreFile& file = *fcb.file;
    EnterWriterMode(file);
    if (fcb.currentPointer == 0) return err::kNoRecord;
    const uint32_t number = fcb.currentPointer;
    if ((fcb.opFlags & kOpHeld) == 0) {
        if (LockItem(file, fcb.trace, StoredToNative(number)) != 0) return err::kNoRecord;
        fcb.opFlags |= kOpHeld;  // so that the release below unlocks it
    }
    Record* r = FindDataRecord(fcb, number);
    if (r == nullptr) {
        ReleaseHold(fcb);
        return err::kNoRecord;
    }
    // The image must be saved before the record is deleted: RemoveKeyEntries derives the key
    // values from it.
    CopyImage(fcb, *r, fcb.watchImage);
    FromOem(fcb, fcb.watchImage);
    DeleteRecord(file, r);
    RemoveKeyEntries(fcb, fcb.watchImage, number);
    AddToCount(fcb, kSubjectData, -1);
    DeleteMemos(fcb, number);
    ReleaseHold(fcb);
    ClearFlags(fcb, kOpWatched | kOpMemosNotLoaded);
    fcb.currentPointer = 0;
    return 0;
}

// ---- reads ----

namespace {

// The image of the data record with that number copied straight from its page into the record
// buffer, padded as CopyImage pads; false, the buffer unchanged, when there is none.
bool CopyDataImage(Drv_FCB& fcb, uint32_t recordStored) {
    uint8_t key[kDataKeyLength];
    DataKey(key, fcb, recordStored);
    uint32_t length = 0;
    if (!FindExactData(*fcb.file, key, sizeof key, fcb.record, fcb.recordLen, &length))
        return false;
    if (length < fcb.recordLen) std::memset(fcb.record + length, 0, fcb.recordLen - length);
    return true;
}

// The end of a read, once the record's image is in the record buffer.
int32_t ImageRead(Drv_FCB& fcb, uint32_t number) {
    FromOem(fcb, fcb.record);
    if (fcb.recordLen != 0) std::memcpy(fcb.watchImage, fcb.record, fcb.recordLen);
    fcb.currentPointer = number;
    if (fcb.opFlags & kOpWatchNext) {
        fcb.opFlags |= kOpWatched;
        MakeMemoWatchCopies(fcb);
    }
    return 0;
}

// ReadFound of the data record with that number for a read that holds nothing: its image is
// copied straight from its page.
int32_t ReadCopied(Drv_FCB& fcb, uint32_t number) {
    // `number` is a copy, so rereading the current record still works although currentPointer is
    // zeroed below. On a miss the record buffer keeps its content and there is no current record.
    const bool found = CopyDataImage(fcb, number);
    ReleaseHold(fcb);
    ClearFlags(fcb, kOpWatched | kOpMemosNotLoaded);
    fcb.currentPointer = 0;
    if (!found) return err::kRecordGone;
    return ImageRead(fcb, number);
}

}  // namespace

// Gives up the previous hold, watch and current record before anything can fail, so a failed read
// leaves no current record. `found` may be a data record or a key entry; an entry only supplies
// the number of the data record to fetch.
int32_t ReadFound(Drv_FCB& fcb, const Record* found) {
    ReleaseHold(fcb);
    ClearFlags(fcb, kOpWatched | kOpMemosNotLoaded);
    fcb.currentPointer = 0;
    if (found == nullptr) return err::kRecordGone;
    const uint32_t number = RecordNumberOf(*found);
    const Record* data = found;
    if (!(found->keyLength == kDataKeyLength && found->Bytes()[4] == kKindData)) {
        // A read that holds nothing takes the data record's image straight from its page.
        if ((fcb.opFlags & kOpHoldNext) == 0)
            return CopyDataImage(fcb, number) ? ImageRead(fcb, number) : err::kRecordGone;
        data = FindDataRecord(fcb, number);
        if (data == nullptr) return err::kRecordGone;
    }
    if (fcb.opFlags & kOpHoldNext) {
        // The lock call may read pages: keep the record's number, not the record.
        if (LockItem(*fcb.file, fcb.trace, StoredToNative(number)) != 0) {
            // Ends the failed try like an operation, so that unless commits are deferred or the
            // file is enlisted, it leaves writer mode before the caller tries again.
            AfterOperation(fcb, false);
            return err::kHeldElsewhere;
        }
        fcb.opFlags |= kOpHeld;
        // The record may have been deleted before the lock was granted, so its existence and
        // content are taken from a lookup made under the lock.
        data = FindDataRecord(fcb, number);
        if (data == nullptr) {
            // ReleaseHold unlocks the record named by currentPointer, so the pointer is set just
            // long enough to give back the new lock.
            fcb.currentPointer = number;
            ReleaseHold(fcb);
            fcb.currentPointer = 0;
            return err::kRecordGone;
        }
    }
    CopyImage(fcb, *data, fcb.record);
    return ImageRead(fcb, number);
}

void ClearOneShotRequests(Drv_FCB& fcb) {
    ClearFlags(fcb, kOneShotRequests);
}

int32_t GetRecord(Drv_FCB& fcb, const Record* found) {
    return CompleteRead(fcb, ReadFound(fcb, found));
}

int32_t CompleteRead(Drv_FCB& fcb, int32_t result) {
    int32_t memoResult = 0;
    if (result == 0) {
        // The flag tells Put that the program's memos were never filled, so that it neither
        // compares nor rewrites them.
        if (fcb.opFlags & kOpSkipMemosNext)
            fcb.opFlags |= kOpMemosNotLoaded;
        else
            memoResult = LoadMemos(fcb, fcb.currentPointer);
    }
    if (result != err::kHeldElsewhere) ClearFlags(fcb, kOneShotRequests);
    return result != 0 ? result : memoResult;
}

int32_t GetByNumber(Drv_FCB& fcb, uint32_t recordStored) {
    StartHoldTimer(fcb);
    // Each try looks the record up again, since it can move or vanish while another holder has it.
    // Without a hold request the copying read is used, which takes no lock.
    for (;;) {
        const int32_t result = (fcb.opFlags & kOpHoldNext) != 0
                                   ? GetRecord(fcb, FindDataRecord(fcb, recordStored))
                                   : CompleteRead(fcb, ReadCopied(fcb, recordStored));
        if (result != err::kHeldElsewhere || HoldTimerExpired(fcb)) return result;
    }
}

// ---- the step after each operation ----

int32_t AfterOperation(Drv_FCB& fcb, bool clearBlobTouched) {
    if (!IsOpen(fcb) || fcb.file == nullptr) return 0;
    StoreFile& file = *fcb.file;
    int32_t result = 0;
    // Batching (by the runtime's flag or by the program's batch bracket) defers commits up to a
    // memory budget of dirty pages and a limit of operations; a deferred operation defers its
    // commit too.
    const bool batching = (fcb.stateFlags & FCB_STATE_RUNTIME_BATCHING) != 0 || fcb.batching != 0;
    // At 4,999 operations since the last commit a batched operation is still deferred and makes it
    // 5,000; the next one commits and restarts the count. Reaching 4,194,304 dirty bytes forces a
    // commit earlier. The running-deferred state defers regardless of both limits.
    const bool defer = (batching && DirtyPageBytes(file) < kDeferredDirtyBudget &&
                        fcb.opsSinceCommit < kDeferredOperationLimit) ||
                       (fcb.stateFlags & FCB_STATE_RUNNING_DEFERRED) != 0;
    // What the operation wrote back of its BLOBs counts as known only after its own commit.
    bool committed = false;
    if (defer) {
        ++fcb.opsSinceCommit;
    } else if (!file.enlisted) {
        // A file in a multi-file transaction commits only with the transaction.
        fcb.opsSinceCommit = 0;
        // Asked before the commit, which would clear the very signs of a change. A commit with
        // nothing to write does not count as committed.
        const bool changes = file.updateInProgress || DirtyPageCount(file) != 0;
        result = CommitFile(file);
        committed = changes && result == 0;
        LeaveWriterMode(file);
    }
    // Also runs for deferred and enlisted operations, with false, so their written BLOBs are not
    // yet taken as known.
    SettleWrittenBlobs(fcb, committed);
    if (clearBlobTouched)
        for (uint32_t i = 0; i < fcb.nMemos; ++i) fcb.memos[i].blobTouched = 0;
    return result;
}

}  // namespace qvl::tables
