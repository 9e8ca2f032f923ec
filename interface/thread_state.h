// Per-thread state of the driver (ThreadState), one instance per thread,
// reached through the runtime's thread-instance service.
//
// The recovery point of a call is the entry's catch of CorruptionError around
// the operation (and around the after-operation step): a C++ exception, so
// that destructors of the frames it crosses run. What the thread keeps is
// which call's recovery point is the current one, the armed flag and the
// current host file (both in the engine's CorruptionContext, which decides
// whether RaiseCorruption reports as a file error or as a runtime error) and
// the operation that holds the locks. Each call saves all of it at entry and
// restores it at exit, so a nested call on the same thread keeps its own and
// hands the outer call's back unchanged; once the outermost call returns no
// recovery point is current and the thread is not armed.
//
// Thread-safety: every member is touched only by its own thread.
#pragma once

#include <cstdint>

#include "engine/corruption.h"

namespace qvl {

struct CallContext;

struct ThreadState {
    int32_t currentOperation;  // operation of the call that holds the locks
    CallContext* recovery;     // the call whose recovery point is current, or null
};

// The calling thread's instance (zero-filled on first use). Never null.
ThreadState& CurrentThreadState();

// Everything a call saves at entry and gives back at exit.
struct SavedThreadState {
    int32_t currentOperation;
    CallContext* recovery;
    bool armed;
    const char* hostFile;
};

// Both take the thread's own instances, which a call looks up once: the lookup
// goes through the runtime's thread-instance service.
SavedThreadState SaveThreadState(const ThreadState& ts, const CorruptionContext& cc);
void RestoreThreadState(ThreadState& ts, CorruptionContext& cc, const SavedThreadState& saved);

}  // namespace qvl
