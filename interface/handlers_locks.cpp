// Handlers of table locks, transactions, flushing and batching.
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "interface/dispatch.h"
#include "interface/handlers_tables.h"
#include "tables/record_kinds.h"
#include "tables/store_ops.h"
#include "tables/table.h"

namespace qvl {

namespace {

constexpr const char kLockFailedText[] = "Locking failed with error ";
constexpr int32_t kLockRetryDelayMs = 1000;

// Null for a closed table. Unlike OpenTableOf it does not look at the record buffer, as no handler
// here reads or writes a record.
StoreFile* FileOf(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr || !tables::IsOpen(*fcb)) return nullptr;
    return fcb->file;
}

int32_t TryLockTable(CallContext& ctx, StoreFile& file) {
    // The control block keeps the table number in stored order, while the lock functions take it
    // in native order. HandleUnlock must convert it the same way to name the same lock.
    const uint32_t table = tables::StoredToNative(ctx.fcb->tableNumber);
    // Any nonzero result becomes kTableLocked, so callers see just two outcomes.
    return tables::LockItem(file, ctx.fcb->trace, table) == 0 ? 0 : err::kTableLocked;
}

int32_t HandleLock(CallContext& ctx) {
    StoreFile* file = FileOf(ctx);
    if (file == nullptr) return err::kNotAvailable;
    // Retried for as long as another process holds the table lock.
    int32_t e;
    while ((e = TryLockTable(ctx, *file)) == err::kTableLocked) {
    }
    return e;
}

// Does nothing without a trace or with logging off, so the retry loop can call it after each
// failed attempt.
void TraceLockFailure(TraceFile* trace, int32_t error) {
    if (trace == nullptr || trace->logging == 0) return;
    trace->Message(kLockFailedText);
    if (trace->NeedsStartLine()) trace->StartLine();
    trace->Line().cat(error);
    trace->Message(nullptr);
}

int32_t HandleLockTimed(CallContext& ctx) {
    StoreFile* file = FileOf(ctx);
    if (file == nullptr) return err::kNotAvailable;
    const uint32_t start = static_cast<uint32_t>(Orv_clock());
    // The limit is in Orv_clock units: an argument of 5 gives 500. It is 64 bits wide because
    // 30,000,000 times 100 would not fit in 32.
    const int64_t limit = int64_t{100} * ctx.I32(0);
    for (;;) {
        // The attempt comes before the time test, so a limit of zero still tries once.
        const int32_t e = TryLockTable(ctx, *file);
        if (e == 0) return 0;
        TraceLockFailure(ctx.fcb->trace, e);
        Orv_DELAY(kLockRetryDelayMs);
        // Subtracted as unsigned, so a counter that wraps still gives the true distance: from
        // 0xFFFFFFF0 to 0x10 is 32.
        const int64_t elapsed = static_cast<uint32_t>(Orv_clock()) - start;
        if (elapsed >= limit) return e;
    }
}

int32_t HandleUnlock(CallContext& ctx) {
    if (StoreFile* file = FileOf(ctx))
        tables::UnlockItem(*file, tables::StoredToNative(ctx.fcb->tableNumber));
    return 0;
}

int32_t HandleLogout(CallContext& ctx) {
    StoreFile* file = FileOf(ctx);
    if (file == nullptr) return err::kNotAvailable;
    // Writer mode entered here lasts beyond the call; HandleCommit and Flush leave it.
    tables::EnterWriterMode(*file);
    tables::EnlistFile(*file);
    return 0;
}

int32_t HandleCommit(CallContext& ctx) {
    // The commit is not limited to this call's file. Its error is kept while writer mode is left,
    // so that happens after a failed commit too.
    const int32_t e = tables::CommitAll();
    if (StoreFile* file = FileOf(ctx)) tables::LeaveWriterMode(*file);
    return e;
}

int32_t HandleRollback(CallContext&) {
    tables::RollBackAll();
    return 0;
}

// Shared by HandleFlush and HandleBatchEnd. A closed table has nothing to commit and gives 0.
// Writer mode is left whether or not the commit succeeded, and the commit's error is returned.
int32_t Flush(CallContext& ctx) {
    StoreFile* file = FileOf(ctx);
    if (file == nullptr) return 0;
    ctx.fcb->opsSinceCommit = 0;
    const int32_t e = tables::CommitFile(*file);
    tables::LeaveWriterMode(*file);
    return e;
}

int32_t HandleFlush(CallContext& ctx) {
    return Flush(ctx);
}

int32_t HandleBatchBegin(CallContext& ctx) {
    // The flag stays unset while the runtime does its own batching, which makes the matching batch
    // end a no-op.
    if (ctx.fcb != nullptr && (ctx.fcb->stateFlags & FCB_STATE_RUNTIME_BATCHING) == 0) ctx.fcb->batching = 1;
    return 0;
}

int32_t HandleBatchEnd(CallContext& ctx) {
    if (ctx.fcb == nullptr || ctx.fcb->batching == 0) return 0;
    // Cleared before the flush, so a second batch end does not commit again.
    ctx.fcb->batching = 0;
    return Flush(ctx);
}

}  // namespace

void RegisterLockHandlers() {
    RegisterHandler(OP_LOCK, &HandleLock);
    RegisterHandler(OP_LOCK_TIMED, &HandleLockTimed);
    RegisterHandler(OP_UNLOCK, &HandleUnlock);
    RegisterHandler(OP_LOGOUT, &HandleLogout);
    RegisterHandler(OP_COMMIT, &HandleCommit);
    RegisterHandler(OP_ROLLBACK, &HandleRollback);
    RegisterHandler(OP_FLUSH, &HandleFlush);
    RegisterHandler(OP_BATCH_BEGIN, &HandleBatchBegin);
    RegisterHandler(OP_BATCH_END, &HandleBatchEnd);
}

namespace {
const struct LockHandlersAtLoad {
    LockHandlersAtLoad() { RegisterLockHandlers(); }
} kLockHandlersAtLoad;
}  // namespace

}  // namespace qvl
