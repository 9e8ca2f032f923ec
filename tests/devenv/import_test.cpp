// The import: which file and table it reads, when it asks the developer, what it leaves in the
// control block, and its results, on the scripted windows.
#include <filesystem>
#include <fstream>

#include "host/error_codes.h"
#include "host/property_numbers.h"
#include "interface/interface_object.h"
#include "tests/devenv/devenv_fixture.h"

namespace qvl::test {
namespace {

namespace fs = std::filesystem;

constexpr const char kLayoutA[] = "ID:6:4 NAME:18:20 BY_ID(ID)";
constexpr const char kLayoutB[] =
    "CODE:18:8 QTY:2:2 PRICE:10:7 BY_CODE(CODE) BY_QTY(-QTY,CODE) NOTES:200";

std::string Text(const char* p) {
    return p != nullptr ? p : "(null)";
}

class ImportTest : public DevenvTest {};

// A file with one table imports it without asking, whether the table has a name or not.
TEST_F(ImportTest, OneTableImportsWithoutAnyWindow) {
    struct Case {
        const char* table;  // created as FILE\!table; null: the file's unnamed table
        const char* importTable;
    };
    for (const Case& c : {Case{nullptr, "(null)"}, Case{"ORDERS", "ORDERS"}}) {
        SCOPED_TRACE(Text(c.table));
        const std::string file = Path(c.table ? "ONE_NAMED.QVL" : "ONE.QVL");
        MakeTable(c.table ? file + "\\!" + c.table : file, 1);
        Orv_ClearWindowScript();
        auto d = Blank(file);
        EXPECT_EQ(ImportBySend(*d), 0);
        const Drv_FCB& fcb = *d->decl()->fcb;
        EXPECT_EQ(Layout(fcb), kLayoutB);
        EXPECT_EQ(Text(fcb.name), c.table ? file + "\\!" + c.table : file);
        EXPECT_EQ(Text(fcb.importTable), c.importTable);
        EXPECT_EQ(std::string(Orv_WindowLog()), "") << "no window";
        EXPECT_FALSE(fcb.stateFlags & FCB_STATE_OPEN);
    }
}

TEST_F(ImportTest, SeveralTablesShowTheListStartingOnTheFirst) {
    const std::string file = Path("SHOP.QVL");
    MakeTable(file + "\\!A", 0);
    MakeTable(file + "\\!B", 1);
    Orv_ClearWindowScript();
    Orv_ScriptChoice(kTableList, 3, 2);
    Orv_ScriptWindowEvent(kTableList, EVENT_NEWSELECTION, 3, 0);
    Press(kTableList, 4);
    auto d = Blank(file);
    EXPECT_EQ(ImportBySend(*d), 0);
    const Drv_FCB& fcb = *d->decl()->fcb;
    EXPECT_EQ(Text(fcb.name), file + "\\!B");
    EXPECT_EQ(Text(fcb.importTable), "B");
    EXPECT_EQ(Layout(fcb), kLayoutB);
    EXPECT_TRUE(Logged("open P3$PICKWIN"));
    EXPECT_TRUE(Logged("text 0 Select Quorvel Table"));
    EXPECT_TRUE(Logged("text 1 Table &Name"));
    EXPECT_TRUE(Logged("entry 2 A")) << Orv_WindowLog();
    EXPECT_TRUE(Logged("entry 2 B")) << "the choice went into the entry";
    EXPECT_FALSE(Logged("open P4$SELECTFILEWIN"));

    // Enter takes the entry's first name; a typed name is taken as written.
    Orv_ClearWindowScript();
    Key(kTableList, 13);
    auto a = Blank(file);
    EXPECT_EQ(ImportBySend(*a), 0);
    EXPECT_EQ(Text(a->decl()->fcb->importTable), "A");
    EXPECT_EQ(Layout(*a->decl()->fcb), kLayoutA);
}

// Leaving the list, or choosing nothing, imports nothing and leaves the control block as it was.
TEST_F(ImportTest, TableListCancelledOrEmpty) {
    const std::string file = Path("SHOP.QVL");
    MakeTable(file + "\\!A", 0, "old");
    MakeTable(file + "\\!B", 1, "old");
    struct Case {
        const char* what;
        void (*script)();
        int32_t result;
    };
    const Case cases[] = {
        {"Cancel", [] { Press(kTableList, 5); }, err::kNotAvailable},
        {"Esc", [] { Key(kTableList, 27); }, err::kNotAvailable},
        {"host Esc", [] { Key(kTableList, 1139); }, err::kNotAvailable},
        {"closed", [] {}, err::kNotAvailable},
        {"empty",
         [] {
             Type(kTableList, 2, "  ");
             Press(kTableList, 4);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Orv_ClearWindowScript();
        c.script();
        auto d = Blank(file, "old");
        EXPECT_EQ(ImportBySend(*d), c.result);
        const Drv_FCB& fcb = *d->decl()->fcb;
        EXPECT_EQ(Text(fcb.name), file);
        EXPECT_EQ(Text(fcb.owner), "old");
        EXPECT_EQ(Text(fcb.importTable), "(null)");
        EXPECT_EQ(+fcb.nFields, 0u);
    }
}

TEST_F(ImportTest, MissingFileShowsTheWindowEmptyAndCancelKeepsTheOldOwner) {
    const std::string missing = Path("MISSING.QVL");
    Press(kFileWindow, 8);
    auto d = Blank(missing, "secret");
    EXPECT_EQ(ImportBySend(*d), err::kNotAvailable);
    const Drv_FCB& fcb = *d->decl()->fcb;
    EXPECT_EQ(Text(fcb.owner), "secret");
    EXPECT_EQ(Text(fcb.name), missing);
    EXPECT_TRUE(Logged("open P4$SELECTFILEWIN"));
    EXPECT_TRUE(Logged("text 0 Open Quorvel File"));
    EXPECT_TRUE(Logged("entry 1 ")) << Orv_WindowLog();
    EXPECT_TRUE(Logged("entry 4 ***")) << "the owner entry never shows its text";
    // The import asks for no driver string: its row goes and the buttons move up.
    EXPECT_TRUE(Logged("hide 6"));
    EXPECT_TRUE(Logged("hide 5"));
    EXPECT_TRUE(Logged("prop 0 31749 44"));
    EXPECT_TRUE(Logged("prop 7 31747 4"));
    EXPECT_TRUE(Logged("prop 8 31747 24"));
    EXPECT_FALSE(Logged("hide 4"));
}

TEST_F(ImportTest, TheWindowsFileAndOwnerAreTaken) {
    const std::string file = Path("CLEAR.QVL");
    const std::string secret = Path("SECRET.QVL");
    MakeTable(file, 0);
    MakeTable(secret, 1, "pw");
    struct Case {
        const char* what;
        std::string typedName, typedOwner;
        int32_t result;
        const char* owner;  // the control block's owner and name afterwards
        std::string name;
        const char* layout;
    };
    const std::string missing = Path("MISSING.QVL");
    const Case cases[] = {
        {"owner of blanks", file + "   ", "   ", 0, "(null)", file, kLayoutA},
        {"owner of a ciphered file", secret, "pw  ", 0, "pw", secret, kLayoutB},
        {"empty name", "  ", "pw", 0, "old", missing, ""},
        {"still missing", Path("NONE.QVL"), "pw", err::kFileNotFound, "old", missing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Orv_ClearWindowScript();
        Type(kFileWindow, 1, c.typedName);
        Type(kFileWindow, 4, c.typedOwner);
        Key(kFileWindow, 13);
        auto d = Blank(missing, "old");
        EXPECT_EQ(ImportBySend(*d), c.result);
        const Drv_FCB& fcb = *d->decl()->fcb;
        EXPECT_EQ(Text(fcb.owner), c.owner);
        EXPECT_EQ(Layout(fcb), c.layout);
        EXPECT_EQ(Text(fcb.name), c.name);
        EXPECT_EQ(std::string(Orv_WindowLog()).find("pw"), std::string::npos)
            << "the owner is never logged";
    }
}

// The second import in the process offers the file the first one chose; a browse in the window
// starts in the folder of the name that failed and leaves the current directory as it was.
TEST_F(ImportTest, TheChosenNameIsOfferedAgainAndBrowsingStartsInTheFilesFolder) {
    const std::string file = Path("SHOP.QVL");
    MakeTable(file, 0);
    Orv_ClearWindowScript();
    Type(kFileWindow, 1, file);
    Press(kFileWindow, 7);
    auto first = Blank("");
    EXPECT_EQ(ImportBySend(*first), 0);
    EXPECT_TRUE(Logged("entry 1 ")) << "no name chosen before";

    Orv_ClearWindowScript();
    Press(kFileWindow, 7);
    auto second = Blank("");
    EXPECT_EQ(ImportBySend(*second), 0);
    EXPECT_TRUE(Logged("entry 1 " + file)) << Orv_WindowLog();
    EXPECT_EQ(Layout(*second->decl()->fcb), kLayoutA);

    // The name fails: the entry starts empty, the browser in that name's folder.
    const fs::path before = fs::current_path();
    Orv_ClearWindowScript();
    Press(kFileWindow, 2);
    Orv_ScriptFileDialog(file.c_str());
    Press(kFileWindow, 7);
    auto third = Blank(Path("GONE.QVL"));
    EXPECT_EQ(ImportBySend(*third), 0);
    EXPECT_TRUE(Logged("entry 1 "));
    EXPECT_TRUE(Logged("filedialog Open Quorvel File flags 18"));
    EXPECT_TRUE(Logged("setpath " + fs::path(file).parent_path().string())) << Orv_WindowLog();
    EXPECT_TRUE(Logged("entry 1 " + file)) << "the window shows the chosen file";
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_EQ(Text(third->decl()->fcb->name), file);
}

// OK confirms what is entered, also after a browse the developer cancelled.
TEST_F(ImportTest, OkAfterACancelledBrowseProceeds) {
    const std::string file = Path("SHOP.QVL");
    MakeTable(file, 0);
    Orv_ClearWindowScript();
    Type(kFileWindow, 1, file);
    Press(kFileWindow, 2);
    Orv_ScriptFileDialog(nullptr);
    Press(kFileWindow, 7);
    auto d = Blank("");
    EXPECT_EQ(ImportBySend(*d), 0);
    EXPECT_EQ(Layout(*d->decl()->fcb), kLayoutA);
}

// A table named in the declaration that the file lacks asks for a file once; the list then runs
// for the chosen file.
TEST_F(ImportTest, MissingTableAsksOnceThenTheListRuns) {
    const std::string file = Path("SHOP.QVL");
    MakeTable(file + "\\!A", 0);
    MakeTable(file + "\\!B", 1);
    Orv_ClearWindowScript();
    Type(kFileWindow, 1, file);
    Press(kFileWindow, 7);
    Type(kTableList, 2, "b");
    Press(kTableList, 4);
    auto d = Blank(file + "\\!C");
    EXPECT_EQ(ImportBySend(*d), 0);
    EXPECT_EQ(Text(d->decl()->fcb->importTable), "b");
    EXPECT_EQ(Layout(*d->decl()->fcb), kLayoutB);

    // A second failure after the window is the result.
    Orv_ClearWindowScript();
    Type(kFileWindow, 1, file + "\\!C");
    Press(kFileWindow, 7);
    auto e = Blank(file + "\\!D");
    EXPECT_EQ(ImportBySend(*e), err::kFileNotFound);
    EXPECT_EQ(Text(e->decl()->fcb->name), file + "\\!D");
}

// Damage met while the names are read or while the table opens ends the import with 90; the
// control block keeps its old name and owner.
TEST_F(ImportTest, DamagedFileEndsWithTheOpensErrorAndKeepsTheOldNames) {
    const std::string file = Path("DAMAGED.QVL");
    MakeTable(file + "\\!A", 0);
    {
        // The root page (its unit number is at header offset 28) overwritten with garbage.
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        uint32_t root = 0;
        f.seekg(28);
        f.read(reinterpret_cast<char*>(&root), 4);
        f.seekp(512 + 256 * static_cast<std::streamoff>(root));
        const std::string garbage(256, '\x5A');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    for (const std::string& name : {file, file + "\\!A"}) {
        SCOPED_TRACE(name);
        Orv_ClearWindowScript();
        Type(kFileWindow, 1, name);
        Press(kFileWindow, 7);
        auto d = Blank("", "old");
        EXPECT_EQ(ImportBySend(*d), err::kCorrupt);
        EXPECT_NE(std::string(Orv_FILEERRORCODE()), "");
        const Drv_FCB& fcb = *d->decl()->fcb;
        EXPECT_EQ(Text(fcb.owner), "old");
        EXPECT_EQ(Text(fcb.name), "");
        EXPECT_EQ(+fcb.pendingCorruption, 0u) << "the table is closed; later opens may try again";
    }
}

TEST_F(ImportTest, OpenFileIsRefusedAndUnchanged) {
    const std::string file = Path("SHOP.QVL");
    MakeTable(file, 0);
    auto d = orv::FileBuilder(file.c_str())
                 .Field("ID", TYPE_INT32)
                 .Text("NAME", 20)
                 .Key("BY_ID", 0, {1})
                 .Build();
    orv::Call(*d, OP_OPEN, {0x42});
    ASSERT_EQ(Orv_ERRORCODE(), 0);
    const std::string before = Layout(*d->decl()->fcb);
    EXPECT_EQ(ImportBySend(*d), err::kNotAvailable);
    auto* o = static_cast<DevInterface*>(CreateInterfaceObject());
    EXPECT_EQ(o->table->import(o, d->decl()), err::kNotAvailable);
    EXPECT_EQ(Orv_ERRORCODE(), err::kNotAvailable);
    EXPECT_EQ(Layout(*d->decl()->fcb), before);
    EXPECT_EQ(std::string(Orv_WindowLog()), "");
    o->table->release(o);
    orv::Call(*d, OP_CLOSE);
}

// The interface object binds an unbound declaration and imports outside any entry call; its
// errors are reported as a statement's are.
TEST_F(ImportTest, InterfaceObjectImports) {
    const std::string file = Path("SHOP.QVL");
    MakeTable(file + "\\!A", 0);
    auto* o = static_cast<DevInterface*>(CreateInterfaceObject());
    EXPECT_EQ(o->table->supports(o, kFeatureImport), 1);
    auto d = Blank(file);
    ASSERT_EQ(d->decl()->fcb, nullptr);
    EXPECT_EQ(o->table->import(o, d->decl()), 0);
    ASSERT_NE(d->decl()->fcb, nullptr);
    EXPECT_EQ(Layout(*d->decl()->fcb), kLayoutA);
    EXPECT_EQ(Text(d->decl()->fcb->importTable), "A");

    Orv_ClearWindowScript();
    Press(kFileWindow, 8);
    auto missing = Blank(Path("NONE.QVL"));
    EXPECT_EQ(o->table->import(o, missing->decl()), err::kNotAvailable);
    EXPECT_EQ(Orv_ERRORCODE(), err::kNotAvailable);
    o->table->release(o);
}

// What the development environment reads after the import: the layout, through the properties.
// An imported key has no KeyDecl (31851 gives 0): the key properties take its number from 1 in
// place of the KeyDecl's address; a number beyond the key count addresses no key.
TEST_F(ImportTest, TheImportedLayoutReadsThroughTheProperties) {
    using namespace prop;
    const std::string file = Path("SHOP.QVL");
    MakeTable(file, 1);
    auto d = Blank(file);
    ASSERT_EQ(ImportBySend(*d), 0);
    auto popped = [] {
        TempStr s = Orv_PopTemp();
        std::string text(s.text != nullptr ? s.text : "", s.length);
        Orv_freestr(&s);
        return text;
    };
    struct Case {
        int32_t number, index;
        const char* value;
    };
    const Case cases[] = {
        {kFieldCount, 0, "3"},  {kKeyCount, 0, "2"}, {kMemoCount, 0, "1"}, {kLabel, 1, "CODE"},
        {kTypeName, 1, "TEXT"}, {kSize, 1, "8"},     {kLabel, 3, "PRICE"}, {kPlaces, 3, "2"},
        {kName, -1, "NOTES"},   {kSize, -1, "200"},  {kKeyDecl, 1, "0"},   {kKeyDecl, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " at " + std::to_string(c.index));
        Orv_PushCString(std::to_string(c.number).c_str());
        orv::Call(*d, OP_GET_PROPERTY, {c.index});
        EXPECT_EQ(Orv_ERRORCODE(), 0);
        EXPECT_EQ(popped(), c.value);
    }

    struct KeyCase {
        int32_t key, number, component;
        const char* value;
        int32_t error;
    };
    const KeyCase keyCases[] = {
        {1, kName, 0, "BY_CODE", 0},
        {1, kKeyDuplicates, 0, "1", 0},
        {1, kTypeName, 0, "KEY", 0},
        {2, kName, 0, "BY_QTY", 0},
        {2, kKeyDuplicates, 0, "", 0},
        {2, kComponentCount, 0, "2", 0},
        {2, kComponentField, 1, "2", 0},
        {2, kComponentAscending, 1, "", 0},
        {2, kComponentField, 2, "1", 0},
        {2, kComponentAscending, 2, "1", 0},
        {3, kName, 0, "", err::kBadKeyArgument},
    };
    for (const KeyCase& c : keyCases) {
        SCOPED_TRACE(std::to_string(c.number) + " of key " + std::to_string(c.key));
        Orv_PushCString(std::to_string(c.number).c_str());
        orv::Call(*d, OP_GET_KEY_PROPERTY, {c.key, c.component});
        EXPECT_EQ(Orv_ERRORCODE(), c.error);
        EXPECT_EQ(popped(), c.value);
    }
}

}  // namespace
}  // namespace qvl::test
