// A dynamic index: its entries live in a private in-memory store from its build until the
// table closes; record changes never touch it, and navigation walks what it holds.
#include <vector>

#include "engine/record.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "interface/binding.h"
#include "tables/key_encoding.h"
#include "tables/key_index.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

class DynamicIndexTest : public TablesTest {};

TEST_F(DynamicIndexTest, NavigationWalksWhatThePrivateStoreHolds) {
    auto d = orv::FileBuilder(Path("DYN").c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Field("D:ID", TYPE_INT32)
                 .Field("D:SIZE", TYPE_INT16)
                 .Key("D:KID", 0, {1})
                 .Key("D:DYN", KEY_INDEX | KEY_DUP, {})
                 .Build();
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    const int sizes[] = {30, -5, 12, 30, 7};
    std::vector<int32_t> pointers;
    for (int i = 0; i < 5; ++i) {
        d->ClearRecord();
        d->SetInt("D:ID", i);
        d->SetInt("D:SIZE", sizes[i]);
        ASSERT_EQ(Op(*d, OP_ADD), 0);
        pointers.push_back(Num(*d, OP_POINTER));
    }
    Drv_FCB& fcb = *d->decl()->fcb;
    Drv_KCB& dyn = fcb.keys[1];
    const void* store = dyn.store;  // packed members are copied before a check binds them
    const void* file = fcb.file;
    ASSERT_NE(store, file) << "a private store of its own";
    EXPECT_EQ(Op(*d, OP_SET_KEY, {orv::Slot(d->key(1u))}), 0);
    EXPECT_EQ(Op(*d, OP_NEXT), err::kNoRecord) << "empty until a build fills it";

    // What a build would leave: components, and an entry per record in the private store.
    ASSERT_EQ(SetKeyComponents(&fcb, &dyn, "-D:SIZE"), 0);
    ASSERT_TRUE(tables::IsDynamicIndex(dyn));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Op(*d, OP_GET_POINTER, {pointers[i]}), 0);
        Record* e = tables::BuildKeyEntry(fcb, dyn, fcb.record);
        tables::SetEntryRecordNumber(*e,
                                     tables::NativeToStored(static_cast<uint32_t>(pointers[i])));
        tables::InsertRecord(tables::KeyStore(dyn), e);
    }
    // A record changed and one added later are not in it.
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {pointers[2]}), 0);
    d->SetInt("D:SIZE", 100);
    ASSERT_EQ(Op(*d, OP_PUT), 0);
    d->ClearRecord();
    d->SetInt("D:ID", 9);
    ASSERT_EQ(Op(*d, OP_ADD), 0);

    EXPECT_EQ(Op(*d, OP_SET_KEY, {orv::Slot(d->key(1u))}), 0);
    std::vector<int64_t> ids;
    while (Op(*d, OP_NEXT) == 0) {
        int64_t id = 0;
        d->GetInt("D:ID", &id);
        ids.push_back(id);
    }
    // Descending sizes 30, 30, 12 (the entry built before the put), 7, -5.
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 3, 2, 4, 1}));

    // Close gives the store and the components up: after a reopen the index must be built
    // again.
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    const uint32_t components = d->decl()->fcb->keys[1].nComponents;
    EXPECT_EQ(components, 0u);
    EXPECT_EQ(Op(*d, OP_SET_KEY, {orv::Slot(d->key(1u))}), 0);
    EXPECT_EQ(Op(*d, OP_NEXT), err::kNoRecord);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

}  // namespace
}  // namespace qvl::test
