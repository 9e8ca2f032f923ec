// Key maintenance through the file statements: entries follow adds, puts and deletes, a unique
// duplicate changes nothing, appends and indexes only lower their marks, counts follow entries.
#include "tables/key_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "engine/record.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "tables/key_encoding.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

using Entries = std::vector<std::pair<std::vector<uint8_t>, uint32_t>>;  // (value, record number)

// Every stored entry of the declaration's key, in key order.
Entries EntriesOf(orv::Declaration& d, uint32_t keyIndex) {
    Drv_FCB& fcb = *d.decl()->fcb;
    Drv_KCB& k = fcb.keys[keyIndex];
    uint8_t prefix[5];
    tables::PutTablePrefix(prefix, tables::StoredToNative(fcb.tableNumber),
                           static_cast<uint8_t>(k.fileKeyNumber));
    Entries out;
    StoreFile& store = tables::KeyStore(k);
    Record* r = tables::FindNext(store, prefix, 5);
    while (r != nullptr && r->keyLength > 5 && std::memcmp(r->Bytes(), prefix, 5) == 0) {
        const uint32_t valueLength = tables::KeyValueLength(k);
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

class KeyIndexTest : public TablesTest {
  protected:
    // A, B, C: three INT32 fields, each with a unique key; N: a text with an exclude-blank,
    // case-insensitive key allowing duplicates; I: an index over A.
    std::unique_ptr<orv::Declaration> Table() {
        auto d = orv::FileBuilder(Path("KEYS").c_str())
                     .Attributes(FILE_ATTR_CREATE)
                     .Field("K:A", TYPE_INT32)
                     .Field("K:B", TYPE_INT32)
                     .Field("K:C", TYPE_INT32)
                     .Text("K:N", 8)
                     .Key("K:KA", 0, {1})
                     .Key("K:KB", 0, {2})
                     .Key("K:KC", 0, {3})
                     .Key("K:KN", KEY_DUP | KEY_OPT | KEY_NOCASE, {4})
                     .Key("K:KI", KEY_INDEX, {1})
                     .Build();
        EXPECT_EQ(Op(*d, OP_CREATE), 0);
        EXPECT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        return d;
    }
    static int32_t Add(orv::Declaration& d, int a, int b, int c, const char* n, int op = OP_ADD) {
        d.ClearRecord();
        d.SetInt("K:A", a);
        d.SetInt("K:B", b);
        d.SetInt("K:C", c);
        d.SetText("K:N", n);
        return Op(d, op);
    }
    static uint32_t Pointer(orv::Declaration& d) {
        return static_cast<uint32_t>(Num(d, OP_POINTER));
    }
    static int32_t Count(orv::Declaration& d, uint32_t key) {
        return orv::Call(d, OP_RECORDS_KEY, {orv::Slot(d.key(key))});
    }
};

TEST_F(KeyIndexTest, PutDuplicatingTheSecondOfThreeUniqueKeysChangesNothing) {
    auto d = Table();
    ASSERT_EQ(Add(*d, 1, 1, 1, "one"), 0);
    const uint32_t first = Pointer(*d);
    ASSERT_EQ(Add(*d, 2, 2, 2, "two"), 0);
    std::vector<Entries> before;
    for (uint32_t k = 0; k < 4; ++k) before.push_back(EntriesOf(*d, k));
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {static_cast<int32_t>(first)}), 0);
    d->SetInt("K:A", 5);
    d->SetInt("K:B", 2);
    d->SetText("K:N", "changed");
    EXPECT_EQ(Op(*d, OP_PUT), err::kDuplicateKey);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(EntriesOf(*d, k), before[k]) << "key " << k;
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {static_cast<int32_t>(first)}), 0);
    int64_t a = 0;
    d->GetInt("K:A", &a);
    EXPECT_EQ(a, 1) << "the data record is unchanged";

    // An add that duplicates the last key stores nothing at all.
    EXPECT_EQ(Add(*d, 7, 7, 2, "seven"), 40);
    EXPECT_EQ(Num(*d, OP_RECORDS), 2);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(EntriesOf(*d, k), before[k]) << "key " << k;
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(Count(*d, k), 2);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(KeyIndexTest, EntriesFollowPutsAndDeletes) {
    auto d = Table();
    ASSERT_EQ(Add(*d, 1, 10, 100, "Smith"), 0);
    const uint32_t p = Pointer(*d);
    ASSERT_EQ(Add(*d, 2, 20, 200, "SMITH"), 0);
    const uint32_t q = Pointer(*d);
    // Case-insensitive duplicates: both entries, ordered by record number.
    Entries names = EntriesOf(*d, 3);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].first, names[1].first);
    EXPECT_EQ(names[0].second, p);
    EXPECT_EQ(names[1].second, q);

    // Blanking an exclude-blank value removes its entry; giving it back inserts it again.
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {static_cast<int32_t>(p)}), 0);
    d->SetText("K:N", "");
    ASSERT_EQ(Op(*d, OP_PUT), 0);
    EXPECT_EQ(EntriesOf(*d, 3).size(), 1u);
    EXPECT_EQ(Count(*d, 3), 1);
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {static_cast<int32_t>(p)}), 0);
    d->SetText("K:N", "jones");
    d->SetInt("K:B", 11);
    ASSERT_EQ(Op(*d, OP_PUT), 0);
    EXPECT_EQ(EntriesOf(*d, 3).size(), 2u);
    EXPECT_EQ(Count(*d, 3), 2);
    const Entries b = EntriesOf(*d, 1);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].second, p);
    EXPECT_EQ(b[0].first, (std::vector<uint8_t>{0x80, 0, 0, 11}));

    ASSERT_EQ(Op(*d, OP_GET_POINTER, {static_cast<int32_t>(q)}), 0);
    ASSERT_EQ(Op(*d, OP_DELETE), 0);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(EntriesOf(*d, k).size(), 1u) << "key " << k;
        EXPECT_EQ(Count(*d, k), 1) << "key " << k;
    }
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(KeyIndexTest, AppendsAndIndexesOnlyLowerTheirMarks) {
    auto d = Table();
    ASSERT_EQ(Add(*d, 1, 1, 1, "a"), 0);
    const uint32_t added = Pointer(*d);
    EXPECT_TRUE(EntriesOf(*d, 4).empty()) << "an index gets no entry";
    EXPECT_EQ(Mark(*d, 4), added);
    EXPECT_EQ(Mark(*d, 0), 0u);

    ASSERT_EQ(Add(*d, 2, 2, 2, "", OP_APPEND), 0);
    const uint32_t appended = Pointer(*d);
    // Every maintained key's mark, also that of the key the blank name makes no entry in.
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(EntriesOf(*d, k).size(), 1u) << "key " << k;
        EXPECT_EQ(Mark(*d, k), appended) << "key " << k;
    }
    EXPECT_EQ(Mark(*d, 4), added) << "the lower mark stays";
    EXPECT_EQ(Num(*d, OP_RECORDS), 2);
    // A later add below no mark still gets its entries.
    ASSERT_EQ(Add(*d, 3, 3, 3, "c"), 0);
    EXPECT_EQ(EntriesOf(*d, 0).size(), 2u);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

}  // namespace
}  // namespace qvl::test
