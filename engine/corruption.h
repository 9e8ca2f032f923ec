// The fatal corruption error: the storage engine's single way out for damaged
// or inconsistent data.
//
// RaiseCorruption(site) never returns. It reports the failure to the host
// (file error text "Possible data corruption in file", or the host's own
// message for it, with the site code in decimal as the error code text) and
// then throws
// CorruptionError{site}. The entry point catches it around each operation and
// turns it into the operation's failure; no engine code runs on after the
// throw. When the thread is not armed the report goes through the host's
// runtime-error service instead, and the error is still thrown: the outermost
// catcher decides what to do with it.
//
// The per-thread CorruptionContext is owned by the entry point, which sets
// `armed` and `hostFile` for the running operation and restores them after.
//
// The report goes through the engine's corruption port (engine/host_ports.h),
// which the driver connects to the runtime's error services.
//
// Thread-safety: the context is thread_local; the runtime's error state is
// per thread.
#pragma once

#include <cstdint>

#include "engine/site_codes.h"

namespace qvl {

// Thrown by RaiseCorruption; carries the site code.
struct CorruptionError {
    uint32_t site;
};

struct CorruptionContext {
    bool armed = false;              // the entry's recovery point is set
    const char* hostFile = nullptr;  // name of the running operation's file
};

// The calling thread's context.
CorruptionContext& CurrentCorruptionContext();

// Builds the report texts; exposed so that the entry point's corruption gate
// (which repeats a pending code) words them the same way.
//   message: the host's corruption message (at most 219 characters) or
//   "Possible data corruption in file" when hostFile is set, else empty.
// REQUIRES: out has room for kCorruptionMessageMax + 1 bytes.
inline constexpr unsigned kCorruptionMessageMax = 219;
void BuildCorruptionMessage(const char* hostFile, char* out);

// Reports and throws. REQUIRES: site > 0.
[[noreturn]] void RaiseCorruption(uint32_t site);
[[noreturn]] void RaiseCorruption(Site site);

}  // namespace qvl
