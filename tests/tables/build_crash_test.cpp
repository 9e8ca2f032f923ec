// Power loss in the middle of a key build that takes several checkpoints: every disk image the
// loss could leave, once recovered, holds a key consistent up to its mark, and a later build
// completes it. Power loss in the middle of a pack that moves records between pages and commits
// on the way: every image is sound and holds every record.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/drv_fcb.h"
#include "platform/fault_platform.h"
#include "tables/build.h"
#include "tables/records.h"
#include "tables/table_check.h"
#include "tests/support/crash_images.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

constexpr int kRecords = 1000;

std::unique_ptr<orv::Declaration> Table(const std::string& file) {
    return orv::FileBuilder(file.c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("C:ID", TYPE_INT32)
        .Text("C:NAME", 12)
        .Key("C:KID", 0, {1})
        .Build();
}

// 0 when the key is complete, otherwise the lowest record number that may lack its entry, from
// which the next build starts.
uint32_t MarkOf(orv::Declaration& d) {
    Drv_FCB& fcb = *d.decl()->fcb;
    return tables::LowerMark(fcb, static_cast<uint8_t>(fcb.keys[0].fileKeyNumber), 0);
}

int32_t Entries(orv::Declaration& d) {
    return orv::Call(d, OP_RECORDS_KEY, {orv::Slot(d.key(0u))});
}

class BuildCrashTest : public TablesTest {
  protected:
    // Checkpoints every few pages, so that a build of a few thousand entries takes several.
    void SetUp() override {
        TablesTest::SetUp();
        tables::SetBuildCheckpointPages(2);
    }
    void TearDown() override {
        // The interval is not tied to a table, so it is put back to 0 here or it would carry over
        // into later tests of the same program.
        tables::SetBuildCheckpointPages(0);
        TablesTest::TearDown();
    }
};

TEST_F(BuildCrashTest, EveryImageOfABuildRecoversConsistentAndALaterBuildCompletesIt) {
    const std::string file = Path("BUILD.QVL");
    {
        auto d = Table(file);
        ASSERT_EQ(Op(*d, OP_CREATE), 0);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        // Appended without their entries, values descending against the record order.
        ASSERT_EQ(Op(*d, OP_BATCH_BEGIN), 0);
        for (int i = 0; i < kRecords; ++i) {
            d->ClearRecord();
            // The first record gets 1000 and the last gets 1, so the build has to reverse the
            // record order. All values differ, as the key takes no duplicates.
            d->SetInt("C:ID", kRecords - i);
            d->SetText("C:NAME", "n");
            ASSERT_EQ(Op(*d, OP_APPEND), 0);
        }
        ASSERT_EQ(Op(*d, OP_BATCH_END), 0);
        ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    }
    platform::FaultPlatform faults(platform::Os());
    {
        platform::ScopedInstall use(faults);
        auto d = Table(file);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        // Recording starts after the open and stops before the close, so the crash points lie
        // within the build alone.
        faults.StartRecording();
        ASSERT_EQ(Op(*d, OP_BUILD_KEY, {orv::Slot(d->key(0u))}), 0);
        faults.StopRecording();
        ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    }
    const std::vector<platform::IoEvent> log = faults.Log();
    // A fixed seed makes the random images the same in every run, so a reported crash point can be
    // reproduced.
    std::mt19937 rng(15);
    size_t images = 0, partial = 0;
    // k is the number of events that happened before the loss: 0 is the disk before the build,
    // log.size() the disk after its last event.
    for (size_t k = 0; k <= log.size(); ++k) {
        // Only points just after a write or a flush are tried. A log of write, truncate, flush
        // gives k = 0, 1 and 3; the truncate is replayed as part of k = 3.
        if (k != 0 && log[k - 1].kind != platform::IoEvent::Kind::kWrite &&
            log[k - 1].kind != platform::IoEvent::Kind::kFlush)
            continue;
        for (const Keep keep : {Keep::kLost, Keep::kKept, Keep::kRandom}) {
            // Replay starts from the bytes in the log, not from the disk, so the build completed
            // in the previous round does not leak into this image. The table must be closed by
            // now, since its file is overwritten.
            for (const auto& [path, bytes] : Replay(log, k, keep, rng))
                ASSERT_EQ(platform::WriteImage(path, bytes), platform::OsError::kOk) << path;
            ++images;
            auto d = Table(file);
            // Nothing else runs between writing the image and the check, so recovery has to happen
            // within this open.
            ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0) << "crash point " << k;
            const std::vector<std::string> findings = tables::CheckFile(*d->decl()->fcb->file);
            ASSERT_TRUE(findings.empty()) << "crash point " << k << ": " << findings[0];
            const int32_t entries = Entries(*d);
            // With 400 of 1000 entries, say, a mark of 0 would claim a complete key, and a later
            // build would find nothing to do. Counts of 0 and 1000 are left to the build below.
            if (entries != 0 && entries != kRecords) {
                ++partial;
                EXPECT_NE(MarkOf(*d), 0u)
                    << "crash point " << k << ": " << entries << " entries marked complete";
            }
            ASSERT_EQ(Op(*d, OP_BUILD_KEY, {orv::Slot(d->key(0u))}), 0) << "crash point " << k;
            EXPECT_EQ(Entries(*d), kRecords) << "crash point " << k;
            EXPECT_EQ(MarkOf(*d), 0u) << "crash point " << k;
            EXPECT_TRUE(tables::CheckFile(*d->decl()->fcb->file).empty()) << "crash point " << k;
            ASSERT_EQ(Op(*d, OP_CLOSE), 0);
            // EXPECT failures do not end the test, so it stops here, after the close, instead of
            // repeating them for the remaining images.
            if (HasFailure()) return;
        }
    }
    // Without a partly built image the loop would pass while testing only the states before and
    // after the build.
    EXPECT_GT(partial, 0u) << "no image holds a checkpoint between the build's start and end";
    std::printf("[ crash    ] key build with checkpoints: %zu images, %zu partly built\n", images,
                partial);
}

TEST_F(BuildCrashTest, EveryImageOfAPackIsSoundAndHoldsEveryRecord) {
    const std::string file = Path("PACK.QVL");
    constexpr int kAdded = 6000;
    int kept = 0;
    {
        auto d = Table(file);
        ASSERT_EQ(Op(*d, OP_CREATE), 0);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        ASSERT_EQ(Op(*d, OP_BATCH_BEGIN), 0);
        for (int i = 0; i < kAdded; ++i) {
            d->ClearRecord();
            d->SetInt("C:ID", i);
            d->SetText("C:NAME", "n");
            ASSERT_EQ(Op(*d, OP_ADD), 0);
        }
        ASSERT_EQ(Op(*d, OP_BATCH_END), 0);
        // Two records of every three go, all over the table.
        ASSERT_EQ(Op(*d, OP_SET_FILE), 0);
        ASSERT_EQ(Op(*d, OP_BATCH_BEGIN), 0);
        for (int i = 0; i < kAdded; ++i) {
            // The walk is in record order and goes on past a deleted record, so i matches the C:ID
            // of the record read. The multiples of 3 stay, 2000 of 6000.
            ASSERT_EQ(Op(*d, OP_NEXT), 0);
            if (i % 3 == 0) {
                ++kept;
            } else {
                ASSERT_EQ(Op(*d, OP_DELETE), 0);
            }
        }
        ASSERT_EQ(Op(*d, OP_BATCH_END), 0);
        ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    }
    platform::FaultPlatform faults(platform::Os());
    {
        platform::ScopedInstall use(faults);
        auto d = Table(file);
        // The table is not open here: pack opens and closes it itself, so those steps are recorded
        // and get crash points too.
        faults.StartRecording();
        ASSERT_EQ(Op(*d, OP_PACK), 0);
        faults.StopRecording();
    }
    const std::vector<platform::IoEvent> log = faults.Log();
    std::mt19937 rng(16);
    size_t images = 0;
    for (size_t k = 0; k <= log.size(); ++k) {
        if (k != 0 && log[k - 1].kind != platform::IoEvent::Kind::kWrite &&
            log[k - 1].kind != platform::IoEvent::Kind::kFlush)
            continue;
        for (const Keep keep : {Keep::kLost, Keep::kKept, Keep::kRandom}) {
            for (const auto& [path, bytes] : Replay(log, k, keep, rng))
                ASSERT_EQ(platform::WriteImage(path, bytes), platform::OsError::kOk) << path;
            ++images;
            auto d = Table(file);
            ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0) << "crash point " << k;
            const std::vector<std::string> findings = tables::CheckFile(*d->decl()->fcb->file);
            ASSERT_TRUE(findings.empty()) << "crash point " << k << ": " << findings[0];
            // Unlike a build, a pack may show no partial state: the key must count all 2000 kept
            // records at each crash point, with no later build to complete it.
            EXPECT_EQ(Entries(*d), kept) << "crash point " << k;
            ASSERT_EQ(Op(*d, OP_CLOSE), 0);
            if (HasFailure()) return;
        }
    }
    std::printf("[ crash    ] pack with checkpoints: %zu images\n", images);
}

}  // namespace
}  // namespace qvl::test
