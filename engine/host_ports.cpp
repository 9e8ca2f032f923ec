/*
 * Keeps one atomic pointer per port, each starting at a do-nothing default object, so that the
 * accessors can dereference it without a null check.
 */
#include "engine/host_ports.h"

#include <atomic>

namespace qvl {

namespace {

class NoReports final : public CorruptionReports {
  public:
    const char* CorruptionMessage() override { return nullptr; }
    void FileError(const char*, const char*) override {}
    void RuntimeError(const char*) override {}
};

class NoTraces final : public LockTraces {
  public:
    void LockRefused(void*, int) override {}
};

class NoNames final : public FileNames {
  public:
    bool Split(const char*, FileNameParts*) override { return false; }
};

NoReports g_noReports;
NoTraces g_noTraces;
NoNames g_noNames;

std::atomic<CorruptionReports*> g_corruption{&g_noReports};
std::atomic<LockTraces*> g_traces{&g_noTraces};
std::atomic<FileNames*> g_names{&g_noNames};

}  // namespace

void InstallHostPorts(const HostPorts& ports) {
    // A null member puts the default back, even over a port installed earlier.
    g_corruption.store(ports.corruption != nullptr ? ports.corruption : &g_noReports);
    g_traces.store(ports.traces != nullptr ? ports.traces : &g_noTraces);
    g_names.store(ports.names != nullptr ? ports.names : &g_noNames);
}

CorruptionReports& CorruptionPort() {
    // A relaxed load orders nothing but the pointer itself, so the object's contents are visible
    // to other threads only because installation comes before any engine call.
    return *g_corruption.load(std::memory_order_relaxed);
}

LockTraces& LockTracePort() {
    return *g_traces.load(std::memory_order_relaxed);
}

FileNames& FileNamePort() {
    return *g_names.load(std::memory_order_relaxed);
}

}  // namespace qvl
