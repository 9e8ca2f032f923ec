// Handlers of the six property operations: file property set and get (the file, a field, a memo
// or BLOB by the index), key property set and get, BLOB property set and get.
//
// Each asks the property tables first (options/properties.h). What they do not answer falls
// to the driver's own properties: for the file operations the redirection (tested before the
// tables on a set), the remote driver of a redirected declaration and the full-build request;
// for the BLOB operations the size, memory handle and touched flag (handlers_memos.cpp). A
// number nobody answers reads as the empty text and is set without effect.
//
// A reply points into the control block or into the thread's number buffer; both outlive the
// call, so the entry pushes it as the string result without a copy.
#include "host/error_codes.h"
#include "host/property_numbers.h"
#include "host/runtime.h"
#include "interface/dispatch.h"
#include "interface/entry_internal.h"
#include "interface/handlers_tables.h"
#include "interface/redirect_table.h"
#include "interface/registration.h"
#include "options/properties.h"
#include "tables/table.h"

namespace qvl {

namespace {

void Reply(CallContext& ctx, const options::PropertyReply& r) {
    ctx.text = r.text != nullptr ? r.text : "";
    ctx.textLength = r.text != nullptr ? r.length : 0;
}

bool Empty(const TempStr& s) {
    return s.text == nullptr || s.length == 0;
}

// Redirection to a remote driver: a non-empty value redirects a declaration that is not
// redirected, an empty one ends a redirection; a redirected declaration cannot be redirected
// elsewhere (96).
int32_t SetRedirection(CallContext& ctx) {
    if (ctx.decl == nullptr || ctx.fcb == nullptr) return err::kUnsupported;
    const bool empty = Empty(ctx.s1);
    if (ctx.decl->callFlags & FILE_CALL_REDIRECTED) {
        if (!empty) return err::kRemoteFileNotFound;
        EndRedirection(ctx);
        return err::kNone;
    }
    if (empty) return err::kNone;
    const char* driver =
        ctx.fcb->registration != nullptr ? ctx.fcb->registration->driverName : kDriverName;
    int32_t e = redirect::Add(ctx.decl, ctx.s1.text, driver);
    void* remote = nullptr;
    if (e == err::kNone) e = redirect::Lookup(ctx.decl, &remote);
    Orv_Free(ctx.fcb->redirection);
    ctx.fcb->redirection = nullptr;
    if (e != err::kNone) {
        redirect::Discard(ctx.decl);
        return e;
    }
    ctx.fcb->redirection = Orv_StrDup(ctx.s1.text);
    ctx.decl->callFlags |= FILE_CALL_REDIRECTED;
    return err::kNone;
}

void SetFullBuild(Drv_FCB& fcb, bool on) {
    if (on)
        fcb.opFlags |= tables::kOpFullBuild;
    else
        fcb.opFlags &= static_cast<uint16_t>(~tables::kOpFullBuild);
}

// s1 value, s2 property number, slot 0 index.
int32_t SetProperty(CallContext& ctx) {
    const int32_t number = options::PropertyNumber(ctx.s2.text);
    if (number == prop::kRedirection) return SetRedirection(ctx);
    if (ctx.redirected) return ForwardToRemote(ctx);
    if (ctx.fcb == nullptr) return err::kUnsupported;
    int32_t error = err::kNone;
    // A driver change may destroy the control block; ctx.fcb is then null.
    if (options::SetFileProperty(&ctx.fcb, ctx.s2.text, ctx.I32(0), &error,
                                 ctx.s1.text != nullptr ? ctx.s1.text : "", ctx.s1.length))
        return error;
    if (number == prop::kFullBuild) SetFullBuild(*ctx.fcb, !Empty(ctx.s1));
    return err::kNone;
}

// s1 property number, slot 0 index.
int32_t GetProperty(CallContext& ctx) {
    ctx.text = "";
    ctx.textLength = 0;
    if (ctx.fcb != nullptr) {
        options::PropertyReply r;
        int32_t error = err::kNone;
        if (options::GetFileProperty(*ctx.fcb, ctx.s1.text, ctx.I32(0), &error, &r)) {
            Reply(ctx, r);
            return error;
        }
    }
    if (ctx.redirected) return ForwardToRemote(ctx);
    if (ctx.fcb == nullptr) return err::kUnsupported;
    if (options::PropertyNumber(ctx.s1.text) == prop::kFullBuild &&
        (ctx.fcb->opFlags & tables::kOpFullBuild))
        Reply(ctx, {"1", 1});
    return err::kNone;
}

// Key properties are accepted and change nothing.
int32_t SetKeyProperty(CallContext&) {
    return err::kNone;
}

// key, s1 property number, slot 0 component.
int32_t GetKeyProperty(CallContext& ctx) {
    ctx.text = "";
    ctx.textLength = 0;
    Drv_KCB* k = ctx.kcb;
    if (ctx.fcb == nullptr || k == nullptr || k->fcb != ctx.fcb) return err::kBadKeyArgument;
    options::PropertyReply r;
    int32_t error = err::kNone;
    if (options::GetKeyProperty(*k, ctx.s1.text, ctx.I32(0), &error, &r)) Reply(ctx, r);
    return error;
}

// s1 value, s2 property number, slot 0 memo number.
int32_t SetBlobProperty(CallContext& ctx) {
    int32_t error = err::kNone;
    if (ctx.fcb != nullptr &&
        options::SetBlobProperty(*ctx.fcb, ctx.U16(0), ctx.s2.text, &error,
                                 ctx.s1.text != nullptr ? ctx.s1.text : "", ctx.s1.length))
        return error;
    return SetDriverBlobProperty(ctx);
}

// s1 property number, slot 0 memo number.
int32_t GetBlobProperty(CallContext& ctx) {
    options::PropertyReply r;
    if (ctx.fcb != nullptr && options::GetBlobProperty(*ctx.fcb, ctx.U16(0), ctx.s1.text, &r)) {
        Reply(ctx, r);
        return err::kNone;
    }
    return GetDriverBlobProperty(ctx);
}

}  // namespace

Handler PropertyHandler(int32_t op) {
    switch (op) {
        case OP_SET_PROPERTY:
            return &SetProperty;
        case OP_GET_PROPERTY:
            return &GetProperty;
        case OP_SET_KEY_PROPERTY:
            return &SetKeyProperty;
        case OP_GET_KEY_PROPERTY:
            return &GetKeyProperty;
        case OP_SET_BLOB_PROPERTY:
            return &SetBlobProperty;
        case OP_GET_BLOB_PROPERTY:
            return &GetBlobProperty;
        default:
            return nullptr;
    }
}

}  // namespace qvl
