// Commits of one file, the number counter, and the transaction set.
#include "engine/commit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "engine/btree.h"
#include "engine/corruption.h"
#include "engine/lock_protocol.h"
#include "engine/recovery.h"
#include "engine/tcf.h"
#include "engine/txn_set.h"
#include "platform/fault_platform.h"
#include "tests/engine_sharing/sharing_util.h"
#include "tests/support/site_of.h"

namespace qvl::test {
namespace {

uint32_t Stored(uint32_t native) {
    const uint8_t b[4] = {static_cast<uint8_t>(native >> 24), static_cast<uint8_t>(native >> 16),
                          static_cast<uint8_t>(native >> 8), static_cast<uint8_t>(native)};
    uint32_t s;
    std::memcpy(&s, b, 4);
    return s;
}

// The records of a file as a writer sees them (a pending log is repaired first).
State WriterState(const std::string& path) {
    auto f = OpenFile(path);
    if (!f) return {};
    EnterWriterMode(*f);
    State s = ReadAll(*f);
    LeaveWriterMode(*f);
    return s;
}

TEST(Commit, FirstCommitOfANewFileLogsOnlyTheHeader) {
    ScratchDir dir("first");
    auto f = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(f);
    const CommitStats before = GetCommitStats();
    ASSERT_EQ(Update(*f, MakeState(50, 30, 1)), 0);
    EXPECT_EQ(GetCommitStats().loggedBlocks - before.loggedBlocks, 1u);
    EXPECT_GT(GetCommitStats().homeBlocks, before.homeBlocks);

    // What a close leaves (it drops a log the commit left pending).
    ASSERT_EQ(TruncateToContent(*f), 0);
    FileHeader disk;
    ASSERT_EQ(f->os.Read(0, &disk, kHeaderSize), kHeaderSize);
    EXPECT_TRUE(HasSignature(disk));
    EXPECT_EQ(uint32_t{disk.headerSize}, kHeaderSize);
    EXPECT_GT(+disk.changeCounter, 0);
    EXPECT_EQ(+disk.logStart, +disk.logEnd);
    EXPECT_GE(+disk.rootPage, 0);

    // A change of committed pages goes through the log.
    const CommitStats mid = GetCommitStats();
    ASSERT_EQ(Update(*f, {{"k0001", "changed"}}), 0);
    EXPECT_GE(GetCommitStats().loggedBlocks - mid.loggedBlocks, 2u);
    EXPECT_EQ(ReadOperation(*f).at("k0001"), "changed");
}

TEST(Commit, NumberCounterCountsBigEndianAndStopsBelow0xFE) {
    ScratchDir dir("counter");
    auto f = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(f);
    EXPECT_EQ(SiteOf([&] { BeginUpdate(*f); }),
              SiteCode(Site::kBeginUpdateReaderMode));  // reader mode

    EnterWriterMode(*f);
    struct Case {
        uint32_t from;
        uint32_t next;
        uint32_t site;
    } cases[] = {
        {0x00000000, 0x00000001, 0}, {0x000000FF, 0x00000100, 0}, {0x00FFFFFF, 0x01000000, 0},
        {0xFDFFFFFE, 0xFDFFFFFF, 0}, {0xFDFFFFFF, 0, 1173},
    };
    for (const Case& c : cases) {
        SetNumberCounter(*f, Stored(c.from));
        uint32_t got = 0;
        EXPECT_EQ(SiteOf([&] { got = BeginUpdate(*f); }), c.site) << std::hex << c.from;
        if (c.site == 0) {
            EXPECT_EQ(got, Stored(c.next)) << std::hex << c.from;
        }
    }
    SetNumberCounter(*f, Stored(41));
    BeginUpdate(*f);
    ASSERT_EQ(LeaveWriterMode(*f), 0);
    EnterWriterMode(*f);
    EXPECT_EQ(BeginUpdate(*f), Stored(43));  // the counter was committed
    LeaveWriterMode(*f);

    // A header that no longer reads as a data file stops the update.
    std::vector<uint8_t> junk(kHeaderSize, 'x');
    auto other = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(other);
    other->os.Write(0, junk.data(), kHeaderSize);
    ASSERT_EQ(other->os.WriteError(), 0u);
    EnterWriterMode(*f);
    EXPECT_EQ(SiteOf([&] { BeginUpdate(*f); }), SiteCode(Site::kBeginUpdateRefresh));
    EXPECT_FALSE(f->presenceLocked);
}

TEST(Commit, AbandonDropsTheUpdate) {
    ScratchDir dir("abandon");
    auto f = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(f);
    ASSERT_EQ(Update(*f, {{"kept", "1"}}), 0);
    EnterWriterMode(*f);
    Put(*f, "dropped", "2");
    Abandon(*f);
    EXPECT_FALSE(f->updateInProgress);
    EXPECT_EQ(LeaveWriterMode(*f), 0);
    EXPECT_EQ(ReadOperation(*f), (State{{"kept", "1"}}));
}

// A file that grows by every commit is lengthened ahead, with zeros beyond the log, so that
// most commits write only into room the file already holds; the close cuts the room away.
TEST(Commit, AGrowingFileIsLengthenedAheadAndCutBackAtClose) {
    ScratchDir dir("reserve");
    platform::ScopedInstall fast(NoSyncPlatform());
    auto f = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(f);
    State expect = MakeState(20, 30, 1);
    ASSERT_EQ(Update(*f, expect), 0);
    std::set<uint32_t> lengths;
    for (int i = 0; i < 200; ++i) {
        const std::string key = "n" + std::to_string(1000 + i);
        expect[key] = std::string(200, static_cast<char>('a' + i % 26));
        ASSERT_EQ(Update(*f, {{key, expect[key]}}), 0);
        lengths.insert(StoreFileLength(*f));
    }
    EXPECT_LE(lengths.size(), 3u);  // 200 commits, about 60 KiB of growth

    ASSERT_EQ(TruncateToContent(*f), 0);
    FileHeader disk;
    ASSERT_EQ(f->os.Read(0, &disk, kHeaderSize), kHeaderSize);
    EXPECT_EQ(+disk.logStart, +disk.logEnd);
    EXPECT_EQ(StoreFileLength(*f), EndOfPageArea(disk));
    EXPECT_EQ(ReadOperation(*f), expect);
    f.reset();
    EXPECT_EQ(WriterState(dir.File("a.qvl")), expect);
}

TEST(Transactions, DefaultControlFiles) {
    struct Case {
        const char* data;
        const char* tcf;
    } cases[] = {
        {"C:\\data\\orders.qvl", "C:\\data\\quorvel.tcf"},
        {"/srv/data/orders.qvl", "/srv/data/quorvel.tcf"},
        {"orders.qvl", "quorvel.tcf"},
    };
    for (const Case& c : cases) EXPECT_EQ(DefaultTcfPath(c.data), c.tcf);
    EXPECT_EQ(ResolveMarkerTcf(kTcfPlaceholder, "C:\\d\\x.qvl"), "C:\\d\\quorvel.tcf");
    EXPECT_EQ(ResolveMarkerTcf("C:\\other.tcf", "C:\\d\\x.qvl"), "C:\\other.tcf");
}

TEST(Transactions, EnlistedFilesCommitOnlyTogether) {
    ScratchDir dir("enlisted");
    auto a = OpenFile(dir.File("a.qvl"));
    auto b = OpenFile(dir.File("b.qvl"));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(Update(*a, {{"x", "0"}}), 0);
    const uint32_t length = StoreFileLength(*a);
    TxnSet& set = ProcessTxnSet();
    for (StoreFile* f : {a.get(), b.get()}) {
        ASSERT_EQ(HeaderRefresh(*f, true), 0);  // inside an operation: a reader slot is held
        Enlist(set, *f);
        EnterWriterMode(*f);  // gives the slot up even though enlisted
        EXPECT_FALSE(f->presenceLocked);
    }
    EXPECT_EQ(set.locations.size(), 1u);  // one directory, one control file
    Put(*a, "x", "1");
    Put(*b, "y", "1");
    EXPECT_EQ(Commit(*a), 0);
    EXPECT_EQ(LeaveWriterMode(*a), 0);
    EXPECT_EQ(StoreFileLength(*a), length);  // nothing was written
    EXPECT_TRUE(a->presenceLocked);          // the writer byte stays

    ASSERT_EQ(CommitAll(set), 0);
    EXPECT_EQ(set.head, nullptr);
    LeaveWriterMode(*a);
    LeaveWriterMode(*b);
    EXPECT_EQ(ReadOperation(*a), (State{{"x", "1"}}));
    EXPECT_EQ(ReadOperation(*b), (State{{"y", "1"}}));

    // The control file lists no transaction any more; the markers stay.
    auto tcf = OpenFile(dir.File("quorvel.tcf"), kSharedReadOnly);
    ASSERT_TRUE(tcf);
    EXPECT_TRUE(ReadOperation(*tcf).empty());
    EXPECT_NE(FindMarker(*a), nullptr);
    Release(*a);

    // A file without a marker leaves its log pending; one with a marker commits in full (a
    // later transaction may list the marker's number again).
    ASSERT_EQ(Update(*a, {{"x", "2"}}), 0);
    EXPECT_FALSE(a->pending.active);
    auto c = OpenFile(dir.File("c.qvl"));
    ASSERT_TRUE(c);
    ASSERT_EQ(Update(*c, {{"z", "2"}}), 0);
    EXPECT_TRUE(c->pending.active);
}

TEST(Transactions, ANumberAlreadyInAControlFileIsSkipped) {
    ScratchDir dir("collision");
    static uint32_t fixed = 1000000;
    SetTxnClock([] { return fixed; });
    {
        // Another process's transaction with the same number is running.
        auto tcf = OpenFile(dir.File("quorvel.tcf"));
        ASSERT_TRUE(tcf);
        EnterWriterMode(*tcf);
        TcfInsert(*tcf, fixed);
        ASSERT_EQ(LeaveWriterMode(*tcf), 0);
    }
    auto a = OpenFile(dir.File("a.qvl"));
    auto b = OpenFile(dir.File("b.qvl"));
    TxnSet& set = ProcessTxnSet();
    // Two transactions of this process in the same second both use fixed + 1: the first one
    // removed its number again.
    for (int run = 0; run < 2; ++run) {
        for (StoreFile* f : {a.get(), b.get()}) {
            Enlist(set, *f);
            EnterWriterMode(*f);
            Put(*f, "v", std::to_string(run));
        }
        ASSERT_EQ(CommitAll(set), 0);
        for (StoreFile* f : {a.get(), b.get()}) {
            uint32_t t = 0;
            std::string path;
            Record* m = FindMarker(*f);
            ASSERT_NE(m, nullptr);
            ASSERT_TRUE(ReadMarker(*m, &t, &path));
            EXPECT_EQ(t, fixed + 1) << "run " << run;
            EXPECT_EQ(path, kTcfPlaceholder);
            LeaveWriterMode(*f);
            EXPECT_EQ(ReadOperation(*f).at("v"), std::to_string(run));
        }
    }
    SetTxnClock(nullptr);
}

// With files in two directories the markers name the first directory's
// control file; a failure to clear the number from the other one comes
// before that commit point, so the transaction fails as a whole.
TEST(Transactions, AFailedClearOfTheSecondControlFileFailsTheTransaction) {
    const std::string tcfB = "b/quorvel.tcf";
    // Files a.qvl and b/b.qvl holding x = "old" in a fresh directory.
    auto files = [](const ScratchDir& dir) {
        std::filesystem::create_directories(dir.File("b"));
        const std::vector<std::string> paths = {dir.File("a.qvl"), dir.File("b") + "/b.qvl"};
        for (const std::string& p : paths) EXPECT_EQ(Update(*OpenFile(p), {{"x", "old"}}), 0);
        return paths;
    };
    // x = "new" in both, committed together; the write failAt (0: none) to the second control
    // file fails.
    auto run = [&](const std::vector<std::string>& paths, platform::FaultPlatform& faults,
                   uint32_t failAt) {
        platform::ScopedInstall use(faults);
        auto fa = OpenFile(paths[0]);
        auto fb = OpenFile(paths[1]);
        TxnSet& set = ProcessTxnSet();
        for (StoreFile* f : {fa.get(), fb.get()}) {
            Enlist(set, *f);
            EnterWriterMode(*f);
            Put(*f, "x", "new");
        }
        if (failAt != 0) faults.FailWrite(failAt, platform::kErrWriteFault, tcfB);
        const int result = CommitAll(set);
        LeaveWriterMode(*fa);
        LeaveWriterMode(*fb);
        return result;
    };
    // The first write to the second control file after the data files were logged opens its
    // clear.
    uint32_t clearAt = 0;
    {
        ScratchDir dry("second-tcf-count");
        platform::FaultPlatform faults;
        faults.StartRecording(false);
        ASSERT_EQ(run(files(dry), faults, 0), 0);
        uint32_t writes = 0;
        bool logged = false;
        for (const platform::IoEvent& e : faults.Log()) {
            if (e.kind != platform::IoEvent::Kind::kWrite) continue;
            const bool tcf = e.path.find(tcfB) != std::string::npos;
            if (!tcf && e.path.find(".qvl") != std::string::npos) logged = true;
            if (tcf && ++writes && logged && clearAt == 0) clearAt = writes;
        }
    }
    ASSERT_GT(clearAt, 0u);
    ScratchDir dir("second-tcf");
    const std::vector<std::string> paths = files(dir);
    {
        platform::FaultPlatform faults;
        EXPECT_EQ(run(paths, faults, clearAt), HostErrorOf(platform::kErrWriteFault));
    }
    for (const std::string& p : paths) EXPECT_EQ(WriterState(p).at("x"), "old") << p;
    {
        platform::FaultPlatform faults;
        EXPECT_EQ(run(paths, faults, 0), 0);
    }
    for (const std::string& p : paths) EXPECT_EQ(WriterState(p).at("x"), "new") << p;
}

TEST(Transactions, RollBackAllDropsEveryChange) {
    ScratchDir dir("rollback");
    auto a = OpenFile(dir.File("a.qvl"));
    auto b = OpenFile(dir.File("b.qvl"));
    ASSERT_EQ(Update(*a, {{"x", "0"}}), 0);
    TxnSet& set = ProcessTxnSet();
    for (StoreFile* f : {a.get(), b.get()}) {
        Enlist(set, *f);
        EnterWriterMode(*f);
        Put(*f, "x", "1");
    }
    RollBackAll(set);
    EXPECT_TRUE(set.locations.empty());
    LeaveWriterMode(*a);
    LeaveWriterMode(*b);
    EXPECT_EQ(ReadOperation(*a), (State{{"x", "0"}}));
    EXPECT_TRUE(ReadOperation(*b).empty());
}

TEST(Transactions, TheHundredAndFirstControlFileIsCorruption) {
    TxnSet set;
    SetUpTxnSet(set);
    std::vector<std::unique_ptr<StoreFile>> files;
    uint32_t site = 0;
    for (int i = 0; i <= 100 && site == 0; ++i) {
        files.push_back(CreateStoreFile());
        files.back()->os.Open(("/nonexistent-dir-" + std::to_string(i) + "/x.qvl").c_str(), 0x40,
                              nullptr);
        site = SiteOf([&] { Enlist(set, *files.back()); });
    }
    EXPECT_EQ(site, 2183u);
    EXPECT_EQ(set.locations.size(), 100u);
    for (auto& f : files) f->enlisted = false;
    TearDownTxnSet(set);
}

// The bytes of `file` after an update x = "new" with a marker for
// transaction 77 naming markerPath was logged, as a crash right after the
// log phase leaves them. The file holds x = "old" before.
std::vector<uint8_t> PendingWithMarker(const std::string& file, const char* markerPath) {
    EXPECT_EQ(Update(*OpenFile(file), {{"x", "old"}}), 0);
    std::vector<uint8_t> pending;
    auto f = OpenFile(file);
    EnterWriterMode(*f);
    Put(*f, "x", "new");
    InsertRecord(*f, NewMarkerRecord(77, markerPath));
    EXPECT_EQ(CommitPhase(*f, kPhaseLog), 0);
    pending.resize(StoreFileLength(*f));
    f->os.Read(0, pending.data(), static_cast<uint32_t>(pending.size()));
    // Drop the process's state without finishing, as a crash would.
    AllSlotsOff(*f);
    f->updateInProgress = false;
    DiscardAll(*f);
    return pending;
}

// Counts sleeps instead of sleeping.
class CountingSleeps final : public platform::PlatformWrapper {
  public:
    CountingSleeps() : PlatformWrapper(platform::Os()) {}
    void SleepMs(uint32_t) override { ++sleeps; }
    uint32_t sleeps = 0;
};

TEST(Transactions, AControlFileThatAlwaysRefusesIsGivenUpOnPaced) {
    ScratchDir dir("refusing");
    const std::string file = dir.File("a.qvl");
    // A directory can never be opened as a file: access is denied each time.
    const std::vector<uint8_t> pending = PendingWithMarker(file, dir.path().c_str());
    ASSERT_EQ(platform::WriteImage(file, pending), platform::kOk);
    CountingSleeps counting;
    platform::ScopedInstall use(counting);
    auto f = OpenFile(file, kSharedReadOnly);
    ASSERT_TRUE(f);
    EXPECT_EQ(ReadOperation(*f).at("x"), "old");
    EXPECT_GT(counting.sleeps, 100u);  // paced, not spun
}

// A log whose marker names a transaction: recovery asks its control file.
TEST(Transactions, RecoveryAsksTheMarkersControlFile) {
    ScratchDir dir("marker");
    const std::string file = dir.File("a.qvl");
    const std::vector<uint8_t> pending = PendingWithMarker(file, kTcfPlaceholder);
    const std::string tcfPath = dir.File("quorvel.tcf");
    struct Case {
        const char* what;
        bool tcfExists;
        bool listed;
        const char* expect;
    } cases[] = {
        {"number still listed", true, true, "old"},
        {"number cleared", true, false, "new"},
        {"control file missing", false, false, "old"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(tcfPath);
        if (c.tcfExists) {
            auto tcf = OpenFile(tcfPath);
            EnterWriterMode(*tcf);
            if (c.listed) TcfInsert(*tcf, 77);
            TcfInsert(*tcf, 78);
            ASSERT_EQ(LeaveWriterMode(*tcf), 0);
        }
        for (bool writer : {false, true}) {
            ASSERT_EQ(platform::WriteImage(file, pending), platform::kOk);
            auto f = OpenFile(file, writer ? kSharedCreate : kSharedReadOnly);
            ASSERT_TRUE(f);
            if (writer) EnterWriterMode(*f);
            EXPECT_EQ(ReadAll(*f).at("x"), c.expect)
                << c.what << (writer ? " (writer)" : " (reader)");
            if (writer) {
                EXPECT_EQ(+f->header.logStart, +f->header.logEnd) << c.what;
                LeaveWriterMode(*f);
            } else {
                Release(*f);
            }
        }
    }
}

}  // namespace
}  // namespace qvl::test
