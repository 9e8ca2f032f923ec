// Per-thread instances of thread-local templates, and the start-up service that runs a
// module's hooks at load, unload, thread start and thread end.
#include <cstdint>
#include <cstring>
#include <map>

#include "host/runtime.h"

namespace qvl {
namespace {

// The template looked up last, so that the lookups of one call (several per driver operation)
// skip the map. Blocks live until the thread ends, so the cached pointer stays valid.
struct LastLookup {
    ThreadTemplate* tmpl;
    void* block;
};
thread_local LastLookup tLast = {nullptr, nullptr};

// The calling thread's blocks, one per template; destroyed when the thread ends.
struct ThreadBlocks {
    std::map<ThreadTemplate*, void*> blocks;
    ~ThreadBlocks() {
        for (auto& kv : blocks) {
            if (kv.first->destroy) kv.first->destroy(kv.second);
            Orv_Free(kv.second);
            tLast.tmpl = nullptr;
        }
    }
};

thread_local ThreadBlocks tBlocks;

void* BlockOf(ThreadTemplate* tmpl) {
    LastLookup& last = tLast;
    if (tmpl == last.tmpl) return last.block;
    auto it = tBlocks.blocks.find(tmpl);
    if (it != tBlocks.blocks.end()) {
        last = {tmpl, it->second};
        return it->second;
    }
    void* block = Orv_Alloc(tmpl->size);
    if (!block) {
        Orv_rterr(8, "THR_GetInstance: out of memory");
        return nullptr;
    }
    if (tmpl->initial) std::memcpy(block, tmpl->initial, tmpl->size);
    tBlocks.blocks.emplace(tmpl, block);
    tLast = {tmpl, block};
    return block;
}

}  // namespace

extern "C" {

void* THR_GetInstance(ThreadTemplate* tmpl, const void* place) {
    if (!tmpl) return nullptr;
    char* block = static_cast<char*>(BlockOf(tmpl));
    if (!block) return nullptr;
    std::uintptr_t offset = 0;
    if (place) {
        offset = tmpl->initial ? reinterpret_cast<std::uintptr_t>(place) -
                                     reinterpret_cast<std::uintptr_t>(tmpl->initial)
                               : reinterpret_cast<std::uintptr_t>(place);
    }
    if (offset >= tmpl->size && tmpl->size) {
        Orv_rterr(1, "THR_GetInstance: the variable lies outside its template");
        return block;
    }
    return block + offset;
}

// Start-up: hooks run in table order at load and thread start and in reverse order at
// thread end and unload, so that what a hook set up is still there while later hooks undo
// their own part.
std::int32_t sysinit(const ModuleDesc* module) {
    if (!module) return 0;
    for (std::uint32_t i = 0; i < module->nHooks; ++i)
        if (module->hooks[i].onLoad) module->hooks[i].onLoad();
    return 1;
}

void systerm(const ModuleDesc* module) {
    if (!module) return;
    for (std::uint32_t i = module->nHooks; i-- > 0;)
        if (module->hooks[i].onUnload) module->hooks[i].onUnload();
}

void systhrinit(const ModuleDesc* module) {
    if (!module) return;
    for (std::uint32_t i = 0; i < module->nHooks; ++i)
        if (module->hooks[i].onThreadStart) module->hooks[i].onThreadStart();
}

void systhrterm(const ModuleDesc* module) {
    if (!module) return;
    for (std::uint32_t i = module->nHooks; i-- > 0;)
        if (module->hooks[i].onThreadEnd) module->hooks[i].onThreadEnd();
}

void Orv_init(const char*) {
    // The stand-in keeps no per-module registration.
}

}  // extern "C"

}  // namespace qvl
