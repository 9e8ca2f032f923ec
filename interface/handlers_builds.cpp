// Handlers of the builds: build all, build key, build index (with or without a filter) and pack.
//
// Each opens the table for the build when it is not open (read/write, deny write) and closes it
// again after; a table open without read/write access gives 5. Every build clears the full-build
// request after it. While a deferred operation runs (state flag 0x4000) the build reports
// progress through the host's event 0xA241, with the entry section left so that the host can
// run other statements; the control block's open flag, set for the event when it was clear,
// tells whether the host closed the table meanwhile (the build then stops with -1). At the end
// of a deferred build the host hears the result (Orv_seterror for a failure) and the event
// 0xA242; an answer other than 0 turns a success into 93.
#include <cstring>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/operation_catalogue.h"
#include "host/runtime.h"
#include "interface/binding.h"
#include "interface/dispatch.h"
#include "interface/entry_internal.h"
#include "interface/handlers_tables.h"
#include "tables/build.h"
#include "tables/store_ops.h"
#include "tables/table.h"

namespace qvl {

namespace {

int32_t ProgressEvent(Drv_FCB& fcb, Drv_KCB& key, void*) {
    // The key being built, for the program's progress event to ask for (unless the event
    // deferred another operation meanwhile, whose key that slot holds).
    if (fcb.deferredOp == 0) fcb.deferredKcb = &key;
    const bool wasOpen = (fcb.stateFlags & FCB_STATE_OPEN) != 0;
    fcb.stateFlags |= FCB_STATE_OPEN;
    const int32_t answer = RaiseEventOutsideEntry(kEventBuildProgress, 0);
    if ((fcb.stateFlags & FCB_STATE_OPEN) == 0) return tables::kHostClosedTable;
    if (!wasOpen) fcb.stateFlags &= ~uint32_t{FCB_STATE_OPEN};
    return answer;
}

int32_t CompletionEvent(const Drv_FCB& fcb, int32_t result) {
    if ((fcb.stateFlags & FCB_STATE_RUNNING_DEFERRED) == 0 || result == err::kCancelledQuietly)
        return result;
    if (result != 0) Orv_seterror(result);
    const int32_t answer = Wsl_DoEvent(kEventBuildDone, 1);
    return answer != 0 && result == 0 ? err::kBuildCancelled : result;
}

enum class Work { kKey, kAll, kPack };

// Opens the table when needed, runs the work in writer mode, closes what it opened.
int32_t RunBuild(CallContext& ctx, Work work, Drv_KCB* key, const char* filter) {
    Drv_FCB* fcb = ctx.fcb;
    if (fcb == nullptr) return err::kNotAvailable;
    struct ClearFullBuild {
        Drv_FCB& fcb;
        ~ClearFullBuild() { fcb.opFlags &= static_cast<uint16_t>(~tables::kOpFullBuild); }
    } clear{*fcb};
    const bool openedHere = !tables::IsOpen(*fcb);
    if (openedHere) {
        if (const int32_t e = tables::Open(*fcb, tables::kModeBuild))
            return CompletionEvent(*fcb, e);
        fcb->accessMode = tables::kModeBuild;
    } else if ((fcb->accessMode & 3) != 2) {
        return CompletionEvent(*fcb, err::kAccessDenied);
    }
    tables::EnterWriterMode(*fcb->file);
    const tables::BuildProgress progress{&ProgressEvent, nullptr};
    int32_t result = 0;
    if (work == Work::kKey) {
        result = tables::BuildKey(*fcb, *key, filter, 0, 1, progress);
    } else {
        result = tables::BuildAllKeys(*fcb, progress);
        if (result == 0 && work == Work::kPack) result = tables::PackFile(*fcb);
    }
    if (result == err::kCancelledQuietly) return result;
    if (openedHere && tables::IsOpen(*fcb)) {
        const int32_t closed = tables::Close(*fcb);
        if (result == 0) result = closed;
    }
    return CompletionEvent(*fcb, result);
}

Drv_KCB* KeyOf(CallContext& ctx) {
    if (ctx.fcb == nullptr || ctx.kcb == nullptr || ctx.kcb->fcb != ctx.fcb) return nullptr;
    return ctx.kcb;
}

int32_t HandleBuildKey(CallContext& ctx) {
    Drv_KCB* k = KeyOf(ctx);
    if (k == nullptr) return err::kBadKeyArgument;
    return RunBuild(ctx, Work::kKey, k, nullptr);
}

int32_t BuildIndex(CallContext& ctx, const char* filter) {
    Drv_KCB* k = KeyOf(ctx);
    if (k == nullptr) return err::kBadKeyArgument;
    if (const int32_t e = SetKeyComponents(ctx.fcb, k, ctx.s1.text)) {
        ctx.fcb->opFlags &= static_cast<uint16_t>(~tables::kOpFullBuild);
        return CompletionEvent(*ctx.fcb, e);
    }
    return RunBuild(ctx, Work::kKey, k, filter);
}

int32_t HandleBuildIndex(CallContext& ctx) {
    return BuildIndex(ctx, nullptr);
}

int32_t HandleBuildIndexFiltered(CallContext& ctx) {
    return BuildIndex(ctx, ctx.s2.text);
}

int32_t HandleBuildAll(CallContext& ctx) {
    return RunBuild(ctx, Work::kAll, nullptr, nullptr);
}

int32_t HandlePack(CallContext& ctx) {
    return RunBuild(ctx, Work::kPack, nullptr, nullptr);
}

}  // namespace

void RegisterBuildHandlers() {
    RegisterHandler(OP_BUILD_KEY, &HandleBuildKey);
    RegisterHandler(OP_BUILD_INDEX, &HandleBuildIndex);
    RegisterHandler(OP_BUILD_INDEX_FILTERED, &HandleBuildIndexFiltered);
    RegisterHandler(OP_BUILD_ALL, &HandleBuildAll);
    RegisterHandler(OP_PACK, &HandlePack);
}

namespace {
const struct BuildHandlersAtLoad {
    BuildHandlersAtLoad() { RegisterBuildHandlers(); }
} kBuildHandlersAtLoad;
}  // namespace

}  // namespace qvl
