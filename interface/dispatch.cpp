/*
 * Maps an operation number to the function that runs it, and turns a redirected call into the
 * argument list of the remote driver. A handler is looked up afresh for each call: the registered
 * one first, then the built-in one, then the default. Forwarding reads the strings, key and slots
 * already gathered in the CallContext and lets the remote driver write its text result back there.
 * The handler table and the hook are process-wide and carry no lock.
 */
#include "interface/dispatch.h"

#include <new>

#include "host/error_codes.h"
#include "options/properties.h"

namespace qvl {

// Built-in handlers (builtin_handlers.cpp).
Handler BuiltinHandler(int32_t op);

namespace {

// Registered handlers; null means the built-in or default one. Zero-filled
// before any constructor runs, so registrations from other files' static
// initialisers are never lost.
Handler g_handlers[kOperationCount];
AfterOperationHook g_afterOperation;

}  // namespace

void RegisterHandler(int32_t op, Handler handler) {
    // A number outside the table is dropped without a report. Storing null makes the lookup fall
    // through to the built-in handler again.
    if (op >= 0 && op < kOperationCount) g_handlers[op] = handler;
}

// The result is never null, so callers invoke it directly, even for a number outside the table.
Handler HandlerFor(int32_t op) {
    if (op < 0 || op >= kOperationCount) return &DefaultHandler;
    if (g_handlers[op] != nullptr) return g_handlers[op];
    Handler builtin = BuiltinHandler(op);
    return builtin != nullptr ? builtin : &DefaultHandler;
}

int32_t RunHandler(CallContext& ctx) {
    return HandlerFor(ctx.op)(ctx);
}

int32_t DefaultHandler(CallContext& ctx) {
    if (ctx.redirected && ctx.row != nullptr && ctx.row->remote == Remote::kHandler) {
        // Creation is checked against the declaration before the remote
        // driver is asked.
        if (ctx.op == OP_CREATE && ctx.fcb != nullptr && !(ctx.fcb->attributes & FCB_ATTR_CREATE))
            return err::kNotCreatable;
        return ForwardToRemote(ctx);
    }
    return err::kUnsupported;
}

void SetAfterOperationHook(AfterOperationHook hook) {
    g_afterOperation = hook;
}
AfterOperationHook CurrentAfterOperationHook() {
    return g_afterOperation;
}

namespace {

// Slots are 32 bits wide, so an address survives the trip only where pointers have that width.
int32_t AsSlot(const void* p) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(p));
}

}  // namespace

int32_t ParsePropertyNumber(const char* text) {
    return options::PropertyNumber(text);
}

int32_t ForwardToRemote(CallContext& ctx) {
    if (CallRemoteFile == nullptr) return err::kUnsupported;
    const RemoteArgs form = ctx.row != nullptr ? ctx.row->remoteArgs : RemoteArgs::kNone;
    const bool needsKey = form == RemoteArgs::kKeyNumber || form == RemoteArgs::kKeyText ||
                          form == RemoteArgs::kKeyS1;
    if (needsKey && ctx.kcb == nullptr) return err::kBadKeyArgument;
    const int32_t keyNumber = needsKey ? static_cast<int32_t>(ctx.kcb->index) : 0;
    // The widest forms, kPropertyGet and kMessage, fill all four slots; a longer form needs a
    // larger array.
    int32_t args[4] = {0, 0, 0, 0};
    int32_t n = 0;
    uint32_t flags = ctx.fcb != nullptr ? ctx.fcb->stateFlags : 0;
    switch (form) {
        case RemoteArgs::kNone:
            break;
        case RemoteArgs::kSlot0:
            args[n++] = ctx.I32(0);
            break;
        case RemoteArgs::kKeyNumber:
            args[n++] = keyNumber;
            break;
        // The kZero forms share these branches because keyNumber stays 0 for them. With kKeyS1,
        // key index 2 and a 5-byte s1, the list is 2, the text address, 5, and n is 3.
        case RemoteArgs::kZeroText:
        case RemoteArgs::kKeyText:
            args[n++] = keyNumber;
            args[n++] = AsSlot(&ctx.text);
            args[n++] = AsSlot(&ctx.textLength);
            break;
        case RemoteArgs::kZeroS1:
        case RemoteArgs::kKeyS1:
            args[n++] = keyNumber;
            args[n++] = AsSlot(ctx.s1.text);
            args[n++] = static_cast<int32_t>(ctx.s1.length);
            break;
        case RemoteArgs::kPropertySet:
            // The remote driver takes value and number from the string stack
            // as the program pushed them: the number first, the value on top.
            Orv_PushString(ctx.s2.text, ctx.s2.length);
            Orv_PushString(ctx.s1.text, ctx.s1.length);
            args[n++] = ParsePropertyNumber(ctx.s2.text);
            args[n++] = ctx.I32(0);
            // The remote driver gets the address of a local copy of the state flags, not of the
            // control block's own field.
            args[n++] = AsSlot(&flags);
            break;
        case RemoteArgs::kPropertyGet:
            args[n++] = AsSlot(ctx.s1.text);
            args[n++] = ctx.I32(0);
            args[n++] = AsSlot(&ctx.text);
            args[n++] = AsSlot(&ctx.textLength);
            break;
        case RemoteArgs::kMessage:
            args[n++] = AsSlot(ctx.s1.text);
            args[n++] = 0;
            args[n++] = AsSlot(&ctx.text);
            args[n++] = AsSlot(&ctx.textLength);
            break;
    }
    const int32_t result = CallRemoteFile(ctx.remote, ctx.op, args, n);
    // The copy is stored back whatever the result was; without a control block it started at 0 and
    // is discarded.
    if (form == RemoteArgs::kPropertySet && ctx.fcb != nullptr) ctx.fcb->stateFlags = flags;
    return result;
}

}  // namespace qvl
