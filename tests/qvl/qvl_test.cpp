// qvl as a user runs it: files are written through the driver's entry as a program writes
// them, then qvl runs as a process and its output is compared with what went in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/file_header.h"
#include "engine/page_block.h"
#include "engine/record.h"
#include "engine/store_file.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"
#include "tests/qvl/qvl_fixture.h"
#include "tests/qvl/qvl_runner.h"

namespace qvl::test {
namespace {

namespace fs = std::filesystem;

// Runs one operation and returns the error code it left, read at once so that no later call can
// replace it. What the operation itself returns is dropped, which is why a record number is
// fetched with orv::Call(d, OP_POINTER) instead.
int32_t Op(orv::Declaration& d, int32_t op, std::initializer_list<int32_t> slots = {}) {
    orv::Call(d, op, slots);
    return Orv_ERRORCODE();
}

constexpr int32_t kShared = 0x42;  // read/write, deny none

using QvlTest = QvlFilesTest;

// A table with a field of every type the driver stores, a structure, an array, an array of
// structures and an overlay; two keys, a memo and a BLOB.
std::unique_ptr<orv::Declaration> Everything(const std::string& name, uint8_t attributes) {
    // The numbers at the right count the fields from 1, structures included, and are what the key
    // lists refer to: {6} is ALL:I32, and {11, -1} is ALL:TEXT ascending, then ALL:U8 descending.
    // A field put in between shifts these numbers, the offsets in the schema test and the expected
    // dumps. The overlay ALL:RAW takes the bytes of ALL:I32 and adds nothing to the record length.
    return orv::FileBuilder(name.c_str())
        .Attributes(static_cast<uint8_t>(FILE_ATTR_CREATE | attributes))
        .Field("ALL:U8", TYPE_UINT8)                       // 1
        .Field("ALL:I16", TYPE_INT16)                      // 2
        .Field("ALL:U16", TYPE_UINT16)                     // 3
        .Field("ALL:DATE", TYPE_DATE)                      // 4
        .Field("ALL:TIME", TYPE_TIME)                      // 5
        .Field("ALL:I32", TYPE_INT32)                      // 6
        .Field("ALL:U32", TYPE_UINT32)                     // 7
        .Field("ALL:F32", TYPE_FLOAT32)                    // 8
        .Field("ALL:F64", TYPE_FLOAT64)                    // 9
        .Decimal("ALL:DEC", 4, 2)                          // 10
        .Text("ALL:TEXT", 12)                              // 11
        .Field("ALL:Z", TYPE_ZTEXT, 10)                    // 12
        .Field("ALL:C", TYPE_CTEXT, 10)                    // 13
        .Group("ALL:ADDR")                                 // 14
        .Text("ALL:STREET", 8)                             // 15
        .Field("ALL:NO", TYPE_UINT16)                      // 16
        .EndGroup()                                        //
        .Field("ALL:TAGS", TYPE_INT16)                     // 17
        .Dim({3})                                          //
        .Field("ALL:RAW", TYPE_UINT32)                     // 18
        .Over("ALL:I32")                                   //
        .Key("ALL:KI32", 0, {6})                           //
        .Key("ALL:KTEXT", KEY_DUP | KEY_NOCASE, {11, -1})  //
        .Memo("ALL:NOTES", 100, 0)                         //
        .Memo("ALL:PIC", 0, MEMO_BLOB)                     //
        .Build();
}

// Fills the record whose dump JsonFirst spells out; a value changed here has to change there and
// in the CSV text of the dump test. Large and negative numbers show a wrong width or sign: 200
// does not fit a signed byte, and 4000000000 does not fit a signed 32-bit integer.
void FillFirst(orv::Declaration& d) {
    d.ClearRecord();
    d.SetInt("ALL:U8", 200);
    d.SetInt("ALL:I16", -12345);
    d.SetInt("ALL:U16", 54321);
    d.SetInt("ALL:DATE", 80000);
    // Time counts hundredths of a second from 1: 12 hours are 12 * 360000 = 4320000, plus 1. A
    // stored 0 is thus free to mean no time, which JsonSecond expects as null.
    d.SetInt("ALL:TIME", 4320001);  // noon
    d.SetInt("ALL:I32", -2000000000);
    d.SetInt("ALL:U32", 4000000000u);
    d.SetReal("ALL:F32", 1.5);
    d.SetReal("ALL:F64", -0.1);
    // The decimal is given without its point: with 2 places, -1230 is -12.30.
    d.SetDecimal("ALL:DEC", -1230);
    d.SetText("ALL:TEXT", "Caf\xE9 au lait");  // the program's character set: e acute is E9
    d.SetText("ALL:Z", "a,\"b\"");
    d.SetText("ALL:C", "len");
    d.SetText("ALL:STREET", "Main");
    d.SetInt("ALL:NO", 7);
    // The last argument is the element counted from 0, while the CSV header counts from 1: element
    // 0 here is the column ALL:TAGS[1].
    d.SetInt("ALL:TAGS", 1, 0);
    d.SetInt("ALL:TAGS", -2, 1);
    d.SetInt("ALL:TAGS", 3, 2);
    d.SetMemoText(0, "Caf\xE9 notes");
    // The first byte is zero, so the length 5 has to be passed; taken as a C string the value
    // would be empty. The bytes 00 01 FF 68 69 are AAH/aGk= in base64, the text the dumps are
    // compared with.
    const char blob[] = "\x00\x01\xFFhi";
    Orv_PushString(blob, 5);
    orv::Call(d, OP_BLOB_WRITE, {2, 0, 4});
}

// Fills the record whose dump JsonSecond spells out. Fields not set here keep what ClearRecord
// gives them, so this record shows how empty dates, numbers and texts come out. ALL:I32 must
// differ from the value in FillFirst because ALL:KI32 is a unique key.
void FillSecond(orv::Declaration& d) {
    d.ClearRecord();
    d.SetInt("ALL:I32", 5);
    d.SetDecimal("ALL:DEC", 705);
    // 0.1 has no exact binary form: widened to a double, the stored float would print as
    // 0.10000000149. The expected 0.1 requires digits chosen for a 32-bit float.
    d.SetReal("ALL:F32", 0.1);
    d.SetText("ALL:TEXT", "two\nlines");
    d.SetMemoText(0, "");
    Orv_PushCString("31929");
    Orv_PushCString("0");
    orv::Call(d, OP_SET_BLOB_PROPERTY, {2});
}

// Writes the table and returns the record numbers of its two records.
std::vector<int32_t> WriteEverything(const std::string& name, uint8_t attributes) {
    // Creates, fills and closes the table, so the file is no longer held open by this declaration
    // when qvl is started on it. The checks are EXPECT and not ASSERT because gtest's ASSERT
    // macros return without a value, which a function returning a vector cannot do.
    auto d = Everything(name, attributes);
    EXPECT_EQ(Op(*d, OP_CREATE), 0);
    EXPECT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    std::vector<int32_t> recno;
    FillFirst(*d);
    EXPECT_EQ(Op(*d, OP_ADD), 0);
    // Asked right after the add, while the record just added is the current one. The number is not
    // assumed to be 1 or 2: the expected dumps are built from what the driver reports.
    recno.push_back(orv::Call(*d, OP_POINTER));
    FillSecond(*d);
    EXPECT_EQ(Op(*d, OP_ADD), 0);
    recno.push_back(orv::Call(*d, OP_POINTER));
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
    return recno;
}

// The dump line of FillFirst's record. Byte E9 of the program's character set becomes the UTF-8
// pair C3 A9, the decimal is a string so that -12.30 keeps its last zero, the structure is a
// nested object, and the overlay ALL:RAW does not appear. Memos and BLOBs follow the fields.
std::string JsonFirst(int32_t recno) {
    return "{\"@recno\":" + std::to_string(recno) +
           ",\"ALL:U8\":200,\"ALL:I16\":-12345,\"ALL:U16\":54321,\"ALL:DATE\":\"2020-01-09\","
           "\"ALL:TIME\":\"12:00:00.00\",\"ALL:I32\":-2000000000,\"ALL:U32\":4000000000,"
           "\"ALL:F32\":1.5,\"ALL:F64\":-0.1,\"ALL:DEC\":\"-12.30\","
           "\"ALL:TEXT\":\"Caf\xC3\xA9 au lait\",\"ALL:Z\":\"a,\\\"b\\\"\",\"ALL:C\":\"len\","
           "\"ALL:ADDR\":{\"ALL:STREET\":\"Main\",\"ALL:NO\":7},\"ALL:TAGS\":[1,-2,3],"
           "\"ALL:NOTES\":\"Caf\xC3\xA9 notes\",\"ALL:PIC\":\"AAH/aGk=\"}";
}

// The dump line of FillSecond's record. A zero date or time is null while a zero number stays 0,
// and the line break in ALL:TEXT is escaped, which keeps the record on one line of JSONL.
std::string JsonSecond(int32_t recno) {
    return "{\"@recno\":" + std::to_string(recno) +
           ",\"ALL:U8\":0,\"ALL:I16\":0,\"ALL:U16\":0,\"ALL:DATE\":null,"
           "\"ALL:TIME\":null,\"ALL:I32\":5,\"ALL:U32\":0,"
           "\"ALL:F32\":0.1,\"ALL:F64\":0,\"ALL:DEC\":\"7.05\","
           "\"ALL:TEXT\":\"two\\nlines\",\"ALL:Z\":\"\",\"ALL:C\":\"\","
           "\"ALL:ADDR\":{\"ALL:STREET\":\"\",\"ALL:NO\":0},\"ALL:TAGS\":[0,0,0],"
           "\"ALL:NOTES\":\"\",\"ALL:PIC\":\"\"}";
}

// A table T of one INT32 field in a file enciphered under the owner "s3cret".
std::unique_ptr<orv::Declaration> Secret(const std::string& file) {
    // The name holds the path of the file and the table, parted by a backslash and an exclamation
    // mark.
    return orv::FileBuilder((file + "\\!T").c_str())
        .Owner("s3cret")
        .Attributes(FILE_ATTR_CREATE)
        .Field("T:ID", TYPE_INT32)
        .Build();
}

// How often `what` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& what) {
    // The search goes on one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa". Callers pass a text that is not empty; an empty one would be found at each
    // position and once more at the end.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The same values come out whether the table keeps its text in the program's character set
// or in the OEM set.
TEST_F(QvlTest, DumpGivesBackEveryFieldType) {
    for (const uint8_t attributes : {uint8_t{0}, uint8_t{FILE_ATTR_OEM}}) {
        SCOPED_TRACE(attributes ? "OEM text" : "program text");
        const std::string file = Path(attributes ? "OEM.QVL" : "ANSI.QVL");
        const std::vector<int32_t> recno = WriteEverything(file + "\\!ALL", attributes);

        // The table was written as ALL and is asked for as "all": qvl finds tables whatever the
        // case of the letters. The format name gets the same test below with JSONL.
        QvlResult r = RunQvl({"dump", file + "\\!all", "--format", "jsonl"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The whole output is compared, so an extra record, a different order or a stray line
        // fails as well.
        EXPECT_EQ(r.out, JsonFirst(recno[0]) + "\n" + JsonSecond(recno[1]) + "\n");

        // --raw keeps the stored day number and time value.
        r = RunQvl({"dump", file + "\\!ALL", "--format", "JSONL", "--raw", "--limit", "1"});
        EXPECT_NE(r.out.find("\"ALL:DATE\":80000,\"ALL:TIME\":4320001,"), std::string::npos)
            << r.out;
        // A dump that succeeds writes no warning or progress text to standard error.
        EXPECT_EQ(r.err, "");

        r = RunQvl({"dump", file + "\\!ALL", "--format", "csv", "--limit", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        // CSV is flat: a field of a structure gets the structure's name and a dot before its own,
        // and an array gets a column per element. Date and time are the stored numbers here even
        // without --raw. The value a,"b" is put in quotes with its own quotes doubled, and lines
        // end in CR LF.
        EXPECT_EQ(r.out,
                  "@recno,ALL:U8,ALL:I16,ALL:U16,ALL:DATE,ALL:TIME,ALL:I32,ALL:U32,ALL:F32,"
                  "ALL:F64,ALL:DEC,ALL:TEXT,ALL:Z,ALL:C,ALL:ADDR.ALL:STREET,ALL:ADDR.ALL:NO,"
                  "ALL:TAGS[1],ALL:TAGS[2],ALL:TAGS[3],ALL:NOTES,ALL:PIC\r\n" +
                      std::to_string(recno[0]) +
                      ",200,-12345,54321,80000,4320001,-2000000000,4000000000,1.5,-0.1,-12.30,"
                      "Caf\xC3\xA9 au lait,\"a,\"\"b\"\"\",len,Main,7,1,-2,3,Caf\xC3\xA9 notes,"
                      "AAH/aGk=\r\n");

        // BLOBs as their size, or left out.
        r = RunQvl({"dump", file + "\\!ALL", "--format", "jsonl", "--blobs", "size"});
        // The 5 is the number of bytes FillFirst wrote. The memo ALL:NOTES is still given as text;
        // the option changes the BLOB alone.
        EXPECT_NE(r.out.find("\"ALL:NOTES\":\"Caf\xC3\xA9 notes\",\"ALL:PIC\":5}"),
                  std::string::npos)
            << r.out;
        // The header line must end right after ALL:NOTES, so the column of the BLOB is gone and
        // not just empty.
        r = RunQvl({"dump", file + "\\!ALL", "--format", "csv", "--blobs", "omit"});
        EXPECT_NE(r.out.find(",ALL:NOTES\r\n"), std::string::npos) << r.out;

        // CSV quotes a field that holds a line break.
        r = RunQvl({"dump", file + "\\!ALL", "--format", "csv"});
        EXPECT_NE(r.out.find(",\"two\nlines\","), std::string::npos) << r.out;

        // Without --format the dump is a table for reading. Its column widths are not pinned down,
        // so the checks look for single values.
        r = RunQvl({"dump", file + "\\!ALL"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Caf\xC3\xA9 au lait"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("-12.30"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("two.lines"), std::string::npos) << "control characters hidden";
        // Date and time are neighbours in the record; two blanks between them show the gap between
        // columns.
        EXPECT_NE(r.out.find("2020-01-09  12:00:00.00"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" \n"), std::string::npos) << "no trailing blanks\n" << r.out;
        EXPECT_NE(r.out.find("Caf\xC3\xA9 notes"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("AAH/aGk="), std::string::npos) << "the table form gives sizes";

        EXPECT_TRUE(QvlCheckPasses(file));
    }
}

TEST_F(QvlTest, SchemaShowsTheStoredDefinition) {
    const std::string file = Path("S.QVL");
    WriteEverything(file + "\\!ALL", 0);
    const QvlResult r = RunQvl({"schema", file + "\\!ALL"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Fields are numbered from 0 here, one less than in Everything. The columns after the type are
    // offset, length, elements and places. The offsets follow from the lengths before them:
    // ALL:ADDR starts at 69 and takes 8 + 2 = 10 bytes, ALL:TAGS starts at 79 and takes 3 * 2 = 6,
    // which gives the record length 85. ALL:RAW has offset 13, that of ALL:I32.
    const char* expected[] = {
        "table ALL",
        "  record length  85",
        "    9    ALL:DEC                  DECIMAL        33      4     1      2",
        "    13   ALL:ADDR                 STRUCT         69     10     1         2 sub-fields",
        "    14     ALL:STREET             TEXT           69      8     1",
        "    16   ALL:TAGS                 INT16          79      6     3         element 2",
        "    17   ALL:RAW                  UINT32         13      4     1         overlay",
        "    0    ALL:KI32                 unique (0x00)",
        "         ALL:I32 ascending",
        "    1    ALL:KTEXT                dup,nocase (0x05)",
        "         ALL:TEXT ascending",
        "         ALL:U8 descending",
        "    0    ALL:NOTES                memo, size 100",
        "    1    ALL:PIC                  BLOB, size 0",
    };
    // The added line break ties the match to the end of the line, so text added after the last
    // column fails the test.
    for (const char* line : expected)
        EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << r.out;
}

// The table flags a program stored (SEND FLAGS=) in schema; in info the transaction control
// file that the file's last multi-file transaction named, resolved where it is the default.
TEST_F(QvlTest, SchemaShowsTheTableFlagsAndInfoTheLastTransaction) {
    const std::string file = Path("T.QVL");
    WriteEverything(file + "\\!ALL", 0);
    // Creating and filling a single table must not leave a trace of a transaction; without this
    // check the later one could pass on a line that was there from the start.
    QvlResult r = RunQvl({"info", file});
    EXPECT_EQ(r.out.find("last transaction"), std::string::npos) << r.out;
    {
        // A transaction over this file and another one.
        const std::string other = Path("U.QVL");
        WriteEverything(other + "\\!ALL", 0);
        auto d = Everything(file + "\\!ALL", 0);
        auto e = Everything(other + "\\!ALL", 0);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        ASSERT_EQ(Op(*e, OP_OPEN, {kShared}), 0);
        // SEND answers with a string, so it goes through orv::Call here: the error code is read
        // first, then the reply is popped and freed. Left in place, the reply would stay behind
        // for whatever takes the next string.
        Orv_PushCString("FLAGS=42");
        orv::Call(*d, OP_SEND, {});
        ASSERT_EQ(Orv_ERRORCODE(), 0);
        TempStr reply = Orv_PopTemp();
        Orv_freestr(&reply);
        // Both tables are logged out and changed before the single commit, which makes it a
        // transaction over two files. A commit after the first add would cover one file only and
        // have no need of a control file.
        for (auto* t : {d.get(), e.get()}) {
            ASSERT_EQ(Op(*t, OP_LOGOUT), 0);
            FillSecond(*t);
            // FillSecond sets ALL:I32 to 5, and WriteEverything has already stored a record with
            // 5. The unique key ALL:KI32 would refuse the add, so the value is replaced by one
            // that is not in use.
            t->SetInt("ALL:I32", 77);
            ASSERT_EQ(Op(*t, OP_ADD), 0);
        }
        ASSERT_EQ(Op(*d, OP_COMMIT), 0);
        ASSERT_EQ(Op(*d, OP_CLOSE), 0);
        ASSERT_EQ(Op(*e, OP_CLOSE), 0);
    }
    r = RunQvl({"schema", file + "\\!ALL"});
    // The flags are given in decimal and in hexadecimal: 42 is 2 * 16 + 10, or 2A.
    EXPECT_NE(r.out.find("  table flags    42 (0x0000002A)\n"), std::string::npos) << r.out;
    r = RunQvl({"info", file});
    // The control file is expected in the directory of the data file. The line must hold both the
    // name as stored, letter case included, and in brackets the path it resolves to on this
    // machine.
    const std::string tcf = (fs::path(file).parent_path() / "quorvel.tcf").string();
    EXPECT_NE(r.out.find("last transaction  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", control file C:\\quorVeL.TCF (" + tcf + ")\n"), std::string::npos)
        << r.out;
}

// info gives each region's pages by fill; --map draws the file as an SVG picture, named after
// --map or in -o.
TEST_F(QvlTest, InfoShowsFillPerRegionAndDrawsAMap) {
    const std::string file = Path("M.QVL");
    WriteEverything(file + "\\!ALL", 0);
    // Three ways to name the picture: after --map, with -o, and joined by an equals sign. In the
    // second, the argument after --map is the Quorvel file itself and has to be taken as the
    // input; the third also has its extension in capitals.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", file, "--map", Path("a.svg")},
          std::vector<std::string>{"info", "--map", file, "-o", Path("b.svg")},
          std::vector<std::string>{"info", file, "--map=" + Path("c.SVG")}}) {
        const QvlResult r = RunQvl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("fill per region"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nmap               "), std::string::npos) << r.out;
    }
    // What the pages store, their padding, free slots and the gaps between regions make up
    // the whole page area.
    const QvlResult info = RunQvl({"info", file});
    // Reads one number out of the info text. The name must open a line after two blanks and be
    // followed by a blank; the 3 in the offset is the line break and those two blanks, so for
    // "page area" reading starts 3 + 9 = 12 characters after the hit. stoull skips the blanks
    // before the number. A missing name is reported and gives 0, so the remaining checks still
    // run.
    auto figure = [&](const char* name) -> uint64_t {
        const size_t at = info.out.find(std::string("\n  ") + name + " ");
        if (at == std::string::npos) {
            ADD_FAILURE() << name << " missing: " << info.out;
            return 0;
        }
        return std::stoull(info.out.substr(at + 3 + std::strlen(name)));
    };
    const uint64_t area = figure("page area");
    // Every byte of the page area must fall into exactly one of the four figures; a byte counted
    // twice or forgotten breaks the sum.
    EXPECT_EQ(
        figure("stored") + figure("padding") + figure("free slots") + figure("between regions"),
        area)
        << info.out;
    // The page area is the file without its header of 512 bytes.
    EXPECT_EQ(area, fs::file_size(file) - 512) << info.out;
    EXPECT_GT(figure("records"), 0u) << info.out;
    // Every leaf is counted once among the leaves by their fill against the split point.
    const size_t fillAt = info.out.find("\n  leaf fill ");
    // This must stop the test: the offset is added to a pointer below, and npos would point far
    // outside the text.
    ASSERT_NE(fillAt, std::string::npos) << info.out;
    unsigned by[4] = {};
    // The result 4 means that each of the counts was read. A blank in the format matches any run
    // of blanks, so the spacing may change, but the words and their order may not; %% stands for
    // one percent sign.
    ASSERT_EQ(std::sscanf(info.out.c_str() + fillAt,
                          "\n  leaf fill 0-25%% %u, 25-50%% %u, 50-75%% %u, 75-100%% %u", &by[0],
                          &by[1], &by[2], &by[3]),
              4)
        << info.out;
    // figure takes the first line that opens with "leaf ", so the count of leaves has to be
    // printed before the "leaf fill" line, where a word follows instead of a number. The first
    // term is widened so that the sum is made in 64 bits.
    EXPECT_EQ(uint64_t{by[0]} + by[1] + by[2] + by[3], figure("leaf")) << info.out;
    for (const char* name : {"a.svg", "b.svg", "c.SVG"}) {
        const std::string svg = ReadWholeFile(Path(name));
        // rfind with position 0 looks at the very start of the text only, so this asks whether the
        // picture begins with the XML declaration.
        EXPECT_EQ(svg.rfind("<?xml", 0), 0u) << name;
        EXPECT_NE(svg.find("</svg>\n"), std::string::npos) << name;
        for (const char* part : {"header, 512 bytes", "index: ", "data: ", "pages in use"})
            EXPECT_NE(svg.find(part), std::string::npos) << name << " " << part;
    }
    // The same arguments as the second spelling above but without -o: there is no name for the
    // picture, so the run is refused.
    QvlResult r = RunQvl({"info", "--map", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--map needs"), std::string::npos) << r.err;
    r = RunQvl({"info", file, "--map", Path("no/such/dir.svg")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot write the map"), std::string::npos) << r.err;
}

TEST_F(QvlTest, TablesAndInfoOfAFileWithSeveralTables) {
    // The second call creates its table in the file that the first one made; both tables have the
    // same definition and the same two records.
    const std::string file = Path("MULTI.QVL");
    WriteEverything(file + "\\!FIRST", 0);
    WriteEverything(file + "\\!SECOND", 0);
    QvlResult r = RunQvl({"tables", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("NAME"), std::string::npos);
    EXPECT_NE(r.out.find("FIRST   "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SECOND  "), std::string::npos) << r.out;
    // Two records each.
    EXPECT_EQ(Occurrences(r.out, "  2\n"), 2u) << r.out;

    r = RunQvl({"info", file});
    ASSERT_EQ(r.status, 0) << r.err;
    // These lines count what the file stores over both tables: 2 tables with 2 records each give 4
    // data entries, and there is one name entry per table. A change to WriteEverything's records
    // or keys can change these numbers.
    for (const char* line : {"signature         qUoR\n", "commit log        none pending\n",
                             "  data               4\n", "  table name         2\n",
                             "  statistics         6\n", "  empty key          1\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

    // With no table named, schema describes the tables of the whole file.
    r = RunQvl({"schema", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("table FIRST\n"), std::string::npos);
    EXPECT_NE(r.out.find("table SECOND\n"), std::string::npos);
}

TEST_F(QvlTest, UsageErrorsAndMissingThings) {
    const std::string file = Path("U.QVL");
    WriteEverything(file + "\\!ALL", 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // in stdout or stderr
    };
    // The status tells the kinds of failure apart: 0 for help that was asked for, 2 for a wrong
    // command line or a file that cannot be read as one, 1 for a good file that lacks the table or
    // key. Running qvl with no arguments prints the same usage as --help but counts as an error.
    const Case cases[] = {
        {{"--help"}, 0, "usage: qvl VERB"},
        {{"info", "--help"}, 0, "usage: qvl info FILE"},
        {{"tables", "--help"}, 0, "usage: qvl tables FILE"},
        {{"schema", "--help"}, 0, "usage: qvl schema FILE"},
        {{"dump", "--help"}, 0, "usage: qvl dump FILE"},
        {{"check", "--help"}, 0, "usage: qvl check FILE"},
        {{}, 2, "usage: qvl VERB"},
        {{"frobnicate", file}, 2, "unknown verb"},
        {{"dump", file + "\\!ALL", "--format", "xml"}, 2, "unknown format"},
        {{"dump", file + "\\!ALL", "--limit", "-3"}, 2, "--limit"},
        {{"dump", file + "\\!NOPE"}, 1, "no table NOPE"},
        {{"dump", file + "\\!ALL", "--key", "NOKEY"}, 1, "has no key NOKEY"},
        {{"check", Path("MISSING.QVL")}, 2, "file not found"},
        {{"info"}, 2, "info takes one FILE"},
    };
    for (const Case& c : cases) {
        const QvlResult r = RunQvl(c.args);
        // One case has no arguments at all, so the first one is read only when it exists.
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.says << "\n"
                                                                   << r.out << r.err;
    }
    // Files that are not Quorvel files: one that could be an enciphered one, one that cannot.
    std::ofstream(Path("TEXT.QVL")) << std::string(1024, 'x');
    // The stream above is a temporary, closed at the end of its statement, so the bytes are in the
    // file before qvl opens it. The two files differ in length: 1024 is a multiple of 512 and 1000
    // is not, and the second message names the size.
    QvlResult r = RunQvl({"check", Path("TEXT.QVL")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a Quorvel file, or an enciphered one"), std::string::npos) << r.err;
    std::ofstream(Path("NOTES.QVL")) << std::string(1000, 'x');
    // An owner is given here and must not change the answer: a file of this length is not taken
    // for an enciphered one.
    r = RunQvl({"check", Path("NOTES.QVL")}, "s3cret");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a Quorvel file (1000 bytes"), std::string::npos) << r.err;
}

TEST_F(QvlTest, EncipheredFileTakesItsOwnerFromTheEnvironment) {
    const std::string file = Path("SECRET.QVL");
    {
        auto d = Secret(file);
        ASSERT_EQ(Op(*d, OP_CREATE), 0);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        d->SetInt("T:ID", 42);
        ASSERT_EQ(Op(*d, OP_ADD), 0);
        ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    }
    // RunProgram gives the child the null device as standard input, so there is no terminal to ask
    // on and qvl has to end with a message that names the variable.
    QvlResult r = RunQvl({"tables", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no owner was given (set QVL_OWNER)"), std::string::npos) << r.err;

    // An owner in the environment does not get in the way of a file in clear.
    const std::string plain = Path("PLAIN.QVL");
    WriteEverything(plain + "\\!ALL", 0);
    r = RunQvl({"tables", plain}, "s3cret");
    EXPECT_EQ(r.status, 0) << r.err;

    r = RunQvl({"dump", file + "\\!T", "--format", "jsonl"}, "s3cret");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"T:ID\":42}"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(QvlCheckPasses(file, "s3cret"));

    // No owner is passed to RunQvl, which clears QVL_OWNER for the run, so the command line is the
    // one source. It works but draws a warning, and the owner must not turn up in the output.
    r = RunQvl({"tables", file, "--owner", "s3cret"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning"), std::string::npos) << "the owner was on the command line";
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);

    r = RunQvl({"tables", file}, "wrong");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("enciphered under another owner than QVL_OWNER gives"), std::string::npos)
        << r.err;

    // The verbs that look at locks, repair or export find the owner the same way.
    for (const std::vector<std::string>& verb :
         {std::vector<std::string>{"locks", file}, std::vector<std::string>{"recover", file},
          std::vector<std::string>{"export", file, "--to", "postgres"}}) {
        SCOPED_TRACE(verb[0]);
        // The wrong owner comes first: each verb has to refuse it by name before the right one
        // shows that the verb itself works on this file.
        r = RunQvl(verb, "wrong");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("another owner"), std::string::npos) << r.err;
        r = RunQvl(verb, "s3cret");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_NE(RunQvl({"locks", file}, "s3cret").out.find("commit log      none pending"),
              std::string::npos);

    // The header damaged, the owner right: the pages still decipher, and qvl says so.
    const std::string garbage(64, 'g');
    {
        // Opened for reading and writing, the file keeps its contents; opened for writing alone it
        // would be cut to nothing. The 64 bytes overwrite the start of the header and leave the
        // pages as they were.
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    r = RunQvl({"check", file}, "s3cret");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the file header is damaged; the owner is right"), std::string::npos)
        << r.err;
    // The finding goes to standard output even though the run ends with status 2.
    EXPECT_NE(r.out.find("header: signature"), std::string::npos) << r.out;
}

// What a new user meets at the edges: names without their backslash or extension, paths that
// are no Quorvel file, options a verb does not take.
TEST_F(QvlTest, NamesPathsAndOptionsAUserGetsWrong) {
    const std::string file = Path("SHOP.QVL");
    WriteEverything(file + "\\!CUSTOMERS", 0);
    // The copy has no extension, so the first case shows that a name is tried as written, and the
    // second, SHOP, that .QVL is added when no such file exists.
    fs::copy_file(file, Path("shopdata"));  // a name without an extension that exists as written
    std::ofstream(Path("EMPTY.QVL")).close();
    fs::create_directories(Path("adir"));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // in stdout or stderr
    };
    // A file of no bytes is valid and has no tables, so the verbs that look at the whole file
    // succeed, while dump wants a table: with none named it looks for UNNAMED and ends with 1. An
    // option that belongs to another verb is refused by name instead of being ignored, and --limit
    // 0 still gives the CSV header.
    const Case cases[] = {
        {{"tables", Path("shopdata")}, 0, "CUSTOMERS"},
        {{"tables", Path("SHOP")}, 0, "CUSTOMERS"},
        {{"dump", Path("SHOP") + "!CUSTOMERS"}, 2, "with a backslash before the '!'"},
        {{"info", Path("adir")}, 2, "is a directory"},
        {{"tables", Path("EMPTY.QVL")}, 0, "EMPTY.QVL: empty file (no tables yet)"},
        {{"info", Path("EMPTY.QVL")}, 0, "empty file (no tables yet)"},
        {{"schema", Path("EMPTY.QVL")}, 0, "empty file (no tables yet)"},
        {{"check", Path("EMPTY.QVL")}, 0, "empty file (no tables yet)"},
        {{"dump", Path("EMPTY.QVL")}, 1, "no table UNNAMED"},
        {{"info", file, "--format", "csv"}, 2, "info does not take --format (qvl info --help)"},
        {{"tables", file, "--limit", "1"}, 2, "tables does not take --limit"},
        {{"check", file, "--format", "jsonl"}, 2, "check does not take --format"},
        {{"schema", file, "--salvage"}, 2, "schema does not take --salvage"},
        {{"info", file, "--bogus"}, 2, "unknown option --bogus (qvl info --help"},
        {{"dump", file + "\\!CUSTOMERS", "--format", "Csv", "--limit", "0"}, 0, "@recno,ALL:U8"},
        {{"--version"}, 0, "qvl "},
        {{"check", file}, 0, ": 1 page, 0 findings\n"},
        {{"info", "--help"}, 0, "QVL_OWNER"},
#ifndef _WIN32
        {{"info", "/dev/zero"}, 2, "not a regular file"},
#endif
    };
    for (const Case& c : cases) {
        const QvlResult r = RunQvl(c.args);
        // Unlike the list in the test before, no case here is without arguments, so the first is
        // read directly.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.says << "\n"
                                                                   << r.out << r.err;
    }
}

#ifndef _WIN32
// Output that cannot be written is a failure, whatever the verb; a FIFO is refused unread.
TEST_F(QvlTest, WriteErrorsAndSpecialFilesFail) {
    const std::string file = Path("FULL.QVL");
    WriteEverything(file + "\\!ALL", 0);
    // /dev/full takes an open but fails each write for want of space. The error may surface only
    // when buffered output is flushed at the end, so even the short text of --help has to be
    // checked. The message is still readable because standard error goes to its own file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump", file + "\\!ALL"}, {"info", file}, {"--help"}}) {
        const QvlResult r = RunQvl(args, nullptr, "/dev/full");
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("cannot write the output"), std::string::npos) << r.err;
    }
    const std::string fifo = Path("PIPE.QVL");
    // Nothing ever writes to this FIFO. Opening it for reading in the usual way would block, and
    // RunProgram waits without a time limit, so qvl has to look at the kind of file before it
    // opens it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const QvlResult r = RunQvl({"tables", fifo});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}
#endif

#ifndef _WIN32
// Runs qvl with a terminal as its standard input and types `lines` at its owner prompts (each
// once its prompt is shown), then end of input when `endInput`. `echoed` gets what the terminal
// showed.
QvlResult RunQvlOnTerminal(const std::vector<std::string>& args,
                           const std::vector<std::string>& lines, bool endInput,
                           std::string* echoed) {
    QvlResult r;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // Without a terminal the result keeps its status of -1, which matches no expected status, so
    // the caller's test fails instead of passing unrun.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    // Copied into a string because ptsname returns a pointer to storage that its next call may
    // overwrite.
    const std::string slave = ptsname(master);
    const std::string errPath = ::testing::TempDir() + "qvl_tty_" + std::to_string(getpid()) + "_" +
                                std::to_string(master) + ".err";
    const std::string outPath = errPath + ".out";
    const std::string program = QvlProgram();
    // The pointers lead into program and args, so both must stay alive and unchanged until
    // posix_spawn has returned.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard input is the terminal. The prompts go to the file for standard error, where
    // they can be counted while qvl runs, and what comes back through the master is then the echo
    // of the typing.
    posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child inherits the environment, and an owner found there would keep the prompt from
    // appearing.
    unsetenv("QVL_OWNER");
    pid_t pid;
    const bool started =
        posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // Reads the file for standard error anew at each call, since the child is still adding to it.
    auto prompts = [&] { return Occurrences(ReadWholeFile(errPath), "Owner of"); };
    std::vector<std::string> typed = lines;
    if (endInput) typed.push_back("\x04");  // the terminal's end-of-input character
    int ws = 0;
    bool ended = false;
    for (size_t i = 0; started && i < typed.size() && !ended; ++i) {
        // Typed only once the prompt is there: the prompt discards what was typed before it.
        const std::string text = typed[i] == "\x04" ? typed[i] : typed[i] + "\n";
        // Line i is due once i + 1 prompts are shown: the first needs one prompt, the second two.
        // The wait is bounded at 1000 rounds of 10 ms, about 10 seconds, and stops early when the
        // process ends, so a missing prompt cannot hold the loop for good.
        for (int wait = 0; wait < 1000 && prompts() <= i && !ended; ++wait) {
            // A success here also collects the exit status into ws. The process can be waited for
            // only once, so ended has to be remembered for the code below.
            ended = waitpid(pid, &ws, WNOHANG) == pid;
            usleep(10000);
        }
        // The prompt's text can be in the file a moment before qvl begins to read; the pause of
        // 100 ms lets it get there.
        usleep(100000);
        if (!ended) {
            EXPECT_EQ(write(master, text.data(), text.size()), ssize_t(text.size()));
        }
    }
    // Blocks until qvl ends, unless the loop has already collected it.
    if (started && !ended) waitpid(pid, &ws, 0);
    if (started) r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    char buf[4096];
    // With the master set not to block, the loop below ends when nothing is left to read instead
    // of waiting for more. The master is closed after that, because what it still held would be
    // lost.
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) echoed->append(buf, size_t(n));
    close(master);
    r.out = ReadWholeFile(outPath);
    r.err = ReadWholeFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}

// The owner prompt on a terminal: no echo, three tries, each wrong owner said as such, and end
// of input ends the prompt line.
TEST_F(QvlTest, OwnerPromptOnATerminal) {
    const std::string file = Path("SECRET.QVL");
    // An empty table is enough, as the test runs the tables verb and no record is read. The
    // declaration is a temporary and is gone before the first run.
    ASSERT_EQ(Op(*Secret(file), OP_CREATE), 0);
    struct Case {
        std::vector<std::string> lines;
        bool endInput;
        int status;
        const char* says;  // on stderr
        size_t prompts;
    };
    // A right owner ends the prompting at once, so the number of prompts is the number of lines
    // typed, and three wrong ones bring no fourth. With end of input there is one prompt; the text
    // looked for there is the end of the prompt, a line break, and qvl's message on a line of its
    // own.
    const Case cases[] = {
        {{"s3cret"}, false, 0, "", 1},
        {{"one", "s3cret"}, false, 0, "that owner does not decipher", 2},
        {{"one", "two", "three"}, false, 2, "another owner than the owner typed gives", 3},
        {{}, true, 2, ": \nqvl: ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? "end of input" : c.lines.back());
        std::string echoed;
        const QvlResult r = RunQvlOnTerminal({"tables", file}, c.lines, c.endInput, &echoed);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << "\n" << r.err;
        EXPECT_EQ(Occurrences(r.err, "Owner of"), c.prompts) << r.err;
        // This looks at what the terminal sent back, not at qvl's own output: an echo left on
        // would return the typed owner here.
        EXPECT_EQ(echoed.find("s3cret"), std::string::npos) << "the owner was echoed";
        if (c.status == 0) {
            EXPECT_NE(r.out.find("T "), std::string::npos) << r.out;
        }
    }
}
#endif

// Names are text like values: a field name with an accented letter is UTF-8 in every format.
// A "\!" after the name of a directory belongs to the path, as it does for the driver.
TEST_F(QvlTest, FieldNamesConvertAndDirectoriesMayHoldTheSeparator) {
    // The full name holds the separator twice: the first follows an existing directory and belongs
    // to the path, and the last one parts the file from table T. The directory has to exist before
    // the table is created.
    fs::create_directories(Path("a"));
    const std::string file = Path("a") + "\\!NAMES.QVL";
    auto d = orv::FileBuilder((file + "\\!T").c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Field("T:CAF\xC9", TYPE_INT32)
                 .Build();
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    d->SetInt("T:CAF\xC9", 7);
    ASSERT_EQ(Op(*d, OP_ADD), 0);
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);

    QvlResult r = RunQvl({"dump", file + "\\!T", "--format", "jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Byte C9 in the field name comes out as the UTF-8 pair C3 89, as E9 became C3 A9 in the
    // values.
    EXPECT_NE(r.out.find("\"T:CAF\xC3\x89\":7}"), std::string::npos) << r.out;
    r = RunQvl({"dump", file + "\\!T", "--format", "csv"});
    // Cuts the output at the first CR, which leaves the header line without its ending.
    EXPECT_EQ(r.out.substr(0, r.out.find('\r')), "@recno,T:CAF\xC3\x89");
    // No table is given here, though the path itself contains the separator; what follows it must
    // not be taken for a table name.
    r = RunQvl({"schema", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("table T\n"), std::string::npos) << "the file, not table UNNAMED\n"
                                                          << r.out;
}

}  // namespace
}  // namespace qvl::test

namespace qvl::test {
namespace {

// An array of structures: each element an object with the element's own values.
TEST_F(QvlTest, ArrayOfStructuresNestsPerElement) {
    const std::string file = Path("LINES.QVL");
    auto d = orv::FileBuilder((file + "\\!ORDER").c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Field("O:ID", TYPE_INT32)
                 .Group("O:LINE")
                 .Dim({2})
                 .Field("O:QTY", TYPE_INT16)
                 .Text("O:ITEM", 4)
                 .EndGroup()
                 .Build();
    ASSERT_TRUE(d);
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    d->ClearRecord();
    d->SetInt("O:ID", 9);
    // Element 2 of the structure lies one element size (6 bytes) after element 1.
    uint8_t* line = d->record() + d->field("O:LINE")->offset;
    // The two elements as stored, 2 bytes of number and 4 of text each, 2 * 6 = 12 in all. Numbers
    // have the low byte first: 5, 0 is 5, and FE FF is -2. The texts are padded with blanks to 4
    // bytes, and the dump gives them without the padding.
    const uint8_t image[12] = {5, 0, 't', 'e', 'a', ' ', 0xFE, 0xFF, 'p', 'o', 't', ' '};
    std::memcpy(line, image, sizeof image);
    ASSERT_EQ(Op(*d, OP_ADD), 0);
    const int32_t recno = orv::Call(*d, OP_POINTER);
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);

    QvlResult r = RunQvl({"dump", file + "\\!ORDER", "--format", "jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"@recno\":" + std::to_string(recno) +
                         ",\"O:ID\":9,\"O:LINE\":[{\"O:QTY\":5,\"O:ITEM\":\"tea\"},"
                         "{\"O:QTY\":-2,\"O:ITEM\":\"pot\"}]}\n");
    r = RunQvl({"dump", file + "\\!ORDER", "--format", "csv"});
    // The index stands with the structure, not with its fields, and the columns run through one
    // element before the next begins.
    EXPECT_EQ(r.out,
              "@recno,O:ID,O:LINE[1].O:QTY,O:LINE[1].O:ITEM,O:LINE[2].O:QTY,O:LINE[2].O:ITEM\r\n" +
                  std::to_string(recno) + ",9,5,tea,-2,pot\r\n");
}

// dump --key walks the entries of a key: in its order, each with its record, and leaves out
// the records the key makes no entry for.
TEST_F(QvlTest, DumpInKeyOrder) {
    // Each key tests something of its own. T:KNAME ignores case, allows duplicates and has
    // KEY_OPT, so the row with an empty name gets no entry. T:KID runs over the number descending,
    // the reverse of the order in which the rows are added.
    const std::string file = Path("K.QVL");
    auto d = orv::FileBuilder((file + "\\!T").c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Field("T:ID", TYPE_INT32)
                 .Text("T:NAME", 6)
                 .Key("T:KNAME", KEY_DUP | KEY_OPT | KEY_NOCASE, {2})
                 .Key("T:KID", 0, {-1})
                 .Build();
    ASSERT_TRUE(d);
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    const std::pair<int, const char*> rows[] = {{1, "pear"}, {2, "Apple"}, {3, ""}, {4, "apple"}};
    for (const auto& [id, name] : rows) {
        d->ClearRecord();
        d->SetInt("T:ID", id);
        d->SetText("T:NAME", name);
        ASSERT_EQ(Op(*d, OP_ADD), 0);
    }
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    // Collects the second column, T:ID, of each line after the header: from "7,2,Apple" it takes
    // the text between the first two commas, "2", and adds a blank. This splitting needs rows
    // without commas or line breaks in their values, which holds for the names used here.
    auto ids = [](const std::string& csv) {
        std::string out;
        size_t at = csv.find('\n');
        while (at != std::string::npos && at + 1 < csv.size()) {
            const size_t comma = csv.find(',', at + 1);
            const size_t next = csv.find(',', comma + 1);
            out += csv.substr(comma + 1, next - comma - 1) + " ";
            at = csv.find('\n', at + 1);
        }
        return out;
    };
    QvlResult r = RunQvl({"dump", file + "\\!T", "--format", "csv", "--key", "t:kname"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Apple and apple are equal to this key and come in the order they were added, 2 before 4;
    // pear follows, and row 3 is missing. The key name is given in small letters to show that its
    // case does not matter.
    EXPECT_EQ(ids(r.out), "2 4 1 ") << r.out;
    r = RunQvl({"dump", file + "\\!T", "--format", "csv", "--key", "T:KID", "--limit", "3"});
    // The limit counts entries in key order, so it keeps the three highest numbers and not the
    // first three rows. Row 3 is back, as this key has an entry for it.
    EXPECT_EQ(ids(r.out), "4 3 2 ") << r.out;
    EXPECT_TRUE(QvlCheckPasses(file));
}

}  // namespace
}  // namespace qvl::test
