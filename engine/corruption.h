// The fatal corruption error: the storage engine's single way out for damaged
// or inconsistent data.
//
// RaiseCorruption(site) never returns. It reports the failure to the host
// (file error text "Possible data corruption in file", or the host's message
// 4101, with the site code in decimal as the error code text) and then throws
// CorruptionError{site}. The entry point catches it around each operation and
// turns it into the operation's failure; no engine code runs on after the
// throw. When the thread is not armed the report goes through the host's
// runtime-error service instead, and the error is still thrown: the outermost
// catcher decides what to do with it.
//
// The per-thread CorruptionContext is owned by the entry point, which sets
// `armed` and `hostFile` for the running operation and restores them after.
//
// The host services used for the report are reached through CorruptionHooks,
// which the interface installs at start-up; with no hooks installed nothing
// is reported and the error is only thrown.
//
// Thread-safety: the context is thread_local; the hooks are set once at
// start-up, before any operation runs.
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

// Host services used to report the error. Any of them may be null.
struct CorruptionHooks {
    // Host message by number, or null when the host has none.
    const char* (*getMessage)(uint32_t number) = nullptr;
    // Sets the file error: error text and error code text.
    void (*setFileError)(const char* text, const char* codeText) = nullptr;
    // Reports a run-time error (first argument 0) with a text.
    void (*runtimeError)(int code, const char* text) = nullptr;
};

// REQUIRES: called before any operation, or while none runs.
void SetCorruptionHooks(const CorruptionHooks& hooks);

// Builds the report texts; exposed so that the entry point's corruption gate
// (which repeats a pending code) words them the same way.
//   message: the host's message 4101 (at most 219 characters) or
//   "Possible data corruption in file" when hostFile is set, else empty.
// REQUIRES: out has room for kCorruptionMessageMax + 1 bytes.
inline constexpr unsigned kCorruptionMessageMax = 219;
void BuildCorruptionMessage(const char* hostFile, char* out);

// Reports and throws. REQUIRES: site > 0.
[[noreturn]] void RaiseCorruption(uint32_t site);
[[noreturn]] void RaiseCorruption(Site site);

}  // namespace qvl
