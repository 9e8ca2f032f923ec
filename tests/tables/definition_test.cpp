// The stored definition against the declaration: which changes are declaration errors (and with
// which keyword), which are not, and the stream's own rules (version, texts, block cutting).
#include "tables/definition.h"

#include <cstring>

#include "engine/record.h"
#include "engine/store_file.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "tables/record_kinds.h"
#include "tables/store_ops.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

// Each value stands for one difference from the base declaration, which is kSame. Declared makes
// them, except kDecimalElementSize: for that one it returns the base unchanged, and the test
// patches the control block afterwards.
enum Change {
    kSame,
    kFieldType,
    kFieldSize,
    kFieldDim,
    kFieldOver,
    kDecimalPlaces,
    kDecimalSize,
    kDecimalElementSize,
    kMemoSize,
    kMemoBinary,
    kKeyAttribute,
    kKeyFields,
    kComponentField,
    kComponentOrder,
    kExtraField,
    kExtraMemo,
    kExtraKey,
    kFieldName,
    kFieldOffset,
    kBlobSize,
    kKeyBit4,
};

// The base declaration, with one change.
std::unique_ptr<orv::Declaration> Declared(const std::string& name, Change c) {
    orv::FileBuilder b(name.c_str());
    b.Attributes(FILE_ATTR_CREATE);
    b.Field("CUS:ID", c == kFieldType ? TYPE_UINT32 : TYPE_INT32);
    // Two elements of 10 bytes take the same 20 bytes as the base text, so later fields keep their
    // offsets and the record its length. Only the dimension is left for the compare to notice.
    if (c == kFieldDim)
        b.Text(c == kFieldName ? "CUS:FULLNAME" : "CUS:NAME", 10).Dim({2});
    else
        b.Text(c == kFieldName ? "CUS:FULLNAME" : "CUS:NAME", c == kFieldSize ? 21 : 20);
    b.Decimal("CUS:BAL", c == kDecimalSize ? 6 : 5, c == kDecimalPlaces ? 3 : 2);
    // As an overlay CUS:RAW shares bytes with another field and adds nothing to the record.
    // kFieldOffset keeps it an overlay but moves it from offset 0 to offset 4. For kFieldOver it
    // is declared below without Over, in the same fourth position, so the field count stays equal
    // and the compare gets as far as the field itself.
    if (c != kFieldOver)
        b.Field("CUS:RAW", TYPE_UINT32).Over(c == kFieldOffset ? "CUS:NAME" : "CUS:ID");
    if (c == kFieldOver) b.Field("CUS:RAW", TYPE_UINT32);
    if (c == kExtraField) b.Field("CUS:MORE", TYPE_INT16);
    const uint32_t keyFlags =
        c == kKeyAttribute ? uint32_t{KEY_DUP} : (c == kKeyBit4 ? uint32_t{KEY_10} : 0u);
    // Components are field numbers counted from 1, and a minus sign makes one descending. {1, 2}
    // changes the component count, {2} the field and {-1} only the direction, so each reaches a
    // different check.
    if (c == kKeyFields)
        b.Key("CUS:KID", keyFlags, {1, 2});
    else if (c == kComponentField)
        b.Key("CUS:KID", keyFlags, {2});
    else if (c == kComponentOrder)
        b.Key("CUS:KID", keyFlags, {-1});
    else
        b.Key("CUS:KID", keyFlags, {1});
    if (c == kExtraKey) b.Key("CUS:KNAME", KEY_DUP, {2});
    // The two memo changes keep the count at two. The BLOB's size of 10 or 20 is a difference that
    // the open is expected to accept, unlike the size of the plain memo.
    b.Memo("CUS:NOTES", c == kMemoSize ? 101 : 100, c == kMemoBinary ? MEMO_BINARY : 0);
    b.Memo("CUS:PIC", c == kBlobSize ? 20 : 10, MEMO_BLOB);
    if (c == kExtraMemo) b.Memo("CUS:MORE", 10, 0);
    return b.Build();
}

struct Case {
    Change change;
    int32_t kind;         // DeclErrorKind, DECL_ERR_NONE when the open must succeed
    const char* keyword;  // of the declaration error
};

class DefinitionTest : public TablesTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DefinitionTest, OpenComparesTheDeclarationWithTheStoredDefinition) {
    const Case c = GetParam();
    // The part after the backslash and exclamation mark names a table inside DEF.QVL. The base
    // declaration creates it and is never opened, so the open below compares against what the file
    // holds.
    const std::string name = Path("DEF.QVL") + "\\!T";
    auto created = Declared(name, kSame);
    ASSERT_EQ(Op(*created, OP_CREATE), 0);

    auto changed = Declared(name, c.change);
    ASSERT_NE(changed, nullptr);
    if (c.change == kDecimalElementSize) {
        // An element size that differs while the total size agrees is only reached by the
        // compare when the descriptor says so: no declaration of one decimal can.
        ASSERT_EQ(Op(*changed, OP_NO_ACTION), 0);
        // Index 2 is CUS:BAL, declared with size 5. The no-action call comes first because the
        // patch needs a control block to write to. The total size stays 5, so the size check
        // passes and the element size decides.
        changed->decl()->fcb->fields[2].u.decimal.elemSize = 6;
    }
    // Drops earlier declaration errors, so that the record read below can only come from this
    // open.
    Orv_ClearDeclErrors();
    const int32_t e = Op(*changed, OP_OPEN, {kShared});
    if (c.kind == DECL_ERR_NONE) {
        EXPECT_EQ(e, 0);
        EXPECT_EQ(Op(*changed, OP_CLOSE), 0);
        return;
    }
    // The open returns one number for all these mismatches. Which part of the declaration differs
    // is told only by the kind and keyword of the error record.
    EXPECT_EQ(e, kDeclErrorNumber);
    const DeclErrorRecord* r = Orv_LastDeclError();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_STREQ(r->keyword, c.keyword);
    // A failed open may leave no control block at all, or one whose open bit (1) is clear. Both
    // count as closed.
    EXPECT_EQ(changed->decl()->fcb == nullptr || !(changed->decl()->fcb->opFlags & 1), true)
        << "a failed open leaves the table closed";
}

// A value of Change is tested only if it has a Case here. Changed decimal places are expected
// under SIZE, like a changed decimal size, while PLACES comes from the patched element size. The
// five DECL_ERR_NONE cases pin down what may differ without stopping an open.
INSTANTIATE_TEST_SUITE_P(
    Changes, DefinitionTest,
    ::testing::Values(
        Case{kFieldType, DECL_ERR_FIELD, "TYPE"}, Case{kFieldSize, DECL_ERR_FIELD, "SIZE"},
        Case{kFieldDim, DECL_ERR_FIELD, "DIM"}, Case{kFieldOver, DECL_ERR_FIELD, "OVER"},
        Case{kDecimalPlaces, DECL_ERR_FIELD, "SIZE"}, Case{kDecimalSize, DECL_ERR_FIELD, "SIZE"},
        Case{kDecimalElementSize, DECL_ERR_FIELD, "PLACES"}, Case{kMemoSize, DECL_ERR_MEMO, "SIZE"},
        Case{kMemoBinary, DECL_ERR_MEMO, "BINARY"}, Case{kKeyAttribute, DECL_ERR_KEY, "ATTRIBUTE"},
        Case{kKeyFields, DECL_ERR_KEY, "FIELDS"},
        Case{kComponentField, DECL_ERR_COMPONENT, "FIELD"},
        Case{kComponentOrder, DECL_ERR_COMPONENT, "ASCENDING"},
        Case{kExtraField, DECL_ERR_FILE, "FIELDS"}, Case{kExtraMemo, DECL_ERR_FILE, "MEMOS"},
        Case{kExtraKey, DECL_ERR_FILE, "KEYS"}, Case{kSame, DECL_ERR_NONE, ""},
        Case{kFieldName, DECL_ERR_NONE, ""}, Case{kFieldOffset, DECL_ERR_NONE, ""},
        Case{kBlobSize, DECL_ERR_NONE, ""}, Case{kKeyBit4, DECL_ERR_NONE, ""}));

TEST_F(TablesTest, OpenWithoutLayoutReadsTheStoredDefinition) {
    const std::string name = Path("DEF.QVL") + "\\!T";
    auto created = Declared(name, kSame);
    ASSERT_EQ(Op(*created, OP_CREATE), 0);
    auto bare = orv::FileBuilder(name.c_str()).NoLayout().Build();
    ASSERT_EQ(Op(*bare, OP_OPEN, {kShared}), 0);
    const Drv_FCB& fcb = *bare->decl()->fcb;
    // The unary plus makes a copy of a packed member, since the check macros bind their arguments
    // by reference. The expected values are those of Declared with kSame.
    ASSERT_EQ(+fcb.nFields, 4u);
    EXPECT_EQ(+fcb.nKeys, 1u);
    EXPECT_EQ(+fcb.nMemos, 2u);
    // ID, NAME and BAL add up to 29 bytes. CUS:RAW lies over CUS:ID and adds none.
    EXPECT_EQ(+fcb.recordLen, 4u + 20u + 5u);
    EXPECT_STREQ(fcb.fields[1].name, "CUS:NAME");
    EXPECT_EQ(+fcb.fields[2].type, TYPE_DECIMAL);
    EXPECT_EQ(+fcb.fields[3].overlays, 1u);
    // The stored component must be resolved to a pointer into this control block's own field
    // array.
    EXPECT_EQ(fcb.keys[0].components[0].field, &fcb.fields[0]);
    EXPECT_EQ(+fcb.memos[1].flags, uint32_t{MEMO_BLOB});
    EXPECT_EQ(Op(*bare, OP_ADD), err::kNotAvailable) << "no record buffer to add from";
    EXPECT_EQ(Op(*bare, OP_CLOSE), 0);
}

// The stream itself, on a private store and a hand-made control block.
class DefinitionStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store_ = tables::NewPrivateStore();
        fcb_.file = store_;
        // The control block keeps the number in stored form, while Block passes the plain 7. Both
        // must mean the same table, or Block finds nothing.
        fcb_.tableNumber = tables::NativeToStored(7);
    }
    void TearDown() override {
        Orv_Free(fcb_.fields);
        tables::DestroyStore(store_);
    }
    // One field whose name has `nameLength` bytes: the stream grows with it.
    void OneField(uint32_t nameLength) {
        // The field's name points into name_, so the string must be filled before the pointer is
        // taken and not changed while the field is in use. The array is newly allocated on each
        // call, so a caller that repeats it frees the old one first.
        name_.assign(nameLength, 'N');
        fcb_.fields = static_cast<Drv_FLD*>(Orv_Alloc(sizeof(Drv_FLD)));
        fcb_.nFields = 1;
        fcb_.fields[0].type = TYPE_INT32;
        fcb_.fields[0].name = name_.data();
        fcb_.fields[0].elements = 1;
        fcb_.fields[0].totalSize = 4;
        fcb_.recordLen = 4;
    }
    // The key is a five-byte prefix followed by the block number, low byte first: block 2 ends in
    // 2, 0. The result is null when there is no such block.
    Record* Block(uint16_t n) {
        uint8_t key[7];
        tables::PutTablePrefix(key, 7, tables::kKindDefinition);
        key[5] = static_cast<uint8_t>(n);
        key[6] = static_cast<uint8_t>(n >> 8);
        return tables::FindExact(*store_, key, sizeof key);
    }
    StoreFile* store_ = nullptr;
    // Zeroed, so the key and memo counts that no test sets are 0 in the stream.
    Drv_FCB fcb_{};
    std::string name_;
};

TEST_F(DefinitionStreamTest, BlocksAreCutAt512Bytes) {
    // Stream: 5 shorts (10), then type 1, offset 2, name n + 1, four shorts 8: 22 + n bytes.
    for (const auto& [nameLength, blocks, lastSize] :
         {std::tuple{1002u, 2, 512u}, std::tuple{1003u, 3, 1u}, std::tuple{10u, 1, 32u}}) {
        // A name of 1002 bytes gives 1024, exactly two full blocks with no empty third. One byte
        // more gives 1025 and a third block of 1 byte. A name of 10 gives 32 bytes in one block.
        SCOPED_TRACE(nameLength);
        // A new store for each round keeps the blocks of a longer stream from being found in a
        // shorter one's round. The control block must then be pointed at the new store.
        tables::DestroyStore(store_);
        store_ = tables::NewPrivateStore();
        fcb_.file = store_;
        Orv_Free(fcb_.fields);
        OneField(nameLength);
        ASSERT_EQ(tables::ProcessDefinition(fcb_, tables::DefinitionDirection::kWrite), 0);
        for (int b = 0; b < blocks; ++b) ASSERT_NE(Block(static_cast<uint16_t>(b)), nullptr);
        EXPECT_EQ(Block(static_cast<uint16_t>(blocks)), nullptr);
        EXPECT_EQ(Block(static_cast<uint16_t>(blocks - 1))->DataLength(), lastSize);
        // Reading back across the cuts must give the same definition, even where a cut falls
        // inside the name.
        EXPECT_EQ(tables::ProcessDefinition(fcb_, tables::DefinitionDirection::kCompare), 0);
    }
}

TEST_F(DefinitionStreamTest, NewerVersionIsRefused) {
    OneField(3);
    ASSERT_EQ(tables::ProcessDefinition(fcb_, tables::DefinitionDirection::kWrite), 0);
    Record* b = Block(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Data()[0], 1) << "no BLOB: version 1";
    // The version is the first short of the stream, so changing its low byte in the stored block
    // is enough to make it 3.
    b->Data()[0] = 3;
    Orv_ClearDeclErrors();
    EXPECT_EQ(tables::ProcessDefinition(fcb_, tables::DefinitionDirection::kCompare),
              kDeclErrorNumber);
    const DeclErrorRecord* r = Orv_LastDeclError();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, DECL_ERR_FILE);
    EXPECT_EQ(r->number, 101);
    EXPECT_STREQ(r->keyword, "VERSION");
    EXPECT_NE(std::strstr(r->text, "newer Quorvel file format"), nullptr);
    // Version 2 is accepted even though this definition has no BLOB, so the refusal above came
    // from the number 3 alone.
    b->Data()[0] = 2;
    EXPECT_EQ(tables::ProcessDefinition(fcb_, tables::DefinitionDirection::kCompare), 0);
}

TEST_F(DefinitionStreamTest, AbsentAndEmptyTextsReadBackAsTheyWere) {
    OneField(0);
    fcb_.fields[0].name = nullptr;  // absent
    Drv_FLD& f = fcb_.fields[0];
    f.type = TYPE_TEXT;
    f.u.stringSize = 4;
    char empty[] = "";
    // The text is a local array. That is fine for teardown, which frees the field array but not
    // the texts it points to.
    f.aux = empty;
    ASSERT_EQ(tables::ProcessDefinition(fcb_, tables::DefinitionDirection::kWrite), 0);
    const uint8_t* d = Block(0)->Data();
    // version, length, 3 counts (10), type (1), offset (2): the name starts at 13.
    EXPECT_EQ(d[13], 0);
    // A text without characters is a zero byte and then a marker: 1 for absent, 0 for empty. The
    // name thus takes bytes 13 and 14, the four shorts 15 to 22 and the element size 23 and 24,
    // which puts the auxiliary text at 25.
    EXPECT_EQ(d[14], 1) << "absent text";
    // elements, size, overlay, number (8), element size (2): the auxiliary text at 25.
    EXPECT_EQ(d[25], 0);
    EXPECT_EQ(d[26], 0) << "empty text";

    // A second, blank control block on the same store and table number, so that what it holds
    // after the read can only come from the stream.
    Drv_FCB read{};
    read.file = store_;
    read.tableNumber = fcb_.tableNumber;
    ASSERT_EQ(tables::ProcessDefinition(read, tables::DefinitionDirection::kRead), 0);
    ASSERT_EQ(+read.nFields, 1u);
    EXPECT_EQ(+read.fields[0].name, nullptr);
    ASSERT_NE(+read.fields[0].aux, nullptr);
    EXPECT_STREQ(read.fields[0].aux, "");
    EXPECT_EQ(+read.fields[0].type, TYPE_TEXT);
    EXPECT_EQ(+read.recordLen, 4u);
    // This control block is local and teardown does not know it, so its memory is given back here.
    // The texts go before the array through which they are reached, and the name was read as null.
    Orv_Free(read.fields[0].aux);
    Orv_Free(read.fields[0].label);
    Orv_Free(read.fields);
}

}  // namespace
}  // namespace qvl::test
