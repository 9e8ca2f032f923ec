// The storage engine's ports to the program that hosts it: the only three things the engine
// asks of its host. The engine calls nothing of the runtime itself; the driver installs
// implementations over the runtime's services when it is loaded (interface/host_ports.h).
//
//   CorruptionReports  where the fatal corruption error is reported (engine/corruption.h)
//   LockTraces         the line a table's trace gets for each refused lock attempt
//   FileNames          how a file name splits into drive, directory, base name and extension
//                      (the transaction set tells its control files apart by these parts)
//
// Until a port is installed its default applies: no host message text, reports and traces go
// nowhere, and no name can be split (a file then adds no control-file location of its own to a
// multi-file transaction). Programs that use the engine without a host (the fuzz targets, qvl)
// run on the defaults.
//
// Thread-safety: InstallHostPorts runs at load, before any engine call; the installed objects
// are called from every thread and must be safe for that.
#pragma once

#include <cstdint>
#include <string>

namespace qvl {

class CorruptionReports {
  public:
    // The host's own wording of "possible data corruption in file", or null for the engine's.
    virtual const char* CorruptionMessage() = 0;
    // The thread is armed: the running operation's file error, its text and its code text.
    virtual void FileError(const char* text, const char* code) = 0;
    // The thread is not armed: a runtime error with this text.
    virtual void RuntimeError(const char* text) = 0;

  protected:
    ~CorruptionReports() = default;
};

class LockTraces {
  public:
    // A lock attempt made for `trace` (the host's trace object the caller handed the lock
    // routine, never null here) was refused with the OS error `error`.
    virtual void LockRefused(void* trace, int error) = 0;

  protected:
    ~LockTraces() = default;
};

// The parts of a file name.
struct FileNameParts {
    std::string drive;  // "C:" or ""
    std::string dir;    // with its trailing separator
    std::string name;   // base name
    std::string ext;    // with its dot
};

class FileNames {
  public:
    // Splits `path`; false when it cannot be split (a part too long).
    virtual bool Split(const char* path, FileNameParts* out) = 0;

  protected:
    ~FileNames() = default;
};

struct HostPorts {
    CorruptionReports* corruption = nullptr;  // null: the default
    LockTraces* traces = nullptr;
    FileNames* names = nullptr;
};

// Installs the ports (null members: the defaults). REQUIRES: the objects outlive their use.
void InstallHostPorts(const HostPorts& ports);

// The installed ports, never null (a default where none was installed).
CorruptionReports& CorruptionPort();
LockTraces& LockTracePort();
FileNames& FileNamePort();

}  // namespace qvl
