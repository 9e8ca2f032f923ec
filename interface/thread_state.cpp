#include "interface/thread_state.h"

#include <atomic>

#include "host/runtime.h"

namespace qvl {

namespace {

std::atomic<ThreadEndHook> g_threadEndHook{nullptr};

void DestroyThreadState(void* block) {
    ThreadEndHook hook = g_threadEndHook.load();
    if (hook != nullptr && block != nullptr) hook(*static_cast<ThreadState*>(block));
}

ThreadTemplate g_template = {sizeof(ThreadState), nullptr, &DestroyThreadState, 0};

}  // namespace

ThreadState& CurrentThreadState() {
    return *ThreadInstance<ThreadState>(&g_template);
}

void SetThreadEndHook(ThreadEndHook hook) {
    g_threadEndHook.store(hook);
}

SavedThreadState SaveThreadState() {
    const ThreadState& ts = CurrentThreadState();
    const CorruptionContext& cc = CurrentCorruptionContext();
    return {ts.currentOperation, ts.recovery, cc.armed, cc.hostFile};
}

void RestoreThreadState(const SavedThreadState& saved) {
    ThreadState& ts = CurrentThreadState();
    CorruptionContext& cc = CurrentCorruptionContext();
    ts.currentOperation = saved.currentOperation;
    ts.recovery = saved.recovery;
    cc.armed = saved.armed;
    cc.hostFile = saved.hostFile;
}

}  // namespace qvl
