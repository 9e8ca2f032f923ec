// Data records end to end through the driver's entry: create, add, reopen, read back, change,
// delete, and the counters and numbers that go with them.
#include "tables/records.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "engine/commit.h"
#include "engine/store_file.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

// Runs the driver through its operation codes against table files and checks the error codes, the
// record buffer and the counters. A test builds a declaration, creates the file, then opens it,
// since OP_CREATE leaves it closed. Setters fill the declaration's record buffer, adds and puts
// store it, and gets overwrite it. OP_POINTER gives the current record's number, so it is read
// right after an add and kept for later gets. Where commits matter, tests also read the commit
// counters and the control block's own fields.
class RecordsTest : public TablesTest {};

TEST_F(RecordsTest, CreateAddReopenReadBack) {
    const std::string file = Path("DATA.QVL");
    auto d = Customers(file + "\\!CUSTOMERS");
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(AddCustomer(*d, 1, "Ann"), 0);
    const int32_t first = Num(*d, OP_POINTER);
    ASSERT_EQ(AddCustomer(*d, 2, "Bob"), 0);
    const int32_t second = Num(*d, OP_POINTER);
    EXPECT_GT(second, first);
    EXPECT_EQ(Num(*d, OP_RECORDS), 2);
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);

    // A second declaration spells the table name in lower case, so the open works only if names
    // are matched without regard to case. OP_NAME below still answers !CUSTOMERS.
    auto again = Customers(file + "\\!customers");
    ASSERT_EQ(Op(*again, OP_OPEN, {kReadOnly}), 0);
    EXPECT_EQ(Num(*again, OP_RECORDS), 2);
    ASSERT_EQ(Op(*again, OP_GET_POINTER, {first}), 0);
    int64_t id = 0;
    again->GetInt("CUS:ID", &id);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(again->GetText("CUS:NAME"), "Ann");
    EXPECT_EQ(Num(*again, OP_POINTER), first);
    EXPECT_EQ(TextResult(*again, OP_NAME), file + "\\!CUSTOMERS");
    EXPECT_EQ(Op(*again, OP_CLOSE), 0);
}

TEST_F(RecordsTest, PutDeleteAndCountsStayInStep) {
    auto d = Customers(Path("DATA"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    std::vector<int32_t> ptr;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(AddCustomer(*d, i, "x"), 0);
        ptr.push_back(Num(*d, OP_POINTER));
    }
    // Change one, delete another.
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {ptr[10]}), 0);
    d->SetText("CUS:NAME", "changed");
    ASSERT_EQ(Op(*d, OP_PUT), 0);
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {ptr[20]}), 0);
    ASSERT_EQ(Op(*d, OP_DELETE), 0);
    // 50 adds less one delete leave 49. The delete also ends the current record, which is why a
    // second delete and a put are refused, while asking for the deleted number gives a different
    // code, kRecordGone.
    EXPECT_EQ(Num(*d, OP_RECORDS), 49);
    EXPECT_EQ(Op(*d, OP_DELETE), err::kNoRecord) << "no current record after a delete";
    EXPECT_EQ(Op(*d, OP_PUT), err::kNoRecord);
    EXPECT_EQ(Op(*d, OP_GET_POINTER, {ptr[20]}), err::kRecordGone);
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {ptr[10]}), 0);
    EXPECT_EQ(d->GetText("CUS:NAME"), "changed");
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*d, OP_RECORDS), 49);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(RecordsTest, UnchangedPutWritesNothing) {
    auto d = Customers(Path("DATA"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(AddCustomer(*d, 1, "same"), 0);
    const int32_t p = Num(*d, OP_POINTER);
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {p}), 0);
    // The get has just made the buffer equal to the stored record. The counters already include
    // the earlier add, so the test compares against this copy rather than zero.
    const CommitStats before = GetCommitStats();
    ASSERT_EQ(Op(*d, OP_PUT), 0);
    EXPECT_EQ(GetCommitStats().homeBlocks, before.homeBlocks);
    EXPECT_EQ(GetCommitStats().loggedBlocks, before.loggedBlocks);
    // A changed buffer is written.
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {p}), 0);
    d->SetText("CUS:NAME", "other");
    ASSERT_EQ(Op(*d, OP_PUT), 0);
    EXPECT_GT(GetCommitStats().homeBlocks + GetCommitStats().loggedBlocks,
              before.homeBlocks + before.loggedBlocks);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(RecordsTest, PutAndGetByPointer) {
    auto d = Customers(Path("DATA"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(AddCustomer(*d, 1, "first"), 0);
    const int32_t p = Num(*d, OP_POINTER);
    ASSERT_EQ(AddCustomer(*d, 2, "second"), 0);
    // After the second add that record is current, yet the put below must replace the one at p.
    // The buffer gets ID 1 again, so the first record keeps its key value and the count stays at
    // 2.
    d->SetInt("CUS:ID", 1);
    d->SetText("CUS:NAME", "by pointer");
    ASSERT_EQ(Op(*d, OP_PUT_POINTER, {p}), 0);
    d->ClearRecord();
    ASSERT_EQ(Op(*d, OP_GET_KEY_POINTER, {orv::Slot(d->key(0u)), p}), 0);
    EXPECT_EQ(d->GetText("CUS:NAME"), "by pointer");
    EXPECT_EQ(Num(*d, OP_RECORDS), 2);
    EXPECT_EQ(Op(*d, OP_PUT_POINTER, {p + 1000}), err::kNoRecord);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(RecordsTest, OperationsOnAClosedTableAreRefused) {
    auto d = Customers(Path("DATA"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    EXPECT_EQ(AddCustomer(*d, 1, "x"), err::kNotAvailable);
    EXPECT_EQ(Op(*d, OP_GET_POINTER, {1}), err::kNotAvailable);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0) << "closing a closed table does nothing";
}

TEST_F(RecordsTest, RecordNumbersOfTwoTablesNeverCoincide) {
    const std::string file = Path("DATA.QVL");
    auto a = Customers(file + "\\!A");
    auto b = Customers(file + "\\!B");
    ASSERT_EQ(Op(*a, OP_CREATE), 0);
    ASSERT_EQ(Op(*b, OP_CREATE), 0);
    ASSERT_EQ(Op(*a, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(Op(*b, OP_OPEN, {kShared}), 0);
    // Holds the numbers of both tables together; insert gives false in second for a number already
    // seen. Odd i goes to A, even i to B.
    std::set<int32_t> seen;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(AddCustomer(i % 2 ? *a : *b, i, "n"), 0);
        EXPECT_TRUE(seen.insert(Num(i % 2 ? *a : *b, OP_POINTER)).second);
    }
    EXPECT_EQ(Num(*a, OP_RECORDS), 10);
    EXPECT_EQ(Num(*b, OP_RECORDS), 10);
    // A pointer of one table is no record of the other.
    EXPECT_EQ(Op(*a, OP_GET_POINTER, {Num(*b, OP_POINTER)}), 35);
    EXPECT_EQ(Op(*a, OP_CLOSE), 0);
    EXPECT_EQ(Op(*b, OP_CLOSE), 0);
}

TEST_F(RecordsTest, PositionInFileOrderRereadsTheRecord) {
    auto d = Customers(Path("DATA"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(AddCustomer(*d, 7, "seven"), 0);
    const std::string pos = TextResult(*d, OP_POSITION_FILE);
    ASSERT_EQ(pos.size(), 4u);
    const uint32_t p = static_cast<uint32_t>(Num(*d, OP_POINTER));
    // The position is the record number as four bytes, highest first: 0x01020304 would give 01 02
    // 03 04, so pos[0] is the top byte and pos[3] the lowest.
    EXPECT_EQ(static_cast<uint8_t>(pos[0]), p >> 24) << "stored order is big-endian";
    EXPECT_EQ(static_cast<uint8_t>(pos[3]), p & 0xFF);
    // This add moves the current record and the buffer on, so the text "seven" can only come from
    // the reread.
    ASSERT_EQ(AddCustomer(*d, 8, "eight"), 0);
    ASSERT_EQ(OpText(*d, OP_REGET_FILE, pos), 0);
    EXPECT_EQ(d->GetText("CUS:NAME"), "seven");
    // The length is given because a plain C string would end at the first zero byte. The four
    // bytes mean record number 1, which is no data record here.
    EXPECT_EQ(OpText(*d, OP_REGET_FILE, std::string("\0\0\0\1", 4)), err::kRecordGone);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

// Commits are deferred under the runtime's flag 0x0008 while the dirty pages hold less than
// the memory budget (and fewer than 5000 operations ran), and while a deferred operation runs.
TEST_F(RecordsTest, DeferredCommitsStopAtTheMemoryBudget) {
    // 5000 adds with 3000 bytes of text come to about 15 MB, with 20 bytes to about 100 KB, so the
    // large records reach the memory budget first and the small ones the operation limit.
    struct Case {
        const char* what;
        uint32_t textSize;
        bool budgetEnds;  // the budget, not the operation limit, ends the first deferral
    } cases[] = {{"records of 3000 bytes", 3000, true}, {"records of 20 bytes", 20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = orv::FileBuilder(Path(std::string("DEFER") + std::to_string(c.textSize)).c_str())
                     .Attributes(FILE_ATTR_CREATE)
                     .Field("BIG:ID", TYPE_INT32)
                     .Text("BIG:TEXT", c.textSize)
                     .Key("BIG:KID", 0, {1})
                     .Build();
        ASSERT_EQ(Op(*d, OP_CREATE), 0);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        Drv_FCB& fcb = *d->decl()->fcb;
        fcb.stateFlags |= 0x0008;
        uint32_t most = 0, mostBytes = 0;
        bool committed = false;
        for (int i = 0; i < 6000 && !committed; ++i) {
            d->ClearRecord();
            d->SetInt("BIG:ID", i);
            d->SetText("BIG:TEXT", "deferred");
            ASSERT_EQ(Op(*d, OP_ADD), 0);
            const uint32_t ops = fcb.opsSinceCommit;
            // A commit sets the counter back, so a value below the highest seen marks one: after
            // 1, 2, 3 a reading of 0 is less than 3.
            committed = ops < most;
            most = ops > most ? ops : most;
            // The add that commits has emptied its pages by the time this is read, so the peak
            // comes from the adds before it.
            mostBytes = std::max(mostBytes, fcb.file->dirtyBytes);
        }
        ASSERT_TRUE(committed) << "a deferral ended";
        if (c.budgetEnds) {
            EXPECT_LT(most, tables::kDeferredOperationLimit);
            // A peak near the budget shows that the dirty pages ended the deferral; the quarter
            // leaves room for the last add, whose own peak is not seen.
            EXPECT_GT(mostBytes, tables::kDeferredDirtyBudget * 3 / 4);
        } else {
            EXPECT_EQ(most, tables::kDeferredOperationLimit);
        }
        // The budget holds within the pages one add changes.
        EXPECT_LT(mostBytes, tables::kDeferredDirtyBudget + 64 * 1024);
        fcb.stateFlags &= ~uint32_t{0x0008};
        d->SetInt("BIG:ID", 100001);
        ASSERT_EQ(Op(*d, OP_ADD), 0);
        EXPECT_EQ(+fcb.opsSinceCommit, 0u);
        EXPECT_EQ(fcb.file->dirtyBytes, 0u) << "the commit leaves no dirty page";
        // This bit alone defers the commit too: the add leaves the counter at 1 instead of 0.
        fcb.stateFlags |= 0x4000;
        d->SetInt("BIG:ID", 100002);
        ASSERT_EQ(Op(*d, OP_ADD), 0);
        EXPECT_EQ(+fcb.opsSinceCommit, 1u);
        fcb.stateFlags &= ~uint32_t{0x4000};
        EXPECT_EQ(Op(*d, OP_CLOSE), 0);
    }
}

TEST_F(RecordsTest, BatchedAddsCommitAtTheEnd) {
    auto d = Customers(Path("DATA"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(Op(*d, OP_BATCH_BEGIN), 0);
    // 300 adds stay far below the limit of 5000 operations. The counter must be above zero before
    // the batch ends, or the zero after it would prove nothing.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(AddCustomer(*d, i, "b"), 0);
    EXPECT_GT(+d->decl()->fcb->opsSinceCommit, 0u) << "commits are deferred while batching";
    ASSERT_EQ(Op(*d, OP_BATCH_END), 0);
    EXPECT_EQ(+d->decl()->fcb->opsSinceCommit, 0u);
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*d, OP_RECORDS), 300);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

// Reads of a file far larger than the cache, where nearly every read takes its record from a
// leaf just read: gets by pointer and a walk in key order give every record's fields; a get of
// a number without a record answers 35 and leaves the record buffer as it was; a held get
// reads the same record.
TEST_F(RecordsTest, ReadsOfAFileLargerThanTheCache) {
    const std::string file = Path("LARGE");
    const auto table = [&] {
        return orv::FileBuilder(file.c_str())
            .Attributes(FILE_ATTR_CREATE)
            .Field("R:ID", TYPE_INT32)
            .Text("R:TEXT", 1000)
            .Key("R:KID", 0, {1})
            .Build();
    };
    // The text can be worked out again from the ID and differs for each one: 17 * 7919 = 134623,
    // and modulo 10007 that is 4532, giving "record 4532".
    const auto text = [](int32_t id) { return "record " + std::to_string(id * 7919 % 10007); };
    constexpr int32_t kRecords = 3000;
    std::vector<int32_t> ids(kRecords);
    // 1237 and 3000 share no factor, so each ID occurs once: 0, 1237, 2474, 711 and so on. Key
    // order thus differs from the order of adding.
    for (int32_t i = 0; i < kRecords; ++i) ids[i] = (i * 1237) % kRecords;  // all, shuffled
    std::vector<int32_t> pointers(kRecords);
    {
        auto d = table();
        ASSERT_EQ(Op(*d, OP_CREATE), 0);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        ASSERT_EQ(Op(*d, OP_LOGOUT), 0);
        for (int32_t id : ids) {
            d->ClearRecord();
            d->SetInt("R:ID", id);
            d->SetText("R:TEXT", text(id).c_str());
            ASSERT_EQ(Op(*d, OP_ADD), 0);
            pointers[id] = Num(*d, OP_POINTER);
        }
        ASSERT_EQ(Op(*d, OP_COMMIT), 0);
        ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    }
    auto d = table();
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    const auto expect = [&](int32_t id) {
        int64_t got = -1;
        d->GetInt("R:ID", &got);
        EXPECT_EQ(got, id);
        EXPECT_EQ(d->GetText("R:TEXT"), text(id));
    };
    // Takes every third i, 1000 gets in all; i = 3 leads to ids[21], which is ID 1977.
    for (int32_t i = 0; i < kRecords; i += 3) {
        const int32_t id = ids[(i * 7) % kRecords];
        ASSERT_EQ(Op(*d, OP_GET_POINTER, {pointers[id]}), 0);
        expect(id);
    }
    EXPECT_EQ(Op(*d, OP_GET_POINTER, {pointers[ids.back()] + 100000}), err::kRecordGone);
    // The failed get must leave the last successful one in the buffer. That was i = 2997: 2997 * 7
    // = 20979, modulo 3000 is 2979, and ids[2979] is 1023.
    expect(ids[((kRecords - 1) / 3 * 3 * 7) % kRecords]);
    ASSERT_EQ(Op(*d, OP_HOLD), 0);
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {pointers[17]}), 0);
    expect(17);
    // Choosing the key starts the walk at its low end; the IDs must come out ascending although
    // they were added shuffled.
    ASSERT_EQ(Op(*d, OP_SET_KEY, {orv::Slot(d->key(0u))}), 0);
    for (int32_t id = 0; id < kRecords; ++id) {
        ASSERT_EQ(Op(*d, OP_NEXT), 0) << id;
        expect(id);
    }
    EXPECT_EQ(Op(*d, OP_NEXT), err::kNoRecord);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

}  // namespace
}  // namespace qvl::test
