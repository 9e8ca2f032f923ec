// The keys the development-environment windows answer: Enter (13, and the host's key 5)
// confirms, Esc (27, and the host's key 1139) cancels; each is turned into the press of the
// window's button.
#pragma once

#include <cstdint>

#include "host/runtime.h"

namespace qvl::devenv {

inline constexpr int32_t kKeyEnter = 13;
inline constexpr int32_t kKeyHostEnter = 5;
inline constexpr int32_t kKeyEsc = 27;
inline constexpr int32_t kKeyHostEsc = 1139;

// Posts the press of okButton or cancelButton for a confirming or cancelling key (0: none).
inline void PostKeyAction(Window* w, int32_t key, int32_t okButton, int32_t cancelButton) {
    if ((key == kKeyEnter || key == kKeyHostEnter) && okButton != 0)
        Orv_POST(w, EVENT_ACCEPTED, okButton);
    else if (key == kKeyEsc || key == kKeyHostEsc)
        Orv_POST(w, EVENT_ACCEPTED, cancelButton);
}

}  // namespace qvl::devenv
