// Handlers of the key and navigation operations: reads by key, the set and reset family, next,
// previous, skip, the end and start tests, key positions, duplicate tests, the current key and
// the key's entry count.
#include <cstring>

#include "engine/record.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "interface/dispatch.h"
#include "interface/handlers_tables.h"
#include "tables/key_encoding.h"
#include "tables/key_index.h"
#include "tables/navigation.h"
#include "tables/records.h"
#include "tables/store_ops.h"

namespace qvl {

namespace {

// The key argument when it is one of this declaration's keys.
Drv_KCB* KeyOf(CallContext& ctx) {
    // A key counts only when its back pointer names the control block of the same call. A non-null
    // result therefore also proves ctx.fcb is not null, which the set and reset handlers rely on
    // when they dereference it without another test.
    if (ctx.fcb == nullptr || ctx.kcb == nullptr || ctx.kcb->fcb != ctx.fcb) return nullptr;
    return ctx.kcb;
}

// Reads with the hold retry: `read` runs again while the record is held elsewhere and the hold
// wait allows.
template <typename Read>
int32_t ReadHolding(Drv_FCB& fcb, Read read) {
    // Started once, before the loop, so that the wait covers all attempts together and does not
    // begin again with each one.
    tables::StartHoldTimer(fcb);
    for (;;) {
        const int32_t r = read();
        // Success and every error but kHeldElsewhere end the loop at once. When the timer runs
        // out, the caller gets kHeldElsewhere itself.
        if (r != err::kHeldElsewhere || tables::HoldTimerExpired(fcb)) return r;
    }
}

// Reads the record whose key matches the values now in the record buffer. The entry is looked up
// inside the lambda, so each retry searches again and does not reuse an entry found before the
// wait.
int32_t HandleGetKey(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    if (fcb == nullptr) return err::kNotAvailable;
    Drv_KCB* k = KeyOf(ctx);
    if (k == nullptr) return err::kBadKeyArgument;
    return ReadHolding(*fcb, [&] {
        return tables::GetRecord(*fcb, tables::FindEntryForImage(*fcb, *k, fcb->record));
    });
}

// Reads again from a key position: s1 is taken as a 4-byte record number followed by the key
// value. Both parts go into a search entry, and the entry found must agree with them.
int32_t HandleRegetKey(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    if (fcb == nullptr) return err::kNotAvailable;
    Drv_KCB* k = KeyOf(ctx);
    if (k == nullptr) return err::kBadKeyArgument;
    const auto* text = reinterpret_cast<const uint8_t*>(ctx.s1.text);
    const uint32_t length = text != nullptr ? ctx.s1.length : 0;
    // A null text counts as length 0 and ends here too. The test also keeps the unsigned length -
    // 4 below from wrapping.
    if (length < 4) return err::kRecordGone;
    // No record image is given, because the value and the record number are both filled in from
    // the position below.
    const OwnedRecord search(tables::BuildKeyEntry(*fcb, *k, nullptr));
    const uint32_t value = tables::KeyValueLength(*k);
    // Cuts the given value to what the entry can hold. For a 10-byte key value, a text of 9 bytes
    // supplies 5 and one of 30 bytes supplies 10.
    const uint32_t given = length - 4 < value ? length - 4 : value;
    // Cleared before the copy, so that a short position leaves zeros after its bytes and not
    // whatever the new entry held.
    std::memset(search->Bytes() + tables::kEntryPrefix, 0, value);
    std::memcpy(search->Bytes() + tables::kEntryPrefix, text + 4, given);
    uint32_t number;
    // Copied bytewise because the text need not be aligned for a 32-bit read.
    std::memcpy(&number, text, 4);
    tables::SetEntryRecordNumber(*search, number);
    const int32_t r = ReadHolding(*fcb, [&] {
        const Record* found =
            tables::FindExact(tables::KeyStore(*k), search->Bytes(), search->keyLength);
        // The record number is compared as well as the key, so that another record's entry is
        // never read in place of the one the position names.
        if (found == nullptr || tables::EntryRecordNumber(*found) != number)
            return err::kRecordGone;
        return tables::GetRecord(*fcb, found);
    });
    return r;
}

int32_t HandleNext(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    // The flag is the direction: false here reads forward, true in HandlePrevious reads backward.
    return fcb != nullptr ? tables::ReadOn(*fcb, false) : err::kNotAvailable;
}

int32_t HandlePrevious(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    return fcb != nullptr ? tables::ReadOn(*fcb, true) : err::kNotAvailable;
}

int32_t HandleSkip(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    // A table that is not open makes this a no-op, and the handler still returns 0.
    if (fcb != nullptr) tables::Skip(*fcb, ctx.I32(0));
    return 0;
}

// Shared by the end and start tests. The answer goes into ctx.number and the return value stays 0.
// A table that is not open answers 1, so a program loop that reads until the end stops at once.
int32_t EndTest(CallContext& ctx, bool backward) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    ctx.number = fcb != nullptr ? tables::Step(*fcb, tables::StepMode::kTest, backward) : 1;
    return 0;
}
int32_t HandleEndTest(CallContext& ctx) {
    return EndTest(ctx, false);
}
int32_t HandleStartTest(CallContext& ctx) {
    return EndTest(ctx, true);
}

// ---- set and reset ----

int32_t HandleSetFile(CallContext& ctx) {
    // Setting a position needs only the control block, not an open table as the reads do.
    if (ctx.fcb == nullptr) return err::kNotAvailable;
    tables::SetFile(*ctx.fcb);
    return 0;
}

int32_t HandleSetFilePointer(CallContext& ctx) {
    if (ctx.fcb == nullptr) return err::kNotAvailable;
    tables::SetFilePointer(*ctx.fcb, ctx.I32(0));
    return 0;
}

// Keeps a private copy of a reset position (reallocated only when the length changes).
void KeepResetPosition(Drv_FCB& fcb, const TempStr& s) {
    const uint32_t n = s.text != nullptr ? s.length : 0;
    // The null test matters for the first empty position: its length 0 already equals an unset
    // length, yet a block is still wanted.
    if (n != fcb.resetPosLen || fcb.resetPos == nullptr) {
        // At least one byte is requested, since a zero-size reallocation may return null and would
        // then look like a failure.
        void* p = Orv_Realloc(fcb.resetPos, n != 0 ? n : 1);
        if (p == nullptr) return;
        fcb.resetPos = static_cast<uint8_t*>(p);
        fcb.resetPosLen = n;
    }
    if (n != 0) std::memcpy(fcb.resetPos, s.text, n);
}

int32_t HandleResetFile(CallContext& ctx) {
    if (ctx.fcb == nullptr) return err::kNotAvailable;
    // The copy comes first because ResetFile is handed the control block's own buffer and not the
    // program's temporary string.
    KeepResetPosition(*ctx.fcb, ctx.s1);
    tables::ResetFile(*ctx.fcb, ctx.fcb->resetPos, ctx.fcb->resetPosLen);
    return 0;
}

// The table function is a template argument, so each instantiation is a plain function with the
// handler signature and one body serves several operations.
template <void (*Set)(Drv_FCB&, Drv_KCB&)>
int32_t SetByKey(CallContext& ctx) {
    Drv_KCB* k = KeyOf(ctx);
    // KeyOf returns null for two reasons, told apart here: without a control block the file is not
    // available, otherwise the key argument is at fault.
    if (k == nullptr) return ctx.fcb == nullptr ? err::kNotAvailable : err::kBadKeyArgument;
    Set(*ctx.fcb, *k);
    return 0;
}

// Like SetByKey, for functions that also take the pointer in slot 0.
template <void (*Set)(Drv_FCB&, Drv_KCB&, int32_t)>
int32_t SetByKeyPointer(CallContext& ctx) {
    Drv_KCB* k = KeyOf(ctx);
    if (k == nullptr) return ctx.fcb == nullptr ? err::kNotAvailable : err::kBadKeyArgument;
    Set(*ctx.fcb, *k, ctx.I32(0));
    return 0;
}

int32_t HandleResetKey(CallContext& ctx) {
    Drv_KCB* k = KeyOf(ctx);
    if (k == nullptr) return ctx.fcb == nullptr ? err::kNotAvailable : err::kBadKeyArgument;
    KeepResetPosition(*ctx.fcb, ctx.s1);
    tables::ResetKey(*ctx.fcb, *k, ctx.fcb->resetPos, ctx.fcb->resetPosLen);
    return 0;
}

// ---- positions, counts, duplicates ----

int32_t HandlePositionKey(CallContext& ctx) {
    Drv_KCB* k = KeyOf(ctx);
    if (k == nullptr) return ctx.fcb == nullptr ? err::kNotAvailable : err::kBadKeyArgument;
    Drv_FCB& fcb = *ctx.fcb;
    // Room for a 4-byte record number and the key value, the layout HandleRegetKey reads back. A
    // 12-byte key value gives 16 bytes.
    const uint32_t length = 4 + tables::KeyValueLength(*k);
    // HandlePositionFile uses this buffer too, so a position reply holds only until the next
    // position call on the same control block.
    char* buffer = static_cast<char*>(Orv_Realloc(fcb.positionBuffer, length));
    if (buffer == nullptr) return err::kNoMemory;
    // Stored only after success, so a failed reallocation does not overwrite the pointer to the
    // old block.
    fcb.positionBuffer = buffer;
    tables::KeyPosition(fcb, *k, reinterpret_cast<uint8_t*>(buffer));
    ctx.text = buffer;
    ctx.textLength = length;
    return 0;
}

int32_t HandleRecordsKey(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    if (fcb == nullptr) return err::kNotAvailable;
    Drv_KCB* k = KeyOf(ctx);
    if (k == nullptr) return err::kBadKeyArgument;
    // The count goes by the key's number in the file, not by its index in fcb->keys.
    ctx.number = static_cast<int32_t>(tables::Count(*fcb, static_cast<uint8_t>(k->fileKeyNumber)));
    return 0;
}

// The record buffer's value is taken in the unique key. With the runtime's state bit 0x0002 the
// current record's own entry does not count.
bool Duplicates(Drv_FCB& fcb, Drv_KCB& k) {
    // With the bit clear, 0 is passed in place of a record, so no entry is named as the record's
    // own.
    const uint32_t own = (fcb.stateFlags & FCB_STATE_RECORD_LEVEL) ? fcb.currentPointer : 0;
    return tables::WouldDuplicate(fcb, k, fcb.record, own);
}

int32_t HandleDuplicateKey(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    if (fcb == nullptr) return err::kNotAvailable;
    Drv_KCB* k = KeyOf(ctx);
    if (k == nullptr) return err::kBadKeyArgument;
    ctx.number = Duplicates(*fcb, *k) ? 1 : 0;
    return 0;
}

int32_t HandleDuplicateAny(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    if (fcb == nullptr) return err::kNotAvailable;
    ctx.number = 0;
    // Stops at the first key that reports a duplicate. A table without keys leaves the answer 0.
    for (uint32_t i = 0; i < fcb->nKeys && ctx.number == 0; ++i)
        ctx.number = Duplicates(*fcb, fcb->keys[i]) ? 1 : 0;
    return 0;
}

int32_t HandleCurrentKey(CallContext& ctx) {
    const Drv_FCB* fcb = ctx.fcb;
    // The pointer difference is the index from 0, so the third key gives 2 + 1 = 3. Without a
    // current key ctx.number is left as it was.
    if (fcb != nullptr && fcb->currentKey != nullptr && fcb->keys != nullptr)
        ctx.number = static_cast<int32_t>(fcb->currentKey - fcb->keys) + 1;
    return 0;
}

}  // namespace

// Called by the load-time object below and by LinkTableHandlers, so it can run twice; each run
// registers the same handlers.
void RegisterKeyHandlers() {
    RegisterHandler(OP_GET_KEY, &HandleGetKey);
    RegisterHandler(OP_REGET_KEY, &HandleRegetKey);
    RegisterHandler(OP_NEXT, &HandleNext);
    RegisterHandler(OP_PREV, &HandlePrevious);
    RegisterHandler(OP_SKIP, &HandleSkip);
    RegisterHandler(OP_END_TEST, &HandleEndTest);
    RegisterHandler(OP_START_TEST, &HandleStartTest);
    RegisterHandler(OP_SET_FILE, &HandleSetFile);
    RegisterHandler(OP_SET_FILE_POINTER, &HandleSetFilePointer);
    RegisterHandler(OP_RESET_FILE, &HandleResetFile);
    RegisterHandler(OP_SET_FILE_KEY, &SetByKey<&tables::SetFileKey>);
    RegisterHandler(OP_SET_KEY, &SetByKey<&tables::SetKey>);
    RegisterHandler(OP_SET_KEY_KEY, &SetByKey<&tables::SetKeyKey>);
    RegisterHandler(OP_SET_KEY_POINTER, &SetByKeyPointer<&tables::SetKeyPointer>);
    RegisterHandler(OP_SET_KEY_KEY_POINTER, &SetByKeyPointer<&tables::SetKeyKeyPointer>);
    RegisterHandler(OP_RESET_KEY, &HandleResetKey);
    RegisterHandler(OP_POSITION_KEY, &HandlePositionKey);
    RegisterHandler(OP_RECORDS_KEY, &HandleRecordsKey);
    RegisterHandler(OP_DUPLICATE_KEY, &HandleDuplicateKey);
    RegisterHandler(OP_DUPLICATE_ANY, &HandleDuplicateAny);
    RegisterHandler(OP_CURRENT_KEY, &HandleCurrentKey);
}

namespace {
const struct KeyHandlersAtLoad {
    KeyHandlersAtLoad() { RegisterKeyHandlers(); }
} kKeyHandlersAtLoad;
}  // namespace

}  // namespace qvl
