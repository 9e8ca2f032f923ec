// Locks and deny modes between two processes: the test holds a handle with locks and starts
// this program again as a probe, which must see them exactly as a second handle in this
// process would.
#include "tests/platform/probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "tests/support/scratch_dir.h"

namespace qvl::test {
namespace {

std::string g_self;

// What the parent holds while the probe runs: a read/write deny-none handle with these locks.
constexpr uint32_t kParentLocks[][2] = {{0x80000000u, 1}, {0x800003FFu, 1}, {0x80000406u, 1}};

struct Probe {
    const char* name;
    bool isLock;    // else an open
    uint32_t a, b;  // lock: offset and length; open: mode word
    int expect;     // lock: 1 taken, 0 refused; open: the platform's error number
};
constexpr Probe kProbes[] = {
    {"lock_slot0", true, 0x80000000u, 1, 0},
    {"lock_writer_byte", true, 0x800003FFu, 1, 0},
    {"lock_all_slots", true, 0x80000000u, 1023, 0},
    {"lock_item5", true, 0x80000406u, 1, 0},
    {"lock_slot1", true, 0x80000001u, 1, 1},
    {"open_deny_none", false, 0x42, 0, static_cast<int>(platform::kOk)},
    {"open_deny_write", false, 0x22, 0, static_cast<int>(platform::kErrAccessDenied)},
    {"open_deny_all", false, 0x12, 0, static_cast<int>(platform::kErrAccessDenied)},
    {"open_read_deny_none", false, 0x40, 0, static_cast<int>(platform::kOk)},
};

}  // namespace

void SetSelfPath(const char* argv0) {
    std::error_code ec;
    auto p = std::filesystem::absolute(argv0, ec);
    g_self = ec ? std::string(argv0) : p.string();
}
const std::string& SelfPath() {
    return g_self;
}

int RunProbe(const char* dataFile, const char* resultFile) {
    using namespace platform;
    std::ofstream out(resultFile);
    std::unique_ptr<File> f;
    const OsError rc = Os().Open(dataFile, 0x42, OpenDisposition::kOpenExisting, &f);
    out << "open=" << static_cast<int>(rc) << "\n";
    if (rc != kOk) return 1;
    for (const Probe& p : kProbes) {
        int result;
        if (p.isLock) {
            result = f->Lock(p.a, p.b) ? 1 : 0;
        } else {
            std::unique_ptr<File> g;
            result = static_cast<int>(Os().Open(dataFile, p.a, OpenDisposition::kOpenExisting, &g));
        }
        out << p.name << "=" << result << "\n";
    }
    return 0;
}

namespace {

TEST(PlatformProcesses, ASecondProcessSeesLocksAndDenyModes) {
    using namespace platform;
    if (g_self.empty() || !std::filesystem::exists(g_self) || g_self.find(' ') != std::string::npos)
        GTEST_SKIP() << "cannot start this program again";
    ScratchDir dir;
    if (dir.path().find(' ') != std::string::npos) GTEST_SKIP() << "scratch path has a space";
    const std::string data = dir.File("shared.qvl");
    const std::string result = dir.File("result.txt");

    std::unique_ptr<File> f;
    ASSERT_EQ(Os().Open(data.c_str(), 0x142, OpenDisposition::kOpenAlways, &f), kOk);
    for (const auto& l : kParentLocks) ASSERT_TRUE(f->Lock(l[0], l[1]));

    const std::string command = g_self + " --probe " + data + " " + result;
    std::fflush(nullptr);
    (void)std::system(command.c_str());

    std::map<std::string, int> seen;
    std::ifstream in(result);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) seen[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    ASSERT_EQ(seen.count("open"), 1u) << "the probe did not run: " << command;
    ASSERT_EQ(seen["open"], static_cast<int>(kOk));
    for (const Probe& p : kProbes) {
        ASSERT_EQ(seen.count(p.name), 1u) << p.name;
        EXPECT_EQ(seen[p.name], p.expect) << p.name;
    }
    // The probe's own lock ended with its process.
    EXPECT_TRUE(f->Lock(0x80000001u, 1));
}

}  // namespace
}  // namespace qvl::test
