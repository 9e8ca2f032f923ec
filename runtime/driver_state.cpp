// Driver state bookkeeping of the runtime: which declarations are bound and open, and the
// check before each operation, which a program or test can make veto chosen operations.
#include <atomic>
#include <map>
#include <mutex>

#include "host/runtime.h"

namespace qvl {
namespace {

struct Counts {
    std::int32_t activations = 0;
    std::int32_t deactivations = 0;
};

// The check and the update run around every operation: their counters are atomic, and the
// check looks at the vetoes under the lock only while there are any.
struct DriverState {
    std::mutex lock;
    std::map<const FileDecl*, Counts> decls;
    std::map<std::int32_t, std::int32_t> vetoes;  // operation (-1: every) -> error
    std::atomic<std::int32_t> vetoCount{0};       // vetoes.size(), changed under the lock
    std::atomic<std::int32_t> checks{0};
    std::atomic<std::int32_t> updates{0};
    std::atomic<std::int32_t> lastUpdateError{0};
};

DriverState& State() {
    static DriverState s;
    return s;
}

}  // namespace

extern "C" {

void Orv_activate_drv(FileDecl* decl, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                      std::int32_t, std::int32_t) {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.decls[decl].activations;
}

void Orv_deactivate_drv(FileDecl* decl) {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.decls[decl].deactivations;
}

std::int32_t drv_check_state(Drv_FCB*, Drv_KCB*, std::int32_t op, std::int32_t, const TempStr*) {
    DriverState& s = State();
    s.checks.fetch_add(1, std::memory_order_relaxed);
    if (s.vetoCount.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.vetoes.find(op);
    if (it == s.vetoes.end()) it = s.vetoes.find(-1);
    return it == s.vetoes.end() ? 0 : it->second;
}

void drv_update_state(Drv_FCB*, Drv_KCB*, std::int32_t, std::int32_t error, std::int32_t) {
    DriverState& s = State();
    s.updates.fetch_add(1, std::memory_order_relaxed);
    s.lastUpdateError.store(error, std::memory_order_relaxed);
}

void Orv_SetStateVeto(std::int32_t op, std::int32_t error) {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    if (error)
        s.vetoes[op] = error;
    else
        s.vetoes.erase(op);
    s.vetoCount.store(static_cast<std::int32_t>(s.vetoes.size()), std::memory_order_release);
}

std::int32_t Orv_ActivateCount(const FileDecl* decl) {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.decls.find(decl);
    return it == s.decls.end() ? 0 : it->second.activations - it->second.deactivations;
}

std::int32_t Orv_DeactivateCount(const FileDecl* decl) {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.decls.find(decl);
    return it == s.decls.end() ? 0 : it->second.deactivations;
}

std::int32_t Orv_CheckStateCount() {
    return State().checks.load();
}

std::int32_t Orv_UpdateStateCount() {
    return State().updates.load();
}

std::int32_t Orv_LastUpdateError() {
    return State().lastUpdateError.load();
}

void Orv_ResetDriverState() {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.decls.clear();
    s.vetoes.clear();
    s.vetoCount.store(0);
    s.checks.store(0);
    s.updates.store(0);
    s.lastUpdateError.store(0);
}

}  // extern "C"

}  // namespace qvl
