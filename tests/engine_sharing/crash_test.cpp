// Power loss at every point of a commit, of a multi-file transaction and of
// a recovery. The workload runs on the recording platform; then, for every
// crash point (after each write and after each flush), the disk images a
// power loss could leave are built: unflushed writes lost, all kept, and
// random subsets of their 512-byte sectors kept (the header at offset 0 is
// one sector, so it is written whole or not at all). Each image is opened
// fresh as a reader and as a writer; every file must hold exactly its state
// before or after the workload (all files the same side), both opens must
// agree, and a later commit must work.
//
// I/O errors: a failed or short write or a failed flush at every write and
// flush of a commit makes the commit fail with the file as it was up to the
// switch at offset 0 and its flush, and commit (through the log) after it;
// the next commit succeeds either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/lock_protocol.h"
#include "engine/page_cache.h"
#include "engine/tcf.h"
#include "engine/txn_set.h"
#include "host/error_codes.h"
#include "platform/fault_platform.h"
#include "tests/engine_sharing/sharing_util.h"
#include "tests/support/crash_images.h"

namespace qvl::test {
namespace {

using platform::IoEvent;
constexpr int kRandomImagesPerPoint = 10;

// Every crash test runs without device flushes: the images model the disk.
class Crash : public testing::Test {
    platform::ScopedInstall fast_{NoSyncPlatform()};
};

// Puts every file of the image on disk.
void WriteImages(const Image& image) {
    for (const auto& [path, bytes] : image)
        ASSERT_EQ(platform::WriteImage(path, bytes, NoSyncPlatform()), platform::kOk) << path;
}

// Whether the header at offset 0 of the file names a pending log.
bool LogPending(const std::string& file) {
    FileHeader disk;
    auto raw = OpenFile(file, kSharedReadOnly);
    return raw && raw->os.Read(0, &disk, kHeaderSize) == kHeaderSize &&
           disk.logStart != disk.logEnd;
}

struct Scenario {
    std::vector<std::string> files;  // the data files
    std::function<void()> setup;     // not recorded
    std::function<void()> run;       // recorded
    // When set, every image must show the state after the run (a run that
    // starts from a committed log must never lose it).
    bool afterOnly = false;
};

struct Tally {
    size_t points = 0;
    size_t images = 0;
};
Tally g_total;

// The crash tests' report: after the last test, how many crash points and images were tried.
class CrashReport : public testing::Environment {
  public:
    void TearDown() override {
        if (g_total.points == 0) return;
        std::printf("[ crash    ] total: %zu crash points, %zu images\n", g_total.points,
                    g_total.images);
    }
};
testing::Environment* const kCrashReport = testing::AddGlobalTestEnvironment(new CrashReport);

std::vector<State> ReadStates(const std::vector<std::string>& files, bool writer) {
    std::vector<State> states;
    for (const std::string& path : files) {
        auto f = OpenFile(path, writer ? kSharedCreate : kSharedReadOnly);
        if (!f) {
            states.push_back({{"<open failed>", ""}});
            continue;
        }
        if (writer) {
            EnterWriterMode(*f);
            states.push_back(ReadAll(*f));
            LeaveWriterMode(*f);
        } else {
            states.push_back(ReadOperation(*f));
        }
    }
    return states;
}

// Which side each file is on: "old", "new" or "other", one letter per file.
std::string Sides(const std::vector<State>& got, const std::vector<State>& before,
                  const std::vector<State>& after) {
    std::string sides;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!sides.empty()) sides += "/";
        sides += got[i] == before[i] ? "old" : got[i] == after[i] ? "new" : "other";
    }
    return sides;
}

// Runs the scenario, then checks every image at every crash point.
void CheckCrashes(const std::string& name, const Scenario& s) {
    platform::FaultPlatform faults(NoSyncPlatform());
    {
        platform::ScopedInstall use(faults);
        if (s.setup) s.setup();
    }
    const std::vector<State> before = ReadStates(s.files, false);
    {
        platform::ScopedInstall use(faults);
        faults.StartRecording();
        s.run();
        faults.StopRecording();
    }
    const std::vector<State> after = ReadStates(s.files, false);
    if (!s.afterOnly) {
        ASSERT_NE(before, after) << name << ": the workload changed nothing";
    }
    const std::vector<IoEvent> log = faults.Log();

    std::mt19937 rng(12345);
    size_t points = 0, images = 0, failures = 0;
    for (size_t k = 0; k <= log.size(); ++k) {
        if (k != 0 && log[k - 1].kind != IoEvent::Kind::kWrite &&
            log[k - 1].kind != IoEvent::Kind::kFlush)
            continue;
        ++points;
        for (int v = 0; v < 2 + kRandomImagesPerPoint; ++v) {
            const Keep keep = v == 0 ? Keep::kLost : v == 1 ? Keep::kKept : Keep::kRandom;
            const Image image = Replay(log, k, keep, rng);
            WriteImages(image);
            ++images;

            const std::vector<State> asReader = ReadStates(s.files, false);
            const std::vector<State> asWriter = ReadStates(s.files, true);
            const bool old = asReader == before && !s.afterOnly;
            const bool fresh = asReader == after;
            bool ok = (old || fresh) && asWriter == asReader;
            if (ok) {
                auto f = OpenFile(s.files[0]);
                ok = f && Update(*f, {{"later", "x"}}) == 0;
                if (ok) {
                    State expect = asWriter[0];
                    expect["later"] = "x";
                    ok = ReadOperation(*f) == expect;
                }
            }
            if (!ok && ++failures <= 3) {
                ADD_FAILURE() << name << ": crash after event " << k << " of " << log.size()
                              << ", variant " << v << ": reader " << Sides(asReader, before, after)
                              << ", writer " << Sides(asWriter, before, after);
            }
        }
    }
    g_total.points += points;
    g_total.images += images;
    std::printf("[ crash    ] %s: %zu crash points, %zu images\n", name.c_str(), points, images);
    EXPECT_EQ(failures, 0u);
}

State Changed(const State& base, int every, const std::string& tag) {
    State s;
    int i = 0;
    for (const auto& [k, v] : base) {
        if (i++ % every == 0) s[k] = v + tag;
    }
    return s;
}

TEST_F(Crash, FirstCommitOfANewFile) {
    ScratchDir dir("crash-new");
    const std::string file = dir.File("data.qvl");
    Scenario s;
    s.files = {file};
    s.setup = [&] { platform::WriteImage(file, {}); };
    s.run = [&] {
        auto f = OpenFile(file);
        ASSERT_TRUE(f);
        ASSERT_EQ(Update(*f, MakeState(40, 40, 1)), 0);
    };
    CheckCrashes("first commit", s);
}

// A commit that only raises the number counter: the file gets its first
// header and nothing else.
TEST_F(Crash, FirstCommitOfAFileWithNoRecords) {
    ScratchDir dir("crash-norecords");
    const std::string file = dir.File("data.qvl");
    Scenario s;
    s.files = {file};
    s.afterOnly = true;  // no records before or after
    s.setup = [&] { platform::WriteImage(file, {}); };
    s.run = [&] {
        auto f = OpenFile(file);
        ASSERT_TRUE(f);
        EnterWriterMode(*f);
        BeginUpdate(*f);
        ASSERT_EQ(LeaveWriterMode(*f), 0);
        EXPECT_GE(StoreFileLength(*f), kHeaderSize);
    };
    CheckCrashes("first commit, no records", s);
}

TEST_F(Crash, UpdateOfCommittedPages) {
    ScratchDir dir("crash-update");
    const std::string file = dir.File("data.qvl");
    const State base = MakeState(300, 60, 2);
    Scenario s;
    s.files = {file};
    s.setup = [&] {
        auto f = OpenFile(file);
        ASSERT_TRUE(f);
        ASSERT_EQ(Update(*f, base), 0);
    };
    s.run = [&] {
        auto f = OpenFile(file);
        ASSERT_TRUE(f);
        State puts = Changed(base, 15, "+");
        for (int i = 0; i < 40; ++i) puts["n" + std::to_string(i)] = std::string(90, 'n');
        ASSERT_EQ(Update(*f, puts, {"k0003", "k0100", "k0101", "k0299"}), 0);
    };
    CheckCrashes("update", s);
}

// Two files in one transaction; `twoDirs` chooses one directory (one control
// file) or two (two control files). With `pendingLogs` the transaction's
// StoreFiles come from the setup, where their own commits left their logs
// pending: the transaction's logs are placed clear of them.
void TransactionScenario(const std::string& name, bool twoDirs, bool pendingLogs = false) {
    ScratchDir dir("crash-txn");
    const std::string a = dir.File("a.qvl");
    const std::string b = twoDirs ? dir.File("b") + "/b.qvl" : dir.File("b.qvl");
    if (twoDirs) std::filesystem::create_directories(dir.File("b"));
    const State base = MakeState(120, 50, 3);
    std::unique_ptr<StoreFile> fa, fb;
    Scenario s;
    s.files = {a, b};
    s.setup = [&] {
        for (const std::string& p : {a, b}) {
            auto f = OpenFile(p);
            ASSERT_TRUE(f);
            ASSERT_EQ(Update(*f, base), 0);
            if (!pendingLogs) continue;
            ASSERT_EQ(Update(*f, Changed(base, 5, "1")), 0);
            ASSERT_TRUE(f->pending.active);
            (p == a ? fa : fb) = std::move(f);
        }
    };
    s.run = [&] {
        if (!pendingLogs) {
            fa = OpenFile(a);
            fb = OpenFile(b);
        }
        ASSERT_TRUE(fa && fb);
        TxnSet& set = ProcessTxnSet();
        for (StoreFile* f : {fa.get(), fb.get()}) {
            Enlist(set, *f);
            EnterWriterMode(*f);
        }
        for (const auto& [k, v] : Changed(base, 10, "*")) Put(*fa, k, v);
        Put(*fb, "added", "in b");
        Erase(*fb, "k0007");
        ASSERT_EQ(CommitAll(set), 0);
        LeaveWriterMode(*fa);
        LeaveWriterMode(*fb);
        // A file that holds a marker commits in full.
        for (StoreFile* f : {fa.get(), fb.get()}) EXPECT_FALSE(f->pending.active);
        fa.reset();
        fb.reset();
    };
    CheckCrashes(name, s);
}

TEST_F(Crash, TransactionOverTwoFilesInOneDirectory) {
    TransactionScenario("transaction, one control file", false);
}

TEST_F(Crash, TransactionOverTwoDirectories) {
    TransactionScenario("transaction, two control files", true);
}

// Commits that leave their log pending, one after the other in one process.
// The held file commits three times in the setup (the last log ends up after
// the one before it); the recorded run is one more commit or the close:
// a small commit, whose log fits below the pending one; one whose pages grow
// the page area over the pending log (they go to the log too, and the log
// after the pending one); one that first drops a pending log reaching too far;
// the close, which drops the pending log and cuts the file; and a commit made
// after another process rolled the pending log forward and committed, which
// must not build on the log that is gone. A crash anywhere leaves the state
// before or after the run.
TEST_F(Crash, CommitsThatLeaveTheirLogPending) {
    enum class Run { kSmall, kGrowing, kTooFar, kClose, kAfterAnother };
    struct Case {
        const char* what;
        Run run;
    } cases[] = {
        {"pending: a small commit", Run::kSmall},
        {"pending: a commit growing over the log", Run::kGrowing},
        {"pending: a commit dropping a log that reaches too far", Run::kTooFar},
        {"pending: the close", Run::kClose},
        {"pending: a commit after another process's", Run::kAfterAnother},
    };
    for (const Case& c : cases) {
        ScratchDir dir("crash-pending");
        const std::string file = dir.File("data.qvl");
        const State base = MakeState(200, 60, 21);
        std::unique_ptr<StoreFile> held;
        uint32_t pendingStart = 0, pendingEnd = 0;
        Scenario s;
        s.files = {file};
        s.afterOnly = c.run == Run::kClose;
        s.setup = [&] {
            held = OpenFile(file);
            ASSERT_TRUE(held);
            ASSERT_EQ(Update(*held, base), 0);
            ASSERT_EQ(Update(*held, Changed(base, 3, "1")), 0);
            ASSERT_EQ(Update(*held, {{"k0001", "2"}}), 0);
            ASSERT_TRUE(held->pending.active);
            pendingStart = held->pending.start;
            pendingEnd = held->pending.end;
            ASSERT_TRUE(LogPending(file));
            if (c.run == Run::kAfterAnother) {
                auto other = OpenFile(file);
                ASSERT_TRUE(other);
                ASSERT_EQ(Update(*other, {{"other", "3"}}), 0);
            }
        };
        s.run = [&] {
            switch (c.run) {
                case Run::kSmall:
                    ASSERT_EQ(Update(*held, {{"k0002", "4"}}), 0);
                    EXPECT_TRUE(held->pending.active);
                    EXPECT_LE(held->pending.end, pendingStart);
                    break;
                case Run::kGrowing: {
                    State puts;
                    for (const auto& [k, v] : MakeState(600, 80, 23)) puts["n" + k] = v;
                    ASSERT_EQ(Update(*held, puts), 0);
                    EXPECT_GT(EndOfPageArea(held->header), pendingStart);
                    EXPECT_GE(held->pending.start, pendingEnd);
                    break;
                }
                case Run::kTooFar: {
                    ScopedLazyHome reach(true, 0);
                    const uint32_t flushes = GetCommitStats().flushes;
                    ASSERT_EQ(Update(*held, {{"k0002", "4"}}), 0);
                    EXPECT_EQ(GetCommitStats().flushes - flushes, 4u);  // drop, then commit
                    EXPECT_TRUE(held->pending.active);
                    break;
                }
                case Run::kClose:
                    ASSERT_EQ(TruncateToContent(*held), 0);
                    EXPECT_FALSE(LogPending(file));
                    break;
                case Run::kAfterAnother:
                    ASSERT_EQ(Update(*held, {{"k0003", "5"}}), 0);
                    EXPECT_TRUE(Has(*held, "other"));
                    Release(*held);
                    break;
            }
            held.reset();
        };
        CheckCrashes(c.what, s);
    }
}

TEST_F(Crash, TransactionOverFilesWithPendingLogs) {
    TransactionScenario("transaction over pending logs", false, true);
}

// The image a crash right after the switch at offset 0 leaves: the log is
// complete, nothing is home. Returns it and the state it stands for.
void PendingLogImage(const std::string& file, const State& base, Image* image, State* after) {
    platform::FaultPlatform faults(NoSyncPlatform());
    {
        auto f = OpenFile(file);
        ASSERT_TRUE(f);
        ASSERT_EQ(Update(*f, base), 0);
        ASSERT_EQ(TruncateToContent(*f), 0);  // the close: no log is left
    }
    std::vector<IoEvent> log;
    {
        platform::ScopedInstall use(faults);
        faults.StartRecording();
        auto f = OpenFile(file);
        ASSERT_TRUE(f);
        ASSERT_EQ(Update(*f, Changed(base, 4, "#"), {"k0010"}), 0);
        faults.StopRecording();
        log = faults.Log();
    }
    *after = ReadStates({file}, false)[0];
    size_t k = 0;
    while (k < log.size() && !(log[k].kind == IoEvent::Kind::kWrite && log[k].offset == 0)) ++k;
    ASSERT_LT(k + 1, log.size());
    ASSERT_EQ(log[k + 1].kind, IoEvent::Kind::kFlush);
    std::mt19937 rng(1);
    *image = Replay(log, k + 2, Keep::kKept, rng);
}

TEST_F(Crash, RecoveryItselfInterrupted) {
    ScratchDir dir("crash-recovery");
    const std::string file = dir.File("data.qvl");
    Image pending;
    State after;
    PendingLogImage(file, MakeState(250, 70, 4), &pending, &after);
    Scenario s;
    s.files = {file};
    s.afterOnly = true;
    s.setup = [&] { WriteImages(pending); };
    s.run = [&] {
        auto f = OpenFile(file);  // reader mode: reads through the log
        ASSERT_TRUE(f);
        EnterWriterMode(*f);
        ASSERT_EQ(HeaderRefresh(*f, true), 0);  // copies the log home
        LeaveWriterMode(*f);
    };
    CheckCrashes("recovery", s);
}

// A reader's close after a crash at the switch: the truncation copies the
// log home first, and a crash anywhere in it keeps the commit.
TEST_F(Crash, TruncationAfterACrashAtTheSwitch) {
    ScratchDir dir("crash-truncate");
    const std::string file = dir.File("data.qvl");
    Image pending;
    State after;
    PendingLogImage(file, MakeState(250, 70, 14), &pending, &after);
    Scenario s;
    s.files = {file};
    s.afterOnly = true;
    s.setup = [&] { WriteImages(pending); };
    s.run = [&] {
        auto f = OpenFile(file);
        ASSERT_TRUE(f);
        EXPECT_EQ(ReadOperation(*f), after);  // reader mode: through the log
        ASSERT_EQ(TruncateToContent(*f), 0);
        EXPECT_FALSE(LogPending(file));
    };
    CheckCrashes("truncation", s);
}

// A transaction's log whose number is still listed: the recovery rolls it
// back, and a crash inside that rollback must not bring the log back.
TEST_F(Crash, RollBackInterrupted) {
    ScratchDir dir("crash-rollback");
    const std::string file = dir.File("data.qvl");
    ASSERT_EQ(Update(*OpenFile(file), MakeState(120, 50, 9)), 0);
    std::vector<uint8_t> pending;
    {
        auto f = OpenFile(file);
        EnterWriterMode(*f);
        for (const auto& [k, v] : Changed(MakeState(120, 50, 9), 5, "~")) Put(*f, k, v);
        InsertRecord(*f, NewMarkerRecord(77, kTcfPlaceholder));
        ASSERT_EQ(CommitPhase(*f, kPhaseLog), 0);
        pending.resize(StoreFileLength(*f));
        f->os.Read(0, pending.data(), static_cast<uint32_t>(pending.size()));
        AllSlotsOff(*f);
        f->updateInProgress = false;
        DiscardAll(*f);
    }
    {
        auto tcf = OpenFile(dir.File("quorvel.tcf"));
        EnterWriterMode(*tcf);
        TcfInsert(*tcf, 77);
        ASSERT_EQ(LeaveWriterMode(*tcf), 0);
    }
    Scenario s;
    s.files = {file};
    s.afterOnly = true;  // before and after are both the committed state
    s.setup = [&] {
        ASSERT_EQ(platform::WriteImage(file, pending, NoSyncPlatform()), platform::kOk);
    };
    s.run = [&] {
        auto f = OpenFile(file);
        ASSERT_TRUE(f);
        EnterWriterMode(*f);
        ASSERT_EQ(HeaderRefresh(*f, true), 0);  // drops the log
        LeaveWriterMode(*f);
    };
    CheckCrashes("roll back", s);
}

// A file opened without sharing reads its header once; with write access it
// repairs a pending log right there (a deny-write file under its writer
// byte), with read access only it reads through the log.
TEST_F(Crash, FilesOpenedWithoutSharingRepairAtOpen) {
    ScratchDir dir("unshared");
    const std::string file = dir.File("data.qvl");
    Image pending;
    State after;
    PendingLogImage(file, MakeState(100, 40, 10), &pending, &after);
    struct Case {
        uint32_t mode;
        bool repairs;
    } cases[] = {{0x22, true}, {0x12, true}, {0x20, false}};
    for (const Case& c : cases) {
        WriteImages(pending);
        {
            auto f = OpenFile(file, c.mode);
            ASSERT_TRUE(f) << std::hex << c.mode;
            EXPECT_EQ(ReadOperation(*f), after) << std::hex << c.mode;
        }
        EXPECT_EQ(!LogPending(file), c.repairs) << std::hex << c.mode;
    }
}

// Another process read the file before a commit died half way home. The
// header at offset 0 still has the old change counter, but it points to a
// log: the reader must not go on with its cached pages over half-copied
// ones. (A commit that copies its log home and drops it.)
TEST_F(Crash, AProcessThatReadBeforeTheCrashNoticesThePendingLog) {
    ScopedLazyHome eager(false);
    ScratchDir dir("stale");
    const std::string file = dir.File("data.qvl");
    const State base = MakeState(400, 60, 11);
    ASSERT_EQ(Update(*OpenFile(file), base), 0);
    auto reader = OpenFile(file);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(Has(*reader, "k0200"));  // caches the root and one leaf
    Release(*reader);

    State puts = Changed(base, 3, "%");
    State expect = base;
    for (const auto& [k, v] : puts) expect[k] = v;
    std::vector<IoEvent> log;
    {
        platform::FaultPlatform faults(NoSyncPlatform());
        platform::ScopedInstall use(faults);
        auto writer = OpenFile(file);
        faults.StartRecording();
        ASSERT_EQ(Update(*writer, puts), 0);
        faults.StopRecording();
        log = faults.Log();
    }
    // The disk when the pages are home but offset 0 was not yet rewritten.
    size_t headerWrites = 0, k = 0;
    for (; k < log.size(); ++k) {
        if (log[k].kind == IoEvent::Kind::kWrite && log[k].offset == 0 && ++headerWrites == 2)
            break;
    }
    ASSERT_LT(k, log.size());
    std::mt19937 rng(3);
    const std::vector<uint8_t> bytes = Replay(log, k, Keep::kKept, rng)[file];
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(ReadOperation(*reader), expect);
}

TEST_F(Crash, ReadersSeeThePendingLogAndWritersCopyItHome) {
    ScratchDir dir("pending");
    const std::string file = dir.File("data.qvl");
    Image pending;
    State after;
    PendingLogImage(file, MakeState(200, 40, 5), &pending, &after);
    WriteImages(pending);

    auto reader = OpenFile(file, kSharedReadOnly);
    ASSERT_TRUE(reader);
    EXPECT_EQ(ReadOperation(*reader), after);
    EXPECT_NE(+reader->header.logStart, +reader->header.logEnd);  // nothing was repaired
    EXPECT_FALSE(reader->logMap.Empty());

    auto writer = OpenFile(file);
    ASSERT_TRUE(writer);
    EnterWriterMode(*writer);
    EXPECT_EQ(ReadAll(*writer), after);
    EXPECT_EQ(+writer->header.logStart, +writer->header.logEnd);
    EXPECT_TRUE(writer->logMap.Empty());
    LeaveWriterMode(*writer);

    // The reader notices the repair at its next refresh and drops its map.
    EXPECT_EQ(ReadOperation(*reader), after);
    EXPECT_TRUE(reader->logMap.Empty());
}

// Truncation is a writer's act. A reader that read through a pending log
// holds the logged header, whose page area ends where the log starts: its
// truncation must not cut the log away. A read/write open copies the log
// home first (in writer mode for the cut); one whose copy home fails keeps
// the whole file.
TEST_F(Crash, TruncationNeverCutsAPendingLog) {
    ScratchDir dir("truncate-pending");
    const std::string file = dir.File("data.qvl");
    Image pending;
    State after;
    PendingLogImage(file, MakeState(200, 40, 12), &pending, &after);
    struct Case {
        const char* what;
        uint32_t mode;
        bool failWrites;
        bool logLeft;  // the log is still pending on disk afterwards
    } cases[] = {
        {"read-only reader", kSharedReadOnly, false, true},
        {"read/write reader", kSharedCreate, false, false},
        {"read/write reader whose copy home fails", kSharedCreate, true, true},
    };
    for (const Case& c : cases) {
        WriteImages(pending);
        const uint32_t length = static_cast<uint32_t>(pending[file].size());
        {
            platform::FaultPlatform faults(NoSyncPlatform());
            platform::ScopedInstall use(faults);
            auto f = OpenFile(file, c.mode);
            ASSERT_TRUE(f);
            EXPECT_EQ(ReadOperation(*f), after) << c.what;
            ASSERT_FALSE(f->logMap.Empty());
            if (c.failWrites) {
                platform::FaultRule rule;
                rule.sticky = true;
                faults.AddRule(rule);
            }
            EXPECT_EQ(TruncateToContent(*f), 0) << c.what;
            EXPECT_EQ(f->presenceKind, kPresenceReader) << c.what;
            EXPECT_FALSE(f->presenceLocked) << c.what;
            if (c.logLeft) {
                EXPECT_EQ(StoreFileLength(*f), length) << c.what;
            }
        }
        EXPECT_EQ(LogPending(file), c.logLeft) << c.what;
        EXPECT_EQ(ReadStates({file}, false)[0], after) << c.what;
        EXPECT_EQ(ReadStates({file}, true)[0], after) << c.what;
    }
}

TEST_F(Crash, DamagedLogsAreRolledBack) {
    ScratchDir dir("damaged");
    const std::string file = dir.File("data.qvl");
    Image pending;
    State after;
    const State base = MakeState(150, 40, 6);
    PendingLogImage(file, base, &pending, &after);
    const std::vector<uint8_t>& bytes = pending[file];
    FileHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    ASSERT_NE(+h.logStart, +h.logEnd);

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"log cut short", [&](std::vector<uint8_t>& b) { b.resize(h.logEnd - 256); }},
        {"block of size 0",
         [&](std::vector<uint8_t>& b) { std::memset(&b[h.logStart + 4], 0, 2); }},
        {"block past the log end",
         [&](std::vector<uint8_t>& b) {
             const uint16_t big = 59 * 256;
             std::memcpy(&b[h.logStart + 4], &big, 2);
         }},
        {"home offset off the unit grid",
         [&](std::vector<uint8_t>& b) {
             const uint32_t home = 512 + 100;
             std::memcpy(&b[h.logStart], &home, 4);
         }},
        {"no header image at the end",
         [&](std::vector<uint8_t>& b) { std::memset(&b[h.logEnd - 512], 0x5A, 4); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged = bytes;
        c.damage(damaged);
        ASSERT_EQ(platform::WriteImage(file, damaged), platform::kOk);
        for (bool writer : {false, true}) EXPECT_EQ(ReadStates({file}, writer)[0], base) << c.what;
    }
}

// A failed or short write, or a failed flush, at every write and flush of a
// commit, in both sequences (the log left pending, or copied home and
// dropped). Up to the switch at offset 0 and its flush, the commit fails with
// the file as it was; after that the commit stands (through its log). Either
// way the truncation of a close keeps it, and the same StoreFile commits
// again at once: a stale error must not stick to it.
TEST_F(Crash, IoErrorsAtEveryWriteAndFlushOfACommit) {
    const State base = MakeState(200, 60, 7);
    const State puts = Changed(base, 7, "!");
    State expect = base;
    for (const auto& [k, v] : puts) expect[k] = v;
    // The file the commit starts from: committed and closed.
    auto setup = [&](const std::string& file) {
        auto f = OpenFile(file);
        ASSERT_TRUE(f);
        ASSERT_EQ(Update(*f, base), 0);
        ASSERT_EQ(TruncateToContent(*f), 0);
    };

    for (bool lazy : {true, false}) {
        ScopedLazyHome mode(lazy);
        // The writes and flushes of a commit, and which of them fail it.
        std::vector<bool> writeFails, flushFails;
        {
            ScratchDir dir("io-count");
            const std::string file = dir.File("data.qvl");
            setup(file);
            platform::FaultPlatform faults(NoSyncPlatform());
            platform::ScopedInstall use(faults);
            auto f = OpenFile(file);
            ASSERT_TRUE(f);
            faults.StartRecording(false);
            ASSERT_EQ(Update(*f, puts), 0);
            bool switched = false, confirmed = false;
            for (const IoEvent& e : faults.Log()) {
                if (e.kind == IoEvent::Kind::kWrite) {
                    // Zeros that reserve room beyond the log fail nothing when they fail.
                    const bool reserve = std::all_of(e.data.begin(), e.data.end(),
                                                     [](uint8_t b) { return b == 0; });
                    writeFails.push_back(!switched && !reserve);
                    if (e.offset == 0) switched = true;
                } else if (e.kind == IoEvent::Kind::kFlush) {
                    flushFails.push_back(!confirmed);
                    confirmed = switched;
                }
            }
        }
        ASSERT_GT(writeFails.size(), 1u) << lazy;
        ASSERT_FALSE(writeFails.back()) << lazy;
        ASSERT_EQ(flushFails.size(), lazy ? 2u : 4u);

        struct Fault {
            const char* what;
            platform::FaultOp op;
            bool shortWrite;
            int error;  // what the commit reports
        } faultKinds[] = {
            {"failed write", platform::FaultOp::kWrite, false,
             HostErrorOf(platform::kErrWriteFault)},
            {"short write", platform::FaultOp::kWrite, true, err::kAccessDenied},
            {"failed flush", platform::FaultOp::kFlush, false,
             HostErrorOf(platform::kErrWriteFault)},
        };
        for (const Fault& fault : faultKinds) {
            const std::vector<bool>& fails =
                fault.op == platform::FaultOp::kWrite ? writeFails : flushFails;
            for (size_t n = 1; n <= fails.size(); ++n) {
                const std::string what = std::string(fault.what) + " " + std::to_string(n) +
                                         (lazy ? ", log left pending" : ", log copied home");
                ScratchDir dir("io");
                const std::string file = dir.File("data.qvl");
                setup(file);
                int result, again;
                {
                    platform::FaultPlatform faults(NoSyncPlatform());
                    platform::ScopedInstall use(faults);
                    auto f = OpenFile(file);
                    ASSERT_TRUE(f);
                    platform::FaultRule rule;
                    rule.op = fault.op;
                    rule.nth = static_cast<uint32_t>(n);
                    if (fault.shortWrite) {
                        rule.error = platform::kOk;
                        rule.keepBytes = 64;
                    }
                    faults.AddRule(rule);
                    result = Update(*f, puts);
                    // A close truncates next: it must not cut away a log not yet home.
                    EXPECT_EQ(TruncateToContent(*f), 0) << what;
                    again = Update(*f, {{"again", "1"}});
                }
                const bool failed = fails[n - 1];
                EXPECT_EQ(result, failed ? fault.error : 0) << what;
                EXPECT_EQ(again, 0) << what;
                State now = failed ? base : expect;
                now["again"] = "1";
                auto f = OpenFile(file);
                ASSERT_TRUE(f);
                EXPECT_EQ(ReadOperation(*f), now) << what;
                ASSERT_EQ(Update(*f, {{"next", "1"}}), 0);
                now["next"] = "1";
                EXPECT_EQ(ReadOperation(*f), now) << what;
            }
        }
    }
}

// The header of an empty file, written before the first commit's pages,
// must reach the device: without it a crash could leave pages behind zeros
// at offset 0. When it fails the commit fails and the file stays empty.
TEST_F(Crash, AFirstHeaderThatFailsLeavesTheFileEmpty) {
    for (platform::FaultOp op : {platform::FaultOp::kWrite, platform::FaultOp::kFlush}) {
        ScratchDir dir("first-header");
        const std::string file = dir.File("data.qvl");
        ASSERT_EQ(platform::WriteImage(file, {}), platform::kOk);
        {
            platform::FaultPlatform faults(NoSyncPlatform());
            platform::ScopedInstall use(faults);
            auto f = OpenFile(file);
            ASSERT_TRUE(f);
            platform::FaultRule rule;
            rule.op = op;
            faults.AddRule(rule);
            EXPECT_EQ(Update(*f, MakeState(20, 30, 13)), HostErrorOf(platform::kErrWriteFault));
            EXPECT_EQ(StoreFileLength(*f), 0u);
            EXPECT_EQ(Update(*f, {{"x", "1"}}), 0);
        }
        EXPECT_EQ(ReadStates({file}, false)[0], (State{{"x", "1"}}));
    }
}

TEST_F(Crash, IoErrorsInATransactionLeaveAllOldOrAllNew) {
    size_t writes = 0;
    const State base = MakeState(80, 40, 8);
    auto run = [&](const std::string& a, const std::string& b) {
        auto fa = OpenFile(a);
        auto fb = OpenFile(b);
        TxnSet& set = ProcessTxnSet();
        for (StoreFile* f : {fa.get(), fb.get()}) {
            Enlist(set, *f);
            EnterWriterMode(*f);
        }
        Put(*fa, "k0001", "changed");
        Put(*fb, "k0002", "changed");
        const int result = CommitAll(set);
        LeaveWriterMode(*fa);
        LeaveWriterMode(*fb);
        return result;
    };
    auto setup = [&](const ScratchDir& dir) {
        for (const char* n : {"a.qvl", "b.qvl"}) {
            auto f = OpenFile(dir.File(n));
            ASSERT_TRUE(f);
            ASSERT_EQ(Update(*f, base), 0);
        }
    };
    {
        ScratchDir dir("txn-count");
        setup(dir);
        platform::FaultPlatform faults(NoSyncPlatform());
        platform::ScopedInstall use(faults);
        faults.StartRecording(false);
        ASSERT_EQ(run(dir.File("a.qvl"), dir.File("b.qvl")), 0);
        for (const IoEvent& e : faults.Log()) writes += e.kind == IoEvent::Kind::kWrite;
    }
    size_t failed = 0;
    for (size_t n = 1; n <= writes; ++n) {
        ScratchDir dir("txn-io");
        setup(dir);
        int result;
        {
            platform::FaultPlatform faults(NoSyncPlatform());
            platform::ScopedInstall use(faults);
            faults.FailWrite(static_cast<uint32_t>(n));
            result = run(dir.File("a.qvl"), dir.File("b.qvl"));
        }
        const std::vector<State> s = ReadStates({dir.File("a.qvl"), dir.File("b.qvl")}, true);
        const bool changedA = s[0].at("k0001") == "changed";
        const bool changedB = s[1].at("k0002") == "changed";
        EXPECT_EQ(changedA, changedB) << "write " << n;
        EXPECT_EQ(changedA, result == 0) << "write " << n << " result " << result;
        failed += result != 0;
    }
    EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace qvl::test
