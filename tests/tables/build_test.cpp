// Builds and pack through the file statements: what each kind of key holds after a build, the
// marks they leave, unique duplicates, pack, dynamic indexes with filters, and the deferred path
// with its progress and completion events (cancel, the host closing the table).
#include "tables/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/record.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "platform/fault_platform.h"
#include "tables/key_encoding.h"
#include "tables/key_index.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"
#include "tables/table.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

using Entries = std::vector<std::pair<std::vector<uint8_t>, uint32_t>>;  // (value, record number)

Entries EntriesOf(orv::Declaration& d, uint32_t keyIndex) {
    Drv_FCB& fcb = *d.decl()->fcb;
    Drv_KCB& k = fcb.keys[keyIndex];
    uint8_t prefix[5];
    tables::PutTablePrefix(prefix, tables::StoredToNative(fcb.tableNumber),
                           static_cast<uint8_t>(k.fileKeyNumber));
    Entries out;
    StoreFile& store = tables::KeyStore(k);
    const uint32_t valueLength = tables::KeyValueLength(k);
    Record* r = tables::FindNext(store, prefix, 5);
    while (r != nullptr && r->keyLength > 5 && std::memcmp(r->Bytes(), prefix, 5) == 0) {
        out.emplace_back(std::vector<uint8_t>(r->Bytes() + 5, r->Bytes() + 5 + valueLength),
                         tables::StoredToNative(tables::EntryRecordNumber(*r)));
        r = tables::NextRecord(store, r);
    }
    return out;
}

uint32_t Mark(orv::Declaration& d, uint32_t keyIndex) {
    Drv_FCB& fcb = *d.decl()->fcb;
    return tables::LowerMark(fcb, static_cast<uint8_t>(fcb.keys[keyIndex].fileKeyNumber), 0);
}

enum : uint32_t { kKeyA, kKeyN, kIndexA, kDynamic };

class BuildTest : public TablesTest {
  protected:
    // A (INT32) with a unique key, N (text 8) with a duplicates-allowed key that leaves blanks
    // out, an index over A, and a dynamic index.
    std::unique_ptr<orv::Declaration> Table(const std::string& name = "BUILD.QVL") {
        auto d = orv::FileBuilder(Path(name).c_str())
                     .Attributes(FILE_ATTR_CREATE)
                     .Field("B:A", TYPE_INT32)
                     .Text("B:N", 8)
                     .Key("B:KA", 0, {1})
                     .Key("B:KN", KEY_DUP | KEY_OPT, {2})
                     .Key("B:KI", KEY_INDEX, {1})
                     .Key("B:KD", KEY_INDEX, {})
                     .Build();
        EXPECT_EQ(Op(*d, OP_CREATE), 0);
        EXPECT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        return d;
    }
    static int32_t Add(orv::Declaration& d, int a, const char* n, int op = OP_ADD) {
        d.ClearRecord();
        d.SetInt("B:A", a);
        d.SetText("B:N", n);
        return Op(d, op);
    }
    static uint32_t Pointer(orv::Declaration& d) {
        return static_cast<uint32_t>(Num(d, OP_POINTER));
    }
    static int32_t Count(orv::Declaration& d, uint32_t key) {
        return orv::Call(d, OP_RECORDS_KEY, {orv::Slot(d.key(key))});
    }
    static int32_t Build(orv::Declaration& d, uint32_t key) {
        return Op(d, OP_BUILD_KEY, {orv::Slot(d.key(key))});
    }
    static int32_t BuildIndex(orv::Declaration& d, uint32_t key, const std::string& components,
                              const char* filter = nullptr) {
        if (filter != nullptr) Orv_PushCString(filter);
        Orv_PushString(components.data(), static_cast<uint32_t>(components.size()));
        return Op(d, filter != nullptr ? OP_BUILD_INDEX_FILTERED : OP_BUILD_INDEX,
                  {orv::Slot(d.key(key))});
    }
    static std::vector<uint32_t> Numbers(const Entries& e) {
        std::vector<uint32_t> out;
        for (const auto& [value, number] : e) out.push_back(number);
        return out;
    }
    static int32_t SetProperty(orv::Declaration& d, const char* number, const char* value) {
        Orv_PushCString(number);
        Orv_PushCString(value);
        return Op(d, OP_SET_PROPERTY, {0});
    }
    static void SetFullBuild(orv::Declaration& d) { ASSERT_EQ(SetProperty(d, "29232", "1"), 0); }
    // Many appends in one batch (one commit).
    static void AppendMany(orv::Declaration& d, int n, int first = 0) {
        ASSERT_EQ(Op(d, OP_BATCH_BEGIN), 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(Add(d, first + n - i, "x", OP_APPEND), 0);
        ASSERT_EQ(Op(d, OP_BATCH_END), 0);
    }
};

TEST_F(BuildTest, KeysAfterBuilds) {
    auto d = Table();
    // Maintained keys are complete after adds: a build finds nothing to do.
    ASSERT_EQ(Add(*d, 3, "c"), 0);
    ASSERT_EQ(Add(*d, 1, ""), 0);
    const Entries maintainedA = EntriesOf(*d, kKeyA);
    const Entries maintainedN = EntriesOf(*d, kKeyN);
    EXPECT_EQ(Mark(*d, kKeyA), 0u);
    EXPECT_EQ(Build(*d, kKeyA), 0);
    EXPECT_EQ(EntriesOf(*d, kKeyA), maintainedA);

    // Ten appends: the maintained keys lack them until a build, which adds exactly those.
    std::vector<uint32_t> appended;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Add(*d, 100 - i, i % 2 ? "odd" : "even", OP_APPEND), 0);
        appended.push_back(Pointer(*d));
    }
    EXPECT_EQ(EntriesOf(*d, kKeyA).size(), 2u);
    EXPECT_EQ(Mark(*d, kKeyA), appended[0]);
    EXPECT_EQ(Build(*d, kKeyA), 0);
    EXPECT_EQ(Build(*d, kKeyN), 0);
    EXPECT_EQ(Mark(*d, kKeyA), 0u);
    EXPECT_EQ(Mark(*d, kKeyN), 0u);
    EXPECT_EQ(EntriesOf(*d, kKeyA).size(), 12u);
    EXPECT_EQ(EntriesOf(*d, kKeyN).size(), 11u) << "the blank name has no entry";
    EXPECT_EQ(Count(*d, kKeyA), 12);
    EXPECT_EQ(Count(*d, kKeyN), 11);

    // A full build makes the same entries the maintenance would have made.
    const Entries incrementalN = EntriesOf(*d, kKeyN);
    SetFullBuild(*d);
    EXPECT_EQ(Build(*d, kKeyN), 0);
    EXPECT_EQ(EntriesOf(*d, kKeyN), incrementalN);
    EXPECT_EQ(d->decl()->fcb->opFlags & tables::kOpFullBuild, 0) << "the request is cleared";

    // The index had no entries; its build makes one per record, ordered by value.
    EXPECT_TRUE(EntriesOf(*d, kIndexA).empty());
    EXPECT_NE(Mark(*d, kIndexA), 0u);
    EXPECT_EQ(Build(*d, kIndexA), 0);
    EXPECT_EQ(EntriesOf(*d, kIndexA), EntriesOf(*d, kKeyA));
    SetFullBuild(*d);
    EXPECT_EQ(Build(*d, kIndexA), 0);
    EXPECT_EQ(EntriesOf(*d, kIndexA), EntriesOf(*d, kKeyA));
    EXPECT_EQ(Count(*d, kIndexA), 12);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(BuildTest, UniqueDuplicatesGive40AndKeepTheMarkAtTheLowestFailure) {
    auto d = Table();
    ASSERT_EQ(Add(*d, 5, "a", OP_APPEND), 0);
    const uint32_t first = Pointer(*d);
    ASSERT_EQ(Add(*d, 5, "b", OP_APPEND), 0);
    const uint32_t second = Pointer(*d);
    ASSERT_EQ(Add(*d, 6, "c", OP_APPEND), 0);
    const uint32_t third = Pointer(*d);
    ASSERT_EQ(Add(*d, 6, "d", OP_APPEND), 0);
    EXPECT_EQ(Build(*d, kKeyA), err::kDuplicateKey);
    EXPECT_EQ(Numbers(EntriesOf(*d, kKeyA)), (std::vector<uint32_t>{first, third}));
    EXPECT_EQ(Mark(*d, kKeyA), second);
    EXPECT_EQ(Count(*d, kKeyA), 2);
    // Once the duplicates are gone the next build completes the key.
    for (const uint32_t p : {second, third + 1}) {
        ASSERT_EQ(Op(*d, OP_GET_POINTER, {static_cast<int32_t>(p)}), 0);
        ASSERT_EQ(Op(*d, OP_DELETE), 0);
    }
    EXPECT_EQ(Build(*d, kKeyA), 0);
    EXPECT_EQ(Mark(*d, kKeyA), 0u);
    EXPECT_EQ(Count(*d, kKeyA), 2);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

// Build all takes each key from its own mark, and a key that fails leaves the keys after it
// as they were: the keys may share one scan of the records, but the outcome must be that of
// one build after the other.
TEST_F(BuildTest, BuildAllTakesEachKeyFromItsMarkAndStopsAtTheFailingKey) {
    auto d = Table();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Add(*d, i, "m"), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Add(*d, 10 + i, "early", OP_APPEND), 0);
    const uint32_t early = Pointer(*d) - 3;
    ASSERT_EQ(Build(*d, kKeyN), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Add(*d, 20 + i, "late", OP_APPEND), 0);
    const uint32_t late = Pointer(*d) - 3;
    ASSERT_EQ(Mark(*d, kKeyA), early);
    ASSERT_EQ(Mark(*d, kKeyN), late);
    EXPECT_EQ(Op(*d, OP_BUILD_ALL), 0);
    for (const uint32_t key : {kKeyA, kKeyN}) {
        EXPECT_EQ(Mark(*d, key), 0u);
        EXPECT_EQ(Count(*d, key), 11);
        std::vector<uint32_t> numbers = Numbers(EntriesOf(*d, key));
        std::sort(numbers.begin(), numbers.end());
        EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end())
            << "no record has two entries in key " << key;
        EXPECT_EQ(numbers.size(), 11u);
    }

    // A duplicate in the first key: 40 there, and the second key is not built.
    ASSERT_EQ(Add(*d, 30, "x", OP_APPEND), 0);
    ASSERT_EQ(Add(*d, 30, "y", OP_APPEND), 0);
    const uint32_t duplicate = Pointer(*d);
    const Entries namesBefore = EntriesOf(*d, kKeyN);
    EXPECT_EQ(Op(*d, OP_BUILD_ALL), err::kDuplicateKey);
    EXPECT_EQ(Mark(*d, kKeyA), duplicate);
    EXPECT_EQ(Count(*d, kKeyA), 12);
    EXPECT_EQ(Mark(*d, kKeyN), duplicate - 1);
    EXPECT_EQ(EntriesOf(*d, kKeyN), namesBefore);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(BuildTest, BuildAllSkipsIndexesAndPackTruncates) {
    auto d = Table();
    AppendMany(*d, 3000);
    EXPECT_EQ(Op(*d, OP_BUILD_ALL), 0);
    EXPECT_EQ(Mark(*d, kKeyA), 0u);
    EXPECT_EQ(Count(*d, kKeyA), 3000);
    EXPECT_EQ(Count(*d, kKeyN), 3000);
    EXPECT_NE(Mark(*d, kIndexA), 0u) << "build all leaves indexes alone";
    EXPECT_TRUE(EntriesOf(*d, kIndexA).empty());

    ASSERT_EQ(Op(*d, OP_SET_FILE), 0);
    ASSERT_EQ(Op(*d, OP_BATCH_BEGIN), 0);
    for (int i = 0; i < 2900; ++i) {
        ASSERT_EQ(Op(*d, OP_NEXT), 0);
        ASSERT_EQ(Op(*d, OP_DELETE), 0);
    }
    ASSERT_EQ(Op(*d, OP_BATCH_END), 0);
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    const auto before = std::filesystem::file_size(Path("BUILD.QVL"));
    // Pack of a closed table opens it for the build and closes it again.
    SetFullBuild(*d);
    EXPECT_EQ(Op(*d, OP_PACK), 0);
    EXPECT_LT(std::filesystem::file_size(Path("BUILD.QVL")), before);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Count(*d, kKeyA), 100);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

// Deletes spread over the whole table leave every page sparse (truncation alone gives nothing
// back: the commits already closed the holes); pack moves the records together so that the
// file shrinks, with every record and key as it was. Checkpoints every few pages
// make the pack commit several times on the way.
TEST_F(BuildTest, PackMovesSparsePagesTogether) {
    auto d = Table();
    constexpr int kRecords = 6000;
    ASSERT_EQ(Op(*d, OP_BATCH_BEGIN), 0);
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(Add(*d, i, std::to_string(i % 97).c_str()), 0);
    ASSERT_EQ(Op(*d, OP_BATCH_END), 0);
    ASSERT_EQ(Op(*d, OP_SET_FILE), 0);
    ASSERT_EQ(Op(*d, OP_BATCH_BEGIN), 0);
    std::vector<int> kept;
    for (int i = 0; i < kRecords; ++i) {
        ASSERT_EQ(Op(*d, OP_NEXT), 0);
        if (i % 4 == 0) {
            kept.push_back(i);
        } else {
            ASSERT_EQ(Op(*d, OP_DELETE), 0);
        }
    }
    ASSERT_EQ(Op(*d, OP_BATCH_END), 0);
    const Entries keyN = EntriesOf(*d, kKeyN);
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    const auto before = std::filesystem::file_size(Path("BUILD.QVL"));
    tables::SetBuildCheckpointPages(5);
    EXPECT_EQ(Op(*d, OP_PACK), 0);
    tables::SetBuildCheckpointPages(0);
    const auto after = std::filesystem::file_size(Path("BUILD.QVL"));
    // Each sparse page took its own whole 256-byte units; together they take a fifth less.
    EXPECT_LT(after, before * 4 / 5) << before << " bytes before, " << after << " after";

    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(EntriesOf(*d, kKeyN), keyN);
    std::vector<int> walked;
    ASSERT_EQ(Op(*d, OP_SET_KEY, {orv::Slot(d->key(kKeyA))}), 0);
    while (Op(*d, OP_NEXT) == 0) {
        int64_t a = 0;
        d->GetInt("B:A", &a);
        walked.push_back(static_cast<int>(a));
    }
    EXPECT_EQ(walked, kept);
    // The packed file takes changes as any other.
    ASSERT_EQ(Add(*d, -1, "new"), 0);
    EXPECT_EQ(Count(*d, kKeyA), static_cast<int32_t>(kept.size() + 1));
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

// Keys wide enough that a few thousand records fill more than one run of the sort, so that the
// build goes through the sort's temporary file.
TEST_F(BuildTest, SortFileFailureLeavesTheKeyIncomplete) {
    auto d = orv::FileBuilder(Path("WIDE.QVL").c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Text("W:T", 240)
                 .Key("W:KT", KEY_DUP, {1})
                 .Build();
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    constexpr int kRecords = 6000;  // 6000 entries of 248 bytes: two runs
    ASSERT_EQ(Op(*d, OP_BATCH_BEGIN), 0);
    for (int i = 0; i < kRecords; ++i) {
        d->ClearRecord();
        d->SetText("W:T", std::to_string((i * 7919) % kRecords).c_str());
        ASSERT_EQ(Op(*d, OP_APPEND), 0);
    }
    ASSERT_EQ(Op(*d, OP_BATCH_END), 0);
    const uint32_t mark = Mark(*d, 0);
    ASSERT_NE(mark, 0u);
    {
        platform::FaultPlatform faults;
        platform::ScopedInstall use(faults);
        faults.FailWrite(1, platform::kErrDiskFull, ".tmp");
        EXPECT_EQ(Build(*d, 0), static_cast<int32_t>(platform::kErrDiskFull));
        EXPECT_EQ(faults.FaultsFired(), 1u);
    }
    EXPECT_EQ(Mark(*d, 0), mark) << "not marked complete";
    EXPECT_EQ(Count(*d, 0), 0);
    EXPECT_EQ(Build(*d, 0), 0);
    EXPECT_EQ(Mark(*d, 0), 0u);
    const Entries e = EntriesOf(*d, 0);
    ASSERT_EQ(e.size(), size_t{kRecords});
    EXPECT_TRUE(std::is_sorted(e.begin(), e.end()));
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(BuildTest, ReadOnlyTableRefusesBuilds) {
    auto d = Table();
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kReadOnly}), 0);
    EXPECT_EQ(Build(*d, kKeyA), err::kAccessDenied);
    EXPECT_EQ(Op(*d, OP_BUILD_ALL), err::kAccessDenied);
    EXPECT_EQ(Op(*d, OP_PACK), err::kAccessDenied);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(BuildTest, DynamicIndexHoldsWhatTheFilterAcceptsUntilClose) {
    auto d = Table();
    for (int i = 1; i <= 20; ++i) ASSERT_EQ(Add(*d, i, i % 3 == 0 ? "three" : "other"), 0);
    EXPECT_EQ(BuildIndex(*d, kDynamic, "B:A", "B:A > 10 AND B:N = 'three'"), 0);
    Entries e = EntriesOf(*d, kDynamic);
    ASSERT_EQ(e.size(), 3u);  // 12, 15, 18
    EXPECT_EQ(Count(*d, kDynamic), 3);
    // Made anew at every build: without a filter it holds every record.
    EXPECT_EQ(BuildIndex(*d, kDynamic, "-B:A"), 0);
    EXPECT_EQ(EntriesOf(*d, kDynamic).size(), 20u);
    // A filter that cannot be read or names no field is refused.
    EXPECT_EQ(BuildIndex(*d, kDynamic, "B:A", "B:A >"), err::kBadComponentList);
    EXPECT_EQ(BuildIndex(*d, kDynamic, "B:A", "NOSUCH = 1"), err::kBadComponentList);
    // The program's record buffer is as it was before the filtered build.
    Add(*d, 77, "buffer", OP_NO_ACTION);
    EXPECT_EQ(BuildIndex(*d, kDynamic, "B:A", "B:A < 5"), 0);
    int64_t a = 0;
    d->GetInt("B:A", &a);
    EXPECT_EQ(a, 77);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_TRUE(EntriesOf(*d, kDynamic).empty()) << "gone after reopen";
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

// The deferred path: a build requested with progress events runs when the host asks for it,
// raises 0xA241 with the state flag 0x4000 set, and ends with 0xA242.
class DeferredBuildTest : public BuildTest {
  protected:
    struct Events {
        orv::Declaration* d = nullptr;
        int progress = 0;
        int done = 0;
        int cancelAt = -1;   // answer non-zero at this progress event
        int closeAt = -1;    // close the table at this progress event
        int doneAnswer = 0;  // answer of the completion event
        std::vector<uint16_t> percents;
        bool flagSeen = true;
    };
    static int32_t OnEvent(int32_t event, int32_t, void* context) {
        Events& e = *static_cast<Events*>(context);
        Drv_FCB& fcb = *e.d->decl()->fcb;
        if (event == kEventBuildDone) {
            ++e.done;
            return e.doneAnswer;
        }
        if (event != kEventBuildProgress) return 0;
        e.flagSeen = e.flagSeen && (fcb.stateFlags & FCB_STATE_RUNNING_DEFERRED) != 0;
        e.percents.push_back(fcb.progressPercent);
        const int n = e.progress++;
        if (n == e.closeAt) Op(*e.d, OP_CLOSE);
        return n == e.cancelAt ? 1 : 0;
    }
    // Runs the operation the deferred way and returns (error, number) of the run.
    static std::pair<int32_t, int32_t> RunDeferred(orv::Declaration& d, Events& events, int32_t op,
                                                   std::initializer_list<int32_t> slots) {
        events.d = &d;
        Orv_SetEventHandler(&OnEvent, &events);
        EXPECT_EQ(SetProperty(d, "29446", "100"), 0);  // events every 128 records
        EXPECT_EQ(Op(d, op, slots), 0) << "postponed";
        PostedMessage m{};
        EXPECT_EQ(Orv_TakePostedMessage(&m), 1);
        const int32_t number = Num(d, OP_RUN_DEFERRED);
        const int32_t error = Orv_ERRORCODE();
        Orv_SetEventHandler(nullptr, nullptr);
        return {error, number};
    }
};

TEST_F(DeferredBuildTest, ProgressAndCompletion) {
    auto d = Table();
    AppendMany(*d, 1000);
    Events events;
    const auto [error, number] = RunDeferred(*d, events, OP_BUILD_KEY, {orv::Slot(d->key(kKeyA))});
    EXPECT_EQ(error, 0);
    EXPECT_EQ(events.progress, 1000 / 128);
    EXPECT_TRUE(events.flagSeen);
    EXPECT_EQ(events.done, 1);
    ASSERT_FALSE(events.percents.empty());
    EXPECT_TRUE(std::is_sorted(events.percents.begin(), events.percents.end()));
    EXPECT_LE(events.percents.back(), 100);
    EXPECT_EQ(d->decl()->fcb->stateFlags & FCB_STATE_RUNNING_DEFERRED, 0u);
    EXPECT_EQ(Count(*d, kKeyA), 1000);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(DeferredBuildTest, CancelLeavesTheMarkWhereTheNextBuildStarts) {
    for (const int at : {0, 3, 6}) {  // the first, a middle and the last of seven events
        SCOPED_TRACE(at);
        auto d = Table("CANCEL" + std::to_string(at) + ".QVL");
        AppendMany(*d, 1000);
        const uint32_t mark = Mark(*d, kKeyA);
        Events events;
        events.cancelAt = at;
        const auto [error, number] =
            RunDeferred(*d, events, OP_BUILD_KEY, {orv::Slot(d->key(kKeyA))});
        EXPECT_EQ(error, err::kBuildCancelled);
        EXPECT_EQ(events.done, 1);
        EXPECT_TRUE(EntriesOf(*d, kKeyA).empty()) << "the cancelled pass inserts nothing";
        EXPECT_EQ(Mark(*d, kKeyA), mark);
        EXPECT_EQ(Count(*d, kKeyA), 0);
        EXPECT_EQ(Build(*d, kKeyA), 0);
        EXPECT_EQ(Count(*d, kKeyA), 1000);
        EXPECT_EQ(Op(*d, OP_CLOSE), 0);
    }
}

TEST_F(DeferredBuildTest, CompletionAnswerTurnsSuccessInto93) {
    auto d = Table();
    AppendMany(*d, 10);
    Events events;
    events.doneAnswer = 1;
    EXPECT_EQ(RunDeferred(*d, events, OP_BUILD_ALL, {}).first, err::kBuildCancelled);
    EXPECT_EQ(Count(*d, kKeyA), 10) << "the build itself was done";
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(DeferredBuildTest, HostClosingTheTableAbandonsTheBuild) {
    // An incremental build, and a full build of a complete key (whose entries are gone by the
    // time of the event, and whose mark and count must say so when the close commits).
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "incremental");
        auto d = Table(full ? "FULL.QVL" : "PART.QVL");
        AppendMany(*d, 1000);
        if (full) {
            ASSERT_EQ(Build(*d, kKeyA), 0);
            SetFullBuild(*d);
        }
        Events events;
        events.closeAt = 2;
        const auto [error, number] =
            RunDeferred(*d, events, OP_BUILD_KEY, {orv::Slot(d->key(kKeyA))});
        EXPECT_EQ(number, -1);
        EXPECT_EQ(error, 0) << "-1 is never reported";
        EXPECT_EQ(events.done, 0);
        // The file is sound (the fixture checks it) and a later build completes the key.
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        EXPECT_NE(Mark(*d, kKeyA), 0u);
        EXPECT_EQ(Count(*d, kKeyA), static_cast<int32_t>(EntriesOf(*d, kKeyA).size()));
        EXPECT_EQ(Build(*d, kKeyA), 0);
        EXPECT_EQ(Count(*d, kKeyA), 1000);
        EXPECT_EQ(Op(*d, OP_CLOSE), 0);
    }
}

}  // namespace
}  // namespace qvl::test
