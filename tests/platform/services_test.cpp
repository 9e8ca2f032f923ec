// Temporary files, file identity, OEM text, movable memory, the clocks and the installed
// platform.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/host_services.h"
#include "platform/platform.h"
#include "tests/support/scratch_dir.h"

namespace qvl::platform {
namespace {

TEST(PlatformTemp, UniqueExclusiveAndRemoved) {
    test::ScratchDir dir;
    for (const char* where : {static_cast<const char*>(nullptr), dir.path().c_str()}) {
        std::vector<std::unique_ptr<File>> files;
        std::set<std::string> names;
        for (int i = 0; i < 8; ++i) {
            std::unique_ptr<File> f;
            std::string name;
            ASSERT_EQ(Os().CreateTempFile(where, &f, &name), kOk);
            ASSERT_TRUE(f);
            EXPECT_TRUE(std::filesystem::exists(name)) << name;
            EXPECT_TRUE(names.insert(name).second) << "name used twice: " << name;
            if (where) {
                EXPECT_EQ(std::filesystem::path(name).parent_path(), std::filesystem::path(where));
            }
            files.push_back(std::move(f));
        }
        // Read and write work; nobody else can open the file meanwhile.
        uint32_t got = 0;
        char buf[3] = {};
        ASSERT_EQ(files[0]->Write(0, "abc", 3, nullptr), kOk);
        ASSERT_EQ(files[0]->Read(0, buf, 3, &got), kOk);
        EXPECT_EQ(std::string(buf, got), "abc");
        std::unique_ptr<File> other;
        EXPECT_EQ(Os().Open(names.begin()->c_str(), 0x40, OpenDisposition::kOpenExisting, &other),
                  kErrAccessDenied);
        files.clear();
        for (const std::string& name : names)
            EXPECT_FALSE(std::filesystem::exists(name)) << name << " was left behind";
    }
}

// A crashed process's temporary files are removed before the next process makes its first one
// in that directory; nothing of a process that runs, nothing held open, nothing of another form.
TEST(PlatformTemp, OrphansOfEndedProcessesAreRemovedAtTheFirstTemporaryFile) {
    test::ScratchDir dir;
    const std::string random(24, 'a');
    // A process number no process can have (beyond every system's limit, a multiple of 4).
    const uint32_t ended = 2147483600u;
#ifdef _WIN32
    const uint32_t self = static_cast<uint32_t>(::GetCurrentProcessId());
#else
    const uint32_t self = static_cast<uint32_t>(::getpid());
#endif
    auto make = [&](const std::string& name) {
        const std::string path = dir.File(name);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        if (f != nullptr) std::fclose(f);
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return path;
    };
    const std::string orphan = make("qvl-" + std::to_string(ended) + "-" + random + ".tmp");
    const std::string held =
        make("qvl-" + std::to_string(ended) + "-" + std::string(24, 'b') + ".tmp");
    std::vector<std::string> kept = {
        make("qvl-" + std::to_string(self) + "-" + random + ".tmp"),  // this process's
        make("qvl" + random + ".tmp"),                                // another form
        make("qvl-" + std::to_string(ended) + "-" + random + ".tmp.x"),
        make("qvl--" + random + ".tmp"),
    };
#ifndef _WIN32
    // A process that runs (this one's parent).
    kept.push_back(make("qvl-" + std::to_string(::getppid()) + "-" + random + ".tmp"));
#endif
    std::unique_ptr<File> holder;
    ASSERT_EQ(Os().Open(held.c_str(), 0x42, OpenDisposition::kOpenExisting, &holder), kOk);

    std::unique_ptr<File> f;
    std::string name;
    ASSERT_EQ(Os().CreateTempFile(dir.path().c_str(), &f, &name), kOk);
    EXPECT_FALSE(std::filesystem::exists(orphan));
    EXPECT_TRUE(std::filesystem::exists(held)) << "a file held open stays";
    for (const std::string& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(std::filesystem::exists(name)) << "the new file is this process's";
    holder.reset();
    EXPECT_EQ(Os().RemoveOrphanTempFiles(dir.path().c_str()), 1u) << "the file no longer held";
    EXPECT_FALSE(std::filesystem::exists(held));
#ifndef _WIN32
    // Only a file of this user made owner-only, as the platform makes them.
    const std::string open =
        make("qvl-" + std::to_string(ended) + "-" + std::string(24, 'c') + ".tmp");
    std::filesystem::permissions(open, std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(Os().RemoveOrphanTempFiles(dir.path().c_str()), 0u);
    EXPECT_TRUE(std::filesystem::exists(open));
#endif
}

TEST(PlatformFiles, SameFileComparesIdentityNotSpelling) {
    test::ScratchDir dir;
    const std::string a = dir.File("a.qvl"), b = dir.File("b.qvl");
    for (const std::string& name : {a, b}) {
        std::unique_ptr<File> f;
        ASSERT_EQ(Os().Open(name.c_str(), 0x42, OpenDisposition::kCreateNew, &f), kOk) << name;
    }
    const std::string dotted = (std::filesystem::path(dir.path()) / "." / "a.qvl").string();
    const std::string missing = dir.File("missing.qvl");
    struct Case {
        const std::string& x;
        const std::string& y;
        bool same;
    };
    const Case cases[] = {
        {a, a, true},        {a, dotted, true},         {a, b, false},
        {a, missing, false}, {missing, missing, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Os().SameFile(c.x.c_str(), c.y.c_str()), c.same) << c.x << " " << c.y;
}

TEST(PlatformText, OemConversionRoundTripsThePrintableRange) {
    // ASCII is the same in both sets.
    std::string ascii;
    for (int c = 0x20; c < 0x7F; ++c) ascii += static_cast<char>(c);
    std::string s = ascii;
    Host().AnsiToOem(s.data(), s.size());
    EXPECT_EQ(s, ascii);
    Host().OemToAnsi(s.data(), s.size());
    EXPECT_EQ(s, ascii);

    // The accented letters that every Western OEM page keeps at the same places come back
    // through ANSI unchanged.
    std::string letters;
    for (int c = 0x80; c <= 0x9A; ++c) letters += static_cast<char>(c);
    for (int c = 0xA0; c <= 0xA5; ++c) letters += static_cast<char>(c);
    s = letters;
    Host().OemToAnsi(s.data(), s.size());
    EXPECT_EQ(s.substr(0, 3), "\xC7\xFC\xE9");  // C cedilla, u umlaut, e acute
    Host().AnsiToOem(s.data(), s.size());
    EXPECT_EQ(s, letters);

    if (Host().OemCodePage() != 850) GTEST_SKIP() << "OEM code page " << Host().OemCodePage();
    // Every printable character of the upper half exists in the OEM set and comes back.
    std::string upper;
    for (int c = 0xA0; c <= 0xFF; ++c) upper += static_cast<char>(c);
    s = upper;
    Host().AnsiToOem(s.data(), s.size());
    EXPECT_NE(s, upper);
    Host().OemToAnsi(s.data(), s.size());
    EXPECT_EQ(s, upper);

    // A few fixed points of the two tables, NUL bytes included as ordinary bytes.
    char t[] = {'\xE9', '\0', '\xFC', '\xC7',
                '\xDF'};  // e acute, NUL, u umlaut, C cedilla, sharp s
    Host().AnsiToOem(t, sizeof t);
    EXPECT_EQ(std::string(t, sizeof t), std::string("\x82\0\x81\x80\xE1", 5));
    // OEM line drawing has no ANSI counterpart and becomes a plain look-alike.
    char box[] = {'\xC4', '\xB3', '\xC5'};
    Host().OemToAnsi(box, sizeof box);
    EXPECT_EQ(std::string(box, sizeof box), "-|+");
}

TEST(PlatformMemory, MovableBlockKeepsItsHandleAndContents) {
    HostServices& p = Host();
    MemHandle h = p.MemAlloc(100, kMemMoveable | kMemZeroInit);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(p.MemSize(h), 100u);
    auto* data = static_cast<unsigned char*>(p.MemLock(h));
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(data[i], 0) << i;
    std::memcpy(data, "blob contents", 13);
    EXPECT_FALSE(p.MemUnlock(h));  // no lock left

    // Growing keeps the handle (a movable block) and the contents.
    MemHandle g = p.MemReAlloc(h, 100000, kMemMoveable);
    ASSERT_EQ(g, h);
    EXPECT_EQ(p.MemSize(h), 100000u);
    data = static_cast<unsigned char*>(p.MemLock(h));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, "blob contents", 13), 0);
    data[99999] = 7;
    // Locks nest.
    ASSERT_NE(p.MemLock(h), nullptr);
    EXPECT_TRUE(p.MemUnlock(h));
    EXPECT_FALSE(p.MemUnlock(h));

    ASSERT_EQ(p.MemReAlloc(h, 10, kMemMoveable), h);
    EXPECT_EQ(p.MemSize(h), 10u);
    data = static_cast<unsigned char*>(p.MemLock(h));
    EXPECT_EQ(std::memcmp(data, "blob conte", 10), 0);
    p.MemUnlock(h);
    EXPECT_TRUE(p.MemFree(h));
}

TEST(PlatformClock, UnitsAndRanges) {
    Platform& p = Os();
    const uint32_t start = p.Clock100();
    // The interval is measured by the standard library's steady clock, not trusted to one sleep:
    // after 50 ms, 100 units a second make about 5. The system clock may
    // advance in ticks of about 16 ms, which can cost a unit at each end of the interval.
    const auto begun = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(50)) p.SleepMs(10);
    EXPECT_GE(p.Clock100() - start, 3u);
    EXPECT_LT(p.TimeOfDay(), 86400u);
    EXPECT_GT(p.EpochSeconds(), 1577836800u);  // after 2020-01-01
}

TEST(PlatformInstall, CurrentIsTheInstalledPlatform) {
    EXPECT_EQ(&Current(), &Os());
    struct Counting : PlatformWrapper {
        using PlatformWrapper::PlatformWrapper;
        void SleepMs(uint32_t ms) override {
            ++sleeps;
            PlatformWrapper::SleepMs(ms);
        }
        int sleeps = 0;
    } counting(Os());
    {
        ScopedInstall use(counting);
        EXPECT_EQ(&Current(), &counting);
        Current().SleepMs(1);
        EXPECT_GT(Current().Clock100() + 1, 0u);  // forwarded
    }
    EXPECT_EQ(counting.sleeps, 1);
    EXPECT_EQ(&Current(), &Os());
    Install(&counting);
    EXPECT_EQ(&Current(), &counting);
    Install(nullptr);
    EXPECT_EQ(&Current(), &Os());
}

}  // namespace
}  // namespace qvl::platform
