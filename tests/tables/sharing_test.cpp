// Two processes on one shared table: concurrent adds, holds, watches and table locks.
#include "tests/tables/sharing.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "engine/record.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "platform/fault_platform.h"
#include "tables/record_kinds.h"
#include "tables/store_ops.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

// Lets a parent and child copies of the test program work on one table file and checks what each
// sees of the other. The parent prepares the table and starts a child in a role; where the order
// of steps matters, signal files set it. A child's exit code of 0 means its steps gave the
// expected results. Filled leaves the last record's number in last_ for both sides. One test needs
// no child: it replays a recorded commit to make the file a crashed program would leave.
class SharingTest : public TablesTest {
  protected:
    // Adds IDs 0 to n - 1 and closes the table, so a child starts on a finished file. It returns a
    // string and so cannot use ASSERT_EQ, which needs a void function; a failed step is recorded
    // and the rest still runs.
    std::string Filled(int n) {
        const std::string file = Path("SHARED.QVL");
        auto d = Customers(file);
        EXPECT_EQ(Op(*d, OP_CREATE), 0);
        EXPECT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(AddCustomer(*d, i, "parent"), 0);
        last_ = n > 0 ? Num(*d, OP_POINTER) : 0;
        EXPECT_EQ(Op(*d, OP_CLOSE), 0);
        return file;
    }
    int32_t last_ = 0;  // pointer of the last record added
};

// A program died just after its commit switched offset 0 to the log. Another program opens the
// table shared, reads the new record through the log and closes: its close must not cut the log
// away (it copies it home first), and the table keeps all four records.
TEST_F(SharingTest, AReadersCloseKeepsACommitThatIsStillInItsLog) {
    const std::string file = Filled(3);
    std::vector<platform::IoEvent> log;
    {
        platform::FaultPlatform faults;
        // Declared after faults so that it is undone first. The table is opened inside this scope,
        // so its writes go through the recorder.
        platform::ScopedInstall use(faults);
        auto d = Customers(file);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        faults.StartRecording();
        ASSERT_EQ(AddCustomer(*d, 3, "fourth"), 0);
        faults.StopRecording();
        log = faults.Log();
        ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    }
    size_t k = 0;
    // Looks for the first write to offset 0, the switch to the log. With none found k equals the
    // log's size, and the assert below fails before log[k + 1] is read.
    while (k < log.size() &&
           !(log[k].kind == platform::IoEvent::Kind::kWrite && log[k].offset == 0))
        ++k;
    ASSERT_LT(k + 1, log.size());
    ASSERT_EQ(log[k + 1].kind, platform::IoEvent::Kind::kFlush);
    // k + 2 events take in the switch and the flush after it: with the write at index 4, events 0
    // to 5 are replayed. The image then replaces the file, undoing what the normal close did.
    const std::vector<uint8_t> crashed =
        platform::ReplayImage(log, file, k + 2, [](size_t) { return true; });
    ASSERT_EQ(platform::WriteImage(file, crashed), platform::kOk);

    auto reader = Customers(file);
    ASSERT_EQ(Op(*reader, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*reader, OP_RECORDS), 4) << "read through the log";
    ASSERT_EQ(Op(*reader, OP_CLOSE), 0);
    ASSERT_EQ(Op(*reader, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*reader, OP_RECORDS), 4);
    EXPECT_EQ(Op(*reader, OP_CLOSE), 0);
}

TEST_F(SharingTest, ConcurrentAddsArriveOnceWithUniqueNumbers) {
    const std::string file = Filled(0);
    const std::string go = Path("go");
    constexpr int kEach = 150;
    {
        // Both children open the table and then wait for go, so their adds can overlap. The ID
        // ranges 1000 to 1149 and 5000 to 5149 do not meet, so no add fails on the key.
        Child a("add", {file, std::to_string(kEach), "1000", go});
        Child b("add", {file, std::to_string(kEach), "5000", go});
        Signal(go);
        EXPECT_EQ(a.Wait(), 0);
        EXPECT_EQ(b.Wait(), 0);
    }
    auto d = Customers(file);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*d, OP_RECORDS), 2 * kEach);
    Drv_FCB& fcb = *d->decl()->fcb;
    // A data record's key starts with the table number's four bytes as held in memory, then the
    // kind byte.
    uint8_t prefix[5];
    std::memcpy(prefix, &fcb.tableNumber, 4);
    prefix[4] = tables::kKindData;
    std::set<int32_t> ids;
    std::set<uint32_t> numbers;
    int records = 0;
    // Walks the store itself instead of relying on the table's count, and ends at the first key
    // without the prefix. The length is tested first, so memcmp does not read past a shorter key.
    for (Record* r = tables::FindNext(*fcb.file, prefix, 5);
         r != nullptr && r->keyLength >= 5 && std::memcmp(r->Bytes(), prefix, 5) == 0;
         r = tables::NextRecord(*fcb.file, r)) {
        ++records;
        numbers.insert(tables::GetBE32(r->Bytes() + 5));
        int32_t id;
        std::memcpy(&id, r->Data(), 4);
        EXPECT_TRUE(ids.insert(id).second) << "record " << id << " arrived twice";
    }
    EXPECT_EQ(records, 2 * kEach) << "the data count equals the number of data records";
    EXPECT_EQ(numbers.size(), static_cast<size_t>(2 * kEach));
    for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(ids.count(1000 + i));
        EXPECT_TRUE(ids.count(5000 + i));
    }
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(SharingTest, HeldElsewhereGives43AfterTheWait) {
    const std::string file = Filled(3);
    const std::string held = Path("held"), release = Path("release");
    Child c("hold", {file, std::to_string(last_), held, release});
    ASSERT_TRUE(AwaitSignal(held));
    auto d = Customers(file);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Op(*d, OP_GET_POINTER, {last_}), 0) << "a read without hold is not blocked";
    // The timed hold asks for a wait of 1, and the clock must move by at least 100 before the get
    // gives up.
    ASSERT_EQ(Op(*d, OP_HOLD_TIMED, {1}), 0);
    const int32_t start = Orv_clock();
    EXPECT_EQ(Op(*d, OP_GET_POINTER, {last_}), err::kHeldElsewhere);
    EXPECT_GE(Orv_clock() - start, 100) << "the read waited for the hold";
    EXPECT_EQ(d->decl()->fcb->opFlags & 0x002, 0) << "the requests are given up with the wait";
    Signal(release);
    EXPECT_EQ(c.Wait(), 0);
    ASSERT_EQ(Op(*d, OP_HOLD), 0);
    EXPECT_EQ(Op(*d, OP_GET_POINTER, {last_}), 0);
    EXPECT_NE(d->decl()->fcb->opFlags & 0x004, 0) << "held now";
    EXPECT_EQ(Op(*d, OP_RELEASE), 0);
    EXPECT_EQ(d->decl()->fcb->opFlags & 0x004, 0);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(SharingTest, WatchedRecordChangedElsewhereGives89) {
    const std::string file = Filled(2);
    auto d = Customers(file);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    // The watch covers the get that follows; the child then changes the record before the put.
    ASSERT_EQ(Op(*d, OP_WATCH), 0);
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {last_}), 0);
    {
        Child c("change", {file, std::to_string(last_)});
        EXPECT_EQ(c.Wait(), 0);
    }
    d->SetText("CUS:NAME", "mine");
    EXPECT_EQ(Op(*d, OP_PUT), err::kRecordChanged);
    // Read again (unwatched) and the put goes through.
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {last_}), 0);
    EXPECT_EQ(d->GetText("CUS:NAME"), "changed elsewhere");
    d->SetText("CUS:NAME", "mine");
    EXPECT_EQ(Op(*d, OP_PUT), 0);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(SharingTest, WatchedMemoChangedElsewhereGives89UnchangedDoesNot) {
    const std::string file = Path("SHARED.QVL");
    auto d = CustomersWithMemo(file);
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(AddCustomer(*d, 1, "parent"), 0);
    last_ = Num(*d, OP_POINTER);
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {last_}), 0);
    d->SetMemoText(0, "first notes");
    ASSERT_EQ(Op(*d, OP_PUT), 0);
    struct Case {
        const char* what;
        const char* other;  // the notes the other process writes
        int32_t put;
    } cases[] = {
        {"written back unchanged", "first notes", 0},
        {"changed", "other notes", 89},
        {"grown", "other notes and more", 89},
        {"shortened", "other", 89},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Asked for on each pass, because the reread at the end of a pass is not watched.
        ASSERT_EQ(Op(*d, OP_WATCH), 0);
        ASSERT_EQ(Op(*d, OP_GET_POINTER, {last_}), 0);
        // Taken before the child runs. In the first case the child writes the same "first notes"
        // back, and the put stores "first notes!". In the others the put is refused and the
        // child's text stays, becoming what the next case sees.
        const std::string seen = d->MemoText(0);
        {
            Child child("memo", {file, std::to_string(last_), c.other});
            EXPECT_EQ(child.Wait(), 0);
        }
        d->SetText("CUS:NAME", "mine");
        d->SetMemoText(0, (seen + "!").c_str());
        EXPECT_EQ(Op(*d, OP_PUT), c.put);
        ASSERT_EQ(Op(*d, OP_GET_POINTER, {last_}), 0);
        EXPECT_EQ(d->MemoText(0), c.put == 0 ? seen + "!" : std::string(c.other));
        if (c.put == 0) {
            d->SetMemoText(0, "first notes");
            ASSERT_EQ(Op(*d, OP_PUT), 0);
        }
    }
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(SharingTest, TableLockBlocksTheOtherUntilUnlock) {
    const std::string file = Filled(1);
    const std::string locked = Path("locked"), unlock = Path("unlock");
    Child c("lock", {file, locked, unlock});
    ASSERT_TRUE(AwaitSignal(locked));
    const std::string log = Path("trace.log");
    Orv_SetTraceLog(log.c_str());  // trace objects made from now on log
    auto d = Customers(file);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Op(*d, OP_LOCK_TIMED, {0}), err::kTableLocked) << "one attempt, traced, one wait";
    Orv_SetTraceLog(nullptr);
    {
        std::ifstream in(log, std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        EXPECT_NE(text.find("Locking failed with error "), std::string::npos);
    }
    // The child unlocks and exits before the lock is tried again, so this time it succeeds.
    Signal(unlock);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(Op(*d, OP_LOCK), 0);
    EXPECT_EQ(Op(*d, OP_UNLOCK), 0);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

}  // namespace
}  // namespace qvl::test
