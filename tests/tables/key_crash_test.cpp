// Power loss in the middle of puts that change several keys at once: every disk image the loss
// could leave, once recovered, holds key entries that agree with its data records.
#include <cstdio>
#include <string>
#include <vector>

#include "host/drv_fcb.h"
#include "platform/fault_platform.h"
#include "tables/table_check.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

class KeyCrashTest : public TablesTest {
  protected:
    // ID with a unique key, NAME with a case-insensitive key allowing duplicates, and both
    // together, descending, in a third.
    std::unique_ptr<orv::Declaration> Table(const std::string& file) {
        return orv::FileBuilder(file.c_str())
            .Attributes(FILE_ATTR_CREATE)
            .Field("C:ID", TYPE_INT32)
            .Text("C:NAME", 24)
            .Key("C:KID", 0, {1})
            .Key("C:KNAME", KEY_DUP | KEY_NOCASE, {2})
            .Key("C:KBOTH", 0, {-2, -1})
            .Build();
    }
};

TEST_F(KeyCrashTest, EveryImageOfPutsThatChangeSeveralKeysRecoversConsistent) {
    const std::string file = Path("CRASH.QVL");
    std::vector<int32_t> pointers;
    {
        auto d = Table(file);
        ASSERT_EQ(Op(*d, OP_CREATE), 0);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        for (int i = 0; i < 300; ++i) {
            d->ClearRecord();
            d->SetInt("C:ID", i);
            d->SetText("C:NAME", ("name " + std::to_string(i % 37)).c_str());
            ASSERT_EQ(Op(*d, OP_ADD), 0);
            pointers.push_back(Num(*d, OP_POINTER));
        }
        ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    }
    platform::FaultPlatform faults;
    {
        platform::ScopedInstall use(faults);
        auto d = Table(file);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        faults.StartRecording();
        // Each put changes every key of its record, and one deletes.
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(Op(*d, OP_GET_POINTER, {pointers[i * 50 + 7]}), 0);
            d->SetInt("C:ID", 1000 + i);
            d->SetText("C:NAME", i % 2 ? "Moved" : ("renamed " + std::to_string(i)).c_str());
            ASSERT_EQ(Op(*d, OP_PUT), 0);
        }
        ASSERT_EQ(Op(*d, OP_GET_POINTER, {pointers[299]}), 0);
        ASSERT_EQ(Op(*d, OP_DELETE), 0);
        ASSERT_EQ(Op(*d, OP_CLOSE), 0);
        faults.StopRecording();
    }
    const std::vector<platform::IoEvent> log = faults.Log();
    // The path as the driver opened it.
    std::string opened;
    for (const platform::IoEvent& e : log)
        if (e.kind == platform::IoEvent::Kind::kOpen && e.path.find("CRASH") != std::string::npos)
            opened = e.path;
    ASSERT_FALSE(opened.empty());

    size_t images = 0;
    // From the file as the recording found it (its snapshot, event 0) to every write and flush.
    for (size_t k = 1; k <= log.size(); ++k) {
        if (k != 1 && log[k - 1].kind != platform::IoEvent::Kind::kWrite &&
            log[k - 1].kind != platform::IoEvent::Kind::kFlush)
            continue;
        // Unflushed writes lost, kept, and every other one kept.
        const std::function<bool(size_t)> keeps[] = {[](size_t) { return false; },
                                                     [](size_t) { return true; },
                                                     [](size_t i) { return i % 2 == 0; }};
        for (const auto& keep : keeps) {
            ASSERT_EQ(platform::WriteImage(opened, platform::ReplayImage(log, opened, k, keep)),
                      platform::kOk);
            ++images;
            auto d = Table(file);
            ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0) << "crash after event " << k;
            const std::vector<std::string> findings = tables::CheckFile(*d->decl()->fcb->file);
            EXPECT_TRUE(findings.empty()) << "crash after event " << k << ": " << findings[0];
            const int32_t n = Num(*d, OP_RECORDS_KEY, {orv::Slot(d->key(2u))});
            EXPECT_TRUE(n == 299 || n == 300) << n;
            ASSERT_EQ(Op(*d, OP_CLOSE), 0);
            if (HasFailure()) return;
        }
    }
    std::printf("[ crash    ] puts over three keys: %zu images\n", images);
}

}  // namespace
}  // namespace qvl::test
