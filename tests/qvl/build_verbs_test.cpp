// qvl build and qvl pack on files a program wrote: the keys a build completes, a unique key
// with duplicates, pack's truncation, and qvl check clean after each.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "tests/qvl/qvl_fixture.h"
#include "tests/qvl/qvl_runner.h"

namespace qvl::test {
namespace {

// Writes an ORDERS table through the calls a program makes, then runs qvl on the closed file and
// judges the exit status, the printed text and the entry counts. Orders fills the table inside a
// batch and returns its declaration still open. A test closes it before it runs a verb and opens
// it again to read through it, since Entries counts a key of an open table. After a finished build
// or pack, and after a refused build, the file must still pass qvl check.
class QvlBuildTest : public QvlFilesTest {
  protected:
    // ORDERS: ID (unique key KID), CUST (duplicates key KCUST), an index KI over CUST. The
    // records are appended, so no key has their entries yet.
    std::unique_ptr<orv::Declaration> Orders(const std::string& file, int records, int sameId) {
        auto d = orv::FileBuilder((file + "\\!ORDERS").c_str())
                     .Attributes(FILE_ATTR_CREATE)
                     .Field("O:ID", TYPE_INT32)
                     .Text("O:CUST", 12)
                     .Key("O:KID", 0, {1})
                     .Key("O:KCUST", KEY_DUP, {2})
                     .Key("O:KI", KEY_INDEX | KEY_DUP, {2})
                     .Build();
        EXPECT_EQ(orv::Call(*d, OP_CREATE, {}), 0);
        orv::Call(*d, OP_OPEN, {0x42});
        EXPECT_EQ(Orv_ERRORCODE(), 0);
        orv::Call(*d, OP_BATCH_BEGIN, {});
        for (int i = 0; i < records; ++i) {
            d->ClearRecord();
            // The first sameId records share ID 1 and the others carry their own index. With
            // sameId 0 each ID is distinct; with 3, records 0 to 2 hold 1 and record 3 holds 3,
            // which gives the unique key three equal values.
            d->SetInt("O:ID", i < sameId ? 1 : i);
            d->SetText("O:CUST", ("C" + std::to_string(i % 37)).c_str());
            orv::Call(*d, OP_APPEND, {});
            EXPECT_EQ(Orv_ERRORCODE(), 0);
        }
        orv::Call(*d, OP_BATCH_END, {});
        return d;
    }
    int32_t Entries(orv::Declaration& d, uint32_t key) {
        return orv::Call(d, OP_RECORDS_KEY, {orv::Slot(d.key(key))});
    }
};

TEST_F(QvlBuildTest, BuildCompletesTheKeysAndPackCutsTheFile) {
    const std::string file = Path("SHOP.QVL");
    auto d = Orders(file, 2000, 0);
    orv::Call(*d, OP_CLOSE, {});

    QvlResult r = RunQvl({"build", file + "\\!orders"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The plain build counts KID and KCUST; the index KI is built by the --key call below. The
    // message repeats the table name as it was typed.
    EXPECT_EQ(r.out, file + "\\!orders: 2 keys built, 2000 records\n");
    r = RunQvl({"build", file + "\\!ORDERS", "--key", "ki", "--full"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, file + "\\!ORDERS: key O:KI built, 2000 records\n");
    EXPECT_TRUE(QvlCheckPasses(file));

    orv::Call(*d, OP_OPEN, {0x42});
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(Entries(*d, k), 2000) << k;
    orv::Call(*d, OP_SET_FILE, {});
    orv::Call(*d, OP_BATCH_BEGIN, {});
    // Deleting 1900 of the 2000 records in file order leaves the 100 that pack must report.
    for (int i = 0; i < 1900; ++i) {
        orv::Call(*d, OP_NEXT, {});
        orv::Call(*d, OP_DELETE, {});
    }
    orv::Call(*d, OP_BATCH_END, {});
    orv::Call(*d, OP_CLOSE, {});
    const auto before = std::filesystem::file_size(file);
    r = RunQvl({"pack", file + "\\!ORDERS"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("packed, 2 keys built, 100 records\n"), std::string::npos) << r.out;
    EXPECT_LE(std::filesystem::file_size(file), before);
    EXPECT_NE(r.out.find(std::to_string(before) + " -> "), std::string::npos) << r.out;
    EXPECT_TRUE(QvlCheckPasses(file));
}

TEST_F(QvlBuildTest, DuplicatesAndWrongNames) {
    const std::string file = Path("DUP.QVL");
    auto d = Orders(file, 50, 3);
    orv::Call(*d, OP_CLOSE, {});
    QvlResult r = RunQvl({"build", file + "\\!ORDERS", "--key", "O:KID"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("duplicate a unique key (40)"), std::string::npos) << r.err;
    EXPECT_TRUE(QvlCheckPasses(file));
    r = RunQvl({"build", file + "\\!ORDERS", "--key", "NOSUCH"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no key NOSUCH"), std::string::npos) << r.err;
    r = RunQvl({"build", file + "\\!NOTABLE"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Status 2 is for a command line qvl does not accept; the failures above, met while working on
    // the file, give 1.
    r = RunQvl({"pack", file + "\\!ORDERS", "--full"});
    EXPECT_EQ(r.status, 2) << "pack takes no --full";
}

}  // namespace
}  // namespace qvl::test
