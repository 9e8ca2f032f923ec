// Binding a declaration: the limits of the file format, the declaration
// errors and their numbers, overlays, key components and the clean-up of a
// binding that fails.
#include "interface/binding.h"

#include <functional>
#include <string>

#include "helpers.h"
#include "host/error_codes.h"
#include "interface/registration.h"

namespace qvl::test {
namespace {

using Shape = std::function<void(orv::FileBuilder&)>;

// One row of the limits table. The binding result and the declaration error are separate outcomes:
// a row with err::kBadLayout has a declKind of 0, because a malformed layout fails the binding
// without leaving a declaration error record.
struct BindCase {
    const char* what;
    Shape shape;
    int32_t error;     // the binding's result
    int32_t declKind;  // DECL_ERR_* reported, or DECL_ERR_NONE
    // Compared, like keyword, only when declKind names an error; otherwise both are ignored.
    int32_t declNumber;
    const char* keyword;  // keyword given with the declaration error
};

class BindingTest : public InterfaceTest, public ::testing::WithParamInterface<BindCase> {};

// Builds the declaration for a row. The file name and the create attribute are set before the
// shape runs, so a shape adds only what its row is about, and the row on a field without names in
// a creatable file relies on that attribute.
std::unique_ptr<orv::Declaration> Make(const Shape& shape) {
    orv::FileBuilder b("LIMITS.QVL");
    b.Attributes(FILE_ATTR_CREATE);
    shape(b);
    return b.Build();
}

// Declares one field and n keys K0 to K(n-1), all on component 1. Components count from 1, so
// every key is valid in itself and only their number can be refused.
void ManyKeys(orv::FileBuilder& b, int n) {
    b.Field("ID", TYPE_INT32);
    for (int i = 0; i < n; ++i) b.Key(("K" + std::to_string(i)).c_str(), 0, {1});
}

// Declares memos M0 to M(n-1) of 10 bytes each, well below the size limit, so that only their
// count is tested.
void ManyMemos(orv::FileBuilder& b, int n) {
    b.Field("ID", TYPE_INT32);
    for (int i = 0; i < n; ++i) b.Memo(("M" + std::to_string(i)).c_str(), 10, 0);
}

// Limits are tested in pairs, the last accepted value and the first refused one: texts of 10000
// and 5000 bytes make a record of 15000 and bind, while 10000 and 5001 make 15001 and report field
// error 5 with the keyword SIZE. A change to a limit has to move both rows.
const BindCase kCases[] = {
    {"no record layout, keys or memos", [](auto& b) { b.NoLayout().RecordLength(10); }, 0, 0, 0,
     ""},
    {"record of exactly 15000 bytes", [](auto& b) { b.Text("A", 10000).Text("B", 5000); }, 0, 0, 0,
     ""},
    {"record of 15001 bytes", [](auto& b) { b.Text("A", 10000).Text("B", 5001); }, kDeclErrorNumber,
     DECL_ERR_FIELD, 5, "SIZE"},
    {"one field above 15000 bytes", [](auto& b) { b.Field("A", TYPE_UINT8).Dim({15001}); },
     kDeclErrorNumber, DECL_ERR_FIELD, 5, "DIM"},
    {"space-padded text above 15000", [](auto& b) { b.Text("A", 15001); }, kDeclErrorNumber,
     DECL_ERR_FIELD, 4, ""},
    {"NUL-terminated text whose text part is above 15000",
     [](auto& b) { b.Field("A", TYPE_ZTEXT, 15002); }, kDeclErrorNumber, DECL_ERR_FIELD, 4, ""},
    {"unknown type", [](auto& b) { b.Field("A", 0x30, 4); }, kDeclErrorNumber, DECL_ERR_FIELD, 2,
     ""},
    {"unknown type overlaying a field",
     [](auto& b) { b.Field("A", TYPE_INT32).Field("RAW", 0x30, 4).Over("A"); }, 0, 0, 0, ""},
    {"host-private type only as an overlay", [](auto& b) { b.Field("A", TYPE_OPAQUE_15); },
     kDeclErrorNumber, DECL_ERR_FIELD, 2, ""},
    {"field without names in a creatable file", [](auto& b) { b.Field("", TYPE_INT32); },
     kDeclErrorNumber, DECL_ERR_FIELD, 1, ""},
    {"gap between fields", [](auto& b) { b.Field("A", TYPE_INT32).Field("B", TYPE_INT32).At(8); },
     err::kBadLayout, 0, 0, ""},
    {"overlay at an offset no field starts at",
     [](auto& b) { b.Field("A", TYPE_INT32).Field("B", TYPE_INT32).Field("C", TYPE_UINT8).At(2); },
     err::kBadLayout, 0, 0, ""},
    {"overlaying group with several sub-fields",
     [](auto& b) {
         // The two 4-byte sub-fields fill the 8 bytes of A exactly, so the group overlays it
         // without reaching past the record.
         b.Text("A", 8)
             .Group("G")
             .Over("A")
             .Field("G1", TYPE_INT32)
             .Field("G2", TYPE_INT32)
             .EndGroup();
     },
     0, 0, 0, ""},
    {"key of exactly 7526 bytes",
     [](auto& b) {
         // 7000 + 526 = 7526 bytes, the longest key that binds.
         b.Text("A", 7000).Text("B", 526).Key("K", 0, {1, 2});
     },
     0, 0, 0, ""},
    {"key of 7527 bytes",
     [](auto& b) {
         // 7000 + 527 = 7527, one byte too many. The minus sign makes the second component
         // descending, which does not exempt it from the sum: the first component alone would fit.
         b.Text("A", 7000).Text("B", 527).Key("K", 0, {1, -2});
     },
     kDeclErrorNumber, DECL_ERR_KEY, 100, "SIZE"},
    {"240 keys", [](auto& b) { ManyKeys(b, 240); }, 0, 0, 0, ""},
    {"241 keys", [](auto& b) { ManyKeys(b, 241); }, kDeclErrorNumber, DECL_ERR_KEY, 2, ""},
    {"key without names", [](auto& b) { b.Field("A", TYPE_INT32).Key("", 0, {1}); },
     kDeclErrorNumber, DECL_ERR_KEY, 1, ""},
    {"key on a dimensioned field",
     [](auto& b) { b.Field("A", TYPE_INT32).Dim({2}).Key("K", 0, {1}); }, err::kBadLayout, 0, 0,
     ""},
    {"key component beyond the fields", [](auto& b) { b.Field("A", TYPE_INT32).Key("K", 0, {7}); },
     err::kBadLayout, 0, 0, ""},
    {"255 memos", [](auto& b) { ManyMemos(b, 255); }, 0, 0, 0, ""},
    {"memo of 64000 bytes", [](auto& b) { b.Memo("M", 64000, 0); }, 0, 0, 0, ""},
    {"memo of 64001 bytes", [](auto& b) { b.Memo("M", 64001, 0); }, kDeclErrorNumber, DECL_ERR_MEMO,
     3, ""},
    {"memo without names", [](auto& b) { b.Memo("", 10, 0); }, kDeclErrorNumber, DECL_ERR_MEMO, 1,
     ""},
};

// Binds each row's declaration and checks three things in turn: the result, the declaration error
// left behind, and the state of the declaration, which must be either fully bound or not bound at
// all.
TEST_P(BindingTest, Limits) {
    const BindCase& c = GetParam();
    auto d = Make(c.shape);
    ASSERT_NE(d, nullptr);
    FileDecl* decl = d->decl();
    EXPECT_EQ(Bind(decl, &QVL_DrvReg), c.error);
    const DeclErrorRecord* rec = Orv_LastDeclError();
    if (c.declKind == DECL_ERR_NONE) {
        // Reached by successful rows and by bad layouts alike; neither may leave a record behind.
        EXPECT_EQ(rec, nullptr);
    } else {
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->kind, c.declKind);
        EXPECT_EQ(rec->number, c.declNumber);
        EXPECT_STREQ(rec->keyword, c.keyword);
    }
    if (c.error == 0) {
        // Only a successful binding has descriptors to release, so Destroy is called in this
        // branch alone.
        ASSERT_NE(V(decl->fcb), nullptr);
        Destroy(decl);
    } else {
        // Nothing half-built: the declaration is unbound and no slot of the
        // program points into freed memory.
        EXPECT_EQ(V(decl->fcb), nullptr);
        // Goes through the declared keys, not the descriptors, since after a failure there are no
        // descriptors left to count.
        for (uint32_t i = 0; i < decl->nKeys; ++i) EXPECT_EQ(V(decl->keys[i]->kcb), nullptr);
        for (uint32_t i = 0; i < decl->nMemos; ++i) {
            EXPECT_EQ(V(decl->memos[i]->buffer), nullptr);
            EXPECT_EQ(V(decl->memos[i]->mcb), nullptr);
        }
    }
}

// Test names may hold only letters, digits and underscores and must be unique, so two descriptions
// that differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Declarations, BindingTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string n;
                             // "240 keys" becomes 240_keys. The cast keeps a negative char out of
                             // isalnum, whose behaviour is undefined for it.
                             for (const char* p = info.param.what; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

class BindingDetails : public InterfaceTest {};

// A 7527-byte key fails both times, and only the source of the text differs: the built-in one
// first, then the host's message. The second Bind can use the same declaration because a failed
// one leaves it unbound.
TEST_F(BindingDetails, KeySizeTextComesFromTheHostWhenItHasOne) {
    auto d = Make([](auto& b) { b.Text("A", 7527).Key("K", 0, {1}); });
    Bind(d->decl(), &QVL_DrvReg);
    EXPECT_STREQ(Orv_LastDeclError()->text, kKeySizeText);
    Orv_SetMsg(kKeySizeMessage, "key too long");
    Bind(d->decl(), &QVL_DrvReg);
    EXPECT_STREQ(Orv_LastDeclError()->text, "key too long");
    // The message belongs to the host, not to this declaration, so it is removed here to keep it
    // from reaching later tests.
    Orv_SetMsg(kKeySizeMessage, nullptr);
}

// Follows one declaration into its descriptors and back: attributes, names, overlays and key
// components, then the pointers written into the declaration's own slots, which Destroy must clear
// again.
TEST_F(BindingDetails, DescriptorsDescribeTheDeclaration) {
    auto d = orv::FileBuilder("DESC.QVL")
                 .Attributes(FILE_ATTR_OEM | FILE_ATTR_THREAD)
                 .Field("ID", TYPE_INT32)
                 .Text("NAME", 20)
                 .Ext("EXT_NAME")
                 .Decimal("AMOUNT", 5, 2)
                 .Field("RAW", TYPE_UINT32)
                 .Over("ID")
                 .Key("K", KEY_DUP | KEY_NOCASE, {2, -1})
                 .Key("IX", KEY_INDEX, {})
                 .Memo("NOTES", 30, MEMO_BINARY)
                 .Build();
    FileDecl* decl = d->decl();
    ASSERT_EQ(Bind(decl, &QVL_DrvReg), 0);
    Drv_FCB* fcb = decl->fcb;
    EXPECT_EQ(V(fcb->attributes), FCB_ATTR_OEM | FCB_ATTR_THREAD);
    EXPECT_EQ(V(fcb->decl), decl);
    ASSERT_EQ(V(fcb->nFields), 4u);
    // An external name replaces the label, and nameFromLabel is then 0; ID has none, so it keeps
    // its label and the flag is 1.
    EXPECT_STREQ(fcb->fields[1].name, "EXT_NAME");
    EXPECT_EQ(V(fcb->fields[1].nameFromLabel), 0);
    EXPECT_STREQ(fcb->fields[0].name, "ID");
    EXPECT_EQ(V(fcb->fields[0].nameFromLabel), 1);
    EXPECT_EQ(V(fcb->fields[1].u.stringSize), 20u);
    EXPECT_EQ(V(fcb->fields[2].u.decimal.places), 2);
    EXPECT_EQ(V(fcb->fields[2].u.decimal.elemSize), 5);
    EXPECT_EQ(V(fcb->fields[3].overlays), 1u);
    // RAW overlays ID, which is fields[0], yet the value is 1: overlaidItem is not an index into
    // fields.
    EXPECT_EQ(V(fcb->fields[3].overlaidItem), 1u);
    ASSERT_EQ(V(fcb->nKeys), 2u);
    const Drv_KCB& k = fcb->keys[0];
    EXPECT_EQ(V(k.flags), KCB_DUP | KCB_NOCASE);
    ASSERT_EQ(V(k.nComponents), 2u);
    // The declared list {2, -1} counts fields from 1 and uses the sign for direction: 2 gives
    // fields[1] ascending, -1 gives fields[0] descending.
    EXPECT_EQ(V(k.components[0].field), &fcb->fields[1]);
    EXPECT_EQ(V(k.components[0].descending), 0u);
    EXPECT_EQ(V(k.components[1].field), &fcb->fields[0]);
    EXPECT_EQ(V(k.components[1].descending), 1u);
    // An index declared without components is marked as getting them at run time, through
    // SetKeyComponents.
    EXPECT_EQ(V(fcb->keys[1].flags), KCB_INDEX | KCB_RUNTIME_COMPONENTS);
    EXPECT_EQ(V(d->key(1u)->kcb), &fcb->keys[1]);
    ASSERT_EQ(V(fcb->nMemos), 1u);
    // Memo numbers start at 1, while the descriptor array starts at 0.
    EXPECT_EQ(V(d->memo(0u)->number), 1);
    EXPECT_EQ(V(d->memo(0u)->buffer), V(fcb->memos[0].buffer));
    // A newly bound memo buffer is filled with spaces, even for a binary memo. The explicit length
    // of 30 avoids relying on a terminator.
    EXPECT_EQ(std::string(fcb->memos[0].buffer, 30), std::string(30, ' '));
    EXPECT_EQ(V(fcb->registration), &QVL_DrvReg);
    EXPECT_EQ(Orv_ActivateCount(decl), 1);
    Destroy(decl);
    EXPECT_EQ(V(decl->fcb), nullptr);
    EXPECT_EQ(V(d->memo(0u)->buffer), nullptr);
    EXPECT_EQ(Orv_ActivateCount(decl), 0);
}

// Parses component lists for a key declared without any. A list is taken whole or not at all.
TEST_F(BindingDetails, ComponentLists) {
    auto d = orv::FileBuilder("COMP.QVL")
                 .Field("Id", TYPE_INT32)
                 .Text("Name", 20)
                 .Key("IX", KEY_INDEX, {})
                 .Build();
    FileDecl* decl = d->decl();
    ASSERT_EQ(Bind(decl, &QVL_DrvReg), 0);
    Drv_FCB* fcb = decl->fcb;
    Drv_KCB* kcb = &fcb->keys[0];
    struct {
        const char* list;
        int32_t error;
        uint32_t count;
        uint32_t firstDescending;
    } cases[] = {
        {"-NAME, +id", 0, 2, 1},  // spaces before a sign are skipped; any case
        {"  name", 0, 1, 0},
        {"Name ,Id", err::kBadComponentList, 0, 0},  // a space before a comma is part of the name
        {"Name,", err::kBadComponentList, 0, 0},
        {"", err::kBadComponentList, 0, 0},
        {"Nam", err::kBadComponentList, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // Puts the key back to the single component Id before each case, so that a refused list
        // can be told from one that was partly applied.
        ASSERT_EQ(SetKeyComponents(fcb, kcb, "Id"), 0);
        EXPECT_EQ(SetKeyComponents(fcb, kcb, c.list), c.error);
        if (c.error == 0) {
            EXPECT_EQ(V(kcb->nComponents), c.count);
            EXPECT_EQ(V(kcb->components[0].descending), c.firstDescending);
        } else {
            // The refused list must leave the components set above in place: one, pointing at Id.
            ASSERT_EQ(V(kcb->nComponents), 1u);  // unchanged
            EXPECT_EQ(V(kcb->components[0].field), &fcb->fields[0]);
        }
    }
    // A null list reports a memory error, unlike the empty list, which is a bad component list.
    EXPECT_EQ(SetKeyComponents(fcb, kcb, nullptr), err::kNoMemory);
    Destroy(decl);
}

// RefreshNames copies the declaration's current names into the descriptors, except those held back
// by a blocker and those whose slot is empty.
TEST_F(BindingDetails, NameRefreshHonoursBlockersAndEmptySlots) {
    auto d = SmallFile("FIRST.QVL");
    FileDecl* decl = d->decl();
    ASSERT_EQ(Bind(decl, &QVL_DrvReg), 0);
    Drv_FCB* fcb = decl->fcb;
    d->SetName("SECOND.QVL");
    d->SetOwner("pw");
    // Blocks only the owner: the new file name gets through, while the owner "pw" does not and the
    // descriptor's stays empty.
    fcb->refreshBlockers = FCB_KEEP_OWNER;
    RefreshNames(fcb);
    EXPECT_STREQ(fcb->name, "SECOND.QVL");
    EXPECT_STREQ(fcb->owner, "");
    decl->nameLen = 0;
    d->SetName("THIRD.QVL");
    // The length decides whether the slot is empty. With it at 0 the text THIRD.QVL is not taken
    // over, and the descriptor keeps SECOND.QVL.
    decl->nameLen = 0;
    RefreshNames(fcb);
    EXPECT_STREQ(fcb->name, "SECOND.QVL");
    Destroy(decl);
}

// A failed Rebind must leave the old descriptors attached; a successful one takes over the changed
// name and memo size.
TEST_F(BindingDetails, RebindReplacesTheDescriptors) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    ASSERT_EQ(Bind(decl, &QVL_DrvReg), 0);
    Drv_FCB* fcb = decl->fcb;
    d->SetName("OTHER.QVL");
    // One byte above the 64000 a memo may have, which makes the first Rebind fail.
    decl->memos[0]->size = 64001;
    EXPECT_EQ(Rebind(decl), kDeclErrorNumber);
    EXPECT_EQ(V(decl->fcb), fcb);
    decl->memos[0]->size = 50;
    EXPECT_EQ(Rebind(decl), 0);
    // Read through the pointer taken before Rebind, so the descriptors have to be renewed at the
    // same address.
    EXPECT_STREQ(fcb->name, "OTHER.QVL");
    EXPECT_EQ(V(fcb->memos[0].size), 50u);
    EXPECT_EQ(V(d->key(0u)->kcb), &fcb->keys[0]);
    Destroy(decl);
}

}  // namespace
}  // namespace qvl::test

namespace qvl::test {
namespace {

// Layouts no program compiler would make: binding refuses them with 75 (or 8
// when their tables cannot be allocated) and reads nothing outside them.
TEST_F(BindingDetails, MalformedLayoutsAreRefused) {
    // Makes one entry of a flat layout table. A structure comes before its sub-fields, and sub
    // counts its direct ones only: in the overlay rows the outer structure claims 3 although 5
    // items follow, because two belong to the inner one.
    auto item = [](uint8_t type, uint32_t offset, uint32_t size, uint32_t sub = 0) {
        FieldInfo f{};
        f.type = type;
        f.offset = offset;
        f.elemSize = size;
        f.subFields = sub;
        f.label = "F";
        f.extName = f.aux = "";
        return f;
    };
    struct {
        const char* what;
        std::vector<FieldInfo> items;
        // Lets a row lie about the table's length: 0x10000000 items are claimed where two exist,
        // so the allocation has to fail before the items are read.
        uint32_t claimedItems;  // 0: the real count
        int32_t error;
    } cases[] = {
        {"record is not a structure", {item(TYPE_INT32, 0, 4)}, 0, err::kBadLayout},
        {"structure claims more fields than there are",
         {item(TYPE_STRUCT, 0, 8, 3), item(TYPE_INT32, 0, 4), item(TYPE_INT32, 4, 4)},
         0,
         err::kBadLayout},
        {"fields the record does not claim",
         {item(TYPE_STRUCT, 0, 8, 1), item(TYPE_INT32, 0, 4), item(TYPE_INT32, 4, 4)},
         0,
         err::kBadLayout},
        {"too many dimensions",
         {item(TYPE_STRUCT, 0, 4, 1), item(TYPE_INT32, 0, 4)},
         0,
         err::kBadLayout},
        {"field table larger than memory",
         {item(TYPE_STRUCT, 0, 4, 1), item(TYPE_INT32, 0, 4)},
         0x10000000u,
         err::kNoMemory},
        // An overlay matches fields of its own level only: S2 lies inside S.
        {"overlay of a field inside an earlier structure",
         {item(TYPE_STRUCT, 0, 12, 3), item(TYPE_STRUCT, 0, 8, 2), item(TYPE_INT32, 0, 4),
          item(TYPE_INT32, 4, 4), item(TYPE_INT32, 8, 4), item(TYPE_INT32, 4, 4)},
         0,
         err::kBadLayout},
        {"overlay of a later field of the level",
         {item(TYPE_STRUCT, 0, 12, 3), item(TYPE_STRUCT, 0, 8, 2), item(TYPE_INT32, 0, 4),
          item(TYPE_INT32, 4, 4), item(TYPE_INT32, 8, 4), item(TYPE_INT32, 8, 4)},
         0,
         0},
    };
    // The item helper sets no dimensions, so the count is patched in here. The index is tied to
    // the position of the "too many dimensions" row and must follow it if rows move.
    cases[3].items[1].nDims = 200;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the declaration that will point to it, so it is destroyed after it.
        ClassLayout layout{
            kClassLayoutMagic,
            c.claimedItems != 0 ? c.claimedItems : static_cast<uint32_t>(c.items.size()),
            c.items.data()};
        // A valid declaration, whose layout alone is then swapped for the odd one.
        auto d = orv::FileBuilder("ODD.QVL").Field("X", TYPE_INT32).Build();
        FileDecl* decl = d->decl();
        decl->layout = &layout;
        EXPECT_EQ(Bind(decl, &QVL_DrvReg), c.error);
        // Runs after refused bindings too, so Destroy has to accept a declaration without
        // descriptors.
        Destroy(decl);
    }
}

}  // namespace
}  // namespace qvl::test
