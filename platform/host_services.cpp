/*
 * Keeps the installed services in one atomic pointer and falls back to the operating system's own
 * while it is null.
 */
#include "platform/host_services.h"

#include <atomic>

namespace qvl::platform {

namespace {
std::atomic<HostServices*> installed{nullptr};
}  // namespace

HostServices& Host() {
    HostServices* h = installed.load(std::memory_order_acquire);
    return h != nullptr ? *h : OsHost();
}

void InstallHost(HostServices* h) {
    installed.store(h, std::memory_order_release);
}

}  // namespace qvl::platform
