#include "engine/write_gather.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "engine/os_file.h"
#include "platform/fault_platform.h"
#include "tests/support/scratch_dir.h"

namespace qvl {
namespace {

using Span = std::pair<uint32_t, uint32_t>;  // offset, length
constexpr uint32_t kRun = WriteGather::kMaxRun;

// Block i of a case: its bytes tell offset and length apart from every other block's.
std::vector<uint8_t> BlockBytes(uint32_t offset, uint32_t length) {
    std::vector<uint8_t> v(length);
    for (uint32_t j = 0; j < length; ++j) v[j] = static_cast<uint8_t>((offset + j) * 7 + j / 256);
    return v;
}

// The write calls that reach the platform, and the file's bytes read back through the key, are
// those of the runs the blocks make.
TEST(WriteGather, WritesRunsOfBlocksThatFollowEachOther) {
    struct Case {
        const char* what;
        std::vector<Span> blocks;  // in the order they are written
        std::vector<Span> calls;   // the writes that reach the file
    };
    const Case cases[] = {
        {"one block", {{512, 4096}}, {{512, 4096}}},
        {"a run", {{0, 4096}, {4096, 256}, {4352, 4096}}, {{0, 8448}}},
        {"a gap ends the run", {{0, 4096}, {8192, 4096}, {12288, 256}}, {{0, 4096}, {8192, 4352}}},
        {"a block before the run ends it",
         {{8192, 4096}, {0, 4096}, {4096, 4096}},
         {{8192, 4096}, {0, 8192}}},
        {"a full run is written",
         {{0, kRun - 4096}, {kRun - 4096, 4096}, {kRun, 4096}},
         {{0, kRun}, {kRun, 4096}}},
        {"a block that would overfill the run starts the next",
         {{0, kRun - 256}, {kRun - 256, 512}},
         {{0, kRun - 256}, {kRun - 256, 512}}},
        {"a block as long as a run goes alone",
         {{0, 256}, {256, kRun}, {kRun + 256, 256}},
         {{0, 256}, {256, kRun}, {kRun + 256, 256}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchFile path;
        platform::FaultPlatform faults;
        platform::ScopedInstall install(faults);
        OsFile f;
        ASSERT_EQ(f.Open(path.c_str(), platform::kModeCreate | 0x42, "owner"), 0);
        faults.StartRecording();
        {
            WriteGather gather;
            for (const Span& b : c.blocks) {
                auto bytes = BlockBytes(b.first, b.second);
                const auto plain = bytes;
                gather.Write(f, b.first, bytes.data(), b.second);
                EXPECT_EQ(bytes, plain);  // the caller's block is left as it was
            }
            gather.Drain(f);
            EXPECT_EQ(gather.Pending(), 0u);
        }
        std::vector<Span> calls;
        for (const platform::IoEvent& e : faults.Log())
            if (e.kind == platform::IoEvent::Kind::kWrite) calls.emplace_back(e.offset, e.length);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(f.WriteError(), 0u);
        for (const Span& b : c.blocks) {
            std::vector<uint8_t> back(b.second);
            f.ReadExactly(b.first, back.data(), b.second);
            EXPECT_EQ(back, BlockBytes(b.first, b.second)) << "block at " << b.first;
        }
    }
}

// A run that fails is one failed write: the sticky error, and nothing after it is written.
TEST(WriteGather, AFailedRunIsTheFilesStickyError) {
    test::ScratchFile path;
    platform::FaultPlatform faults;
    platform::ScopedInstall install(faults);
    OsFile f;
    ASSERT_EQ(f.Open(path.c_str(), platform::kModeCreate | 0x42, nullptr), 0);
    faults.FailWrite(1, platform::kErrDiskFull);
    WriteGather gather;
    auto a = BlockBytes(0, 4096);
    auto b = BlockBytes(8192, 4096);
    gather.Write(f, 0, a.data(), 4096);
    gather.Write(f, 4096, a.data(), 4096);
    gather.Write(f, 8192, b.data(), 4096);  // writes the first run, which fails
    gather.Drain(f);
    EXPECT_EQ(f.WriteError(), static_cast<uint32_t>(platform::kErrDiskFull));
    EXPECT_EQ(faults.Calls(platform::FaultOp::kWrite), 1u);
    EXPECT_EQ(f.Length(), 0u);
}

}  // namespace
}  // namespace qvl
