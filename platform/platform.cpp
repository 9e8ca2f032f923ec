// The parts of the platform interface that are the same on every OS: the installed platform
// and the forwarding wrappers.
#include "platform/platform.h"

#include <atomic>

namespace qvl::platform {
namespace {

// nullptr means the OS platform.
std::atomic<Platform*> g_installed{nullptr};

}  // namespace

Platform& Current() {
    Platform* p = g_installed.load(std::memory_order_acquire);
    return p ? *p : Os();
}

void Install(Platform* p) {
    g_installed.store(p, std::memory_order_release);
}

ScopedInstall::ScopedInstall(Platform& p) : previous_(g_installed.load(std::memory_order_acquire)) {
    Install(&p);
}

ScopedInstall::~ScopedInstall() {
    Install(previous_);
}

OsError PlatformWrapper::Open(const char* path, uint32_t mode, OpenDisposition disposition,
                              std::unique_ptr<File>* out) {
    std::unique_ptr<File> f;
    const OsError rc = target_.Open(path, mode, disposition, &f);
    if (rc == kOk && out) *out = WrapFile(path ? path : "", mode, disposition, std::move(f));
    return rc;
}

OsError PlatformWrapper::CreateTempFile(const char* dir, std::unique_ptr<File>* out,
                                        std::string* path) {
    std::unique_ptr<File> f;
    std::string name;
    const OsError rc = target_.CreateTempFile(dir, &f, &name);
    if (rc != kOk) return rc;
    if (path) *path = name;
    if (out) {
        *out = WrapFile(name, kModeReadWrite | kModeDenyAll, OpenDisposition::kCreateNew,
                        std::move(f));
    }
    return rc;
}

}  // namespace qvl::platform
