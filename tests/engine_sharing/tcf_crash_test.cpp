// Power loss in a multi-file transaction whose control file was named by the TCF option: the
// commit point is that one control file, whatever directories the data files lie in. For every
// crash point and image, each data file whose log is still pending must come out on the side
// that control file decides (the transaction listed there: rolled back; no longer listed:
// rolled forward), and a default control file beside the data files, planted to say the
// opposite, must never be asked.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/commit.h"
#include "engine/lock_protocol.h"
#include "engine/record.h"
#include "engine/tcf.h"
#include "engine/txn_set.h"
#include "host/drv_fcb.h"
#include "options/driver_options.h"
#include "platform/fault_platform.h"
#include "tests/engine_sharing/sharing_util.h"
#include "tests/support/crash_images.h"

namespace qvl::test {
namespace {

using platform::IoEvent;

constexpr uint32_t kTxn = 777000;  // the transaction's number, by a fixed clock
constexpr int kRandomImagesPerPoint = 6;

uint32_t FixedClock() {
    return kTxn;
}

// The option as a program sends it; the control file name is process-wide, so it is given
// back (empty name: the default control files) when the test ends.
class ExplicitTcf {
  public:
    explicit ExplicitTcf(const std::string& path) { Send("TCF=" + path); }
    ~ExplicitTcf() { Send("TCF="); }
    ExplicitTcf(const ExplicitTcf&) = delete;
    ExplicitTcf& operator=(const ExplicitTcf&) = delete;

  private:
    static void Send(const std::string& message) {
        Drv_FCB fcb{};
        const char* reply = nullptr;
        uint32_t length = 0;
        options::ApplyDriverOption(fcb, message.c_str(), &reply, &length);
    }
};

class TcfCrash : public testing::Test {
  protected:
    void SetUp() override { SetTxnClock(&FixedClock); }
    void TearDown() override { SetTxnClock(nullptr); }

    platform::ScopedInstall fast_{NoSyncPlatform()};
};

// Whether the control file lists the transaction; false when it cannot be opened.
bool Lists(const std::string& tcf) {
    if (!std::filesystem::exists(tcf)) return false;
    auto f = OpenFile(tcf, kSharedReadOnly);
    if (!f) return false;
    const bool listed = TcfHolds(*f, kTxn);
    Release(*f);
    return listed;
}

bool LogPending(const std::string& file) {
    FileHeader disk;
    auto raw = OpenFile(file, kSharedReadOnly);
    return raw && raw->os.Read(0, &disk, kHeaderSize) == kHeaderSize &&
           disk.logStart != disk.logEnd;
}

// A control file at `path` that lists the transaction or not.
void PlantTcf(const std::string& path, bool listing) {
    std::filesystem::remove(path);
    auto f = OpenFile(path);
    ASSERT_TRUE(f);
    EnterWriterMode(*f);
    TcfInsert(*f, listing ? kTxn : kTxn + 1);
    ASSERT_EQ(LeaveWriterMode(*f), 0);
}

State Read(const std::string& path, bool writer) {
    auto f = OpenFile(path, writer ? kSharedCreate : kSharedReadOnly);
    if (!f) return {{"<open failed>", ""}};
    if (!writer) return ReadOperation(*f);
    EnterWriterMode(*f);
    State s = ReadAll(*f);
    LeaveWriterMode(*f);
    return s;
}

TEST_F(TcfCrash, ATransactionAfterTheOptionCommitsThroughItsControlFileAlone) {
    ScratchDir dir("crash-tcf");
    for (const char* sub : {"a", "b", "ctl"}) std::filesystem::create_directories(dir.File(sub));
    const std::vector<std::string> files = {dir.File("a") + "/a.qvl", dir.File("b") + "/b.qvl"};
    const std::string control = dir.File("ctl") + "/q.tcf";
    std::vector<std::string> defaults;
    for (const std::string& f : files) defaults.push_back(DefaultTcfPath(f));
    const ExplicitTcf option(control);

    const State base = MakeState(120, 50, 4);
    platform::FaultPlatform faults(NoSyncPlatform());
    {
        platform::ScopedInstall use(faults);
        for (const std::string& p : files) {
            auto f = OpenFile(p);
            ASSERT_TRUE(f);
            ASSERT_EQ(Update(*f, base), 0);
            ASSERT_EQ(TruncateToContent(*f),
                      0);  // closed: a log pending later is the transaction's
        }
    }
    std::vector<State> before, after;
    for (const std::string& p : files) before.push_back(Read(p, false));
    {
        platform::ScopedInstall use(faults);
        faults.StartRecording();
        auto fa = OpenFile(files[0]);
        auto fb = OpenFile(files[1]);
        ASSERT_TRUE(fa && fb);
        TxnSet& set = ProcessTxnSet();
        for (StoreFile* f : {fa.get(), fb.get()}) {
            Enlist(set, *f);
            EnterWriterMode(*f);
        }
        Put(*fa, "k0003", "changed in a");
        Put(*fa, "added", "in a");
        Put(*fb, "k0050", "changed in b");
        Erase(*fb, "k0007");
        ASSERT_EQ(CommitAll(set), 0);
        LeaveWriterMode(*fa);
        LeaveWriterMode(*fb);
        faults.StopRecording();
    }
    for (const std::string& p : files) after.push_back(Read(p, false));
    ASSERT_NE(before, after);

    const std::vector<IoEvent> log = faults.Log();
    for (const IoEvent& e : log) {
        EXPECT_EQ(e.path.find(kDefaultTcfName), std::string::npos) << "opened " << e.path;
    }
    // Every marker names the control file of the option.
    for (const std::string& p : files) {
        auto f = OpenFile(p, kSharedReadOnly);
        ASSERT_TRUE(f);
        Record* marker = FindMarker(*f);
        ASSERT_NE(marker, nullptr) << p;
        uint32_t t = 0;
        std::string named;
        ASSERT_TRUE(ReadMarker(*marker, &t, &named));
        EXPECT_EQ(t, kTxn);
        EXPECT_EQ(named, control);
        Release(*f);
    }

    std::mt19937 rng(4242);
    size_t points = 0, images = 0, decided = 0, failures = 0;
    for (size_t k = 0; k <= log.size(); ++k) {
        if (k != 0 && log[k - 1].kind != IoEvent::Kind::kWrite &&
            log[k - 1].kind != IoEvent::Kind::kFlush)
            continue;
        ++points;
        for (int v = 0; v < 2 + kRandomImagesPerPoint; ++v) {
            const Keep keep = v == 0 ? Keep::kLost : v == 1 ? Keep::kKept : Keep::kRandom;
            for (const auto& [path, bytes] : Replay(log, k, keep, rng))
                ASSERT_EQ(platform::WriteImage(path, bytes, NoSyncPlatform()), platform::kOk);
            ++images;
            // Asked beside the data files, the default control files would decide wrongly.
            const bool listed = Lists(control);
            for (const std::string& d : defaults) PlantTcf(d, !listed);
            bool pending = false;
            for (const std::string& p : files) pending = LogPending(p) || pending;

            std::vector<State> asReader, asWriter;
            for (const std::string& p : files) asReader.push_back(Read(p, false));
            for (const std::string& p : files) asWriter.push_back(Read(p, true));
            bool ok = asWriter == asReader && (asReader == before || asReader == after);
            if (pending) {
                ++decided;
                ok = ok && asReader == (listed ? before : after);
            }
            if (!ok && ++failures <= 3) {
                ADD_FAILURE() << "crash after event " << k << " of " << log.size() << ", variant "
                              << v << (pending ? ", log pending" : "")
                              << (listed ? ", listed" : ", not listed") << ": reader "
                              << (asReader == before  ? "old"
                                  : asReader == after ? "new"
                                                      : "other")
                              << ", writer "
                              << (asWriter == before  ? "old"
                                  : asWriter == after ? "new"
                                                      : "other");
            }
        }
    }
    std::printf(
        "[ crash    ] transaction through the named control file: %zu crash points, %zu "
        "images, %zu with a log pending\n",
        points, images, decided);
    EXPECT_GT(decided, 0u);
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace qvl::test
