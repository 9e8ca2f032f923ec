// Files: reading and writing at offsets, the length limit, open errors, the sharing rules of
// the mode word between two handles, and delete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/scratch_dir.h"

namespace qvl::platform {
namespace {

std::unique_ptr<File> MustOpen(const std::string& path, uint32_t mode,
                               OpenDisposition d = OpenDisposition::kOpenAlways) {
    std::unique_ptr<File> f;
    EXPECT_EQ(Os().Open(path.c_str(), mode, d, &f), kOk) << path << " mode " << mode;
    return f;
}

uint32_t LengthOf(File& f) {
    uint32_t n = 0xDEADBEEF;
    EXPECT_EQ(f.Length(&n), kOk);
    return n;
}

TEST(PlatformFile, ReadWriteLengthTruncate) {
    test::ScratchDir dir;
    auto f = MustOpen(dir.File("a.qvl"), kModeReadWrite | kModeDenyNone);
    ASSERT_TRUE(f);
    EXPECT_EQ(LengthOf(*f), 0u);

    // Reading an empty file returns nothing and no error.
    char buf[256];
    uint32_t got = 99;
    EXPECT_EQ(f->Read(0, buf, 64, &got), kOk);
    EXPECT_EQ(got, 0u);

    // A write past the end leaves a gap that reads as zeros.
    std::vector<char> block(64, 'x');
    uint32_t written = 0;
    ASSERT_EQ(f->Write(128, block.data(), 64, &written), kOk);
    EXPECT_EQ(written, 64u);
    EXPECT_EQ(LengthOf(*f), 192u);
    std::memset(buf, 1, sizeof buf);
    ASSERT_EQ(f->Read(0, buf, 256, &got), kOk);
    EXPECT_EQ(got, 192u);  // short: only what exists
    for (int i = 0; i < 128; ++i) ASSERT_EQ(buf[i], 0) << i;
    for (int i = 128; i < 192; ++i) ASSERT_EQ(buf[i], 'x') << i;

    EXPECT_EQ(f->Flush(), kOk);
    EXPECT_EQ(f->Truncate(150), kOk);
    EXPECT_EQ(LengthOf(*f), 150u);
    EXPECT_EQ(f->Truncate(300), kOk);  // growing reads zeros in the new part
    ASSERT_EQ(f->Read(128, buf, 172, &got), kOk);
    EXPECT_EQ(got, 172u);
    for (int i = 0; i < 22; ++i) ASSERT_EQ(buf[i], 'x') << i;
    for (int i = 22; i < 172; ++i) ASSERT_EQ(buf[i], 0) << i;

    // A read-only handle on the same file reads but refuses to change it.
    auto r = MustOpen(dir.File("a.qvl"), kModeRead | kModeDenyNone);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Read(128, buf, 1, &got), kOk);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(r->Write(0, block.data(), 64, &written), kErrAccessDenied);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(r->LastError(), kErrAccessDenied);
    EXPECT_EQ(r->Truncate(0), kErrAccessDenied);
    EXPECT_EQ(r->Flush(), kOk);
    EXPECT_EQ(LengthOf(*f), 300u);
}

// The lock area begins at 0x80000000: no write or truncate may make the file reach it, and a
// refused one changes nothing.
TEST(PlatformFile, NoWriteReachesTheLockArea) {
    test::ScratchDir dir;
    auto f = MustOpen(dir.File("limit.qvl"), kModeReadWrite | kModeDenyNone);
    ASSERT_TRUE(f);
    std::vector<char> block(128, 'y');
    ASSERT_EQ(f->Write(0, block.data(), 64, nullptr), kOk);

    struct Case {
        uint32_t offset, len;
    } cases[] = {
        {0x7FFFFFC0u, 64},   // ends exactly at 0x80000000
        {0x7FFFFFFFu, 1},    // its last byte would be 0x7FFFFFFF, the file 0x80000000 long
        {0x7FFFFFC0u, 128},  // straddles the limit: not even the part below is written
        {0x80000000u, 64},   // inside the lock area
        {0xFFFFFFC0u, 128},  // the end does not fit in 32 bits
    };
    for (const Case& c : cases) {
        uint32_t written = 7;
        EXPECT_EQ(f->Write(c.offset, block.data(), c.len, &written), kErrDiskFull)
            << std::hex << c.offset << "+" << c.len;
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(LengthOf(*f), 64u);
    }
    EXPECT_EQ(f->LastError(), kErrDiskFull);
    EXPECT_EQ(f->Truncate(0x80000000u), kErrDiskFull);
    EXPECT_EQ(f->Truncate(0xFFFFFFFFu), kErrDiskFull);
    EXPECT_EQ(LengthOf(*f), 64u);
}

TEST(PlatformFile, OpenErrors) {
    test::ScratchDir dir;
    const std::string existing = dir.File("there.qvl");
    ASSERT_TRUE(MustOpen(existing, kModeReadWrite | kModeDenyNone));
    struct Case {
        const char* what;
        std::string path;
        OpenDisposition d;
        uint32_t mode;
        OsError expect;
    } cases[] = {
        {"missing file", dir.File("none.qvl"), OpenDisposition::kOpenExisting, 0x42,
         kErrFileNotFound},
        {"missing directory", dir.File("no/such.qvl"), OpenDisposition::kOpenAlways, 0x42,
         kErrPathNotFound},
        {"empty name", "", OpenDisposition::kOpenAlways, 0x42, kErrPathNotFound},
        {"exclusive create of an existing file", existing, OpenDisposition::kCreateNew, 0x42,
         kErrFileExists},
        {"a directory", dir.path(), OpenDisposition::kOpenExisting, 0x40, kErrAccessDenied},
    };
    for (const Case& c : cases) {
        std::unique_ptr<File> f;
        EXPECT_EQ(Os().Open(c.path.c_str(), c.mode, c.d, &f), c.expect) << c.what;
        EXPECT_FALSE(f) << c.what;
    }
}

TEST(PlatformFile, ModeWordHelpers) {
    EXPECT_EQ(NormalizeMode(0x02), 0x42u);  // compatibility without create bits: deny none
    EXPECT_EQ(NormalizeMode(0x00), 0x40u);
    EXPECT_EQ(NormalizeMode(0x102), 0x102u);  // create bits keep compatibility as it is
    EXPECT_EQ(NormalizeMode(0x22), 0x22u);
    EXPECT_EQ(DispositionFromMode(0x42), OpenDisposition::kOpenExisting);
    EXPECT_EQ(DispositionFromMode(0x142), OpenDisposition::kOpenAlways);
    EXPECT_EQ(DispositionFromMode(0x342), OpenDisposition::kCreateAlways);
}

// Two handles of one process on one file, opened one after the other: the second open is
// refused (5) when its access is denied by the first one's sharing or its sharing denies the
// first one's access.
TEST(PlatformFile, SharingBetweenTwoHandles) {
    struct Case {
        uint32_t first, second;
        OsError expect;
    } cases[] = {
        {0x42, 0x42, kOk},               // deny none, read/write twice
        {0x02, 0x42, kOk},               // compatibility without create bits is deny none
        {0x142, 0x142, kOk},             // compatibility with the create bit shares too
        {0x22, 0x42, kErrAccessDenied},  // deny write refuses a writer ...
        {0x22, 0x40, kOk},               // ... but not a reader
        {0x42, 0x22, kErrAccessDenied},  // an existing writer refuses deny write
        {0x40, 0x22, kOk},               // an existing reader does not
        {0x20, 0x20, kOk},               // two readers that both deny write
        {0x12, 0x40, kErrAccessDenied},  // deny all refuses everything
        {0x40, 0x10, kErrAccessDenied},  // and cannot join anyone
        {0x32, 0x40, kErrAccessDenied},  // deny read shares nothing
        {0x41, 0x22, kErrAccessDenied},  // write-only access is a writer
    };
    test::ScratchDir dir;
    const std::string path = dir.File("share.qvl");
    ASSERT_TRUE(MustOpen(path, 0x42));
    for (const Case& c : cases) {
        auto a = MustOpen(path, c.first, OpenDisposition::kOpenExisting);
        ASSERT_TRUE(a);
        std::unique_ptr<File> b;
        EXPECT_EQ(Os().Open(path.c_str(), c.second, OpenDisposition::kOpenExisting, &b), c.expect)
            << std::hex << "first 0x" << c.first << " second 0x" << c.second;
        // Closing the first handle lifts its sharing restrictions.
        b.reset();
        a.reset();
        EXPECT_TRUE(MustOpen(path, c.second, OpenDisposition::kOpenExisting));
    }
}

// Threads that open one file with deny all at the same moment: exactly one of them gets in,
// never none and never two.
TEST(PlatformFile, RacingExclusiveOpensLetExactlyOneIn) {
    test::ScratchDir dir;
    const std::string path = dir.File("race.qvl");
    ASSERT_TRUE(MustOpen(path, 0x42));
    constexpr int kThreads = 4;
    for (int round = 0; round < 20; ++round) {
        // The threads start together at a spinning gate: the standard barrier's wait has lost
        // wake-ups under the Windows threads layer and could hang the test.
        std::atomic<int> arrived{0};
        std::atomic<int> winners{0};
        std::unique_ptr<File> held[kThreads];
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                arrived.fetch_add(1);
                while (arrived.load() < kThreads) std::this_thread::yield();
                if (Os().Open(path.c_str(), 0x12, OpenDisposition::kOpenExisting, &held[t]) == kOk)
                    ++winners;
            });
        }
        for (auto& th : threads) th.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
    }
}

TEST(PlatformFile, RefusedCreateKeepsTheContents) {
    test::ScratchDir dir;
    const std::string path = dir.File("keep.qvl");
    auto a = MustOpen(path, kModeReadWrite | kModeDenyWrite);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->Write(0, "0123456789", 10, nullptr), kOk);
    std::unique_ptr<File> b;
    EXPECT_EQ(Os().Open(path.c_str(), 0x342, OpenDisposition::kCreateAlways, &b), kErrAccessDenied);
    EXPECT_EQ(LengthOf(*a), 10u);
    a.reset();
    auto c = MustOpen(path, 0x342, OpenDisposition::kCreateAlways);
    ASSERT_TRUE(c);
    EXPECT_EQ(LengthOf(*c), 0u);
}

TEST(PlatformFile, DeleteRefusesOpenFiles) {
    test::ScratchDir dir;
    const std::string path = dir.File("del.qvl");
    auto f = MustOpen(path, kModeRead | kModeDenyNone);
    ASSERT_TRUE(f);
    EXPECT_EQ(Os().Delete(path.c_str()), kErrAccessDenied);
    f.reset();
    EXPECT_EQ(Os().Delete(path.c_str()), kOk);
    EXPECT_EQ(Os().Delete(path.c_str()), kErrFileNotFound);
    EXPECT_EQ(Os().Delete(dir.File("no/such.qvl").c_str()), kErrPathNotFound);
}

}  // namespace
}  // namespace qvl::platform
