// The entry QUORVEL: locks, binding, argument taking, redirection, the
// corruption gate and recovery point, dispatch, and the reporting of the
// result. The steps below run in this order for every call.
#include "interface/entry.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/corruption.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "interface/binding.h"
#include "interface/dispatch.h"
#include "interface/entry_internal.h"
#include "interface/redirect_table.h"
#include "interface/registration.h"
#include "interface/thread_state.h"
#include "tables/table.h"

namespace qvl {

namespace {

// Process-wide locks, created on first use and kept until unload.
ReadWriteLock& EntryLock() {
    static ReadWriteLock lock;
    return lock;
}
std::recursive_mutex& EntrySection() {
    static std::recursive_mutex section;
    return section;
}
std::recursive_mutex& BindSection() {
    static std::recursive_mutex section;
    return section;
}

// The locks of one call, chosen by its own operation number, so that the
// release always matches what this call took. They are given back when the
// call ends, also when it ends by an exception.
class EntryLocks {
  public:
    explicit EntryLocks(int32_t op) : op_(op) {
        if (op_ == OP_EXCLUSIVE_BEGIN) {
            EntryLock().WriteLock();
        } else if (op_ != OP_EXCLUSIVE_END) {
            EntryLock().ReadLock();
            EntrySection().lock();
        }
    }
    EntryLocks(const EntryLocks&) = delete;
    EntryLocks& operator=(const EntryLocks&) = delete;

    // A successful 0x23 keeps the write lock for its thread until 0x27;
    // 0x27 gives it back only when this thread holds it.
    ~EntryLocks() {
        if (op_ == OP_EXCLUSIVE_BEGIN) {
            if (!succeeded_) EntryLock().WriteUnlock();
        } else if (op_ == OP_EXCLUSIVE_END) {
            if (EntryLock().HeldForWriteByMe()) EntryLock().WriteUnlock();
        } else {
            EntrySection().unlock();
            EntryLock().ReadUnlock();
        }
    }

    // The call's result, which decides whether 0x23 keeps its lock.
    void SetResult(int32_t error) { succeeded_ = error == err::kNone; }

  private:
    int32_t op_;
    bool succeeded_ = false;
};

// BindSection, skipped for per-thread declarations.
class BindGuard {
  public:
    explicit BindGuard(const FileDecl* decl)
        : taken_(decl != nullptr && !(decl->attributes & FILE_ATTR_THREAD)) {
        if (taken_) BindSection().lock();
    }
    ~BindGuard() {
        if (taken_) BindSection().unlock();
    }
    BindGuard(const BindGuard&) = delete;
    BindGuard& operator=(const BindGuard&) = delete;

  private:
    bool taken_;
};

uint32_t ReadSlot(CallContext& ctx) {
    // Without an argument list every slot reads as 0.
    if (ctx.cursor == nullptr) return 0;
    uint32_t v;
    std::memcpy(&v, ctx.cursor, sizeof v);
    ctx.cursor += sizeof v;
    return v;
}

// Takes a string from the string stack as an owned NUL-terminated copy.
bool PopString(TempStr* out) {
    TempStr t = Orv_PopTemp();
    char* copy = drv_MakeCSTRING(t.text, static_cast<int32_t>(t.length));
    *out = {copy, copy != nullptr ? t.length : 0};
    Orv_freestr(&t);
    return copy != nullptr;
}

// Re-establishes the current record before the first step (OP_NEXT, OP_PREV,
// OP_SKIP) after a state restore: reset to the saved position, read one
// record, and go back to the position when the record read is not the one
// that was saved. The position is taken out of the control block meanwhile,
// so that the read this issues (which comes back through the entry) does not
// start the same again.
int32_t Resynchronise(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    uint8_t* saved = fcb->resyncPos;
    const uint32_t savedLen = fcb->resyncPosLen;
    fcb->resyncPos = nullptr;
    fcb->resyncPosLen = 0;
    KeyDecl* key = fcb->currentKey != nullptr ? fcb->currentKey->decl : nullptr;
    auto reset = [&] {
        Orv_PushString(reinterpret_cast<const char*>(saved), savedLen);
        if (key != nullptr)
            Orv_FILE_RESETk(key);
        else
            Orv_FILE_RESETf(ctx.decl);
    };
    reset();
    if (Orv_ERRORCODE() == err::kNone) {
        if (ctx.op == OP_NEXT)
            Orv_FILE_NEXT(ctx.decl);
        else
            Orv_FILE_PREV(ctx.decl);
        if (Orv_ERRORCODE() != err::kNone) {
            reset();
        } else {
            if (key != nullptr)
                Orv_FILE_POSITIONk(key);
            else
                Orv_FILE_POSITIONf(ctx.decl);
            TempStr pos = Orv_PopTemp();
            const bool same = pos.length == savedLen &&
                              (pos.length == 0 || (pos.text != nullptr &&
                                                   std::memcmp(pos.text, saved, pos.length) == 0));
            Orv_freestr(&pos);
            if (!same) reset();
        }
    }
    // Give the position back unless the statements replaced the control
    // block or its position.
    if (ctx.decl->fcb == fcb && fcb->resyncPos == nullptr) {
        fcb->resyncPos = saved;
        fcb->resyncPosLen = savedLen;
    } else {
        Orv_Free(saved);
    }
    ctx.fcb = ctx.decl->fcb;
    return Orv_ERRORCODE();
}

// The corruption gate: arms the thread for the running file and refuses
// every operation but close, name and remove while a corruption code is
// pending.
int32_t CorruptionGate(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    CorruptionContext& cc = CurrentCorruptionContext();
    cc.armed = true;
    cc.hostFile = fcb->name != nullptr ? fcb->name : fcb->importTable;
    if (fcb->pendingCorruption == 0) return err::kNone;
    if (ctx.op == OP_CLOSE) {
        fcb->stateFlags |= FCB_STATE_OPEN;  // so that the close really closes
        return err::kNone;
    }
    if (ctx.row->Has(kPassesGate)) return err::kNone;
    char message[kCorruptionMessageMax + 1];
    BuildCorruptionMessage(cc.hostFile != nullptr ? cc.hostFile : "", message);
    char code[16];
    std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(fcb->pendingCorruption));
    Orv_setfileerror(message, code);
    return err::kCorrupt;
}

// Stores the string copies of a deferrable operation and asks the program's
// window to run it later through 0x54.
int32_t Defer(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    fcb->stateFlags &= ~uint32_t{FCB_STATE_DEFER_NEXT};
    Orv_Free(fcb->deferredS1);
    Orv_Free(fcb->deferredS2);
    fcb->deferredS1 = ctx.s1.text != nullptr ? Orv_StrDup(ctx.s1.text) : nullptr;
    fcb->deferredS2 = ctx.s2.text != nullptr ? Orv_StrDup(ctx.s2.text) : nullptr;
    if ((ctx.s1.text != nullptr && fcb->deferredS1 == nullptr) ||
        (ctx.s2.text != nullptr && fcb->deferredS2 == nullptr))
        return err::kNoMemory;
    fcb->deferredOp = ctx.op;
    fcb->deferredKcb = ctx.kcb;
    ctx.postponed = true;
    Wsl_PostMessage(Wsl_GetActiveWindow(), kMsgRunDeferred, 0,
                    reinterpret_cast<intptr_t>(ctx.decl));
    return err::kNone;
}

int32_t Dispatch(CallContext& ctx) {
    if (ctx.redirected) {
        switch (ctx.row->remote) {
            case Remote::kForward:
                return ForwardToRemote(ctx);
            case Remote::kRefused:
                return err::kUnsupported;
            default:
                return RunHandler(ctx);
        }
    }
    if (ctx.fcb != nullptr && ctx.row->Has(kDeferrable) &&
        (ctx.fcb->stateFlags & FCB_STATE_DEFER_NEXT))
        return Defer(ctx);
    return RunHandler(ctx);
}

// Keeps a private copy of the current position after a read (runtime flag
// 0x04), taken by the position handler of the current order.
void RecordPosition(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    CallContext pos;
    pos.decl = ctx.decl;
    pos.fcb = fcb;
    pos.kcb = fcb->currentKey;
    pos.keyDecl = fcb->currentKey != nullptr ? fcb->currentKey->decl : nullptr;
    pos.op = fcb->currentKey != nullptr ? OP_POSITION_KEY : OP_POSITION_FILE;
    pos.row = &OperationRow(pos.op);
    // The call's own recovery point is gone by now; this step arms its own.
    CorruptionContext& cc = CurrentCorruptionContext();
    const CorruptionContext outer = cc;
    cc.armed = true;
    cc.hostFile = fcb->name != nullptr ? fcb->name : fcb->importTable;
    const int32_t e = RunProtected(pos, HandlerFor(pos.op));
    cc = outer;
    if (e != err::kNone || ctx.decl->fcb != fcb) return;
    if (pos.textLength != fcb->savedPosLen || fcb->savedPos == nullptr) {
        void* p = Orv_Realloc(fcb->savedPos, pos.textLength != 0 ? pos.textLength : 1);
        if (p == nullptr) return;
        fcb->savedPos = static_cast<uint8_t*>(p);
        fcb->savedPosLen = pos.textLength;
    }
    if (pos.textLength != 0) std::memcpy(fcb->savedPos, pos.text, pos.textLength);
}

// Closes the declaration's open table through the close handler, armed like an operation.
int32_t CloseForRebind(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    if (!tables::IsOpen(*fcb) && !(fcb->stateFlags & FCB_STATE_OPEN)) return err::kNone;
    CallContext close = ctx;
    close.op = OP_CLOSE;
    close.row = &OperationRow(OP_CLOSE);
    CorruptionContext& cc = CurrentCorruptionContext();
    const CorruptionContext outer = cc;
    cc.armed = true;
    cc.hostFile = fcb->name != nullptr ? fcb->name : fcb->importTable;
    const int32_t e = RunProtected(close, HandlerFor(OP_CLOSE));
    cc = outer;
    return e;
}

// ---- the steps of a call ----
//
// RunCall takes them in this order. Each step that can refuse the call sets
// ctx.error and returns false; the steps after it are skipped, but the exit
// always runs.

// Bind, first part: a declaration waiting to be unbound is unbound before
// anything else, and bound afresh by BindDeclaration.
void UnbindIfPending(CallContext& ctx) {
    FileDecl* decl = ctx.decl;
    if (decl == nullptr) return;
    bool unbind = false;
    {
        BindGuard guard(decl);
        ctx.fcb = decl->fcb;
        unbind = ctx.fcb != nullptr && ctx.fcb->unbindPending == 1 && ctx.op != OP_UNBIND;
    }
    if (unbind) {
        uint32_t zero = 0;
        QUORVEL(OP_UNBIND, decl, &zero);
        ctx.error = Orv_ERRORCODE();
        ctx.fcb = nullptr;
    }
}

// Take arguments, first part: the strings of the row (s1, then s2), taken
// before anything can refuse the call, so that the string stack stays
// balanced whatever happens; when one cannot be copied the rest are popped
// too and the call fails with 8.
bool TakeStrings(CallContext& ctx) {
    const uint8_t strings = ctx.row->strings;
    for (uint8_t i = 0; i < strings; ++i) {
        if (PopString(i == 0 ? &ctx.s1 : &ctx.s2)) continue;
        for (uint8_t j = i + 1; j < strings; ++j) {
            TempStr t = Orv_PopTemp();
            Orv_freestr(&t);
        }
        ctx.error = err::kNoMemory;
        return false;
    }
    return true;
}

// The remote driver of a redirected declaration.
bool FindRemote(CallContext& ctx) {
    if (ctx.decl == nullptr || !(ctx.decl->callFlags & FILE_CALL_REDIRECTED)) return true;
    const int32_t e = redirect::Lookup(ctx.decl, &ctx.remote);
    if (e != err::kNone) {
        ctx.error = e;
        return false;
    }
    ctx.redirected = true;
    return true;
}

// Bind: a declaration without control block is bound (lightly for
// OP_LIGHT_BIND), except by an unbind or a close; one whose control block
// asks for it is bound again.
bool BindDeclaration(CallContext& ctx) {
    FileDecl* decl = ctx.decl;
    if (decl == nullptr) return true;
    // A bound declaration that asks for nothing needs no BindSection: its
    // control block was read under it (UnbindIfPending), and every call that
    // could destroy it meanwhile holds EntrySection, as this one does.
    if (ctx.fcb != nullptr && ctx.fcb->rebindRequest == 0) return true;
    BindGuard guard(decl);
    int32_t e = err::kNone;
    if (ctx.fcb == nullptr) {
        if (ctx.op == OP_UNBIND || ctx.op == OP_CLOSE) return true;
        ctx.boundNow = true;
        e = ctx.op == OP_LIGHT_BIND ? BindLight(decl, &QVL_DrvReg) : Bind(decl, &QVL_DrvReg);
        ctx.fcb = decl->fcb;
        ctx.error = e;
    } else if (ctx.fcb->rebindRequest != 0) {
        ctx.fcb->rebindRequest = 0;
        // An open table lives on the descriptors a rebind replaces: it is closed (and
        // committed) first, and a failing close ends the call once the rebind is done.
        const int32_t closed = CloseForRebind(ctx);
        e = Rebind(decl);
        if (e != err::kNone) {
            Destroy(decl);
            ctx.error = e;
        } else if (closed != err::kNone) {
            ctx.error = closed;
            return false;
        }
    }
    if (e == err::kNone) return true;
    ctx.fcb = nullptr;
    return false;
}

// Take arguments, second part: the key first in the list, then the numeric
// slots in order. A key operation of a bound declaration needs a key of it.
bool TakeSlots(CallContext& ctx) {
    if (ctx.fcb != nullptr && ctx.fcb->trace != nullptr && ctx.fcb->trace->logging)
        ctx.timing = ctx.fcb->trace->StartTiming(nullptr);
    const OperationInfo& row = *ctx.row;
    if (row.key) {
        const uint32_t key = ReadSlot(ctx);
        // A key read from the stored definition (an imported layout) has no KeyDecl: the key
        // properties also take the key's number, from 1; a table has at most 240 keys and no
        // address is below 256. A number beyond the key count addresses no key.
        if (row.Has(kKeyByNumber) && key >= 1 && key <= 255) {
            const Drv_FCB* fcb = ctx.fcb;
            ctx.kcb = fcb != nullptr && key <= fcb->nKeys && fcb->keys != nullptr
                          ? &fcb->keys[key - 1]
                          : nullptr;
            ctx.keyDecl = ctx.kcb != nullptr ? ctx.kcb->decl : nullptr;
        } else {
            ctx.keyDecl = reinterpret_cast<KeyDecl*>(static_cast<uintptr_t>(key));
            ctx.kcb = ctx.keyDecl != nullptr ? ctx.keyDecl->kcb : nullptr;
        }
    }
    for (uint8_t i = 0; i < row.slotCount; ++i) ctx.slots[i] = ReadSlot(ctx);
    if (row.key && ctx.fcb != nullptr && ctx.kcb == nullptr) {
        ctx.error = err::kBadKeyArgument;
        return false;
    }
    return true;
}

// Gate: the current record is re-established for a step after a state
// restore, the corruption gate and the state check may refuse the call, and
// a closed table's names are refreshed for the operations that use them.
bool PassGate(CallContext& ctx) {
    if (ctx.fcb == nullptr) return true;
    const int32_t op = ctx.op;
    if ((op == OP_NEXT || op == OP_PREV || op == OP_SKIP) && ctx.fcb->resyncPos != nullptr &&
        ctx.fcb->resyncPosLen != 0) {
        const int32_t e = Resynchronise(ctx);
        if (e != err::kNone || ctx.fcb == nullptr) {
            ctx.error = e;
            return false;
        }
    }
    int32_t e = ctx.redirected ? err::kNone : CorruptionGate(ctx);
    if (e == err::kNone) e = drv_check_state(ctx.fcb, ctx.kcb, op, op, &ctx.s1);
    if (e != err::kNone) {
        ctx.error = e;
        return false;
    }
    if (ctx.row->Has(kNameRefresh) && !(ctx.fcb->stateFlags & FCB_STATE_OPEN)) {
        RefreshNames(ctx.fcb);
        // The gate pointed the thread at the name copy the refresh replaced.
        if (!ctx.redirected)
            CurrentCorruptionContext().hostFile =
                ctx.fcb->name != nullptr ? ctx.fcb->name : ctx.fcb->importTable;
    }
    return true;
}

// Run: the handler (or the remote driver, or the deferral) inside the
// recovery point.
void Run(CallContext& ctx, ThreadState& ts) {
    ts.recovery = &ctx;
    ctx.error = RunProtected(ctx, &Dispatch);
    // The operation may have replaced or dropped the control block (a state
    // restore, a statement that unbound the declaration); the exit works on
    // the one the declaration has now.
    if (ctx.decl != nullptr) ctx.fcb = ctx.decl->fcb;
}

// Exit, first part: the trace line and the after-operation step (commit),
// whose error counts only when the operation had none.
void TraceAndFinishOperation(CallContext& ctx, ThreadState& ts) {
    Drv_FCB* fcb = ctx.fcb;
    if (fcb != nullptr && fcb->trace != nullptr && fcb->trace->logging &&
        !(ctx.decl->callFlags & FILE_CALL_NO_TRACE)) {
        if (ctx.timing == 0) ctx.timing = fcb->trace->StartTiming(nullptr);
        fcb->trace->WriteOp(fcb, ctx.kcb, ctx.op, ctx.error, ctx.timing);
    }
    if (ctx.redirected) return;
    if (AfterOperationHook after = CurrentAfterOperationHook()) {
        ts.recovery = &ctx;
        const int32_t e = RunProtected(ctx, after);
        if (ctx.error == err::kNone) ctx.error = e;
    }
}

// Exit, second part: the state machine and the string result.
void HandBackResult(CallContext& ctx) {
    if (ctx.fcb != nullptr) drv_update_state(ctx.fcb, ctx.kcb, ctx.op, ctx.error, ctx.boundNow);
    if (!ctx.row->Has(kStringResult)) return;
    if (ctx.fcb != nullptr) {
        Orv_PushString(ctx.text != nullptr ? ctx.text : "",
                       ctx.text != nullptr ? ctx.textLength : 0);
        Orv_StackHeap();
    } else {
        Orv_PushNull();
    }
}

// Exit, third part: what the control block keeps of the call (last error,
// last operation and position, unbind requests), and the unbind itself.
void UpdateControlBlock(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr) return;
    const int32_t op = ctx.op;
    fcb->lastError = ctx.error == err::kCancelledQuietly ? 0 : ctx.error;
    if (ctx.error == err::kNone && (fcb->runtimeFlags & FCB_RT_CLEAR_ERROR)) Orv_clearerror();
    // A restore refuses a state of another declaration with the same number, but the
    // declaration itself is sound and stays bound.
    if ((ctx.error == err::kDefinitionMismatch && op != OP_RESTORE_STATE) ||
        (op == OP_CREATE && ctx.error != err::kNone))
        fcb->unbindPending = 1;
    if (fcb->runtimeFlags & FCB_RT_RECORD_LAST_OP) {
        fcb->lastOp = op;
        fcb->lastOpError = ctx.error;
        if (ctx.row->Has(kRecordsPosition)) RecordPosition(ctx);
    }
    if (fcb->runtimeFlags & FCB_RT_STORE_STATEMENT)
        fcb->lastStatement = op;
    else if (fcb->runtimeFlags & FCB_RT_ZERO_STATEMENT)
        fcb->lastStatement = 0;
    if (fcb->runtimeFlags & FCB_RT_DROP_RESYNC) {
        Orv_Free(fcb->resyncPos);
        fcb->resyncPos = nullptr;
        fcb->resyncPosLen = 0;
    }
    if (op == OP_UNBIND || (op == OP_LIGHT_BIND && ctx.boundNow)) {
        BindGuard guard(ctx.decl);
        Destroy(ctx.decl);
        ctx.fcb = nullptr;
    }
}

// Exit: returns the call's numeric result. A postponed operation returns at
// once, since it has not run yet; every other call is finished, reported to
// the runtime and its error raised.
int32_t Exit(CallContext& ctx, ThreadState& ts, CorruptionContext& cc,
             const SavedThreadState& saved) {
    if (!ctx.postponed) TraceAndFinishOperation(ctx, ts);
    RestoreThreadState(ts, cc, saved);
    if (ctx.s1.text != nullptr) Orv_freestr(&ctx.s1);
    if (ctx.s2.text != nullptr) Orv_freestr(&ctx.s2);
    if (ctx.postponed) return 0;
    HandBackResult(ctx);
    UpdateControlBlock(ctx);
    if (ctx.error != err::kNone) {
        if (ctx.error != err::kCancelledQuietly) {
            Orv_seterror(ctx.error);
            if (ctx.decl != nullptr) Orv_SetErrorFile(ctx.decl);
        }
        if (ctx.row->Has(kOneOnError)) ctx.number = 1;
    }
    return ctx.number;
}

int32_t RunCall(int32_t op, FileDecl* decl, void* args) {
    EntryLocks locks(op);
    // The thread's instances, looked up once for the whole call (a nested call
    // on this thread finds the same ones).
    ThreadState& ts = CurrentThreadState();
    CorruptionContext& cc = CurrentCorruptionContext();
    const SavedThreadState saved = SaveThreadState(ts, cc);
    ts.currentOperation = op;

    CallContext ctx;
    ctx.op = op;
    ctx.row = &OperationRow(op);
    ctx.decl = decl;
    ctx.argsStart = static_cast<const uint8_t*>(args);
    ctx.cursor = ctx.argsStart;

    UnbindIfPending(ctx);
    if (TakeStrings(ctx) && FindRemote(ctx) && BindDeclaration(ctx) && TakeSlots(ctx) &&
        PassGate(ctx))
        Run(ctx, ts);
    const int32_t number = Exit(ctx, ts, cc, saved);
    locks.SetResult(ctx.postponed ? err::kNone : ctx.error);
    return number;
}

}  // namespace

void CreateEntryLocks() {
    EntryLock();
    EntrySection();
    BindSection();
}

int32_t LandCorruption(CallContext& ctx, uint32_t site) {
    // The operation may have replaced or dropped the control block before
    // the failure; the pending code belongs to the one the declaration has.
    if (ctx.decl != nullptr) ctx.fcb = ctx.decl->fcb;
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr) return err::kNotAvailable;
    fcb->pendingCorruption = site;
    if (fcb->stateFlags & FCB_STATE_RUNNING_DEFERRED) {
        Orv_seterror(err::kCorrupt);
        Wsl_DoEvent(kEventBuildDone, 1);
    }
    return err::kCorrupt;
}

int32_t RaiseEventOutsideEntry(int32_t event, int32_t arg) {
    EntrySection().unlock();
    struct Reenter {
        ~Reenter() { EntrySection().lock(); }
    } reenter;
    return Wsl_DoEvent(event, arg);
}

int32_t RunProtected(CallContext& ctx, Handler handler) {
    try {
        return handler(ctx);
    } catch (const CorruptionError& e) {
        return LandCorruption(ctx, e.site);
    } catch (const std::bad_alloc&) {
        return err::kNoMemory;
    }
}

}  // namespace qvl

extern "C" int32_t QUORVEL(int32_t op, qvl::FileDecl* decl, void* args) {
    // 0x4A answers at once: no lock, no state, no error.
    if (op == qvl::OP_RETURN_ZERO) return 0;
    return qvl::RunCall(op, decl, args);
}
