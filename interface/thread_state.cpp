/*
 * Gets the thread's state from the runtime and copies call state out and back by value. Nested
 * calls must restore in reverse order of saving, the inner call first, or the outer call's state
 * is lost.
 */
#include "interface/thread_state.h"

#include "host/runtime.h"

namespace qvl {

namespace {

ThreadTemplate g_template = {sizeof(ThreadState), nullptr, nullptr, 0};

}  // namespace

ThreadState& CurrentThreadState() {
    return *ThreadInstance<ThreadState>(&g_template);
}

SavedThreadState SaveThreadState(const ThreadState& ts, const CorruptionContext& cc) {
    return {ts.currentOperation, ts.recovery, cc.armed, cc.hostFile};
}

void RestoreThreadState(ThreadState& ts, CorruptionContext& cc, const SavedThreadState& saved) {
    ts.currentOperation = saved.currentOperation;
    ts.recovery = saved.recovery;
    cc.armed = saved.armed;
    cc.hostFile = saved.hostFile;
}

}  // namespace qvl
