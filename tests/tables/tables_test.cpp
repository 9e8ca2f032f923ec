// Table names, the multi-table file, and the operations on whole tables: remove, empty, copy,
// rename; and an add that finds its table damaged.
#include <cstring>

#include "engine/record.h"
#include "engine/store_file.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"
#include "tables/table_names.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

class NamesTest : public TablesTest {};

TEST_F(NamesTest, ParseSplitsFileAndTable) {
    // A directory path that holds the separator: "A" is a directory, so the "\\!" after it
    // belongs to the path.
    const std::string odd = Path("A\\!B");
    fs::create_directories(Path("A"));
    fs::create_directories(odd);
    // The first separator after the directory path divides the name, so "DATA.DAT\!T\!U" gives the
    // table "T\!U". An extension is added only where there is none, the table name is turned to
    // upper case, and a missing or empty table part becomes UNNAMED.
    struct {
        std::string name, file, table;
    } cases[] = {
        {"DATA.QVL\\!customers", "DATA.QVL", "CUSTOMERS"}, {"DATA", "DATA.QVL", "UNNAMED"},
        {"DATA.DAT\\!T\\!U", "DATA.DAT", "T\\!U"},         {"DATA\\!", "DATA.QVL", "UNNAMED"},
        {odd + "/FILE\\!t", odd + "/FILE.QVL", "T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tables::ParsedName p;
        ASSERT_EQ(tables::ParseTableName(c.name.c_str(), p), 0);
        EXPECT_EQ(p.file, c.file);
        EXPECT_EQ(p.table, c.table);
    }
    // A fresh result, so nothing from the last case is carried into the check of the empty name.
    tables::ParsedName p;
    EXPECT_NE(tables::ParseTableName("", p), 0) << "the host's name check decides";
}

TEST_F(NamesTest, FullNameAndDirectoryWithSeparator) {
    const std::string odd = Path("A\\!B");
    fs::create_directories(Path("A"));
    fs::create_directories(odd);
    // Neither the extension nor the upper case is given here; both must show up in the name read
    // back below.
    auto t = Customers(odd + "/FILE\\!orders");
    ASSERT_EQ(Op(*t, OP_CREATE), 0);
    ASSERT_EQ(Op(*t, OP_OPEN, {kShared}), 0);
    // OP_NAME reports the resolved name, not the declared one: "FILE\!orders" comes back as
    // "FILE.QVL\!ORDERS", with the separator inside the directory untouched.
    EXPECT_EQ(TextResult(*t, OP_NAME), odd + "/FILE.QVL\\!ORDERS");
    EXPECT_EQ(Op(*t, OP_CLOSE), 0);
    EXPECT_TRUE(fs::exists(odd + "/FILE.QVL"));

    auto u = Customers(Path("PLAIN"));
    ASSERT_EQ(Op(*u, OP_CREATE), 0);
    ASSERT_EQ(Op(*u, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(TextResult(*u, OP_NAME), Path("PLAIN.QVL")) << "UNNAMED carries no table part";
    EXPECT_EQ(Op(*u, OP_CLOSE), 0);
}

TEST_F(NamesTest, ListingCopiesNamesByLength) {
    auto a = Customers(Path("DATA.QVL") + "\\!BETA");
    auto b = Customers(Path("DATA.QVL") + "\\!ALPHA");
    ASSERT_EQ(Op(*a, OP_CREATE), 0);
    ASSERT_EQ(Op(*b, OP_CREATE), 0);
    ASSERT_EQ(Op(*a, OP_OPEN, {kShared}), 0);
    // A table number of 16,777,216 or more: the byte after the name is no terminator then.
    StoreFile& f = *a->decl()->fcb->file;
    // The name is inserted straight into the store, without a statement that would prepare the
    // file for writing, so the test enters writer mode itself.
    tables::EnterWriterMode(f);
    // 0x01020304 is 16,909,060 and has no zero byte in any position, so a name read up to a
    // terminator would run on into the number.
    tables::InsertTableName(f, "GAMMA", tables::NativeToStored(0x01020304));
    std::vector<std::string> names;
    // The same string says where the listing continues and receives the next name. ALPHA comes out
    // before BETA although it was created second: the order is that of the names, not of creation.
    std::string name;
    while (tables::NextTableName(f, name, name)) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"ALPHA", "BETA", "GAMMA"}));
    uint32_t number = 0;
    ASSERT_NE(tables::FindTable(f, "GAMMA", &number), nullptr);
    EXPECT_EQ(tables::StoredToNative(number), 0x01020304u);
    // GAMMA has a name but no definition or records. The file is abandoned before the close, since
    // this test does not skip the file check at the end.
    tables::AbandonFile(f);
    EXPECT_EQ(Op(*a, OP_CLOSE), 0);
}

class WholeTableTest : public TablesTest {
  protected:
    // Creates the table and returns it open, with IDs 0 to n-1 added. The last add leaves its
    // record current, so a caller can read OP_POINTER for the last number issued. The checks are
    // EXPECTs because an ASSERT cannot be used in a function that returns a value. Callers close
    // the table before they remove, copy or rename it.
    std::unique_ptr<orv::Declaration> Filled(const std::string& name, int n) {
        auto d = Customers(name);
        EXPECT_EQ(Op(*d, OP_CREATE), 0);
        EXPECT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(AddCustomer(*d, i, "r"), 0);
        return d;
    }
};

TEST_F(WholeTableTest, RemovingTheLastTableDeletesTheFile) {
    const std::string file = Path("DATA.QVL");
    auto a = Filled(file + "\\!A", 3);
    auto b = Filled(file + "\\!B", 2);
    ASSERT_EQ(Op(*a, OP_CLOSE), 0);
    ASSERT_EQ(Op(*b, OP_CLOSE), 0);

    ASSERT_EQ(Op(*a, OP_REMOVE), 0);
    EXPECT_TRUE(fs::exists(file));
    // The file still exists for B, yet the error is the one for a missing file: a missing table
    // and a missing file are reported alike.
    EXPECT_EQ(Op(*a, OP_OPEN, {kShared}), err::kFileNotFound) << "the removed table is gone";
    ASSERT_EQ(Op(*b, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*b, OP_RECORDS), 2) << "the other table keeps its records";
    ASSERT_EQ(Op(*b, OP_CLOSE), 0);

    ASSERT_EQ(Op(*b, OP_REMOVE), 0);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(WholeTableTest, EmptyLeavesAFreshTable) {
    auto a = Filled(Path("DATA"), 5);
    ASSERT_EQ(Op(*a, OP_EMPTY), 0);
    EXPECT_EQ(Num(*a, OP_RECORDS), 0);
    // ID 1 was among the five records before (0 to 4). The key on ID is unique, so this add
    // succeeds only if the empty cleared the key entries along with the records.
    ASSERT_EQ(AddCustomer(*a, 1, "again"), 0);
    EXPECT_EQ(Num(*a, OP_RECORDS), 1);
    ASSERT_EQ(Op(*a, OP_CLOSE), 0);
    ASSERT_EQ(Op(*a, OP_OPEN, {kShared}), 0) << "the definition was written again";
    EXPECT_EQ(Num(*a, OP_RECORDS), 1);
    EXPECT_EQ(Op(*a, OP_CLOSE), 0);
}

TEST_F(WholeTableTest, CopyReplacesAnExistingTableAndNumbersLieAboveTheTarget) {
    const std::string src = Path("SRC.QVL"), dst = Path("DST.QVL");
    auto s = Filled(src + "\\!T", 4);
    std::vector<int32_t> srcPointers;
    auto t = Filled(dst + "\\!T", 1);
    auto other = Filled(dst + "\\!OTHER", 6);
    // The six adds to OTHER were the last ones in the target file, so its current record number
    // stands for the highest issued there. It has to be read before the close.
    const int32_t highestIssued = Num(*other, OP_POINTER);
    ASSERT_EQ(Op(*s, OP_CLOSE), 0);
    ASSERT_EQ(Op(*t, OP_CLOSE), 0);
    ASSERT_EQ(Op(*other, OP_CLOSE), 0);

    // The declaration names the source and the pushed string the target. Both tables are called T,
    // so only the file part tells them apart.
    ASSERT_EQ(OpText(*s, OP_COPY, dst + "\\!T"), 0);
    ASSERT_EQ(Op(*t, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*t, OP_RECORDS), 4) << "the copy replaced the target table";
    // Every copied record number lies above all the target had issued, and the numbers the
    // target issues next lie above the copied ones.
    StoreFile& f = *t->decl()->fcb->file;
    uint8_t prefix[5];
    // Keys begin with the table number in its stored byte order. It is copied as it lies in the
    // FCB, without a conversion, and the kind byte follows.
    std::memcpy(prefix, &t->decl()->fcb->tableNumber, 4);
    prefix[4] = tables::kKindData;
    int found = 0;
    uint32_t highestCopied = 0;
    // Data records of one table share these five bytes, so the walk ends at the first record that
    // differs. The record number comes next in the key, most significant byte first, which is why
    // it is read from offset 5 with GetBE32.
    for (Record* r = tables::FindNext(f, prefix, 5);
         r != nullptr && std::memcmp(r->Bytes(), prefix, 5) == 0; r = tables::NextRecord(f, r)) {
        const uint32_t n = tables::GetBE32(r->Bytes() + 5);
        EXPECT_GT(n, static_cast<uint32_t>(highestIssued));
        highestCopied = std::max(highestCopied, n);
        ++found;
    }
    EXPECT_EQ(found, 4);
    ASSERT_EQ(AddCustomer(*t, 9, "new"), 0);
    // The add must continue after the copied numbers; issuing one of them again would give two
    // records the same key.
    EXPECT_GT(static_cast<uint32_t>(Num(*t, OP_POINTER)), highestCopied);
    ASSERT_EQ(Op(*t, OP_CLOSE), 0);

    ASSERT_EQ(Op(*s, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*s, OP_RECORDS), 4) << "a copy leaves the source alone";
    EXPECT_EQ(Op(*s, OP_CLOSE), 0);
}

TEST_F(WholeTableTest, CopyFromAMissingTableLeavesTheTargetAlone) {
    auto t = Filled(Path("DST.QVL") + "\\!T", 2);
    auto keep = Filled(Path("DST.QVL") + "\\!KEEP", 1);
    ASSERT_EQ(Op(*t, OP_CLOSE), 0);
    ASSERT_EQ(Op(*keep, OP_CLOSE), 0);
    // The missing source and the target lie in the same file, so the file opens and the failure
    // comes from the table alone. The copy has to find that out before it removes T.
    auto missing = Customers(Path("DST.QVL") + "\\!MISSING");
    EXPECT_EQ(OpText(*missing, OP_COPY, Path("DST.QVL") + "\\!T"), err::kFileNotFound);
    ASSERT_EQ(Op(*t, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*t, OP_RECORDS), 2) << "the table the copy would have replaced is still there";
    EXPECT_EQ(Op(*t, OP_CLOSE), 0);
}

TEST_F(WholeTableTest, RenameOntoAnExistingTableIsRefusedAndWithinTheFileKeepsNumbers) {
    const std::string file = Path("DATA.QVL");
    auto a = Filled(file + "\\!A", 3);
    // The number of the third record, kept to look that record up again under the table's new
    // name.
    const int32_t last = Num(*a, OP_POINTER);
    auto b = Filled(file + "\\!B", 1);
    ASSERT_EQ(Op(*a, OP_CLOSE), 0);
    ASSERT_EQ(Op(*b, OP_CLOSE), 0);

    // Both tables are closed by now, so the image holds everything written. Comparing the bytes
    // also catches a change that the record counts below would miss.
    const std::string image = ReadFileBytes(file);
    EXPECT_EQ(OpText(*a, OP_RENAME, file + "\\!B"), err::kAccessDenied);
    EXPECT_EQ(ReadFileBytes(file), image) << "nothing changed";
    ASSERT_EQ(Op(*a, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*a, OP_RECORDS), 3);
    ASSERT_EQ(Op(*a, OP_CLOSE), 0);
    ASSERT_EQ(Op(*b, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*b, OP_RECORDS), 1);
    ASSERT_EQ(Op(*b, OP_CLOSE), 0);

    ASSERT_EQ(OpText(*a, OP_RENAME, file + "\\!C"), 0);
    EXPECT_EQ(Op(*a, OP_OPEN, {kShared}), err::kFileNotFound);
    auto c = Customers(file + "\\!C");
    ASSERT_EQ(Op(*c, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*c, OP_RECORDS), 3);
    // Fetching by the number taken before the rename works only if the records were not numbered
    // anew.
    EXPECT_EQ(Op(*c, OP_GET_POINTER, {last}), 0) << "a rename keeps record numbers";
    EXPECT_EQ(Op(*c, OP_CLOSE), 0);
}

TEST_F(WholeTableTest, RenameToAnotherFileMovesTheRecords) {
    auto a = Filled(Path("ONE.QVL") + "\\!A", 3);
    // KEEP stays behind in ONE.QVL, so the file still holds a table after the move and the open of
    // A fails for want of the table.
    auto keep = Filled(Path("ONE.QVL") + "\\!KEEP", 1);
    ASSERT_EQ(Op(*a, OP_CLOSE), 0);
    ASSERT_EQ(Op(*keep, OP_CLOSE), 0);
    ASSERT_EQ(OpText(*a, OP_RENAME, Path("TWO.QVL") + "\\!A"), 0);
    EXPECT_EQ(Op(*a, OP_OPEN, {kShared}), err::kFileNotFound);
    auto moved = Customers(Path("TWO.QVL") + "\\!A");
    ASSERT_EQ(Op(*moved, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*moved, OP_RECORDS), 3);
    const Drv_FCB& fcb = *moved->decl()->fcb;
    uint8_t key[6];
    // The collation key is the table number, the kind and a 1. The number comes from the FCB of
    // the moved table, as it belongs to the new file.
    std::memcpy(key, &fcb.tableNumber, 4);
    key[4] = tables::kKindCollation;
    key[5] = 1;
    EXPECT_EQ(tables::FindExact(*fcb.file, key, sizeof key), nullptr)
        << "a renamed table has no collation record";
    EXPECT_EQ(Op(*moved, OP_CLOSE), 0);
}

TEST_F(WholeTableTest, WholeFileCopy) {
    // Neither name has a table part, so the UNNAMED table of DATA.QVL is copied to the UNNAMED
    // table of COPY.QVL.
    auto a = Filled(Path("DATA"), 2);
    ASSERT_EQ(Op(*a, OP_CLOSE), 0);
    ASSERT_EQ(OpText(*a, OP_COPY, Path("COPY")), 0);
    auto c = Customers(Path("COPY"));
    ASSERT_EQ(Op(*c, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*c, OP_RECORDS), 2);
    EXPECT_EQ(Op(*c, OP_CLOSE), 0);
}

TEST_F(WholeTableTest, OpenWithTheCreateBitKeepsAnExistingTable) {
    const std::string file = Path("DATA.QVL");
    auto a = Filled(file + "\\!A", 3);
    ASSERT_EQ(Op(*a, OP_CLOSE), 0);
    // 0x142 is kShared (0x42) plus the create bit 0x100. The three records must survive, so the
    // bit makes only what is missing.
    ASSERT_EQ(Op(*a, OP_OPEN, {0x142}), 0);
    EXPECT_EQ(Num(*a, OP_RECORDS), 3);
    ASSERT_EQ(Op(*a, OP_CLOSE), 0);
    auto b = Customers(file + "\\!B");
    ASSERT_EQ(Op(*b, OP_OPEN, {0x142}), 0) << "a missing table is made";
    EXPECT_EQ(Num(*b, OP_RECORDS), 0);
    EXPECT_EQ(Op(*b, OP_CLOSE), 0);
    auto c = Customers(Path("NEW.QVL"));
    ASSERT_EQ(Op(*c, OP_OPEN, {0x142}), 0) << "and a missing file";
    EXPECT_EQ(Op(*c, OP_CLOSE), 0);
}

// The collation record carries the OEM setting the table was made with; empty and rename
// leave the table without one.
TEST_F(WholeTableTest, CollationRecordKeepsTheOemSetting) {
    const std::string name = Path("DATA.QVL") + "\\!T";
    auto oem = orv::FileBuilder(name.c_str())
                   .Attributes(FILE_ATTR_CREATE | FILE_ATTR_OEM)
                   .Text("T:NAME", 10)
                   .Build();
    ASSERT_EQ(Op(*oem, OP_CREATE), 0);
    // Same name and field, but without the OEM attribute, so an OEM flag in the FCB after the open
    // can only come from the file.
    auto plain = orv::FileBuilder(name.c_str()).Text("T:NAME", 10).Build();
    ASSERT_EQ(Op(*plain, OP_OPEN, {kShared}), 0);
    Drv_FCB& fcb = *plain->decl()->fcb;
    EXPECT_TRUE(fcb.attributes & FCB_ATTR_OEM) << "the stored setting wins over the declaration";
    uint8_t key[6];
    std::memcpy(key, &fcb.tableNumber, 4);
    key[4] = tables::kKindCollation;
    key[5] = 1;
    const Record* c = tables::FindExact(*fcb.file, key, sizeof key);
    ASSERT_NE(c, nullptr);
    // The data is one byte for the OEM setting, here 1, followed by the collation table.
    EXPECT_EQ(c->DataLength(), 1u + kCollationSize);
    EXPECT_EQ(c->Data()[0], 1);
    ASSERT_EQ(Op(*plain, OP_EMPTY), 0);
    // The key was built before the empty, so this looks under the number the table had then.
    EXPECT_EQ(tables::FindExact(*fcb.file, key, sizeof key), nullptr) << "empty drops it";
    EXPECT_EQ(Op(*plain, OP_CLOSE), 0);
}

// An add that finds the data statistics record gone refuses with 5 and takes back only its own
// record: the table's other records stay.
TEST_F(WholeTableTest, AddWithoutStatisticsRecordRemovesOnlyItsOwnRecord) {
    SkipFileCheck();  // the file is damaged on purpose
    auto a = Filled(Path("DATA"), 3);
    Drv_FCB& fcb = *a->decl()->fcb;
    StoreFile& f = *fcb.file;
    uint8_t key[6];
    std::memcpy(key, &fcb.tableNumber, 4);
    key[4] = tables::kKindStatistics;
    key[5] = tables::kSubjectData;
    // The statistics record is deleted directly in the store, so writer mode must be entered
    // first.
    tables::EnterWriterMode(f);
    Record* stats = tables::FindExact(f, key, sizeof key);
    ASSERT_NE(stats, nullptr);
    tables::DeleteRecord(f, stats);

    // ID 99 is not in use, so the refusal is not a duplicate key; it comes from the missing
    // statistics.
    EXPECT_EQ(AddCustomer(*a, 99, "refused"), err::kAccessDenied);
    EXPECT_EQ(Num(*a, OP_POINTER), 0);
    uint8_t prefix[5];
    std::memcpy(prefix, &fcb.tableNumber, 4);
    prefix[4] = tables::kKindData;
    int left = 0;
    // The length is tested before the bytes, so that a record with a key shorter than the prefix
    // is never compared past its end.
    for (Record* r = tables::FindNext(f, prefix, 5);
         r != nullptr && r->keyLength >= 5 && std::memcmp(r->Bytes(), prefix, 5) == 0;
         r = tables::NextRecord(f, r))
        ++left;
    // Three records were there before; a fourth would mean that the refused add left its own
    // behind.
    EXPECT_EQ(left, 3);
    EXPECT_EQ(Op(*a, OP_CLOSE), 0);
}

}  // namespace
}  // namespace qvl::test
