// The driver library's own translation unit: what exists once per loaded
// library, its load and unload hooks. The entry and the registration record
// live in the interface library, which is linked in whole.
//
// Loading connects the engine's host ports to the runtime and the development
// environment's import flow and driver-string builder to the interface, and
// creates the process-wide objects (the entry's locks, the redirection table,
// the transaction set and the open-file registry) before any call can use them;
// unloading closes every physical file still registered and tears the
// transaction set down. A thread's end frees that thread's own registry list
// through the thread-instance service of the runtime.
//
// Order at unload: the hook must run while everything it touches still
// exists. On Windows the C runtime destroys the library's static objects
// after DllMain has seen the detach. On Linux the unload is registered with
// atexit after those objects were created at load, so it runs (at exit or at
// dlclose) before their destructors.
#include <cstdlib>

#include "devenv/import_flow.h"
#include "devenv/meta_window.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/host_ports.h"
#include "interface/interface_object.h"
#include "interface/redirect_table.h"
#include "platform/platform.h"
#include "tables/open_file_registry.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qvl {
namespace {

void OnLoad() {
    platform::Os();
    InstallRuntimeHostPorts();
    CreateEntryLocks();
    redirect::CreateTable();
    RegistryOnLoad();
    SetImportFlow(&devenv::ImportFile);
    SetMetaWindowFactory(&devenv::NewMetaWindow);
}

void OnUnload() {
    RegistryOnUnload();
}

const ModuleHook kHooks[] = {{&OnLoad, &OnUnload, nullptr, nullptr}};
const ModuleDesc kModule = {"QUORVEL", kHooks, 1};

}  // namespace
}  // namespace qvl

#if defined(_WIN32)

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            qvl::Orv_init(qvl::kModule.name);
            qvl::sysinit(&qvl::kModule);
            break;
        case DLL_PROCESS_DETACH:
            qvl::systerm(&qvl::kModule);
            break;
        default:
            break;
    }
    return TRUE;
}

#else

namespace {

void UnloadDriver() {
    qvl::systerm(&qvl::kModule);
}

__attribute__((constructor)) void LoadDriver() {
    qvl::Orv_init(qvl::kModule.name);
    qvl::sysinit(&qvl::kModule);
    std::atexit(&UnloadDriver);
}

}  // namespace

#endif
