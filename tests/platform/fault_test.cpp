// The fault-injecting platform: chosen calls fail or come up short, and the recorded writes
// rebuild what a power loss could leave.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fault_platform.h"
#include "tests/support/scratch_dir.h"

namespace qvl::platform {
namespace {

// Exercises a platform wrapper that makes chosen file calls fail or fall short, and a log from
// which file contents after a power loss are rebuilt. Two tests add a FaultRule, run calls through
// a FaultPlatform handle and compare the reported results with the rule. The third records writes,
// flushes and a truncate, then replays the log with different choices of what survived. ReadAll
// goes through Os() instead, so injected faults cannot distort the check of what is on disk.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::unique_ptr<File> f;
    // ASSERT macros need a function returning void, so a failed open is reported here and the null
    // check below ends the read.
    EXPECT_EQ(Os().Open(path.c_str(), 0x40, OpenDisposition::kOpenExisting, &f), kOk);
    if (!f) return {};
    uint32_t n = 0, got = 0;
    f->Length(&n);
    std::vector<uint8_t> bytes(n);
    if (n) f->Read(0, bytes.data(), n, &got);
    return bytes;
}

std::vector<uint8_t> Fill(size_t n, char c) {
    return std::vector<uint8_t>(n, uint8_t(c));
}

TEST(FaultPlatform, WriteRules) {
    // None of these rules sets an operation, and they act on writes. The nth value counts from 1.
    FaultRule sticky;
    sticky.nth = 3;
    sticky.sticky = true;
    // An error does not mean that nothing was written: 16 of the 64 bytes still land before the
    // call reports a full disk.
    FaultRule tornWithError;
    tornWithError.nth = 2;
    tornWithError.keepBytes = 16;
    tornWithError.error = kErrDiskFull;
    FaultRule otherFile;
    otherFile.pathContains = "other";
    // With kOk as the error the call claims success, so the count of 10 is the sole sign of the
    // lost bytes.
    FaultRule shortWrite;
    shortWrite.nth = 1;
    shortWrite.error = kOk;
    shortWrite.keepBytes = 10;

    struct Case {
        const char* what;
        FaultRule rule;
        OsError rc[4];
        uint32_t written[4];
    } cases[] = {
        {"the third and all later writes fail",
         sticky,
         {kOk, kOk, kErrWriteFault, kErrWriteFault},
         {64, 64, 0, 0}},
        {"a torn write with an error",
         tornWithError,
         {kOk, kErrDiskFull, kOk, kOk},
         {64, 16, 64, 64}},
        {"a rule for another file", otherFile, {kOk, kOk, kOk, kOk}, {64, 64, 64, 64}},
        {"a short write reported as success", shortWrite, {kOk, kOk, kOk, kOk}, {10, 64, 64, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir;
        const std::string path = dir.File("data.qvl");
        FaultPlatform faults;
        faults.AddRule(c.rule);
        std::unique_ptr<File> f;
        ASSERT_EQ(faults.Open(path.c_str(), 0x142, OpenDisposition::kCreateAlways, &f), kOk);
        for (int i = 0; i < 4; ++i) {
            // Every write has its own letter and its own 64-byte block, so a misplaced byte shows
            // which write it came from.
            const auto bytes = Fill(64, char('a' + i));
            // Starts at 99 so that an expected count of 0 must really be stored by the failing
            // call.
            uint32_t written = 99;
            EXPECT_EQ(f->Write(64 * i, bytes.data(), 64, &written), c.rc[i]) << "write " << i;
            EXPECT_EQ(written, c.written[i]) << "write " << i;
            if (c.rc[i] != kOk) {
                EXPECT_EQ(f->LastError(), c.rc[i]);
            }
        }
        f.reset();
        // Only what the writes reported reached the file.
        const auto disk = ReadAll(path);
        for (int i = 0; i < 4; ++i) {
            for (uint32_t k = 0; k < 64; ++k) {
                const size_t at = 64 * i + k;
                const uint8_t expect = k < c.written[i] ? uint8_t('a' + i) : 0;
                // Offsets past the end of the file count as zero, because the sticky case leaves
                // 128 bytes while the loops cover 256. In the torn case bytes 64 to 79 hold b, and
                // 80 to 127 are the gap left before the third write at 128.
                ASSERT_EQ(at < disk.size() ? disk[at] : 0, expect) << "byte " << at;
            }
        }
        // Failed and shortened writes are counted as well.
        EXPECT_EQ(faults.Calls(FaultOp::kWrite), 4u);
    }
}

TEST(FaultPlatform, ReadAndFlushRules) {
    test::ScratchDir dir;
    const std::string path = dir.File("data.qvl");
    ASSERT_EQ(WriteImage(path, Fill(128, 'r')), kOk);
    FaultPlatform faults;
    FaultRule shortRead;
    shortRead.op = FaultOp::kRead;
    shortRead.nth = 2;
    shortRead.error = kOk;
    shortRead.keepBytes = 10;
    faults.AddRule(shortRead);
    // The two earlier reads do not use up this rule: it fires on the first flush. Not being
    // sticky, it lets the second flush succeed, so one short read and one failed flush make two
    // fired faults.
    FaultRule failFlush;
    failFlush.op = FaultOp::kFlush;
    failFlush.error = kErrWriteFault;
    faults.AddRule(failFlush);

    std::unique_ptr<File> f;
    ASSERT_EQ(faults.Open(path.c_str(), 0x42, OpenDisposition::kOpenExisting, &f), kOk);
    std::vector<uint8_t> buf(128);
    uint32_t got = 0;
    EXPECT_EQ(f->Read(0, buf.data(), 128, &got), kOk);
    EXPECT_EQ(got, 128u);
    EXPECT_EQ(f->Read(0, buf.data(), 128, &got), kOk);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(f->Flush(), kErrWriteFault);
    EXPECT_EQ(f->Flush(), kOk);
    EXPECT_EQ(faults.FaultsFired(), 2u);
    faults.ClearRules();
    EXPECT_EQ(f->Read(0, buf.data(), 128, &got), kOk);
    EXPECT_EQ(got, 128u);
}

// Replay takes the first entries of the log up to a given count. Flushed changes stay, and the
// callback decides for each unflushed one whether it survived; without a callback they are all
// kept.
TEST(FaultPlatform, ReplayRebuildsWhatAPowerLossCouldLeave) {
    test::ScratchDir dir;
    const std::string path = dir.File("data.qvl");
    const std::string other = dir.File("other.qvl");
    ASSERT_EQ(WriteImage(path, Fill(64, 'o')), kOk);  // the contents before recording

    FaultPlatform faults;
    std::unique_ptr<File> f, g;
    ASSERT_EQ(faults.Open(path.c_str(), 0x42, OpenDisposition::kOpenExisting, &f), kOk);
    faults.StartRecording();  // snapshots the file already open
    ASSERT_EQ(faults.Open(other.c_str(), 0x142, OpenDisposition::kOpenAlways, &g), kOk);
    ASSERT_EQ(f->Write(64, Fill(64, 'A').data(), 64, nullptr), kOk);
    ASSERT_EQ(g->Write(0, Fill(64, 'x').data(), 64, nullptr), kOk);
    ASSERT_EQ(g->Flush(), kOk);  // flushes the other file only
    ASSERT_EQ(f->Flush(), kOk);
    // Marks the log just after the flush of f, so a replay of one entry fewer stops before that
    // flush while still including the flush of the other file.
    const size_t afterFlush = faults.Log().size();
    ASSERT_EQ(f->Write(0, Fill(64, 'B').data(), 64, nullptr), kOk);
    // Cuts the 128-byte file to 96, leaving 32 of the 64 A bytes.
    ASSERT_EQ(f->Truncate(96), kOk);
    const auto log = faults.Log();

    const auto o = Fill(64, 'o'), a = Fill(64, 'A'), b = Fill(64, 'B');
    // Takes x by value, so the shared o, a and b blocks stay unchanged between comparisons; take
    // must not exceed the size of y.
    auto cat = [](std::vector<uint8_t> x, const std::vector<uint8_t>& y, size_t take) {
        x.insert(x.end(), y.begin(), y.begin() + take);
        return x;
    };
    const auto none = [](size_t) { return false; };
    // Nothing replayed: the snapshot.
    EXPECT_EQ(ReplayImage(log, path, 1, none), o);
    // Everything since the last flush lost.
    EXPECT_EQ(ReplayImage(log, path, log.size(), none), cat(o, a, 64));
    // Everything kept (a process crash: the OS still wrote it all).
    EXPECT_EQ(ReplayImage(log, path, log.size()), cat(b, a, 32));
    // Any subset of the unflushed changes: here the truncate survived, the write did not.
    const size_t truncateAt = log.size() - 1;
    // The truncate is the last log entry. Keeping it and dropping the write of B gives 64 bytes of
    // o and 32 of A, a state that the calls in their order never produced.
    EXPECT_EQ(ReplayImage(log, path, log.size(), [&](size_t i) { return i == truncateAt; }),
              cat(o, a, 32));
    // Before the flush, the write of A may be lost as well.
    EXPECT_EQ(ReplayImage(log, path, afterFlush - 1, none), o);
    // The other file was flushed through its own handle, so its write survives even when every
    // unflushed change is dropped.
    EXPECT_EQ(ReplayImage(log, other, log.size(), none), Fill(64, 'x'));

    // An image written back is what the next open reads.
    f.reset();
    ASSERT_EQ(WriteImage(path, cat(o, a, 64)), kOk);
    EXPECT_EQ(ReadAll(path), cat(o, a, 64));
}

}  // namespace
}  // namespace qvl::platform
