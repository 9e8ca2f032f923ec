// Every test program reaches the engine with the runtime's host ports installed, as the
// loaded driver does, so corruption reports, lock traces and file-name splits behave as
// in the driver.
#include "interface/host_ports.h"

namespace {

const bool kInstalled = (qvl::InstallRuntimeHostPorts(), true);

}  // namespace
