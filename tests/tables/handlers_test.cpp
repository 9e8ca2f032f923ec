// Operations of the catalogue whose local meaning is defined, clearing the record buffer and the
// memos through the runtime, and what a rebind or an import does to a declaration.
#include <cstring>
#include <string>

#include "host/drv_fcb.h"
#include "interface/interface_object.h"
#include "tables/open_file_registry.h"
#include "tables/table.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

class HandlersTest : public TablesTest {
  protected:
    // A statement with two string arguments: `first` is pushed first, `second` last (s1).
    static int32_t OpTexts(orv::Declaration& d, int32_t op, const std::string& first,
                           const std::string& second, std::initializer_list<int32_t> slots) {
        Orv_PushString(first.data(), static_cast<uint32_t>(first.size()));
        Orv_PushString(second.data(), static_cast<uint32_t>(second.size()));
        orv::Call(d, op, slots);
        return Orv_ERRORCODE();
    }
    static std::string GetProperty(orv::Declaration& d, const std::string& number, int32_t* error) {
        Orv_PushString(number.data(), static_cast<uint32_t>(number.size()));
        orv::Call(d, OP_GET_PROPERTY, {0});
        *error = Orv_ERRORCODE();
        TempStr s = Orv_PopTemp();
        std::string r = s.text != nullptr ? std::string(s.text, s.length) : std::string();
        Orv_freestr(&s);
        return r;
    }
};

TEST_F(HandlersTest, OperationsWithADefinedLocalMeaning) {
    auto d = orv::FileBuilder(Path("DATA").c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Field("T:ID", TYPE_INT32)
                 .Field("T:CODE", TYPE_INT32)
                 .Key("T:KID", 0, {1})
                 .Key("T:KCODE", 1, {2})
                 .Build();
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    Drv_FCB& fcb = *d->decl()->fcb;

    // A key property is accepted and changes nothing; the strings are taken.
    const uint16_t flags = fcb.opFlags;
    EXPECT_EQ(OpTexts(*d, OP_SET_KEY_PROPERTY, "1", "29232", {orv::Slot(d->key(1)), 0}), 0);
    EXPECT_EQ(Orv_StackDepth(), 0u);
    EXPECT_EQ(+fcb.opFlags, +flags);
    EXPECT_EQ(Op(*d, OP_IGNORED), 0);

    // Property 29232 is the full-build request: any value sets it, an empty one clears it.
    int32_t error = -1;
    EXPECT_EQ(GetProperty(*d, "29232", &error), "");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(OpTexts(*d, OP_SET_PROPERTY, "29232", "yes", {0}), 0);
    EXPECT_TRUE(fcb.opFlags & tables::kOpFullBuild);
    EXPECT_EQ(GetProperty(*d, "29232", &error), "1");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(OpTexts(*d, OP_SET_PROPERTY, "29232", "", {0}), 0);
    EXPECT_FALSE(fcb.opFlags & tables::kOpFullBuild);
    EXPECT_EQ(GetProperty(*d, "29232", &error), "");
    // A number that no property answers is set without effect and reads as the empty text.
    EXPECT_EQ(OpTexts(*d, OP_SET_PROPERTY, "12345", "1", {0}), 0);
    EXPECT_EQ(GetProperty(*d, "12345", &error), "");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Orv_StackDepth(), 0u);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

// CLEAR clears the record buffer as the runtime does, element by element of an array of
// groups, and fills every memo buffer, a BLOB's too unless mode 0 empties it.
TEST_F(HandlersTest, ClearGoesThroughTheRuntime) {
    auto d = orv::FileBuilder(Path("DATA").c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Group("T:LINE")
                 .Dim({3})
                 .Text("T:TEXT", 4)
                 .Field("T:QTY", TYPE_INT32)
                 .EndGroup()
                 .Memo("T:NOTE", 8, 0)
                 .Memo("T:PIC", 8, MEMO_BLOB | MEMO_BINARY)
                 .Build();
    ASSERT_EQ(Op(*d, OP_NO_ACTION), 0);  // bound
    Drv_FCB& fcb = *d->decl()->fcb;
    const uint32_t len = d->recordLength();
    ASSERT_EQ(len, 24u);

    struct {
        int32_t mode;
        uint8_t text, other, memo;
    } cases[] = {{0, ' ', 0x00, ' '}, {-1, 0x00, 0x00, 0x00}, {1, 0xFF, 0xFF, 0xFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::memset(d->record(), 'x', len);
        for (uint32_t m = 0; m < 2; ++m) std::memset(fcb.memos[m].buffer, 'x', 8);
        ASSERT_EQ(Op(*d, OP_CLEAR, {c.mode}), 0);
        for (uint32_t e = 0; e < 3; ++e) {
            SCOPED_TRACE(e);
            const uint8_t* line = d->record() + 8 * e;
            for (int i = 0; i < 4; ++i) EXPECT_EQ(line[i], c.text);
            for (int i = 4; i < 8; ++i) EXPECT_EQ(line[i], c.other);
        }
        EXPECT_EQ(static_cast<uint8_t>(fcb.memos[0].buffer[0]), c.memo);
        if (c.mode != 0) {
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(static_cast<uint8_t>(fcb.memos[1].buffer[i]), c.memo) << "the BLOB too";
        }
    }
}

// A rebind request on an open table closes the table first (committing it), so that no open
// table is left on descriptors that are gone; a rebind that fails leaves no table open either.
TEST_F(HandlersTest, RebindOfAnOpenTableClosesItFirst) {
    const std::string file = Path("DATA");
    auto d = Customers(file);
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(Op(*d, OP_BATCH_BEGIN), 0);
    ASSERT_EQ(AddCustomer(*d, 1, "kept"), 0);

    d->decl()->fcb->rebindRequest = 1;
    EXPECT_EQ(Op(*d, OP_RECORDS), 37) << "the table was closed for the rebind";
    ASSERT_NE(d->decl()->fcb, nullptr);
    EXPECT_FALSE(tables::IsOpen(*d->decl()->fcb));
    EXPECT_EQ(RegistryHead(false), nullptr);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*d, OP_RECORDS), 1) << "the close committed the batched add";

    EXPECT_EQ(Op(*d, OP_CLOSE), 0);

    auto m = CustomersWithMemo(Path("MEMO"));
    ASSERT_EQ(Op(*m, OP_CREATE), 0);
    ASSERT_EQ(Op(*m, OP_OPEN, {kShared}), 0);
    m->decl()->fcb->rebindRequest = 1;
    m->decl()->memos[0]->size = 64001;  // the rebind fails
    EXPECT_NE(Op(*m, OP_RECORDS), 0);
    EXPECT_EQ(m->decl()->fcb, nullptr);
    EXPECT_EQ(RegistryHead(false), nullptr) << "the table was closed before the block went";
    m->decl()->memos[0]->size = 100;
    ASSERT_EQ(Op(*m, OP_OPEN, {kShared}), 0) << "and committed";
    EXPECT_EQ(Op(*m, OP_CLOSE), 0);
}

TEST_F(HandlersTest, ImportWithAFailingBindingReportsOneDeactivation) {
    auto d = CustomersWithMemo(Path("IMPORT"));
    d->decl()->memos[0]->size = 64001;
    auto* o = static_cast<DevInterface*>(CreateInterfaceObject());
    const int32_t before = Orv_DeactivateCount(d->decl());
    EXPECT_NE(o->table->import(o, d->decl()), 0);
    EXPECT_EQ(d->decl()->fcb, nullptr);
    EXPECT_EQ(Orv_DeactivateCount(d->decl()) - before, 1);
    o->table->release(o);
}

}  // namespace
}  // namespace qvl::test
