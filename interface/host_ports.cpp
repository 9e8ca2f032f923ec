/*
 * Connects the engine's three port interfaces to the runtime's services. InstallRuntimeHostPorts
 * hands the engine the addresses of three file-level objects, and the engine then reaches the
 * runtime through their virtual methods. Installing again passes the same addresses.
 */
#include "interface/host_ports.h"

#include "engine/host_ports.h"
#include "host/error_codes.h"
#include "host/runtime.h"

namespace qvl {

namespace {

class RuntimeCorruptionReports final : public CorruptionReports {
  public:
    const char* CorruptionMessage() override { return Orv_IsfGetMsg(msg::kCorruption); }
    void FileError(const char* text, const char* code) override { Orv_setfileerror(text, code); }
    void RuntimeError(const char* text) override { Orv_rterr(0, text); }
};

class TraceFileLockTraces final : public LockTraces {
  public:
    // Writes nothing while the trace is not logging; otherwise a start line, when one is due, has
    // to come before the message.
    void LockRefused(void* trace, int error) override {
        TraceFile* t = static_cast<TraceFile*>(trace);
        if (!t->logging) return;
        if (t->NeedsStartLine()) t->StartLine();
        t->Message("LockFile failed with error ");
        t->Line().cat(static_cast<int32_t>(error));
        t->Message(nullptr);
    }
};

class RuntimeFileNames final : public FileNames {
  public:
    bool Split(const char* path, FileNameParts* out) override {
        char drive[kMaxPath], dir[kMaxPath], name[kMaxPath], ext[kMaxPath];
        // A failed parse leaves out untouched, so a caller may read the parts only after true.
        if (WslUtil_ParseFileName(path, drive, dir, name, ext) != 0) return false;
        *out = {drive, dir, name, ext};
        return true;
    }
};

RuntimeCorruptionReports g_reports;
TraceFileLockTraces g_traces;
RuntimeFileNames g_names;

}  // namespace

void InstallRuntimeHostPorts() {
    InstallHostPorts({&g_reports, &g_traces, &g_names});
}

}  // namespace qvl
