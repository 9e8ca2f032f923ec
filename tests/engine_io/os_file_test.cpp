/*
 * Checks OsFile against scratch files: lengths, the key applied on disk, the sticky write error,
 * site codes raised by failed reads, and the open, reopen and merge of sharing modes. Tests open a
 * scratch path, do a few reads or writes, then look at the returned error, the raised site or the
 * handle's state. Platform errors come from a FaultPlatform installed for one scope, or from a
 * second handle whose sharing mode conflicts. Opens return their error, reads raise, and writes
 * only record one, so each write check has to ask WriteError afterwards.
 */
#include "engine/os_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/corruption.h"
#include "host/error_codes.h"
#include "platform/fault_platform.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/site_of.h"

namespace qvl {
namespace {

using test::SiteOf;

namespace fs = std::filesystem;
using platform::kModeCreate;

// Bytes step by 31 and wrap at 256, so seed 5 gives 5, 36, 67. Because 31 is odd, no value repeats
// within 256 bytes, but the sequence then starts over: the two halves of a 512-byte pattern are
// equal.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
    return v;
}

// A length of 100 is refused, while the 64, 256 and 512 used in this suite pass. The file length
// is still 0 after the refused write, which shows that the check comes before any output.
TEST(OsFile, WholeUnitsOnlyAndNothingHappensBeforeTheCheck) {
    test::ScratchFile path;
    OsFile f;
    ASSERT_EQ(f.Open(path.c_str(), kModeCreate | 0x42, nullptr), 0);
    uint8_t buf[128] = {};
    EXPECT_EQ(SiteOf([&] { f.Write(0, buf, 100); }), SiteCode(Site::kWriteLength));
    EXPECT_EQ(f.Length(), 0u);
    EXPECT_EQ(SiteOf([&] { f.Read(0, buf, 100); }), SiteCode(Site::kReadLength));
    EXPECT_EQ(SiteOf([&] { f.ReadExactly(0, buf, 100); }), SiteCode(Site::kReadLength));

    // Reading a header from an empty file gives 0 bytes; requiring them is 2172.
    uint8_t header[512];
    EXPECT_EQ(f.Read(0, header, 512), 0u);
    EXPECT_EQ(SiteOf([&] { f.ReadExactly(0, header, 512); }), SiteCode(Site::kShortRead));
}

// An OsFile that was never opened is quiet: reads give 0 bytes, and a write is dropped without
// setting the error. This differs from a file that lost its handle in a failed reopen, which
// raises on reads and records an error on writes.
TEST(OsFile, WithoutHandleReadsNothingAndWritesNothing) {
    OsFile f;
    uint8_t buf[64] = {1};
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.Read(0, buf, 64), 0u);
    f.Write(0, buf, 64);
    EXPECT_EQ(f.WriteError(), 0u);
    EXPECT_EQ(f.Length(), 0u);
    EXPECT_LT(f.LockSlot(), 1023u);
}

// Writing 512 bytes at offset 256 leaves the first 256 bytes unwritten and makes the length 768.
// Later reads through other handles depend on these offsets.
TEST(OsFile, OwnerKeyEnciphersOnDiskAndLeavesCallerDataAlone) {
    test::ScratchFile path;
    const auto plain = Pattern(512, 5);
    {
        OsFile f;
        ASSERT_EQ(f.Open(path.c_str(), kModeCreate | 0x42, "secret"), 0);
        EXPECT_TRUE(f.HasOwnerKey());
        auto buf = plain;
        f.Write(256, buf.data(), 512);
        EXPECT_EQ(buf, plain);  // restored after the write
        EXPECT_EQ(f.WriteError(), 0u);
        EXPECT_EQ(f.Length(), 768u);

        std::vector<uint8_t> back(512);
        f.ReadExactly(256, back.data(), 512);
        EXPECT_EQ(back, plain);
    }
    {
        // Without the owner the bytes on disk are not the plain ones.
        OsFile raw;
        ASSERT_EQ(raw.Open(path.c_str(), 0x40, ""), 0);
        EXPECT_FALSE(raw.HasOwnerKey());
        std::vector<uint8_t> disk(512);
        raw.ReadExactly(256, disk.data(), 512);
        EXPECT_NE(disk, plain);

        // A short read comes back as read: still enciphered.
        OsFile keyed;
        ASSERT_EQ(keyed.Open(path.c_str(), 0x40, "secret"), 0);
        std::vector<uint8_t> tail(512);
        // Only 256 bytes remain from offset 512 to the end at 768, so the request for 512 comes
        // back short. The raw copy began at file offset 256, hence file offset 512 is index 256 in
        // it.
        EXPECT_EQ(keyed.Read(512, tail.data(), 512), 256u);
        EXPECT_EQ(std::memcmp(tail.data(), disk.data() + 256, 256), 0);
    }
}

// The second write fails in both cases: refused outright it gives 112, cut to 128 of 256 bytes it
// gives 5. The writes at 512 and 768 must then leave the platform's call count at 2, and after
// clearing the error the next write makes it 3.
TEST(OsFile, FirstWriteErrorSticksUntilCleared) {
    struct Case {
        const char* what;
        bool shortWrite;
        uint32_t error;
    };
    for (const Case& c : {Case{"failed write", false, 112}, Case{"short write", true, 5}}) {
        SCOPED_TRACE(c.what);
        test::ScratchFile path;
        platform::FaultPlatform faults;
        platform::ScopedInstall install(faults);
        // Declared after the fault platform and its installation, so it is destroyed before them
        // and closes while both still exist.
        OsFile f;
        ASSERT_EQ(f.Open(path.c_str(), kModeCreate | 0x42, "k"), 0);
        if (c.shortWrite)
            faults.ShortWrite(2, 128);
        else
            faults.FailWrite(2, platform::kErrDiskFull);
        auto buf = Pattern(256, 1);
        const auto orig = buf;
        f.Write(0, buf.data(), 256);
        f.Write(256, buf.data(), 256);  // fails
        EXPECT_EQ(f.WriteError(), c.error);
        EXPECT_EQ(buf, orig);  // deciphered again after the failed write
        f.Write(512, buf.data(), 256);
        f.Write(768, buf.data(), 256);
        EXPECT_EQ(faults.Calls(platform::FaultOp::kWrite), 2u);  // later writes are skipped
        EXPECT_EQ(f.WriteError(), c.error);
        f.ClearWriteError();
        f.Write(512, buf.data(), 256);
        EXPECT_EQ(faults.Calls(platform::FaultOp::kWrite), 3u);
        EXPECT_EQ(f.WriteError(), 0u);
    }
}

// The platform's error picks the site: a read fault ends in kReadFailed, an invalid parameter in
// kReadSeek, although the same Read call fails in both cases.
TEST(OsFile, FailedReadsRaiseTheirSiteCodes) {
    struct Case {
        platform::OsError error;
        Site site;
    };
    for (const Case& c : {Case{platform::kErrReadFault, Site::kReadFailed},
                          Case{platform::kErrInvalidParameter, Site::kReadSeek}}) {
        test::ScratchFile path;
        platform::FaultPlatform faults;
        platform::ScopedInstall install(faults);
        OsFile f;
        ASSERT_EQ(f.Open(path.c_str(), kModeCreate | 0x42, nullptr), 0);
        platform::FaultRule rule;
        rule.op = platform::FaultOp::kRead;
        rule.error = c.error;
        faults.AddRule(rule);
        uint8_t buf[64];
        EXPECT_EQ(SiteOf([&] { f.Read(0, buf, 64); }), SiteCode(c.site))
            << static_cast<int>(c.error);
    }
}

TEST(OsFile, OpenErrorsAndSharing) {
    test::ScratchFile path;
    OsFile missing;
    // Without the create bit a missing file is an error and is not made.
    EXPECT_EQ(missing.Open(path.c_str(), 0x42, nullptr), err::kFileNotFound);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.Name(), path.c_str());  // the name is kept in every case

    OsFile first;
    ASSERT_EQ(first.Open(path.c_str(), kModeCreate | 0x42, nullptr), 0);
    OsFile second;
    // Create with deny all while another handle is open: access denied, not 32.
    EXPECT_EQ(second.Open(path.c_str(), kModeCreate | 0x12, nullptr), err::kAccessDenied);

    // 0x200 always creates the file anew, empty.
    auto buf = Pattern(64, 9);
    // These 64 bytes make the later length of 0 meaningful: an open that merely kept the file
    // would show 64. The first handle can stay open because both opens are deny none.
    first.Write(0, buf.data(), 64);
    OsFile fresh;
    ASSERT_EQ(fresh.Open(path.c_str(), kModeCreate | platform::kModeTruncate | 0x42, nullptr), 0);
    EXPECT_EQ(fresh.Length(), 0u);
}

TEST(OsFile, CloseAndDelete) {
    test::ScratchFile path;
    OsFile f;
    ASSERT_EQ(f.Open(path.c_str(), kModeCreate | 0x42, nullptr), 0);
    EXPECT_EQ(f.CloseAndDelete(), 0);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(fs::exists(path.c_str()));
    // With the file already closed and removed, a second call reports file not found and not
    // success.
    EXPECT_EQ(f.CloseAndDelete(), err::kFileNotFound);
}

TEST(OsFile, TruncateAndFlush) {
    test::ScratchFile path;
    OsFile f;
    ASSERT_EQ(f.Open(path.c_str(), kModeCreate | 0x42, nullptr), 0);
    auto buf = Pattern(1024, 3);
    f.Write(0, buf.data(), 1024);
    EXPECT_EQ(f.Flush(), 0);
    EXPECT_EQ(f.Truncate(512), 0);
    EXPECT_EQ(f.Length(), 512u);
}

// A request with no sharing digit gets deny none added, so 0x02 becomes 0x42, while the create bit
// in 0x142 is kept. Of the listed modes, those with sharing digit 4 are shared, and only 0x22 sets
// denyWrite.
TEST(DataFileMode, AdjustmentAndFlags) {
    struct Case {
        uint32_t requested, mode;
        bool shared, denyWrite;
    };
    const Case cases[] = {
        {0x02, 0x42, true, false}, {0x00, 0x40, true, false},   {0x12, 0x12, false, false},
        {0x22, 0x22, false, true}, {0x142, 0x142, true, false}, {0x32, 0x32, false, false},
    };
    for (const Case& c : cases) {
        const DataFileMode m = DataFileModeOf(c.requested);
        EXPECT_EQ(m.mode, c.mode) << c.requested;
        EXPECT_EQ(m.shared, c.shared) << c.requested;
        EXPECT_EQ(m.denyWrite, c.denyWrite) << c.requested;
    }
}

// Access and sharing digits merge separately. For 0x41 with 0x40, accesses 1 and 0 differ and
// become 2, while sharing stays 4, giving 0x42. For 0x32 with 0x22, the two denials add up to deny
// all, digit 1, and access stays 2, giving 0x12.
TEST(DataFileMode, MergeOfTwoOpens) {
    struct Case {
        uint32_t current, requested, merged;
    };
    const Case cases[] = {
        {0x40, 0x22, 0x22},   // read-only deny none, then read/write deny write
        {0x20, 0x42, 0x22},   // read-only deny write, then read/write deny none
        {0x32, 0x22, 0x12},   // deny read, then deny write: deny all
        {0x42, 0x02, 0x42},   // a mode below 0x10 is deny none
        {0x41, 0x40, 0x42},   // different access: read and write
        {0x42, 0x142, 0x42},  // create bits are dropped
        {0x22, 0x22, 0x22},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MergeOpenModes(c.current, c.requested), c.merged)
            << std::hex << c.current << " + " << c.requested;
}

// The callback decides whether an opened file is kept. On failure the handle, key and name are
// gone, yet the mode output still holds the adjusted 0x42.
TEST(DataFileMode, OpenChecksTheHeaderAndStartsCleanAfterFailure) {
    test::ScratchFile path;
    {
        OsFile f;
        ASSERT_EQ(f.Open(path.c_str(), kModeCreate | 0x42, nullptr), 0);
    }
    struct Case {
        int refresh, error;
    };
    // A callback result of 1 is reported as 36, while 5 is passed on unchanged.
    for (const Case c : {Case{0, 0}, Case{1, 36}, Case{5, 5}}) {
        OsFile f;
        DataFileMode mode;
        const int error =
            OpenDataFile(f, mode, path.c_str(), 0x02, "pw", [&] { return c.refresh; });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(mode.mode, 0x42u);
        EXPECT_EQ(f.IsOpen(), c.error == 0);
        EXPECT_EQ(f.HasOwnerKey(), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(f.Name(), "");
        }
    }
    OsFile f;
    DataFileMode mode;
    // The callback would accept, so the 2 comes from the open itself: the path does not exist and
    // 0x42 has no create bit.
    EXPECT_EQ(OpenDataFile(f, mode, (std::string(path.c_str()) + ".none").c_str(), 0x42, nullptr,
                           [] { return 0; }),
              2);
}

TEST(DataFileMode, FailedMergeKeepsTheFirstOpenWorking) {
    test::ScratchFile path;
    OsFile f;
    DataFileMode mode;
    ASSERT_EQ(OpenDataFile(f, mode, path.c_str(), kModeCreate | 0x42, "pw", [] { return 0; }), 0);
    auto buf = Pattern(64, 7);
    const auto orig = buf;
    f.Write(0, buf.data(), 64);

    // While another handle is open, a merge asking for deny all fails.
    OsFile other;
    ASSERT_EQ(other.Open(path.c_str(), 0x40, nullptr), 0);
    // Merging 0x142 with 0x12 asks for deny all, which the other open handle blocks. The file must
    // then be open again under its old mode, so mode still reads 0x142, create bit included.
    EXPECT_EQ(MergeAndReopen(f, mode, 0x12), err::kAccessDenied);
    EXPECT_EQ(mode.mode, 0x142u);
    ASSERT_TRUE(f.IsOpen());
    std::vector<uint8_t> back(64);
    f.ReadExactly(0, back.data(), 64);
    EXPECT_EQ(back, orig);  // the key survives the reopen

    other.Reset();
    // With the other handle gone the merge succeeds: 0x142 and 0x22 share access 2, deny write
    // wins over deny none, and the create bit is dropped.
    EXPECT_EQ(MergeAndReopen(f, mode, 0x22), 0);
    EXPECT_EQ(mode.mode, 0x22u);
    EXPECT_TRUE(mode.shared);  // flags keep the first open's values
}

// A file whose reopen failed has no handle: it must neither read as an empty file nor take
// writes as done, until it is opened again.
TEST(DataFileMode, AFileThatLostItsHandleRaisesOnReadsAndFailsWrites) {
    test::ScratchFile path;
    OsFile f;
    ASSERT_EQ(f.Open(path.c_str(), kModeCreate | 0x42, nullptr), 0);
    auto buf = Pattern(64, 3);
    f.Write(0, buf.data(), 64);
    OsFile other;
    ASSERT_EQ(other.Open(path.c_str(), 0x40, nullptr), 0);
    // Reopen by itself does not fall back to the earlier mode as MergeAndReopen does, so this
    // failure leaves the file without a handle.
    EXPECT_EQ(f.Reopen(0x12), 5);  // deny all while another handle is open
    EXPECT_FALSE(f.IsOpen());
    std::vector<uint8_t> back(64);
    EXPECT_EQ(SiteOf([&] { f.Read(0, back.data(), 64); }), SiteCode(Site::kReadFailed));
    f.Write(0, buf.data(), 64);
    // The lost handle's write shows up as access denied, the same error 5 the reopen returned. A
    // caller that checks WriteError therefore learns that the data did not reach the file.
    EXPECT_EQ(f.WriteError(), 5u);
    other.Reset();
    ASSERT_EQ(f.Reopen(0x42), 0);
    f.ClearWriteError();
    EXPECT_EQ(f.Read(0, back.data(), 64), 64u);
    EXPECT_EQ(back, buf);
}

}  // namespace
}  // namespace qvl
