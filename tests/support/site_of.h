// The site code of the corruption error a piece of code raises.
#pragma once

#include <cstdint>

#include "engine/corruption.h"

namespace qvl::test {

// Runs f with the thread armed (damage is reported through the file error state and thrown,
// not shown on the console) and returns the site code it raised, 0 when it raised none. The
// thread's corruption context is restored afterwards.
template <class F>
uint32_t SiteOf(F&& f) {
    CorruptionContext& context = CurrentCorruptionContext();
    const CorruptionContext saved = context;
    context.armed = true;
    uint32_t site = 0;
    try {
        f();
    } catch (const CorruptionError& e) {
        site = e.site;
    }
    context = saved;
    return site;
}

}  // namespace qvl::test
