// Handlers that open, create, close, remove, empty, copy and rename tables, and the operations
// that report on the file: records, bytes, name, clear.
#include <cstring>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "interface/dispatch.h"
#include "interface/handlers_tables.h"
#include "interface/redirect_table.h"
#include "options/driver_options.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"
#include "tables/table.h"

namespace qvl {

namespace {

bool IsOpenFcb(const Drv_FCB* fcb) {
    return fcb != nullptr && ((fcb->stateFlags & FCB_STATE_OPEN) || tables::IsOpen(*fcb));
}

void ClearOpenState(Drv_FCB& fcb) {
    fcb.stateFlags &= ~uint32_t{FCB_STATE_OPEN | FCB_STATE_WRITE | FCB_STATE_DENY_WRITE};
}

// Closes the table of a declaration and reports it to the runtime when it asks for that.
int32_t CloseDeclared(CallContext& ctx, bool report) {
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr) return 0;
    const int32_t e = tables::Close(*fcb);
    ClearOpenState(*fcb);
    if (e == 0 && report && ctx.decl != nullptr && ctx.decl->activation != nullptr)
        Orv_activate_drv(ctx.decl, 0, 1, 1, 1, 1, 1);
    return e;
}

int32_t HandleOpen(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr) return err::kNotAvailable;
    if (fcb->name == nullptr || fcb->name[0] == 0) return err::kEmptyName;
    if (redirect::Active() && !ctx.redirected) return err::kCorrupt;
    const uint32_t mode = ctx.U32(0);
    if ((mode & 3) == 1) return err::kAccessDenied;
    // Opening an open declaration again first gives its table back.
    if (IsOpenFcb(fcb)) CloseDeclared(ctx, false);
    options::ApplyDriverString(*fcb);
    const int32_t e = tables::Open(*fcb, mode);
    if (e != 0) return e;
    fcb->accessMode = mode;
    fcb->stateFlags |= FCB_STATE_OPEN;
    if (mode & 0x30)
        fcb->stateFlags |= FCB_STATE_DENY_WRITE;
    else
        fcb->stateFlags &= ~uint32_t{FCB_STATE_DENY_WRITE};
    if (mode % 4 != 0)
        fcb->stateFlags |= FCB_STATE_WRITE;
    else
        fcb->stateFlags &= ~uint32_t{FCB_STATE_WRITE};
    Orv_activate_drv(ctx.decl, mode == 0 ? 0x40 : static_cast<int32_t>(mode), 1, 1, 1, 1, 1);
    return 0;
}

int32_t HandleCreate(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr) return err::kNotAvailable;
    if ((fcb->attributes & FCB_ATTR_CREATE) == 0) return err::kNotCreatable;
    if (ctx.redirected) return ForwardToRemote(ctx);
    if (IsOpenFcb(fcb)) CloseDeclared(ctx, false);
    return tables::Create(*fcb);
}

int32_t HandleClose(CallContext& ctx) {
    if (ctx.fcb == nullptr || !IsOpenFcb(ctx.fcb)) return 0;
    return CloseDeclared(ctx, true);
}

int32_t HandleRemove(CallContext& ctx) {
    if (ctx.fcb == nullptr) return err::kNotAvailable;
    if (IsOpenFcb(ctx.fcb)) CloseDeclared(ctx, false);
    return tables::RemoveTable(*ctx.fcb);
}

int32_t HandleEmpty(CallContext& ctx) {
    if (!IsOpenFcb(ctx.fcb) || ctx.fcb->file == nullptr) return err::kNotAvailable;
    return tables::Empty(*ctx.fcb);
}

int32_t CopyOrRename(CallContext& ctx, bool move) {
    if (ctx.fcb == nullptr) return err::kNotAvailable;
    if (IsOpenFcb(ctx.fcb)) CloseDeclared(ctx, false);
    return tables::CopyOrRename(*ctx.fcb, ctx.s1.text, move);
}
int32_t HandleCopy(CallContext& ctx) {
    return CopyOrRename(ctx, false);
}
int32_t HandleRename(CallContext& ctx) {
    return CopyOrRename(ctx, true);
}

int32_t HandleRecords(CallContext& ctx) {
    if (!IsOpenFcb(ctx.fcb) || ctx.fcb->file == nullptr) return err::kNotAvailable;
    ctx.number = static_cast<int32_t>(tables::Count(*ctx.fcb, tables::kSubjectData));
    return 0;
}

int32_t HandleRecordsAbove(CallContext& ctx) {
    uint32_t count = 0;
    if (IsOpenFcb(ctx.fcb) && ctx.fcb->file != nullptr)
        count = tables::Count(*ctx.fcb, tables::kSubjectData);
    ctx.number = count > ctx.U32(0) ? 1 : 0;
    return 0;
}

int32_t HandleBytes(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr) return err::kNotAvailable;
    if (fcb->stateFlags & FCB_STATE_RECORD_LEVEL) {
        ctx.number = static_cast<int32_t>(fcb->recordLen);
        return 0;
    }
    if (fcb->file == nullptr) return err::kNotAvailable;
    ctx.number = static_cast<int32_t>(tables::FileLength(*fcb->file));
    return 0;
}

int32_t HandleName(CallContext& ctx) {
    if (IsOpenFcb(ctx.fcb) && ctx.fcb->name != nullptr) {
        ctx.SetText(ctx.fcb->name, static_cast<uint32_t>(std::strlen(ctx.fcb->name)));
        return 0;
    }
    const FileDecl* d = ctx.decl;
    if (d == nullptr || d->name == nullptr) {
        ctx.SetText("", 0);
        return 0;
    }
    if (d->nameLen == -1) {
        ctx.SetText(d->name, static_cast<uint32_t>(std::strlen(d->name)));
    } else if (d->nameLen == -2) {
        ctx.SetText(d->name + 1, static_cast<uint8_t>(d->name[0]));
    } else {
        ctx.SetText(d->name, d->nameLen > 0 ? static_cast<uint32_t>(d->nameLen) : 0);
    }
    return 0;
}

// Clears the record buffer as the runtime's CLEAR does, by the declaration's record layout, and
// then every memo: a BLOB cleared with mode 0 is emptied (as setting its size to 0), every other
// memo buffer, a BLOB's included, is filled by the runtime (fill -1 for a binary memo cleared
// with mode 0, else the mode).
int32_t HandleClear(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr) return 0;
    const int32_t mode = ctx.I32(0);
    // Never beyond the program's buffer, whatever length a definition read from the file says.
    uint32_t len = fcb->recordLen;
    if (fcb->decl != nullptr && fcb->decl->recordLen < len) len = fcb->decl->recordLen;
    if (fcb->record != nullptr && len != 0)
        Orv_CLEAR(fcb->record, len, fcb->decl != nullptr ? fcb->decl->layout : nullptr, mode);
    for (uint32_t i = 0; i < fcb->nMemos; ++i) {
        Drv_MCB& m = fcb->memos[i];
        if ((m.flags & MEMO_BLOB) && mode == 0) {
            // As setting its size to 0: the contents go and the BLOB counts as touched.
            tables::FreeBlobContents(m);
            m.blobTouched = 1;
            continue;
        }
        if (m.buffer == nullptr) continue;
        const int32_t fill = (m.flags & MEMO_BINARY) && mode == 0 ? -1 : mode;
        Orv_storestr(m.buffer, m.size, nullptr, 0, fill);
    }
    return 0;
}

}  // namespace

void RegisterFileHandlers() {
    RegisterHandler(OP_OPEN, &HandleOpen);
    RegisterHandler(OP_OPEN_2, &HandleOpen);
    RegisterHandler(OP_CREATE, &HandleCreate);
    RegisterHandler(OP_CLOSE, &HandleClose);
    RegisterHandler(OP_REMOVE, &HandleRemove);
    RegisterHandler(OP_EMPTY, &HandleEmpty);
    RegisterHandler(OP_COPY, &HandleCopy);
    RegisterHandler(OP_RENAME, &HandleRename);
    RegisterHandler(OP_RECORDS, &HandleRecords);
    RegisterHandler(OP_RECORDS_ABOVE, &HandleRecordsAbove);
    RegisterHandler(OP_BYTES, &HandleBytes);
    RegisterHandler(OP_NAME, &HandleName);
    RegisterHandler(OP_CLEAR, &HandleClear);
}

namespace {
const struct FileHandlersAtLoad {
    FileHandlersAtLoad() { RegisterFileHandlers(); }
} kFileHandlersAtLoad;
}  // namespace

}  // namespace qvl
