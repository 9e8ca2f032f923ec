/*
 * Prepares and cleans up the table tests and builds the declarations they work on. SetUp links the
 * handlers and installs the driver entry before a test issues its first statement, then makes the
 * scratch directory. TearDown checks the data files left there and drops the directory last,
 * because the check reads from it. Both customer builders go through one helper, so their tables
 * differ only in the memo.
 */
#include "tests/tables/tables_fixture.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>

#include "interface/entry.h"
#include "interface/handlers_tables.h"
#include "tests/qvl/qvl_runner.h"

namespace qvl::test {

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void InstallDriver() {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
}

void TablesTest::SetUp() {
    InstallDriver();
    scratch_ = std::make_unique<ScratchDir>("tables");
}

void TablesTest::TearDown() {
    std::error_code ec;
    // A test that has already failed skips the check, as an ASSERT may have ended it with its
    // tables half written.
    if (checkFiles_ && !HasFailure()) {
        for (const auto& entry : fs::recursive_directory_iterator(scratch_->path(), ec)) {
            std::string ext = entry.path().extension().string();
            // Upper case lets "data.qvl" match too; toupper is undefined for negative char values,
            // hence the unsigned cast.
            for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (entry.is_regular_file() && ext == ".QVL") {
                EXPECT_TRUE(QvlCheckPasses(entry.path().string()));
            }
        }
    }
    scratch_.reset();
}

namespace {
std::unique_ptr<orv::Declaration> CustomerTable(const std::string& name, bool memo) {
    orv::FileBuilder b(name.c_str());
    b.Attributes(FILE_ATTR_CREATE)
        .Field("CUS:ID", TYPE_INT32)
        .Text("CUS:NAME", 20)
        .Decimal("CUS:BAL", 5, 2)
        .Key("CUS:KID", 0, {1});
    if (memo) b.Memo("CUS:NOTES", 100, 0);
    return b.Build();
}
}  // namespace

std::unique_ptr<orv::Declaration> Customers(const std::string& name) {
    return CustomerTable(name, false);
}

std::unique_ptr<orv::Declaration> CustomersWithMemo(const std::string& name) {
    return CustomerTable(name, true);
}

std::unique_ptr<orv::Declaration> Pictures(const std::string& name) {
    return orv::FileBuilder(name.c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("PIC:ID", TYPE_INT32)
        .Memo("PIC:DATA", 0, MEMO_BLOB)
        .Build();
}

int32_t AddCustomer(orv::Declaration& d, int32_t id, const char* name) {
    // CUS:BAL is not set below, so the new record takes whatever the clear leaves in it.
    d.ClearRecord();
    d.SetInt("CUS:ID", id);
    d.SetText("CUS:NAME", name);
    return Op(d, OP_ADD);
}

}  // namespace qvl::test
