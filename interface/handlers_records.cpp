// Handlers of the record operations (add, append, put, delete, reads by pointer and file
// position, pointer, hold, release, watch, skip memos) and the after-operation step.
#include <cstring>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "interface/dispatch.h"
#include "interface/handlers_tables.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/table.h"

namespace qvl {

// Record operations need an open table; on a closed one they are not available.
Drv_FCB* OpenTableOf(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    // A non-null result promises an open table with its file and, when the record length is not
    // zero, a buffer declared at least that long. A stored length of 120 with a declared 100 gives
    // null. Without a declaration only the buffer's presence is tested.
    if (fcb == nullptr || !tables::IsOpen(*fcb) || fcb->file == nullptr) return nullptr;
    // A table opened without a record layout (its definition read from the file) may have
    // no record buffer of the stored record length.
    if (fcb->recordLen != 0 &&
        (fcb->record == nullptr || (fcb->decl != nullptr && fcb->decl->recordLen < fcb->recordLen)))
        return nullptr;
    return fcb;
}

namespace {

int32_t HandleAdd(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    return fcb != nullptr ? tables::Add(*fcb, false) : err::kNotAvailable;
}

// Differs from HandleAdd only in the flag passed to tables::Add.
int32_t HandleAppend(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    return fcb != nullptr ? tables::Add(*fcb, true) : err::kNotAvailable;
}

int32_t HandlePut(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    return fcb != nullptr ? tables::Put(*fcb) : err::kNotAvailable;
}

int32_t HandlePutPointer(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    if (fcb == nullptr) return err::kNotAvailable;
    // Released while currentPointer still names the old record, since ReleaseHold is given nothing
    // but the control block to work from.
    tables::ReleaseHold(*fcb);
    // The program's pointers are in native order and the control block's in stored order. Put
    // takes no record argument, so the target has to be set here first.
    fcb->currentPointer = tables::NativeToStored(ctx.U32(0));
    return tables::Put(*fcb);
}

int32_t HandleDelete(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    return fcb != nullptr ? tables::Delete(*fcb) : err::kNotAvailable;
}

int32_t HandleGetPointer(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    if (fcb == nullptr) return err::kNotAvailable;
    // Converted because GetByNumber takes the number in stored order.
    return tables::GetByNumber(*fcb, tables::NativeToStored(ctx.U32(0)));
}

// The first 4 bytes of a file-order position are the record pointer in stored order.
int32_t HandleRegetFile(CallContext& ctx) {
    Drv_FCB* fcb = OpenTableOf(ctx);
    if (fcb == nullptr) return err::kNotAvailable;
    // A text too short to hold a pointer is answered as a missing record. Bytes after the fourth
    // are ignored.
    if (ctx.s1.text == nullptr || ctx.s1.length < 4) return err::kRecordGone;
    uint32_t stored;
    // Already in stored order, so it goes to GetByNumber without the conversion HandleGetPointer
    // makes.
    std::memcpy(&stored, ctx.s1.text, 4);
    return tables::GetByNumber(*fcb, stored);
}

int32_t HandlePositionFile(CallContext& ctx) {
    // Needs no open table, because the position is taken from the control block alone.
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr) return err::kNotAvailable;
    // The buffer is shared with HandlePositionKey, so this call can move or shrink an earlier key
    // position's text.
    char* buffer = static_cast<char*>(Orv_Realloc(fcb->positionBuffer, 4));
    if (buffer == nullptr) return err::kNoMemory;
    fcb->positionBuffer = buffer;
    // Copied unconverted, so that the program can hand the same 4 bytes back to HandleRegetFile.
    std::memcpy(buffer, &fcb->currentPointer, 4);
    ctx.text = buffer;
    ctx.textLength = 4;
    return 0;
}

int32_t HandlePointer(CallContext& ctx) {
    // Converted to native order, the form HandleGetPointer and HandlePutPointer accept. Without a
    // control block ctx.number is left as it was.
    if (ctx.fcb != nullptr)
        ctx.number = static_cast<int32_t>(tables::StoredToNative(ctx.fcb->currentPointer));
    return 0;
}

// Takes no hold itself; it only leaves a request and its wait in the control block for a later
// operation. The untimed form stores -1 in both wait fields, where HandleHoldTimed stores the
// program's value.
int32_t HandleHold(CallContext& ctx) {
    if (ctx.fcb == nullptr) return 0;
    ctx.fcb->opFlags |= tables::kOpHoldNext;
    ctx.fcb->pendingHoldWait = -1;
    ctx.fcb->holdWait = -1;
    return 0;
}

int32_t HandleHoldTimed(CallContext& ctx) {
    if (ctx.fcb == nullptr) return 0;
    ctx.fcb->opFlags |= tables::kOpHoldNext;
    // Both fields are written, so a wait left by an earlier hold request does not survive in
    // either.
    ctx.fcb->pendingHoldWait = ctx.I32(0);
    ctx.fcb->holdWait = ctx.I32(0);
    return 0;
}

int32_t HandleRelease(CallContext& ctx) {
    // Unlike the hold request, which only sets fields, a release acts on the table and so needs it
    // open. Otherwise it does nothing and still returns 0.
    Drv_FCB* fcb = OpenTableOf(ctx);
    if (fcb != nullptr) tables::ReleaseHold(*fcb);
    return 0;
}

int32_t HandleWatch(CallContext& ctx) {
    // Added with OR, so a watch, a hold and a memo skip can all be requested ahead of the same
    // operation.
    if (ctx.fcb != nullptr) ctx.fcb->opFlags |= tables::kOpWatchNext;
    return 0;
}

int32_t HandleSkipMemos(CallContext& ctx) {
    if (ctx.fcb != nullptr) ctx.fcb->opFlags |= tables::kOpSkipMemosNext;
    return 0;
}

int32_t AfterOperation(CallContext& ctx) {
    // A redirected call is left out, so the local control block's after-operation step does not
    // run for it.
    if (ctx.fcb == nullptr || ctx.redirected) return 0;
    // The sign of the operation number is tested first, so that OperationRow is not asked for a
    // row of zero or a negative number.
    return tables::AfterOperation(*ctx.fcb,
                                  ctx.op > 0 && OperationRow(ctx.op).Has(kClearsBlobTouched));
}

}  // namespace

void RegisterRecordHandlers() {
    RegisterHandler(OP_ADD, &HandleAdd);
    RegisterHandler(OP_APPEND, &HandleAppend);
    RegisterHandler(OP_PUT, &HandlePut);
    RegisterHandler(OP_PUT_POINTER, &HandlePutPointer);
    RegisterHandler(OP_DELETE, &HandleDelete);
    RegisterHandler(OP_GET_POINTER, &HandleGetPointer);
    // The key form of the pointer read shares the plain handler, so its key argument is not looked
    // at. The same holds for OP_POINTER_KEY below.
    RegisterHandler(OP_GET_KEY_POINTER, &HandleGetPointer);
    RegisterHandler(OP_REGET_FILE, &HandleRegetFile);
    RegisterHandler(OP_POSITION_FILE, &HandlePositionFile);
    RegisterHandler(OP_POINTER, &HandlePointer);
    RegisterHandler(OP_POINTER_KEY, &HandlePointer);
    RegisterHandler(OP_HOLD, &HandleHold);
    RegisterHandler(OP_HOLD_TIMED, &HandleHoldTimed);
    RegisterHandler(OP_RELEASE, &HandleRelease);
    RegisterHandler(OP_WATCH, &HandleWatch);
    RegisterHandler(OP_SKIP_MEMOS, &HandleSkipMemos);
    // The hook is set together with the handlers, so whichever caller registers them also installs
    // the after-operation step.
    SetAfterOperationHook(&AfterOperation);
}

// Naming each register function makes the linker keep its object file; from a static library it
// could otherwise drop the file along with its load-time object.
void LinkTableHandlers() {
    // A local static is initialized once even when threads arrive together, so later calls skip
    // the registrations.
    static const bool once = [] {
        RegisterFileHandlers();
        RegisterRecordHandlers();
        RegisterLockHandlers();
        RegisterKeyHandlers();
        RegisterMemoHandlers();
        RegisterBuildHandlers();
        RegisterStateHandlers();
        return true;
    }();
    (void)once;
}

namespace {
// Its constructor registers the handlers during static initialization, without a call from
// elsewhere.
const struct RecordHandlersAtLoad {
    RecordHandlersAtLoad() { RegisterRecordHandlers(); }
} kRecordHandlersAtLoad;
}  // namespace

}  // namespace qvl
