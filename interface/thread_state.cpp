#include "interface/thread_state.h"

#include "host/runtime.h"

namespace qvl {

namespace {

ThreadTemplate g_template = {sizeof(ThreadState), nullptr, nullptr, 0};

}  // namespace

ThreadState& CurrentThreadState() {
    return *ThreadInstance<ThreadState>(&g_template);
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
