// A model test of keys and navigation: random adds, appends, puts (changing, keeping and blanking
// key values), deletes and duplicate refusals on a table with four keys of different kinds, with
// commits, cache drops and reopens in between. Every key is walked forward and backward through
// the file statements and compared with a model that keeps each key's entries as a sorted map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/page_cache.h"
#include "engine/store_file.h"
#include "host/drv_fcb.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

// A value copy of one record's fields. Rows are compared and keyed as plain values, so a name must
// keep its six-character padding wherever a row is built or read.
struct Row {
    int32_t id = 0;
    uint16_t grp = 0;
    std::string name;  // 6 bytes, space-padded
    double amt = 0;
    std::string code;  // at most 3 characters (a 4-byte NUL-terminated field)
};

// One key's entries as the model keeps them: ordered by the value as the program means it (and
// by record number where duplicates are allowed); the mapped value is the record number.
using EntryKey = std::tuple<int64_t, std::string, int64_t>;
using Entries = std::map<EntryKey, uint32_t>;
constexpr int kKeys = 4;

// The cast to unsigned char matters because tolower is undefined for negative char values.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Key 0: unique ID. Key 1: duplicates, GRP. Key 2: unique, exclude-blank, case-insensitive NAME.
// Key 3: duplicates, AMT descending then CODE.
bool Blank(int key, const Row& r) {
    // Such a row has no entry in key 2, so callers must ask this before they look up or insert a
    // KeyOf value there.
    return key == 2 && r.name.find_first_not_of(' ') == std::string::npos;
}
// For a key with duplicates the record number is the last part of the tuple, so equal values stay
// apart and sort by number. A unique key puts 0 there instead: two records with the same value
// then give the same tuple, which is the collision Refused looks for.
EntryKey KeyOf(int key, const Row& r, uint32_t number) {
    switch (key) {
        case 0:
            return {r.id, "", 0};
        case 1:
            return {r.grp, "", number};
        case 2:
            return {0, Lower(r.name), 0};
        default: {
            std::string code = r.code;
            code.resize(3, '\0');
            // Descending amounts: the negated amount in halves orders ascending.
            return {static_cast<int64_t>(-r.amt * 2), code, number};
        }
    }
}
bool Unique(int key) {
    return key == 0 || key == 2;
}

class KeyModelTest : public TablesTest {
  protected:
    void SetUp() override {
        TablesTest::SetUp();
        // The order of the Key calls fixes the numbers 0 to 3 that Blank, KeyOf and Unique switch
        // on, and there must be kKeys of them. The -4 in the last key names the fourth field, AMT,
        // in descending order.
        d_ = orv::FileBuilder(Path("MODEL").c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Field("M:ID", TYPE_INT32)
                 .Field("M:GRP", TYPE_UINT16)
                 .Text("M:NAME", 6)
                 .Field("M:AMT", TYPE_FLOAT64)
                 .Field("M:CODE", TYPE_ZTEXT, 4)
                 .Key("M:KID", 0, {1})
                 .Key("M:KGRP", KEY_DUP, {2})
                 .Key("M:KNAME", KEY_OPT | KEY_NOCASE, {3})
                 .Key("M:KAMT", KEY_DUP, {-4, 5})
                 .Build();
        ASSERT_EQ(Op(*d_, OP_CREATE), 0);
        ASSERT_EQ(Op(*d_, OP_OPEN, {kShared}), 0);
    }

    // In a put this runs between the get and OP_PUT: it replaces the field values, and the put is
    // still expected to reach the record fetched before it.
    void Fill(const Row& r) {
        d_->ClearRecord();
        d_->SetInt("M:ID", r.id);
        d_->SetInt("M:GRP", r.grp);
        d_->SetText("M:NAME", r.name.c_str());
        d_->SetReal("M:AMT", r.amt);
        d_->SetText("M:CODE", r.code.c_str());
    }
    Row Read() const {
        Row r;
        int64_t v = 0;
        d_->GetInt("M:ID", &v);
        r.id = static_cast<int32_t>(v);
        d_->GetInt("M:GRP", &v);
        r.grp = static_cast<uint16_t>(v);
        r.name = d_->GetText("M:NAME");
        // Brings the name back to the padded form of the model, whatever length the text was
        // returned with.
        r.name.resize(6, ' ');
        d_->GetReal("M:AMT", &r.amt);
        r.code = d_->GetText("M:CODE");
        return r;
    }

    // The ranges are narrow so that collisions are frequent: 400 IDs from -200 to 199, and amounts
    // from -5.0 to 5.0 in steps of 0.5. One group in eight is 65535, the top of the unsigned
    // 16-bit range, which must sort after 0 to 5.
    Row RandomRow() {
        Row r;
        r.id = static_cast<int32_t>(g_() % 400) - 200;
        r.grp = static_cast<uint16_t>(g_() % 8 == 0 ? 65535 : g_() % 6);
        ChangeName(r);
        r.amt = (static_cast<int>(g_() % 21) - 10) * 0.5;
        r.code = std::string(1, static_cast<char>('a' + g_() % 3)) + (g_() % 2 ? "x" : "");
        return r;
    }
    // One name in four is blank. The others have two letters of mixed case and a third from a to
    // e, which is only 3 * 3 * 5 = 45 different names once case is folded, so key 2 often refuses.
    void ChangeName(Row& r) {
        if (g_() % 4 == 0) {
            r.name = "      ";
            return;
        }
        r.name = "      ";
        for (int i = 0; i < 2; ++i) r.name[i] = static_cast<char>("aAbBcC"[g_() % 6]);
        r.name[2] = static_cast<char>('a' + g_() % 5);
    }

    // The model's verdict on giving record `number` the row `row` (old: its row before, if any).
    bool Refused(const Row& row, uint32_t number, const Row* old) {
        for (int k = 0; k < kKeys; ++k) {
            if (!Unique(k) || Blank(k, row)) continue;
            const EntryKey nk = KeyOf(k, row, number);
            // A record keeping its own value is not a duplicate of itself. This also lets through
            // an appended record whose value another record already has, as long as the put does
            // not change that value.
            if (old != nullptr && !Blank(k, *old) && KeyOf(k, *old, number) == nk) continue;
            if (entries_[k].count(nk) != 0) return true;
        }
        return false;
    }
    // A null old row means an add, a null new row a delete, and both given a put. Refusals must be
    // ruled out with Refused beforehand, because emplace silently keeps an entry that is already
    // there.
    void Apply(const Row* row, uint32_t number, const Row* old) {
        for (int k = 0; k < kKeys; ++k) {
            const bool hasOld = old != nullptr && !Blank(k, *old);
            const bool hasNew = row != nullptr && !Blank(k, *row);
            // An unchanged value is skipped even if the record has no entry: after an append, a
            // put adds entries only in the keys whose value it changes.
            if (hasOld && hasNew && KeyOf(k, *old, number) == KeyOf(k, *row, number)) continue;
            if (hasOld) {
                auto it = entries_[k].find(KeyOf(k, *old, number));
                // The entry found may belong to another record. If record 9 was appended with the
                // ID of record 4, deleting 9 must leave the entry of 4 in place.
                if (it != entries_[k].end() && it->second == number) entries_[k].erase(it);
            }
            if (hasNew) entries_[k].emplace(KeyOf(k, *row, number), number);
        }
    }

    // Needs at least one row, as the remainder by an empty size is undefined; Step adds a record
    // when there are none.
    uint32_t RandomRecord() {
        auto it = rows_.begin();
        std::advance(it, static_cast<long>(g_() % rows_.size()));
        return it->first;
    }

    // Of ten draws four add, four put and two delete. The model decides first whether the
    // operation is refused, and a refused one leaves the model untouched.
    void Step() {
        const unsigned what = g_() % 10;
        if (what < 4 || rows_.empty()) {  // add or append
            const Row r = RandomRow();
            const bool append = g_() % 8 == 0;
            // An append makes no key entries and so is never refused. The number 0 is enough for
            // the check, since unique keys do not use it.
            const bool refused = !append && Refused(r, 0, nullptr);
            Fill(r);
            ASSERT_EQ(Op(*d_, append ? OP_APPEND : OP_ADD), refused ? 40 : 0);
            if (refused) return;
            const uint32_t n = static_cast<uint32_t>(Num(*d_, OP_POINTER));
            rows_[n] = r;
            // An appended record is in rows_ but not in entries_: the walk in file order must find
            // it, the walks by key must not.
            if (!append) Apply(&r, n, nullptr);
        } else if (what < 8) {  // put
            const uint32_t n = RandomRecord();
            ASSERT_EQ(Op(*d_, OP_GET_POINTER, {static_cast<int32_t>(n)}), 0);
            Row r = Read();
            ASSERT_EQ(r.id, rows_[n].id);
            switch (g_() % 4) {
                case 0:
                    r.id = static_cast<int32_t>(g_() % 400) - 200;
                    break;
                case 1:
                    ChangeName(r);
                    break;
                case 2:
                    r.amt = (static_cast<int>(g_() % 21) - 10) * 0.5;
                    r.grp = static_cast<uint16_t>(g_() % 6);
                    break;
                default:  // only the case of the name: no key changes
                    for (char& c : r.name) c = static_cast<char>(std::toupper(c));
                    break;
            }
            // A copy, because Apply still needs the former values after rows_[n] has been
            // overwritten.
            const Row old = rows_[n];
            const bool refused = Refused(r, n, &old);
            Fill(r);
            ASSERT_EQ(Op(*d_, OP_PUT), refused ? 40 : 0);
            if (refused) return;
            rows_[n] = r;
            Apply(&r, n, &old);
        } else {  // delete
            const uint32_t n = RandomRecord();
            ASSERT_EQ(Op(*d_, OP_GET_POINTER, {static_cast<int32_t>(n)}), 0);
            ASSERT_EQ(Op(*d_, OP_DELETE), 0);
            // The row must still exist here, since its values locate the entries to remove.
            Apply(nullptr, n, &rows_[n]);
            rows_.erase(n);
        }
    }

    // Returns the record numbers in the order met, until the step answers 33 at the end. It
    // returns a value, so it can only use the non-fatal EXPECT checks and has to leave the loop
    // itself after an error.
    std::vector<uint32_t> Walk(int setOp, KeyDecl* key, int stepOp) {
        std::vector<uint32_t> seen;
        if (key != nullptr)
            EXPECT_EQ(Op(*d_, setOp, {orv::Slot(key)}), 0);
        else
            EXPECT_EQ(Op(*d_, setOp), 0);
        for (;;) {
            const int32_t e = Op(*d_, stepOp);
            if (e == 33) break;
            EXPECT_EQ(e, 0);
            if (e != 0) break;
            const uint32_t n = static_cast<uint32_t>(Num(*d_, OP_POINTER));
            seen.push_back(n);
            // Checked before rows_[n] is used below, which would otherwise insert an empty row
            // into the model.
            if (rows_.count(n) == 0) {
                ADD_FAILURE() << "record " << n << " is not in the model";
                break;
            }
            EXPECT_EQ(Read().id, rows_[n].id);
            // Ends a walk that goes round in circles, as no walk can meet more records than there
            // are rows.
            if (seen.size() > rows_.size() + 1) break;
        }
        return seen;
    }

    // The maps are already sorted as the keys should be, so their values are the expected forward
    // walk and, reversed, the backward one. Walking the file is expected to go by record number
    // and to include appended records.
    void Verify() {
        for (int k = 0; k < kKeys; ++k) {
            std::vector<uint32_t> expected;
            for (const auto& [key, n] : entries_[k]) expected.push_back(n);
            EXPECT_EQ(Walk(OP_SET_KEY, d_->key(k), OP_NEXT), expected) << "key " << k;
            std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(Walk(OP_SET_KEY, d_->key(k), OP_PREV), expected) << "key " << k;
            EXPECT_EQ(Num(*d_, OP_RECORDS_KEY, {orv::Slot(d_->key(k))}),
                      static_cast<int32_t>(entries_[k].size()))
                << "key " << k;
        }
        std::vector<uint32_t> all;
        for (const auto& [n, r] : rows_) all.push_back(n);
        EXPECT_EQ(Walk(OP_SET_FILE, nullptr, OP_NEXT), all);
        EXPECT_EQ(Num(*d_, OP_RECORDS), static_cast<int32_t>(rows_.size()));
    }

    std::unique_ptr<orv::Declaration> d_;
    std::mt19937 g_;
    std::map<uint32_t, Row> rows_;
    Entries entries_[kKeys];
};

TEST_F(KeyModelTest, EveryKeyAgreesWithTheModelInBothDirections) {
    // A new seed for each run; it is printed and traced so that a failing sequence can be
    // repeated.
    const unsigned seed = std::random_device{}();
    std::printf("key model seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    g_.seed(seed);
    for (int round = 0; round < 8; ++round) {
        // Rounds 1, 4 and 7 run their 150 steps, refusals included, inside one transaction.
        const bool transaction = round % 3 == 1;
        if (transaction) {
            ASSERT_EQ(Op(*d_, OP_LOGOUT), 0);
        }
        for (int i = 0; i < 150; ++i) {
            Step();
            // A failed ASSERT in Step returns only from Step, so the loop has to stop by itself.
            if (HasFatalFailure()) return;
        }
        if (transaction) {
            ASSERT_EQ(Op(*d_, OP_COMMIT), 0);
        }
        Verify();
        if (HasFailure()) return;
        switch (round % 3) {
            case 0: {
                StoreFile& file = *d_->decl()->fcb->file;
                // The cache is dropped only when it has no changed pages, as dropping those would
                // lose changes. The second Verify then has to work from pages read again.
                if (file.dirtyCount == 0) DiscardAll(file);
                break;
            }
            case 1:
                ASSERT_EQ(Op(*d_, OP_CLOSE), 0);
                ASSERT_EQ(Op(*d_, OP_OPEN, {kShared}), 0);
                break;
            default:
                break;
        }
        Verify();
        if (HasFailure()) return;
    }
    EXPECT_EQ(Op(*d_, OP_CLOSE), 0);
}

}  // namespace
}  // namespace qvl::test
