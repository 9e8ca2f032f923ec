// Pieces of the entry shared with the built-in handlers of this directory.
//
// Thread-safety: called only inside the entry's locks.
#pragma once

#include <cstdint>

#include "interface/dispatch.h"

namespace qvl {

// The landing step after a corruption error unwound to a recovery point:
// stores the site code as the control block's pending corruption code and
// gives 90 (37 without a control block). While a deferred operation runs it
// also reports 90 and sends the completion event.
int32_t LandCorruption(CallContext& ctx, uint32_t site);

// Runs a handler inside a recovery point of its own (the landing step gives
// its error when it unwinds).
int32_t RunProtected(CallContext& ctx, Handler handler);

// Raises a runtime event with the process-wide entry section left, so that the host can run
// other file statements meanwhile, and enters it again before returning the event's answer.
int32_t RaiseEventOutsideEntry(int32_t event, int32_t arg);

// The handlers of the six property operations (handlers_properties.cpp); null for other numbers.
Handler PropertyHandler(int32_t op);

// Ends the declaration's redirection: leaves the redirection table, drops the redirection flag
// and frees the control block's redirection text.
void EndRedirection(CallContext& ctx);

}  // namespace qvl
