// Handlers of the saved file states: save, restore and free (options/file_state.h).
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "interface/dispatch.h"
#include "interface/handlers_tables.h"
#include "options/file_state.h"

namespace qvl {

namespace {

// The handle is the operation's number.
int32_t HandleSaveState(CallContext& ctx) {
    if (ctx.fcb == nullptr || ctx.fcb->decl == nullptr) return err::kNotAvailable;
    ctx.number = static_cast<int32_t>(options::SaveFileState(*ctx.fcb, ctx.U8(0) != 0));
    return err::kNone;
}

// The statements a restore issues may replace the control block; the entry reads the
// declaration's again when the handler returns.
int32_t HandleRestoreState(CallContext& ctx) {
    return options::RestoreFileState(ctx.decl, ctx.U32(0), ctx.U8(1) != 0);
}

int32_t HandleFreeState(CallContext& ctx) {
    return options::FreeFileState(ctx.U32(0));
}

}  // namespace

void RegisterStateHandlers() {
    RegisterHandler(OP_SAVE_STATE, &HandleSaveState);
    RegisterHandler(OP_RESTORE_STATE, &HandleRestoreState);
    RegisterHandler(OP_FREE_STATE, &HandleFreeState);
}

namespace {
const struct StateHandlersAtLoad {
    StateHandlersAtLoad() { RegisterStateHandlers(); }
} kStateHandlersAtLoad;
}  // namespace

}  // namespace qvl
