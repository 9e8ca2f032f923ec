// The dispatch seam: how operation handlers plug into the entry.
//
// Every call of QUORVEL builds one CallContext. Before a handler runs, the
// entry has already taken everything the operation's catalogue row lists:
// the strings (s1, then s2), the key (keyDecl and its kcb) and the numeric
// slots, in list order, into `slots`. A handler therefore never reads the
// argument list itself; it reads ctx.U32(0), ctx.I32(1), ... and returns a
// host error number (0 success, -1 cancelled quietly). It may set the
// numeric result (`number`) and, for string-result operations, the text
// (SetText, or `text`/`textLength` pointing at memory that outlives the
// call's exit). Corruption raised inside a handler (RaiseCorruption) is
// caught by the entry's recovery point and turned into error 90. ctx.fcb is
// null for a call without control block (a close or unbind of an unbound
// declaration, a null declaration); after the handler the entry re-reads the
// declaration's control block, so a handler that replaces it needs no more.
//
// Plugging in. The table and record handlers (interface/handlers_<area>.cpp)
// replace the default handlers of the operations they implement by calling
// RegisterHandler from a Register<Area>Handlers function, run at load by a
// static object of the same file and by LinkTableHandlers
// (interface/handlers_tables.h) for programs that link the interface
// statically. Behind every registration stands the entry's own handler for
// that number, which RegisterHandler(op, nullptr) brings back and
// HandlerFor() returns before anything is registered (so a replacement may
// wrap it): the exclusive bracket, no-op, entry address, unbind, light
// binding, deferred run, close of a closed file, the redirection property
// and the registration message; every other number returns 80.
//
// Redirection. While the declaration is redirected the entry itself passes
// Remote::kForward rows to the remote driver and refuses Remote::kRefused
// rows with 80; Remote::kLocal rows run their handler as usual, and
// Remote::kHandler rows run their handler with ctx.redirected set, which
// decides and forwards with ForwardToRemote (the default does so at once).

// The after-operation step of the table layer (commit, BLOB touched flags)
// is one function set with SetAfterOperationHook; the entry runs it after
// every call that is not redirected (also when ctx.fcb is null or the
// operation failed; its result becomes the error only when there was none),
// inside a recovery point. Null (the default) is a no-op.
//
// Thread-safety: registrations happen at load time (static initialisation)
// or in single-threaded test set-up; handlers run inside the entry's locks.
#pragma once

#include <cstdint>
#include <string>

#include "host/drv_fcb.h"
#include "host/operation_catalogue.h"
#include "host/runtime.h"

namespace qvl {

struct CallContext {
    int32_t op = 0;
    const OperationInfo* row = nullptr;
    FileDecl* decl = nullptr;
    const uint8_t* argsStart = nullptr;  // first slot of the argument list
    const uint8_t* cursor = nullptr;     // next unread slot
    uint32_t slots[3] = {0, 0, 0};       // the numeric slots of the row, in order
    Drv_FCB* fcb = nullptr;
    int32_t error = 0;
    int32_t number = 0;
    const char* text = nullptr;  // string result
    uint32_t textLength = 0;
    TempStr s1 = {nullptr, 0};
    TempStr s2 = {nullptr, 0};
    KeyDecl* keyDecl = nullptr;
    Drv_KCB* kcb = nullptr;
    bool redirected = false;
    void* remote = nullptr;
    bool boundNow = false;
    int32_t timing = 0;
    bool postponed = false;  // stored for a later 0x54 instead of run

    uint8_t U8(int i) const { return static_cast<uint8_t>(slots[i]); }
    uint16_t U16(int i) const { return static_cast<uint16_t>(slots[i]); }
    int32_t I32(int i) const { return static_cast<int32_t>(slots[i]); }
    uint32_t U32(int i) const { return slots[i]; }

    // Sets the string result to a copy kept until the call has ended.
    void SetText(const char* p, uint32_t n) {
        textStore.assign(p != nullptr ? p : "", p != nullptr ? n : 0);
        text = textStore.data();
        textLength = n;
    }

    std::string textStore;  // backing of SetText
};

using Handler = int32_t (*)(CallContext& ctx);

// Replaces the handler of an operation number (0..0x70); null restores the
// default. REQUIRES: no call of the entry runs at the same time.
void RegisterHandler(int32_t op, Handler handler);
// The handler the dispatch calls for an operation number.
Handler HandlerFor(int32_t op);

// The default handler: 80, or the remote driver while redirected for the
// operations whose handler decides about forwarding.
int32_t DefaultHandler(CallContext& ctx);

using AfterOperationHook = int32_t (*)(CallContext& ctx);
// REQUIRES: no call of the entry runs at the same time.
void SetAfterOperationHook(AfterOperationHook hook);
AfterOperationHook CurrentAfterOperationHook();

// Passes the call to the remote driver with the argument form of its row and
// returns the remote's answer as the error. The key number passed is the
// key's position in the declaration. REQUIRES: ctx.redirected.
int32_t ForwardToRemote(CallContext& ctx);

// The number of a property-number text, read as atoi reads it
// (options::PropertyNumber); 0 for a null or non-numeric text.
int32_t ParsePropertyNumber(const char* text);

// Runs the operation's handler as the dispatch does (used for the deferred
// run and the recorded position).
int32_t RunHandler(CallContext& ctx);

}  // namespace qvl
