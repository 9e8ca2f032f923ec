// Transactions over two files, the statistics words and the small reporting operations.
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/drv_fcb.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

class TransactionsTest : public TablesTest {};

TEST_F(TransactionsTest, CommitKeepsAndRollbackDropsTheChangesOfBothFiles) {
    auto orders = Customers(Path("ORDERS"));
    auto stock = Customers(Path("STOCK"));
    for (auto* d : {orders.get(), stock.get()}) {
        ASSERT_EQ(Op(*d, OP_CREATE), 0);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    }
    // Each file joins the transaction with its own OP_LOGOUT. The rollback and the commit are
    // issued on orders alone and must reach stock as well.
    ASSERT_EQ(Op(*orders, OP_LOGOUT), 0);
    ASSERT_EQ(Op(*stock, OP_LOGOUT), 0);
    ASSERT_EQ(AddCustomer(*orders, 1, "dropped"), 0);
    ASSERT_EQ(AddCustomer(*stock, 1, "dropped"), 0);
    ASSERT_EQ(Op(*orders, OP_ROLLBACK), 0);

    // The rollback ended the transaction for both files, so both have to join again.
    ASSERT_EQ(Op(*orders, OP_LOGOUT), 0);
    ASSERT_EQ(Op(*stock, OP_LOGOUT), 0);
    ASSERT_EQ(AddCustomer(*orders, 2, "kept"), 0);
    ASSERT_EQ(AddCustomer(*stock, 2, "kept"), 0);
    ASSERT_EQ(AddCustomer(*stock, 3, "kept"), 0);
    ASSERT_EQ(Op(*orders, OP_COMMIT), 0);
    for (auto* d : {orders.get(), stock.get()}) ASSERT_EQ(Op(*d, OP_CLOSE), 0);

    // New declarations open the files afresh, so the counts come from what was stored. Had the
    // rolled-back adds survived, they would be 2 and 3 instead of 1 and 2.
    auto o2 = Customers(Path("ORDERS"));
    auto s2 = Customers(Path("STOCK"));
    ASSERT_EQ(Op(*o2, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(Op(*s2, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*o2, OP_RECORDS), 1);
    EXPECT_EQ(Num(*s2, OP_RECORDS), 2);
    EXPECT_EQ(Op(*o2, OP_CLOSE), 0);
    EXPECT_EQ(Op(*s2, OP_CLOSE), 0);
}

// A file closed while its transaction is still open stays with the transaction: the commit
// writes its changes.
TEST_F(TransactionsTest, ClosingAnEnlistedFileLeavesItToTheTransaction) {
    auto orders = Customers(Path("ORDERS"));
    auto stock = Customers(Path("STOCK"));
    for (auto* d : {orders.get(), stock.get()}) {
        ASSERT_EQ(Op(*d, OP_CREATE), 0);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        ASSERT_EQ(Op(*d, OP_LOGOUT), 0);
        ASSERT_EQ(AddCustomer(*d, 1, "in transaction"), 0);
    }
    // Stock is closed with its add still uncommitted, and the commit is then issued on orders. The
    // record found after the reopen shows that the change was neither lost nor dropped by the
    // close.
    ASSERT_EQ(Op(*stock, OP_CLOSE), 0);
    ASSERT_EQ(Op(*orders, OP_COMMIT), 0);
    ASSERT_EQ(Op(*orders, OP_CLOSE), 0);
    ASSERT_EQ(Op(*stock, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*stock, OP_RECORDS), 1);
    EXPECT_EQ(Op(*stock, OP_CLOSE), 0);
}

TEST_F(TransactionsTest, MarksAndCounts) {
    SkipFileCheck();  // the count set here is not the number of the key's entries
    auto d = Customers(Path("DATA"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    Drv_FCB& fcb = *d->decl()->fcb;
    tables::EnterWriterMode(*fcb.file);
    const uint8_t key = 0;  // the first key's statistics
    // 0 is no mark, lowering by 0 keeps a mark, otherwise the smaller number wins.
    struct {
        uint32_t lower, expected;
    } steps[] = {{0, 0}, {50, 50}, {70, 50}, {0, 50}, {20, 20}};
    // The steps work on one mark in turn: 50 sets it, 70 is larger and changes nothing, 0 only
    // reads it, and 20 lowers it.
    for (const auto& s : steps) EXPECT_EQ(tables::LowerMark(fcb, key, s.lower), s.expected);
    // SetMark replaces the mark even with a larger number, 90 over 20, which LowerMark would
    // refuse. Lowering by 0 then serves to read it back.
    EXPECT_EQ(tables::SetMark(fcb, key, 90), 90u);
    EXPECT_EQ(tables::LowerMark(fcb, key, 0), 90u);
    EXPECT_EQ(tables::SetCount(fcb, key, 7), 7u);
    EXPECT_EQ(tables::AddToCount(fcb, key, -1), 6u);
    EXPECT_EQ(tables::Count(fcb, key), 6u);
    // The key's statistics record gone (its cursor stays): counting gives 0 and changes
    // nothing, a mark makes the record anew.
    uint8_t statsKey[6];
    std::memcpy(statsKey, &fcb.tableNumber, 4);
    statsKey[4] = tables::kKindStatistics;
    statsKey[5] = key;
    Record* stats = tables::FindExact(*fcb.file, statsKey, sizeof statsKey);
    ASSERT_NE(stats, nullptr);
    tables::DeleteRecord(*fcb.file, stats);
    EXPECT_EQ(tables::Count(fcb, key), 0u) << "a subject without statistics counts 0";
    EXPECT_EQ(tables::AddToCount(fcb, key, 1), 0u);
    // The call returns 0, not the 4 it was given, so a caller can tell that no count was stored.
    EXPECT_EQ(tables::SetCount(fcb, key, 4), 0u);
    EXPECT_EQ(tables::FindExact(*fcb.file, statsKey, sizeof statsKey), nullptr)
        << "counting made no record";
    EXPECT_EQ(tables::SetMark(fcb, key, 90), 90u);
    EXPECT_NE(tables::FindExact(*fcb.file, statsKey, sizeof statsKey), nullptr);
    // The same call now takes effect, because the mark has made the record again.
    EXPECT_EQ(tables::SetCount(fcb, key, 6), 6u);
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    // The FCB is fetched from the declaration again, as the reference above belongs to the open
    // that has ended.
    EXPECT_EQ(tables::Count(*d->decl()->fcb, key), 6u) << "the words were stored";
    EXPECT_EQ(tables::LowerMark(*d->decl()->fcb, key, 0), 90u);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(TransactionsTest, RecordsAboveAndBytes) {
    auto d = Customers(Path("DATA"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*d, OP_RECORDS_ABOVE, {0}), 0);
    // A result of 0 could also come from a failed statement, so the error is read separately.
    EXPECT_EQ(Orv_ERRORCODE(), 0);
    ASSERT_EQ(AddCustomer(*d, 1, "one"), 0);
    // The first record gets number 1: one record lies above 0 and none above 1, so the comparison
    // is strict.
    EXPECT_EQ(Num(*d, OP_RECORDS_ABOVE, {0}), 1);
    EXPECT_EQ(Num(*d, OP_RECORDS_ABOVE, {1}), 0);
    // The flush comes before the comparison, so that the size on disk includes the add.
    ASSERT_EQ(Op(*d, OP_FLUSH), 0);
    EXPECT_EQ(Num(*d, OP_BYTES), static_cast<int32_t>(fs::file_size(Path("DATA.QVL"))));
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(TransactionsTest, ClearBlanksTheRecordAndItsMemos) {
    auto d = CustomersWithMemo(Path("DATA"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    d->SetInt("CUS:ID", 5);
    ASSERT_TRUE(d->SetMemoText(0, "a note"));
    ASSERT_EQ(Op(*d, OP_CLEAR, {0}), 0);
    // Starts at -1, so a read that left the variable untouched could not pass for a cleared ID.
    int64_t id = -1;
    d->GetInt("CUS:ID", &id);
    EXPECT_EQ(id, 0);
    // CUS:ID takes bytes 0 to 3 of the record, so offset 4 is the first character of CUS:NAME.
    EXPECT_EQ(d->record()[4], ' ') << "text fields are cleared to blanks";
    EXPECT_EQ(d->MemoText(0), "");
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

}  // namespace
}  // namespace qvl::test
