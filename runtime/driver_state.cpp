// Driver state bookkeeping of the runtime: which declarations are bound and open, and the
// check before each operation, which a program or test can make veto chosen operations.
#include <map>
#include <mutex>

#include "host/runtime.h"

namespace qvl {
namespace {

struct Counts {
    std::int32_t activations = 0;
    std::int32_t deactivations = 0;
};

struct DriverState {
    std::mutex lock;
    std::map<const FileDecl*, Counts> decls;
    std::map<std::int32_t, std::int32_t> vetoes;  // operation (-1: every) -> error
    std::int32_t checks = 0;
    std::int32_t updates = 0;
    std::int32_t lastUpdateError = 0;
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
    std::lock_guard<std::mutex> g(s.lock);
    ++s.checks;
    auto it = s.vetoes.find(op);
    if (it == s.vetoes.end()) it = s.vetoes.find(-1);
    return it == s.vetoes.end() ? 0 : it->second;
}

void drv_update_state(Drv_FCB*, Drv_KCB*, std::int32_t, std::int32_t error, std::int32_t) {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.updates;
    s.lastUpdateError = error;
}

void Orv_SetStateVeto(std::int32_t op, std::int32_t error) {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    if (error)
        s.vetoes[op] = error;
    else
        s.vetoes.erase(op);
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
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    return s.checks;
}

std::int32_t Orv_UpdateStateCount() {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    return s.updates;
}

std::int32_t Orv_LastUpdateError() {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    return s.lastUpdateError;
}

void Orv_ResetDriverState() {
    DriverState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.decls.clear();
    s.vetoes.clear();
    s.checks = s.updates = s.lastUpdateError = 0;
}

}  // extern "C"

}  // namespace qvl
