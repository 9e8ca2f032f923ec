// Navigation through the file statements: the set and reset family, next and previous, skip,
// the end and start tests, reads and positions by key, duplicate tests and the current key.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

// Gives each test a freshly created and opened table with two keys. The helpers share one record
// buffer: Set fills it, which also supplies the values for operations by key, and a successful
// read replaces it. The position in the file is shared too, so each Read goes on from where the
// step before it stopped.
class NavigationTest : public TablesTest {
  protected:
    // ID (INT32) with a unique key, GRP (UINT16) with a duplicates-allowed key.
    void SetUp() override {
        TablesTest::SetUp();
        d_ = orv::FileBuilder(Path("NAV").c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Field("N:ID", TYPE_INT32)
                 .Field("N:GRP", TYPE_UINT16)
                 .Key("N:KID", 0, {1})
                 .Key("N:KGRP", KEY_DUP, {2})
                 .Build();
        ASSERT_EQ(Op(*d_, OP_CREATE), 0);
        ASSERT_EQ(Op(*d_, OP_OPEN, {kShared}), 0);
    }
    void TearDown() override {
        // EXPECT rather than ASSERT, so a failed close still lets the base tear-down run.
        EXPECT_EQ(Op(*d_, OP_CLOSE), 0);
        TablesTest::TearDown();
    }
    // Adds (id, grp) rows and returns their record pointers.
    std::vector<int32_t> AddRows(std::initializer_list<std::pair<int, int>> rows) {
        std::vector<int32_t> pointers;
        for (auto [id, grp] : rows) {
            Set(id, grp);
            EXPECT_EQ(Op(*d_, OP_ADD), 0);
            // Taken right after each add, so element i belongs to row i of the list, whatever its
            // ID.
            pointers.push_back(Num(*d_, OP_POINTER));
        }
        return pointers;
    }
    // Changes only the buffer, not the file or the position. Tests pass 0 for a field that the key
    // in use does not contain.
    void Set(int id, int grp) {
        d_->ClearRecord();
        d_->SetInt("N:ID", id);
        d_->SetInt("N:GRP", grp);
    }
    int Id() const {
        int64_t v = 0;
        d_->GetInt("N:ID", &v);
        return static_cast<int>(v);
    }
    // The IDs of the records read by repeated steps until the first error.
    std::vector<int> Read(int op, int most = 100) {
        // The failing step is carried out too, so an unlimited Read leaves the position past the
        // last record. With a limit, the loop ends after that many reads and takes no extra step:
        // Read(op, 1) is exactly one step.
        std::vector<int> ids;
        while (most-- > 0 && Op(*d_, op) == 0) ids.push_back(Id());
        return ids;
    }
    // Keys count from 0 here, in the order they were declared: 0 is N:KID, 1 is N:KGRP.
    // OP_CURRENT_KEY counts from 1 and gives 0 for record order.
    int32_t KeyOp(int op, uint32_t key) { return Op(*d_, op, {orv::Slot(d_->key(key))}); }
    int32_t KeyOp(int op, uint32_t key, int32_t n) {
        return Op(*d_, op, {orv::Slot(d_->key(key)), n});
    }
    std::string KeyText(int op, uint32_t key) {
        orv::Call(*d_, op, {orv::Slot(d_->key(key))});
        TempStr s = Orv_PopTemp();
        // Copied by length, so zero bytes inside a position survive, and copied before the
        // temporary is freed.
        std::string r = s.text != nullptr ? std::string(s.text, s.length) : std::string();
        Orv_freestr(&s);
        return r;
    }
    // The text has to be pushed before the call, because the operation takes it from the string
    // stack and not from its argument list.
    int32_t KeyTextOp(int op, uint32_t key, const std::string& text) {
        Orv_PushString(text.data(), static_cast<uint32_t>(text.size()));
        return KeyOp(op, key);
    }

    std::unique_ptr<orv::Declaration> d_;
};

TEST_F(NavigationTest, EmptyTableAndNoPosition) {
    // Nothing set since the open: no position to start from.
    EXPECT_EQ(Op(*d_, OP_NEXT), err::kNoRecord);
    EXPECT_EQ(Num(*d_, OP_END_TEST), 1);
    EXPECT_EQ(Op(*d_, OP_SET_FILE), 0);
    EXPECT_EQ(Op(*d_, OP_NEXT), err::kNoRecord);
    EXPECT_EQ(Num(*d_, OP_END_TEST), 1);
    EXPECT_EQ(KeyOp(OP_SET_KEY, 1), 0);
    EXPECT_EQ(Op(*d_, OP_PREV), err::kNoRecord);
    EXPECT_EQ(Num(*d_, OP_START_TEST), 1);
}

TEST_F(NavigationTest, ReadingOnInTheOtherDirectionAfterTheEnd) {
    AddRows({{3, 0}, {1, 0}, {2, 0}});
    EXPECT_EQ(Op(*d_, OP_SET_FILE), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{3, 1, 2}));
    // The forward run ended after 2, the last row added. Turning round starts at the record before
    // it, so 2 is not read a second time.
    EXPECT_EQ(Read(OP_PREV), (std::vector<int>{1, 3}));
    EXPECT_EQ(KeyOp(OP_SET_KEY, 0), 0);
    // Asked before the first step: records still lie ahead.
    EXPECT_EQ(Num(*d_, OP_END_TEST), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Num(*d_, OP_END_TEST), 1);
    EXPECT_EQ(Num(*d_, OP_START_TEST), 0);
    EXPECT_EQ(Read(OP_PREV), (std::vector<int>{2, 1}));
    EXPECT_EQ(Num(*d_, OP_START_TEST), 1);
}

TEST_F(NavigationTest, SetFilePointer) {
    const auto p = AddRows({{1, 0}, {2, 0}, {3, 0}});
    EXPECT_EQ(Op(*d_, OP_SET_FILE_POINTER, {p[1]}), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{2, 3}));
    // Reads the record first, so that the delete has a current record to work on.
    ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p[1]}), 0);
    ASSERT_EQ(Op(*d_, OP_DELETE), 0);
    EXPECT_EQ(Op(*d_, OP_SET_FILE_POINTER, {p[1]}), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{3})) << "a deleted record: the next higher";
    // A pointer well above the highest record in the file.
    EXPECT_EQ(Op(*d_, OP_SET_FILE_POINTER, {p[2] + 100}), 0);
    EXPECT_EQ(Read(OP_NEXT, 1), (std::vector<int>{3})) << "none higher: the last record";
    EXPECT_EQ(Op(*d_, OP_SET_FILE_POINTER, {0}), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{1, 3})) << "0: from the start";
}

TEST_F(NavigationTest, SetFileKeyThenRecordOrder) {
    AddRows({{50, 0}, {10, 0}, {40, 0}, {20, 0}});
    Set(15, 0);
    EXPECT_EQ(KeyOp(OP_SET_FILE_KEY, 0), 0);
    // The key stays current until the first read; after it the sequence is record order and the
    // number drops to 0.
    EXPECT_EQ(Num(*d_, OP_CURRENT_KEY), 1);
    // The first record by key with ID >= 15 is 20; from there on record order.
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{20}));
    EXPECT_EQ(Num(*d_, OP_CURRENT_KEY), 0);
    Set(15, 0);
    EXPECT_EQ(KeyOp(OP_SET_FILE_KEY, 0), 0);
    // NEXT reads 20, the row added last. The row added before it is 40, while key order would have
    // led back to 10.
    ASSERT_EQ(Op(*d_, OP_NEXT), 0);
    ASSERT_EQ(Op(*d_, OP_PREV), 0);
    EXPECT_EQ(Id(), 40) << "record order before the record found";
}

TEST_F(NavigationTest, SetKeyKeyOnEqualValues) {
    AddRows({{1, 7}, {2, 5}, {3, 7}, {4, 7}, {5, 9}});
    Set(0, 7);
    // The set alone does not pick one of the equal entries; the direction of the first step does.
    // GRP 7 is held by IDs 1, 3 and 4, so NEXT begins at 1 and PREV at 4.
    EXPECT_EQ(KeyOp(OP_SET_KEY_KEY, 1), 0);
    EXPECT_EQ(Read(OP_NEXT, 1), (std::vector<int>{1})) << "the first of the equal entries";
    Set(0, 7);
    EXPECT_EQ(KeyOp(OP_SET_KEY_KEY, 1), 0);
    EXPECT_EQ(Read(OP_PREV, 1), (std::vector<int>{4})) << "the last of the equal entries";
    Set(0, 6);
    EXPECT_EQ(KeyOp(OP_SET_KEY_KEY, 1), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{1, 3, 4, 5})) << "a missing value: the next";
    Set(3, 0);
    EXPECT_EQ(KeyOp(OP_SET_KEY_KEY, 0), 0);
    EXPECT_EQ(Read(OP_PREV), (std::vector<int>{3, 2, 1})) << "a unique key: its very entry";
}

TEST_F(NavigationTest, SetKeyPointers) {
    const auto p = AddRows({{1, 7}, {2, 5}, {3, 7}, {4, 7}});
    // Key order from an existing record: that record, then on after its entry.
    EXPECT_EQ(KeyOp(OP_SET_KEY_KEY_POINTER, 1, p[2]), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{3, 4}));
    EXPECT_EQ(KeyOp(OP_SET_KEY_KEY_POINTER, 1, p[2]), 0);
    // Key order is 2, 1, 3, 4: GRP 5 comes first, then the equal values by record number.
    EXPECT_EQ(Read(OP_PREV), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(KeyOp(OP_SET_KEY_KEY_POINTER, 1, 0), 0);
    EXPECT_EQ(Read(OP_NEXT, 1), (std::vector<int>{2})) << "0: from the start of the key";
    // Value and record number from the buffer and the pointer.
    Set(0, 7);
    EXPECT_EQ(KeyOp(OP_SET_KEY_POINTER, 1, p[2]), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{3, 4}));
}

TEST_F(NavigationTest, SkipMovesWithoutReading) {
    AddRows({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}});
    EXPECT_EQ(Op(*d_, OP_SET_FILE), 0);
    // 99 is in no record, so finding it after the skip proves that the buffer was left alone.
    Set(99, 0);
    EXPECT_EQ(Op(*d_, OP_SKIP, {3}), 0);
    EXPECT_EQ(Id(), 99) << "nothing was read";
    EXPECT_EQ(Read(OP_NEXT, 1), (std::vector<int>{4}));
    // Counts from the record last read: two back from 4 is 2, and the next one read is 3.
    EXPECT_EQ(Op(*d_, OP_SKIP, {-2}), 0);
    EXPECT_EQ(Read(OP_NEXT, 1), (std::vector<int>{3}));
    EXPECT_EQ(KeyOp(OP_SET_KEY, 0), 0);
    // The skip stops at the last record, 5, as if it had been read, so PREV gives 4.
    EXPECT_EQ(Op(*d_, OP_SKIP, {100}), 0) << "a skip past the end still succeeds";
    EXPECT_EQ(Read(OP_PREV, 1), (std::vector<int>{4}));
}

TEST_F(NavigationTest, PositionsAndResets) {
    AddRows({{1, 7}, {2, 5}, {3, 7}, {4, 7}});
    EXPECT_EQ(KeyOp(OP_SET_KEY, 1), 0);
    ASSERT_EQ(Read(OP_NEXT, 2), (std::vector<int>{2, 1}));
    const std::string position = KeyText(OP_POSITION_KEY, 1);
    // Two bytes for the UINT16 key value and four for the record number.
    ASSERT_EQ(position.size(), 6u);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{3, 4}));
    EXPECT_EQ(KeyTextOp(OP_RESET_KEY, 1, position), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{1, 3, 4})) << "a reset starts at the position";
    // Cleared so that the ID checked below can only come from the reget.
    d_->ClearRecord();
    EXPECT_EQ(KeyTextOp(OP_REGET_KEY, 1, position), 0);
    EXPECT_EQ(Id(), 1);
    std::string other = position;
    // Byte 3 lies in the record number, so the key value still matches but the entry named does
    // not exist.
    other[3] = static_cast<char>(other[3] + 1);
    EXPECT_EQ(KeyTextOp(OP_REGET_KEY, 1, other), err::kRecordGone) << "another record number";

    EXPECT_EQ(Op(*d_, OP_SET_FILE), 0);
    ASSERT_EQ(Read(OP_NEXT, 2), (std::vector<int>{1, 2}));
    const std::string file = TextResult(*d_, OP_POSITION_FILE);
    EXPECT_EQ(OpText(*d_, OP_RESET_FILE, file), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{2, 3, 4}));
}

TEST_F(NavigationTest, GetByKeyAndDuplicateTests) {
    const auto p = AddRows({{1, 7}, {2, 5}, {3, 7}});
    Set(3, 0);
    EXPECT_EQ(KeyOp(OP_GET_KEY, 0), 0);
    EXPECT_EQ(Num(*d_, OP_POINTER), p[2]);
    Set(0, 7);
    EXPECT_EQ(KeyOp(OP_GET_KEY, 1), 0);
    EXPECT_EQ(Id(), 1) << "the lowest record number of equal values";
    Set(9, 9);
    EXPECT_EQ(KeyOp(OP_GET_KEY, 0), err::kRecordGone);
    EXPECT_EQ(KeyOp(OP_GET_KEY, 1), err::kRecordGone);

    Set(2, 9);
    // ID 2 is already in the file, and this key is unique.
    EXPECT_EQ(Num(*d_, OP_DUPLICATE_KEY, {orv::Slot(d_->key(0u))}), 1);
    EXPECT_EQ(Num(*d_, OP_DUPLICATE_KEY, {orv::Slot(d_->key(1u))}), 0) << "duplicates allowed";
    EXPECT_EQ(Num(*d_, OP_DUPLICATE_ANY), 1);
    // ID 8 is free. GRP 7 is taken, but its key allows duplicates, so no key objects.
    Set(8, 7);
    EXPECT_EQ(Num(*d_, OP_DUPLICATE_ANY), 0);
    // The gets by key above did not select a key sequence.
    EXPECT_EQ(Num(*d_, OP_CURRENT_KEY), 0);
    EXPECT_EQ(KeyOp(OP_SET_KEY, 1), 0);
    EXPECT_EQ(Num(*d_, OP_CURRENT_KEY), 2);
    EXPECT_EQ(Num(*d_, OP_RECORDS_KEY, {orv::Slot(d_->key(1u))}), 3);
}

TEST_F(NavigationTest, AnEntryWithoutItsRecordIsPassedOver) {
    SkipFileCheck();  // the entry left behind is the damage under test
    const auto p = AddRows({{1, 0}, {2, 0}, {3, 0}});
    Drv_FCB& fcb = *d_->decl()->fcb;
    tables::EnterWriterMode(*fcb.file);
    // Deletes the data record beneath the file statements, so both of its key entries stay. The
    // pointer must first be converted to its stored form.
    tables::DeleteRecord(*fcb.file, tables::FindDataRecord(fcb, tables::NativeToStored(p[1])));
    tables::AfterOperation(fcb, false);
    EXPECT_EQ(KeyOp(OP_SET_KEY, 0), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{1, 3}));
    EXPECT_EQ(Read(OP_PREV), (std::vector<int>{1}));
    EXPECT_EQ(KeyOp(OP_SET_KEY, 0), 0);
    // The skip counts the entry without a record: it passes those of 1 and 2, and the read gives
    // 3. Counting records only would have passed 3 as well.
    EXPECT_EQ(Op(*d_, OP_SKIP, {2}), 0);
    EXPECT_EQ(Read(OP_NEXT), (std::vector<int>{3}));
}

// A walk over many pages sees the changes made between its steps: the record just read deleted
// or moved on in key order, a record added right after it, in both directions and in both
// orders, with skips between some steps.
TEST_F(NavigationTest, WalksSeeChangesBetweenSteps) {
    // The operation that sets the position, the step to repeat, and whether the walk goes by key.
    // keyOrder also switches on the moves and adds.
    struct Case {
        const char* name;
        int set, step;
        bool keyOrder;
    };
    for (const Case& c : {Case{"key order forward", OP_SET_KEY, OP_NEXT, true},
                          Case{"key order backward", OP_SET_KEY, OP_PREV, true},
                          Case{"record order forward", OP_SET_FILE, OP_NEXT, false}}) {
        SCOPED_TRACE(c.name);
        // The cases share one table, so each starts by emptying it.
        ASSERT_EQ(Op(*d_, OP_EMPTY), 0);
        // The model of the file: the IDs that should be present, sorted as the walk should meet
        // them.
        std::set<int> ids;
        for (int i = 0; i < 1200; ++i) {
            // Steps of 8 leave free IDs between rows for records moved by 3 or added 1 away.
            Set(i * 8, 0);
            ASSERT_EQ(Op(*d_, OP_ADD), 0);
            ids.insert(i * 8);
        }
        const bool backward = c.step == OP_PREV;
        // Record order follows the record numbers, which grow with the adds: there only the
        // deletes and skips apply.
        ASSERT_EQ(c.keyOrder ? KeyOp(c.set, 0) : Op(*d_, c.set), 0);
        // A value outside the IDs on the side where the walk begins: below 0, or above the
        // highest, 9592.
        int last = backward ? 1 << 30 : -1;
        for (int n = 0;; ++n) {
            if (n % 50 == 49) {
                // Now and then far enough to pass over whole pages.
                const int far = n % 100 == 99 ? 300 : 3;
                ASSERT_EQ(Op(*d_, OP_SKIP, {backward ? -far : far}), 0);
                // Follows the skip in the model. At the end it stops on the last ID, as the skip
                // does, and the step after it must then fail.
                for (int k = 0; k < far; ++k) {
                    auto it = backward ? ids.lower_bound(last) : ids.upper_bound(last);
                    if (backward ? it == ids.begin() : it == ids.end()) break;
                    last = backward ? *std::prev(it) : *it;
                }
            }
            // Searched by value and not by a kept iterator, because the ID last read may have been
            // erased. After 24 is deleted at n = 3, the first ID above 24 is 32.
            auto it = backward ? ids.lower_bound(last) : ids.upper_bound(last);
            const bool end = backward ? it == ids.begin() : it == ids.end();
            const int32_t r = Op(*d_, c.step);
            if (end) {
                EXPECT_EQ(r, err::kNoRecord);
                break;
            }
            ASSERT_EQ(r, 0) << n;
            const int expected = backward ? *std::prev(it) : *it;
            ASSERT_EQ(Id(), expected) << n;
            last = expected;
            // The three changes exclude each other, and the delete wins. Going forward by key, n =
            // 5 moves 40 to 43, n = 6 reads 43 and adds 44, and n = 7 reads 44.
            if (n % 7 == 3) {
                ASSERT_EQ(Op(*d_, OP_DELETE), 0);
                ids.erase(expected);
            } else if (c.keyOrder && n % 11 == 5) {
                const int moved = expected + (backward ? -3 : 3);  // read again next
                Set(moved, 0);
                // Rewrites the record just read under its new ID. last keeps the old ID, so the
                // moved one still lies ahead in the model.
                ASSERT_EQ(Op(*d_, OP_PUT), 0);
                ids.erase(expected);
                ids.insert(moved);
            } else if (c.keyOrder && n % 13 == 6) {
                const int added = expected + (backward ? -1 : 1);  // read next
                Set(added, 0);
                ASSERT_EQ(Op(*d_, OP_ADD), 0);
                ids.insert(added);
            }
        }
    }
}

}  // namespace
}  // namespace qvl::test
