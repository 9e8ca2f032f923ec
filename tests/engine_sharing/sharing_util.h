// Helpers of the sharing tests: scratch directories, opening shared files,
// writing and reading records by text key, and child processes with a role.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/commit.h"
#include "engine/store_file.h"
#include "platform/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace qvl::test {

using State = std::map<std::string, std::string>;

inline constexpr uint32_t kSharedCreate = 0x142;  // read/write, deny none, create
inline constexpr uint32_t kSharedReadOnly = 0x40;

// Opens (creating when missing) a file shared; null on failure.
std::unique_ptr<StoreFile> OpenFile(const std::string& path, uint32_t mode = kSharedCreate,
                                    int* error = nullptr);

// Record changes, in writer mode. Put replaces a record with the same key.
void Put(StoreFile& f, const std::string& key, const std::string& value);
void Erase(StoreFile& f, const std::string& key);
// Enter writer mode, apply the changes, leave writer mode (commit). Returns
// the commit's result.
int Update(StoreFile& f, const State& puts, const std::vector<std::string>& erases = {});

// Every record but the empty-key record and the transaction marker. Leaves
// the presence lock as the read found it (callers Release).
State ReadAll(StoreFile& f);
// Reads in its own operation: refresh, read, release.
State ReadOperation(StoreFile& f);
bool Has(StoreFile& f, const std::string& key);

// The page number of the first leaf (refreshing first when no presence
// lock is held; callers Release).
int32_t FirstLeaf(StoreFile& f);

// Commits of its own leave their log pending, or copy it home at once, for
// the life of the object.
class ScopedLazyHome {
  public:
    explicit ScopedLazyHome(bool on, uint32_t reach = kPendingLogReach)
        : was_(LazyHome()), reach_(PendingLogReach()) {
        SetLazyHome(on, reach);
    }
    ~ScopedLazyHome() { SetLazyHome(was_, reach_); }
    ScopedLazyHome(const ScopedLazyHome&) = delete;
    ScopedLazyHome& operator=(const ScopedLazyHome&) = delete;

  private:
    bool was_;
    uint32_t reach_;
};

// A state of n records "k0000".. with values of `size` bytes made from seed.
State MakeState(int n, int size, int seed);

// Child processes: the test program started again as
//   <program> --role <name> <args...>
// main.cpp dispatches roles to RunRole.
void SetProgramPath(const char* argv0);
int RunRole(const std::string& role, const std::vector<std::string>& args);

// The OS platform without flushes: crash tests model the disk themselves
// and need no data on the device.
platform::Platform& NoSyncPlatform();

// Signals between processes: files in a directory.
void Signal(const std::string& path, const std::string& text = "");
// Waits until the file exists (gives up after a generous limit, returning
// false); its text in *text.
bool AwaitSignal(const std::string& path, std::string* text = nullptr);
bool Exists(const std::string& path);
void SleepMs(uint32_t ms);

}  // namespace qvl::test
