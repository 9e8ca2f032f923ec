// The engine's host ports (engine/host_ports.h) over the runtime's services: corruption
// reports go to the runtime's file error (armed) or runtime error (not armed) with the
// runtime's message text for it, refused locks to the table's trace object, and file names
// are split by the runtime's file-name parser.
//
// The driver installs them when it is loaded; a program that links the driver's libraries
// itself (the tests, the bench) installs them the same way before its first call.
//
// Thread-safety: the ports hold no state of their own; the runtime's services they call are
// per thread or locked.
#pragma once

namespace qvl {

// Installs the runtime's ports for the engine. Idempotent.
void InstallRuntimeHostPorts();

}  // namespace qvl
