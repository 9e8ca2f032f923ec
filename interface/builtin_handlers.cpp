// The handlers that belong to the entry itself: the exclusive bracket, the
// no-op, ignored and address operations, unbinding, light binding, the deferred run,
// the reserved numbers that answer with a string, closing an unbound or
// closed declaration, the property operations (handlers_properties.cpp) and the registration
// message.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/error_codes.h"
#include "host/runtime.h"
#include "interface/binding.h"
#include "interface/dispatch.h"
#include "interface/entry.h"
#include "interface/entry_internal.h"
#include "interface/interface_object.h"
#include "interface/redirect_table.h"
#include "interface/registration.h"
#include "options/driver_options.h"
#include "tables/table.h"

namespace qvl {

void EndRedirection(CallContext& ctx) {
    redirect::Remove(ctx.decl);
    ctx.decl->callFlags &= static_cast<uint8_t>(~FILE_CALL_REDIRECTED);
    if (ctx.fcb != nullptr) {
        Orv_Free(ctx.fcb->redirection);
        ctx.fcb->redirection = nullptr;
    }
}

namespace {

int32_t Succeed(CallContext&) {
    return err::kNone;
}

int32_t EntryAddress(CallContext& ctx) {
    ctx.number = static_cast<int32_t>(reinterpret_cast<intptr_t>(&QUORVEL));
    return err::kNone;
}

int32_t EmptyStringUnsupported(CallContext& ctx) {
    ctx.SetText("", 0);
    return err::kUnsupported;
}

int32_t Unsupported(CallContext&) {
    return err::kUnsupported;
}

// Closing needs the table layer only for an open table.
int32_t CloseUnopened(CallContext& ctx) {
    if (ctx.fcb == nullptr || !(ctx.fcb->stateFlags & FCB_STATE_OPEN)) return err::kNone;
    return err::kUnsupported;
}

// Closes the table; the exit destroys the control block afterwards.
int32_t Unbind(CallContext& ctx) {
    if (ctx.decl == nullptr) return err::kNone;
    if (ctx.redirected) {
        const int32_t e = ForwardToRemote(ctx);
        EndRedirection(ctx);
        return e;
    }
    if (ctx.fcb == nullptr) {
        Orv_deactivate_drv(ctx.decl);
        return err::kNone;
    }
    if (ctx.fcb->stateFlags & FCB_STATE_OPEN) {
        CallContext close = ctx;
        close.op = OP_CLOSE;
        close.row = &OperationRow(OP_CLOSE);
        const int32_t e = HandlerFor(OP_CLOSE)(close);
        ctx.fcb = close.fcb;
        return e;
    }
    if (ctx.decl->activation != nullptr) Orv_activate_drv(ctx.decl, 0, 1, 1, 1, 1, 1);
    return err::kNone;
}

// Owns a deferred string copy for the length of the deferred run.
struct OwnedText {
    char* p;
    ~OwnedText() { Orv_Free(p); }
};

int32_t RunDeferred(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr || fcb->deferredOp == 0) return err::kNone;
    const int32_t op = fcb->deferredOp;
    Drv_KCB* kcb = fcb->deferredKcb;
    OwnedText s1{fcb->deferredS1};
    OwnedText s2{fcb->deferredS2};
    fcb->deferredOp = 0;
    fcb->deferredKcb = nullptr;
    fcb->deferredS1 = nullptr;
    fcb->deferredS2 = nullptr;
    // The stored key must still be one of this control block's keys.
    if (kcb != nullptr && (kcb < fcb->keys || kcb >= fcb->keys + fcb->nKeys))
        return err::kBadKeyArgument;
    // While the operation runs its key is the key being built (a build of every key moves it
    // on from key to key), which a property reports to the program's progress event.
    fcb->deferredKcb = kcb;

    CallContext run = ctx;
    run.op = op;
    run.row = &OperationRow(op);
    run.kcb = kcb;
    run.keyDecl = kcb != nullptr ? kcb->decl : nullptr;
    run.s1 = {s1.p, s1.p != nullptr ? static_cast<uint32_t>(std::strlen(s1.p)) : 0};
    run.s2 = {s2.p, s2.p != nullptr ? static_cast<uint32_t>(std::strlen(s2.p)) : 0};
    fcb->stateFlags |= FCB_STATE_RUNNING_DEFERRED;
    const int32_t result = RunProtected(run, HandlerFor(op));

    // The operation may have unbound the declaration meanwhile.
    int32_t e = err::kNone;
    if (ctx.decl->fcb != fcb) {
        if (ctx.decl->fcb == nullptr) e = Bind(ctx.decl, &QVL_DrvReg);
        fcb = ctx.decl->fcb;
        ctx.fcb = fcb;
    }
    if (e == err::kNone) e = result;
    if (fcb != nullptr) {
        fcb->stateFlags &= ~uint32_t{FCB_STATE_RUNNING_DEFERRED};
        // Unless the operation deferred another one meanwhile.
        if (fcb->deferredOp == 0) fcb->deferredKcb = nullptr;
    }
    if (e == err::kCancelledQuietly) ctx.number = -1;
    return e;
}

// The two messages the driver answers itself; every other message is a
// driver option (or goes to the remote driver while redirected), answered by
// the option's value before the message.
int32_t Send(CallContext& ctx) {
    const char* message = ctx.s1.text != nullptr ? ctx.s1.text : "";
    const bool open = ctx.fcb != nullptr && (ctx.fcb->stateFlags & FCB_STATE_OPEN);
    if (std::strcmp(message, "REGISTER") == 0) {
        const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&QVL_DrvReg));
        char digits[16];
        const int n = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(address));
        ctx.SetText(digits, static_cast<uint32_t>(n));
        ctx.number = static_cast<int32_t>(address);
        // A closed file is bound afresh by the next call.
        if (ctx.fcb != nullptr && !open) ctx.fcb->unbindPending = 1;
        return err::kNone;
    }
    if (std::strcmp(message, "IMPORTFILE") == 0)
        return ctx.fcb != nullptr ? ImportDeclaration(*ctx.fcb) : err::kUnsupported;
    if (ctx.redirected) return ForwardToRemote(ctx);
    if (ctx.fcb == nullptr) return err::kUnsupported;
    const char* reply = nullptr;
    uint32_t length = 0;
    options::ApplyDriverOption(*ctx.fcb, message, &reply, &length);
    ctx.SetText(reply, length);
    return err::kNone;
}

}  // namespace

Handler BuiltinHandler(int32_t op) {
    switch (op) {
        case OP_EXCLUSIVE_BEGIN:
        case OP_EXCLUSIVE_END:
        case OP_IGNORED:
        case OP_NO_ACTION:
        case OP_RETURN_ZERO:
            return &Succeed;
        case OP_ENTRY_ADDRESS:
            return &EntryAddress;
        case OP_RESERVED_60:
            return &EmptyStringUnsupported;
        case OP_LIGHT_BIND:
            return &Unsupported;
        case OP_CLOSE:
            return &CloseUnopened;
        case OP_UNBIND:
            return &Unbind;
        case OP_RUN_DEFERRED:
            return &RunDeferred;
        case OP_SEND:
            return &Send;
        default:
            return PropertyHandler(op);
    }
}

}  // namespace qvl
