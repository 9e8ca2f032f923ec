// The declaration API gives the driver a FileDecl and a record layout of the expected form;
// file statements reach the installed entry with the right slots.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/error_codes.h"
#include "host/operation_catalogue.h"
#include "host/program.h"

namespace qvl {
namespace {

using orv::FileBuilder;

// Shared fixture with a 54-byte record. The trailing notes give each item's number and its offset.
// Groups take a number too, so CUS:CITY is item 6, and the key component lists refer to these
// numbers. The tests below hard-code the numbers and offsets, so inserting or resizing a field
// shifts them.
std::unique_ptr<orv::Declaration> Customers() {
    return FileBuilder("CUSTOMERS")
        .Owner("s3cret")
        .Driver("/FULLBUILD")
        .Attributes(FILE_ATTR_CREATE)
        .Field("CUS:ID", TYPE_INT32)       // 1 @0
        .Group("CUS:ADDR")                 // 2 @4
        .Text("CUS:STREET", 10)            // 3 @4
        .Group("CUS:TOWN")                 // 4 @14
        .Field("CUS:ZIP", TYPE_ZTEXT, 6)   // 5 @14
        .Field("CUS:CITY", TYPE_CTEXT, 9)  // 6 @20
        .EndGroup()
        .EndGroup()
        .Decimal("CUS:BALANCE", 5, 2)  // 7 @29
        .Field("CUS:SCORES", TYPE_INT16)
        .Dim({2, 3})  // 8 @34, 12 bytes
        .Field("CUS:RAW", TYPE_UINT32)
        .Over("CUS:ID")
        .Ext("RAWID")                     // 9 @0
        .Field("CUS:RATE", TYPE_FLOAT64)  // 10 @46
        .Key("CUS:KEY_ID", KEY_NOCASE, {1})
        .KeyExt("KID")
        .Key("CUS:KEY_CITY", KEY_DUP, {6, -7})
        .Memo("CUS:NOTES", 200, 0)
        .Memo("CUS:PHOTO", 0, MEMO_BLOB | MEMO_BINARY)
        .Build();
}

TEST(Declaration, FileDeclHoldsTheDeclaredParts) {
    auto d = Customers();
    ASSERT_TRUE(d);
    FileDecl* fd = d->decl();
    EXPECT_EQ(fd->magic, kFileDeclMagic);
    EXPECT_EQ(fd->fcb, nullptr);
    // The length members may hold a negative form code instead of a length, so the texts are
    // compared through drv_MakeCSTRING. It allocates each copy, and the caller frees it with
    // Orv_Free.
    char* name = drv_MakeCSTRING(fd->name, fd->nameLen);
    char* owner = drv_MakeCSTRING(fd->owner, fd->ownerLen);
    char* driver = drv_MakeCSTRING(fd->driverString, fd->driverStringLen);
    EXPECT_STREQ(name, "CUSTOMERS");
    EXPECT_STREQ(owner, "s3cret");
    EXPECT_STREQ(driver, "/FULLBUILD");
    Orv_Free(name), Orv_Free(owner), Orv_Free(driver);
    EXPECT_EQ(fd->attributes, FILE_ATTR_CREATE);
    EXPECT_EQ(fd->recordLen, 54u);
    EXPECT_EQ(fd->record, d->record());

    ASSERT_EQ(fd->nKeys, 2);
    KeyDecl* k = fd->keys[1];
    EXPECT_EQ(std::string(k->name, k->nameLen), "CUS:KEY_CITY");
    // The braces make plain value copies, so gtest's reference parameters do not bind to the
    // struct's own member.
    EXPECT_EQ(std::uint32_t{k->flags}, std::uint32_t{KEY_DUP});
    ASSERT_EQ(k->nComponents, 2);
    EXPECT_EQ(k->components[0], 6);
    EXPECT_EQ(k->components[1], -7);
    EXPECT_EQ(std::string(fd->keys[0]->extName, fd->keys[0]->extNameLen), "KID");
    // Key statements are given just the KeyDecl, so the file must be reachable from it.
    EXPECT_EQ(Orv_KeyOwner(k), fd);

    ASSERT_EQ(fd->nMemos, 2);
    EXPECT_EQ(std::uint32_t{fd->memos[0]->size}, 200u);
    EXPECT_EQ(fd->memos[0]->buffer, nullptr);  // the driver's to allocate
    EXPECT_EQ(fd->memos[1]->flags, MEMO_BLOB | MEMO_BINARY);
}

TEST(Declaration, LayoutItemsCarryOffsetsSizesAndNesting) {
    auto d = Customers();
    ClassDesc cd(d->decl()->layout);
    ASSERT_TRUE(cd.Valid());
    ASSERT_EQ(cd.NFields(), 10u);
    // Item 0 is the record itself; the declared fields and groups follow from 1 in declaration
    // order.
    const FieldInfo* rec = cd.Item(0);
    EXPECT_EQ(rec->type, TYPE_STRUCT);
    EXPECT_EQ(rec->elemSize, 54u);
    // Counts direct children only: of the ten items, STREET, TOWN, ZIP and CITY sit inside
    // CUS:ADDR, which leaves six.
    EXPECT_EQ(rec->subFields, 6u);  // ID, ADDR, BALANCE, SCORES, RAW, RATE

    // subFields counts direct children, while span counts the item plus everything nested in it.
    // CUS:ADDR has 2 children (STREET and TOWN) but a span of 5, because ZIP and CITY count as
    // well. Item number plus span therefore gives the next sibling: 2 + 5 = 7, CUS:BALANCE.
    struct Expect {
        std::uint32_t item;
        std::uint8_t type;
        std::uint32_t offset, elemSize, subFields, span;
    } rows[] = {
        {1, TYPE_INT32, 0, 4, 0, 1},    {2, TYPE_STRUCT, 4, 25, 2, 5},
        {3, TYPE_TEXT, 4, 10, 0, 1},    {4, TYPE_STRUCT, 14, 15, 2, 3},
        {5, TYPE_ZTEXT, 14, 6, 0, 1},   {6, TYPE_CTEXT, 20, 9, 0, 1},
        {7, TYPE_DECIMAL, 29, 5, 0, 1}, {8, TYPE_INT16, 34, 2, 0, 1},
        {9, TYPE_UINT32, 0, 4, 0, 1},   {10, TYPE_FLOAT64, 46, 8, 0, 1},
    };
    for (const Expect& e : rows) {
        const FieldInfo* f = cd.Item(e.item);
        ASSERT_NE(f, nullptr) << e.item;
        EXPECT_EQ(f->type, e.type) << e.item;
        EXPECT_EQ(f->offset, e.offset) << e.item;
        EXPECT_EQ(f->elemSize, e.elemSize) << e.item;
        EXPECT_EQ(f->subFields, e.subFields) << e.item;
        EXPECT_EQ(cd.ItemSpan(e.item), e.span) << e.item;
    }
    EXPECT_EQ(cd.ItemSpan(0), 11u);
    // The record and ten items fill 0 to 10, so 11 is the first number past the end and gives
    // null.
    EXPECT_EQ(cd.Item(11), nullptr);
    const FieldInfo* scores = cd.Item(8);
    ASSERT_EQ(scores->nDims, 2);
    EXPECT_EQ(scores->dims[0], 2u);
    EXPECT_EQ(scores->dims[1], 3u);
    EXPECT_EQ(cd.Item(7)->places, 2);
    EXPECT_STREQ(cd.Item(9)->extName, "RAWID");
    EXPECT_STREQ(cd.Item(1)->extName, "");
    // The external name finds the field as well, whatever its case.
    EXPECT_EQ(d->fieldNumber("rawid"), 9);
}

TEST(Declaration, FieldsAreSetAndReadInTheirOwnFormats) {
    auto d = Customers();
    ASSERT_TRUE(d->SetInt("CUS:ID", -2));
    std::int64_t v = 0;
    ASSERT_TRUE(d->GetInt("CUS:RAW", &v));  // the overlay sees the same bytes
    // The four bytes of -2 read back as unsigned, 4294967294, and are not sign-extended into the
    // 64-bit result.
    EXPECT_EQ(v, 0xFFFFFFFE);
    // The element index is flat and counts from 0 across both dimensions: 2 x 3 gives 0 to 5, so 5
    // is the last element and 6 is refused.
    ASSERT_TRUE(d->SetInt("CUS:SCORES", -300, 5));
    ASSERT_TRUE(d->GetInt("CUS:SCORES", &v, 5));
    EXPECT_EQ(v, -300);
    EXPECT_FALSE(d->SetInt("CUS:SCORES", 1, 6));  // element out of range
    EXPECT_FALSE(d->SetInt("CUS:STREET", 1));     // wrong type
    EXPECT_FALSE(d->SetInt("NO:SUCH", 1));

    ASSERT_TRUE(d->SetText("CUS:STREET", "Main"));
    // TYPE_TEXT is padded with blanks to its full size and has no terminator, so the raw bytes are
    // compared with an explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d->record()) + 4, 10), "Main      ");
    // Text that is too long is cut and still counts as success: six bytes keep five characters and
    // the closing zero.
    ASSERT_TRUE(d->SetText("CUS:ZIP", "1234567"));
    EXPECT_EQ(d->GetText("CUS:ZIP"), "12345");
    ASSERT_TRUE(d->SetText("CUS:CITY", "Bern"));
    // TYPE_CTEXT keeps its length in the first byte, here at offset 20, and the characters follow
    // it.
    EXPECT_EQ(d->record()[20], 4);
    EXPECT_EQ(d->GetText("CUS:CITY"), "Bern");

    // The integer is the value without its decimal point, so -12345 stands for -123.45. Packed, it
    // is F0 00 01 23 45: the sign in the first half-byte, F for minus, then nine digits padded
    // with zeros on the left.
    ASSERT_TRUE(d->SetDecimal("CUS:BALANCE", -12345));
    const std::uint8_t* p = d->record() + 29;
    EXPECT_EQ(p[0], 0xF0);
    EXPECT_EQ(p[3], 0x23);
    EXPECT_EQ(p[4], 0x45);
    ASSERT_TRUE(d->GetDecimal("CUS:BALANCE", &v));
    EXPECT_EQ(v, -12345);
    EXPECT_FALSE(d->SetDecimal("CUS:BALANCE", 1234567890));  // 9 digits only

    ASSERT_TRUE(d->SetReal("CUS:RATE", 0.25));
    double r = 0;
    ASSERT_TRUE(d->GetReal("CUS:RATE", &r));
    EXPECT_EQ(r, 0.25);
}

TEST(Declaration, NameVariablesFollowTheChosenForm) {
    // With a negative form, nameLen keeps the form code and the text itself must show its end.
    // With form 0 it is the real length, which SetName has to update: from 5 for A.QVL to 9 for
    // OTHER.QVL.
    for (std::int32_t form : {-1, -2, 0}) {
        auto d = FileBuilder("A.QVL").TextForm(form).NoLayout().RecordLength(16).Build();
        ASSERT_TRUE(d);
        FileDecl* fd = d->decl();
        EXPECT_EQ(fd->layout, nullptr);
        EXPECT_EQ(fd->recordLen, 16u);
        d->SetName("OTHER.QVL");
        char* name = drv_MakeCSTRING(fd->name, fd->nameLen);
        EXPECT_STREQ(name, "OTHER.QVL") << form;
        Orv_Free(name);
        EXPECT_EQ(fd->nameLen, form == 0 ? 9 : form);
    }
}

// A group left open, an EndGroup without a group and an overlay on an unknown field each give a
// null result and one run-time error.
TEST(Declaration, BadDescriptionsBuildNothing) {
    std::int32_t before = Orv_RTERRORCOUNT();
    EXPECT_FALSE(FileBuilder("X").Group("G").Build());
    EXPECT_FALSE(FileBuilder("X").EndGroup().Build());
    EXPECT_FALSE(FileBuilder("X").Field("A", TYPE_INT32).Over("NONE").Build());
    EXPECT_EQ(Orv_RTERRORCOUNT(), before + 3);
}

TEST(Declaration, AtPlacesAFieldAnywhere) {
    auto d = FileBuilder("X").Field("A", TYPE_INT32).Field("B", TYPE_INT32).At(10).Build();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->field("B")->offset, 10u);
    // The record reaches to the end of the furthest field, 10 + 4, including the unused bytes 4 to
    // 9.
    EXPECT_EQ(d->recordLength(), 14u);
}

// A stand-in driver entry that records what each call received.
struct Seen {
    std::int32_t op;
    FileDecl* decl;
    std::int32_t slots[3];
    // String stack depth on entry, taken before the recorder pushes anything itself.
    std::uint32_t depth;
};
std::vector<Seen> gSeen;

// Copies three slots whatever the operation, so the caller has to supply at least that many. The
// call is recorded before the nested statement runs, which puts OP_NEXT ahead of its
// OP_POSITION_FILE in gSeen. The error is set last, because the nested call sets it too. Returning
// op lets a caller check that the result comes through.
std::int32_t Recorder(std::int32_t op, FileDecl* decl, void* args) {
    Seen s{op, decl, {}, Orv_StackDepth()};
    std::memcpy(s.slots, args, sizeof s.slots);
    gSeen.push_back(s);
    if (op == OP_POSITION_FILE) Orv_PushString("\0\0\0\x07", 4);
    if (op == OP_NEXT) Orv_FILE_POSITIONf(decl);  // re-enters on the same thread
    Orv_seterror(op == OP_OPEN ? err::kFileNotFound : 0);
    return op;
}

TEST(Statements, ReachTheInstalledEntryWithTheirSlots) {
    auto d = Customers();
    KeyDecl* key = d->key("CUS:KEY_CITY");
    gSeen.clear();
    // Leftovers from earlier tests would upset the depth checked below.
    Orv_ClearStack();
    Orv_InstallDriverEntry(&Recorder);

    Orv_FILE_OPEN(d->decl(), 0x42);
    EXPECT_EQ(Orv_ERRORCODE(), err::kFileNotFound);
    Orv_PushString("pos", 3);
    Orv_FILE_RESETk(key);
    Orv_FILE_SETkl(key, 9);
    Orv_FILE_NEXT(d->decl());
    EXPECT_EQ(Orv_ERRORCODE(), 0);  // each statement starts with a clear error
    EXPECT_EQ(orv::Call(*d, OP_SKIP, {-3}), OP_SKIP);

    // Five statements and one Call would be six operations only with the nested one: open, reset,
    // set, next, position, skip.
    ASSERT_EQ(gSeen.size(), 6u);
    EXPECT_EQ(gSeen[0].op, OP_OPEN);
    EXPECT_EQ(gSeen[0].slots[0], 0x42);
    EXPECT_EQ(gSeen[1].op, OP_RESET_KEY);
    EXPECT_EQ(gSeen[1].decl, d->decl());  // found from the key
    EXPECT_EQ(gSeen[1].slots[0], orv::Slot(key));
    EXPECT_EQ(gSeen[1].depth, 1u);  // the position waits on the stack
    EXPECT_EQ(gSeen[2].op, OP_SET_KEY_POINTER);
    EXPECT_EQ(gSeen[2].slots[1], 9);
    EXPECT_EQ(gSeen[2].slots[2], 0);  // slots beyond the given ones read as zero
    EXPECT_EQ(gSeen[3].op, OP_NEXT);
    EXPECT_EQ(gSeen[4].op, OP_POSITION_FILE);
    EXPECT_EQ(gSeen[5].slots[0], -3);

    Orv_PopString(nullptr, 0);  // the position pushed by the nested statement
    Orv_PopString(nullptr, 0);  // the one the reset did not take
    Orv_InstallDriverEntry(nullptr);
    std::int32_t before = Orv_RTERRORCOUNT();
    Orv_FILE_CLOSE(d->decl());
    EXPECT_EQ(Orv_ERRORCODE(), err::kUnsupported);
    EXPECT_EQ(Orv_RTERRORCOUNT(), before + 1);
}

TEST(Statements, PostedDeferredOperationsRunOnTheirDeclaration) {
    FileDecl decl{};
    gSeen.clear();
    Orv_InstallDriverEntry(&Recorder);
    // The declaration's address travels in the last message parameter. The recorder stores the
    // pointer without following it, so an empty FileDecl is enough.
    Wsl_PostMessage(Wsl_GetActiveWindow(), kMsgRunDeferred, 0,
                    reinterpret_cast<std::intptr_t>(&decl));
    Wsl_PostMessage(Wsl_GetActiveWindow(), 0x0111, 0, 0);  // not ours: dropped
    // Counts the operations run, not the messages taken: two were posted, and the second run below
    // finds the queue empty.
    EXPECT_EQ(Orv_RunPostedMessages(), 1);
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].op, OP_RUN_DEFERRED);
    EXPECT_EQ(gSeen[0].decl, &decl);
    EXPECT_EQ(Orv_RunPostedMessages(), 0);
    Orv_InstallDriverEntry(nullptr);
}

TEST(Statements, DestroyingABoundDeclarationUnbindsIt) {
    gSeen.clear();
    Orv_InstallDriverEntry(&Recorder);
    {
        auto d = Customers();
        // Any non-null address will do, since the recorder does not look at the control block.
        d->decl()->fcb = reinterpret_cast<Drv_FCB*>(&gSeen);  // pretend the driver bound it
        // The recorder sets the error to 0 on OP_UNBIND, so this code survives only if the
        // destructor saves and restores it.
        Orv_seterror(err::kNoRecord);
    }
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].op, OP_UNBIND);
    EXPECT_EQ(Orv_ERRORCODE(), err::kNoRecord);  // the program's error state is left as it was
    Orv_InstallDriverEntry(nullptr);
    Orv_clearerror();
}

TEST(DriverLoading, AMissingLibraryIsReportedNotFatal) {
    std::string why;
    EXPECT_EQ(orv::Driver::Load("/no/such/dir/liborvqvlx.so", &why), nullptr);
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(orv::ProgramDirectory().empty());
}

// Trace lines: one per operation, with the file's name but never its owner text.
TEST(Trace, WritesOneLinePerOperationWithoutTheOwner) {
    char path[kMaxPath];
    ASSERT_NE(Orv_tmpnam(path), nullptr);
    // The control block slots a trace line reads: +0x00 file name, +0x08 owner.
    std::uint8_t fcb[227] = {};
    const char* fileName = "C:\\data\\CUST.QVL";
    const char* owner = "s3cret-owner";
    // Copied bytewise because the slots need not be aligned for a pointer, as with +0x04 in the
    // key block below.
    std::memcpy(fcb + 0x00, &fileName, sizeof fileName);
    std::memcpy(fcb + 0x08, &owner, sizeof owner);
    std::uint8_t kcb[45] = {};
    const char* keyName = "CUS:KEY_ID";
    std::memcpy(kcb + 0x04, &keyName, sizeof keyName);

    // Created on the heap because the last Release deletes it, and before logging is switched on,
    // to show that Orv_SetTraceLog reaches trace objects that already exist.
    auto* t = new TraceFile("QUORVEL", reinterpret_cast<Drv_FCB*>(fcb));
    EXPECT_EQ(t->logging, 0);
    EXPECT_EQ(t->StartTiming(nullptr), 0);
    t->WriteOp(reinterpret_cast<Drv_FCB*>(fcb), nullptr, OP_ADD, 0, 0);  // not logging: nothing
    Orv_SetTraceLog(path);
    EXPECT_EQ(t->logging, 1);
    EXPECT_STREQ(t->Logging(), path);
    std::int32_t token = t->StartTiming(nullptr);
    EXPECT_NE(token, 0);
    t->WriteOp(reinterpret_cast<Drv_FCB*>(fcb), reinterpret_cast<Drv_KCB*>(kcb), OP_GET_KEY, 35,
               token);
    // Leaves the line open, so NeedsStartLine is false and the number can be appended.
    // Message(nullptr) then ends the line, while a second argument of 1 writes a complete line in
    // one call.
    t->Message("Locking failed with error ");
    EXPECT_FALSE(t->NeedsStartLine());
    t->Line().cat(32);
    t->Message(nullptr);
    t->Message("hello", 1);
    Orv_SetTraceLog(nullptr);
    EXPECT_EQ(t->logging, 0);
    t->WriteOp(reinterpret_cast<Drv_FCB*>(fcb), nullptr, OP_ADD, 0, 0);
    // The count starts at 0: up to 1, back to 0, then -1, after which t must not be used.
    t->AddRef();
    t->Release();
    t->Release();  // below zero: disposes of itself

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Closed before the removal, since Windows refuses to delete a file that is still open this
    // way.
    in.close();
    Orv_remove(path);
    // One operation and two messages; the WriteOp calls made before and after logging leave
    // nothing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("QUORVEL"), std::string::npos);
    EXPECT_NE(lines[0].find("CUST.QVL"), std::string::npos);
    EXPECT_NE(lines[0].find("CUS:KEY_ID"), std::string::npos);
    EXPECT_NE(lines[0].find("OP_GET_KEY"), std::string::npos);
    EXPECT_NE(lines[0].find("error=35"), std::string::npos);
    EXPECT_NE(lines[1].find("Locking failed with error 32"), std::string::npos);
    EXPECT_NE(lines[2].find("hello"), std::string::npos);
    for (const std::string& line : lines) EXPECT_EQ(line.find(owner), std::string::npos);
}

}  // namespace
}  // namespace qvl
