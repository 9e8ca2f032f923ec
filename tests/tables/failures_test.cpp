// Whole-table operations that fail: on a damaged file, when writes fail, or when the table is
// missing. A failure reports itself, writes nothing to the file it failed on, leaves no registry
// entry or pending code behind, and never leaves a table half in one file and half in another.
#include <fstream>
#include <functional>

#include "engine/store_file.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "platform/fault_platform.h"
#include "tables/open_file_registry.h"
#include "tables/store_ops.h"
#include "tables/table.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

class FailureTest : public TablesTest {
  protected:
    // Points the header's root at a page in no region: every read of the tree meets damage.
    static void DamageRoot(const std::string& path) {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        const uint32_t root = 0x00FFFFF0;
        f.seekp(28);
        f.write(reinterpret_cast<const char*>(&root), 4);
    }
    static int ListedEntries() {
        int n = 0;
        for (OpenFileEntry* e = RegistryHead(false); e != nullptr; e = e->next) ++n;
        return n;
    }
    std::unique_ptr<orv::Declaration> Filled(const std::string& name, int n) {
        auto d = Customers(name);
        EXPECT_EQ(Op(*d, OP_CREATE), 0);
        EXPECT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(AddCustomer(*d, i, "r"), 0);
        EXPECT_EQ(Op(*d, OP_CLOSE), 0);
        return d;
    }
    // The record count of a table, or -(open error).
    int32_t Records(const std::string& name) {
        auto d = Customers(name);
        const int32_t e = Op(*d, OP_OPEN, {kShared});
        if (e != 0) return -e;
        const int32_t n = Num(*d, OP_RECORDS);
        EXPECT_EQ(Op(*d, OP_CLOSE), 0);
        return n;
    }
};

// Open, remove and copy on a file whose header is damaged: each reports 90 with the site code,
// writes nothing, keeps no registry entry, and leaves nothing pending on the declaration.
TEST_F(FailureTest, OperationsOnADamagedFileReport90AndLeaveNothingBehind) {
    SkipFileCheck();  // damaged on purpose
    const std::string file = Path("DATA.QVL");
    auto a = Filled(file + "\\!A", 2);
    auto b = Filled(file + "\\!B", 1);
    DamageRoot(file);
    const std::string image = ReadFileBytes(file);
    const int before = ListedEntries();

    struct {
        const char* what;
        std::function<int32_t()> run;
    } cases[] = {
        {"open", [&] { return Op(*a, OP_OPEN, {kShared}); }},
        {"open again", [&] { return Op(*b, OP_OPEN, {kShared}); }},
        {"remove", [&] { return Op(*a, OP_REMOVE); }},
        {"copy from it", [&] { return OpText(*a, OP_COPY, Path("OTHER.QVL") + "\\!A"); }},
        {"rename in it", [&] { return OpText(*a, OP_RENAME, file + "\\!C"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), 90);
        EXPECT_EQ(std::string(Orv_FILEERRORCODE()), "1735") << "the site code of the damage";
        EXPECT_EQ(ListedEntries(), before) << "no registry entry stays behind";
        EXPECT_EQ(+a->decl()->fcb->pendingCorruption, 0u) << "the table is closed again";
        EXPECT_FALSE(tables::IsOpen(*a->decl()->fcb));
        EXPECT_EQ(ReadFileBytes(file), image) << "nothing was written";
    }
    EXPECT_FALSE(fs::exists(Path("OTHER.QVL"))) << "a failed copy leaves no target behind";
}

// An open that fails on a 0-byte file (a new, empty file) writes nothing to it, so that a
// create still finds a new file; a copy that fails leaves no empty target behind.
TEST_F(FailureTest, AFailedOpenOrCopyWritesNothing) {
    const std::string empty = Path("EMPTY.QVL");
    { std::ofstream touch(empty, std::ios::binary); }
    auto d = Customers(empty + "\\!T");
    EXPECT_EQ(Op(*d, OP_OPEN, {kShared}), err::kFileNotFound);
    EXPECT_EQ(fs::file_size(empty), 0u) << "nothing was written to the file of a failed open";
    EXPECT_EQ(Op(*d, OP_CREATE), 0) << "the file is still a new, empty one";
    EXPECT_EQ(Records(empty + "\\!T"), 0);

    auto missing = Customers(Path("SRC.QVL") + "\\!NOSUCH");
    auto src = Filled(Path("SRC.QVL") + "\\!T", 1);
    EXPECT_EQ(OpText(*missing, OP_COPY, Path("NEW.QVL") + "\\!T"), err::kFileNotFound);
    EXPECT_FALSE(fs::exists(Path("NEW.QVL"))) << "the copy made no target file";
}

// Create reports the error of its commit; the file is left as a new, empty one.
TEST_F(FailureTest, CreateReportsItsCommitsError) {
    const std::string file = Path("DATA.QVL");
    auto d = Customers(file);
    {
        platform::FaultPlatform faults;
        platform::ScopedInstall use(faults);
        faults.AddRule({.op = platform::FaultOp::kWrite, .sticky = true, .pathContains = "DATA"});
        EXPECT_EQ(Op(*d, OP_CREATE), 29);
    }
    auto again = Customers(file);
    EXPECT_EQ(Op(*again, OP_OPEN, {kShared}), err::kFileNotFound) << "no table, and no damage";
    EXPECT_EQ(Op(*again, OP_CREATE), 0);
}

// A rename to another file whose commit fails at either file leaves the table whole in the
// source (and, if at all, whole in the target).
TEST_F(FailureTest, RenameToAnotherFileKeepsTheTableWholeWhenACommitFails) {
    for (const char* failing : {"TWO", "ONE"}) {
        SCOPED_TRACE(failing);
        const std::string one = Path(std::string("ONE_") + failing + ".QVL");
        const std::string two = Path(std::string("TWO_") + failing + ".QVL");
        auto a = Filled(one + "\\!A", 3);
        auto keep = Filled(one + "\\!KEEP", 1);
        auto other = Filled(two + "\\!OTHER", 1);
        {
            platform::FaultPlatform faults;
            platform::ScopedInstall use(faults);
            faults.AddRule({.op = platform::FaultOp::kWrite,
                            .sticky = true,
                            .pathContains = std::string(failing) + "_"});
            EXPECT_EQ(OpText(*a, OP_RENAME, two + "\\!A"), 29);
        }
        EXPECT_EQ(Records(one + "\\!A"), 3) << "the source keeps the whole table";
        EXPECT_EQ(Records(two + "\\!A"), -2) << "the target does not have it";
        EXPECT_EQ(Records(two + "\\!OTHER"), 1);
        EXPECT_EQ(ListedEntries(), 0);
    }
}

// Empty drops the current record and gives back its hold.
TEST_F(FailureTest, EmptyReleasesTheHold) {
    auto d = Customers(Path("DATA"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(AddCustomer(*d, 1, "held"), 0);
    const int32_t p = Num(*d, OP_POINTER);
    ASSERT_EQ(Op(*d, OP_HOLD), 0);
    ASSERT_EQ(Op(*d, OP_GET_POINTER, {p}), 0);
    Drv_FCB& fcb = *d->decl()->fcb;
    ASSERT_TRUE(fcb.opFlags & tables::kOpHeld);
    ASSERT_EQ(Op(*d, OP_EMPTY), 0);
    EXPECT_FALSE(fcb.opFlags & tables::kOpHeld);
    EXPECT_EQ(+fcb.file->itemLockDepth, 0u) << "the record's item lock was given back";
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

// A declaration that meets damage and closes drops the file's uncommitted changes; another
// declaration whose deferred changes went with them is told so with 90, not left to believe
// they were committed.
TEST_F(FailureTest, CloseAfterDamageReportsLostChangesToTheOtherDeclarations) {
    SkipFileCheck();  // damaged on purpose
    const std::string file = Path("DATA.QVL");
    auto a = Filled(file + "\\!A", 1);
    auto b = Filled(file + "\\!B", 1);
    auto c = Filled(file + "\\!C", 1);
    ASSERT_EQ(Op(*a, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(Op(*b, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(Op(*c, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(Op(*b, OP_BATCH_BEGIN), 0);
    ASSERT_EQ(AddCustomer(*b, 2, "deferred"), 0);
    // A meets damage (as a broken invariant would raise it) and closes.
    a->decl()->fcb->pendingCorruption = 1735;
    EXPECT_EQ(Op(*a, OP_CLOSE), 0);
    EXPECT_EQ(Op(*b, OP_BATCH_END), err::kCorrupt)
        << "B's deferred add was dropped with the file's changes";
    EXPECT_EQ(std::string(Orv_FILEERRORCODE()), "1735");
    EXPECT_EQ(Op(*c, OP_CLOSE), 0) << "C had nothing to lose";
    EXPECT_EQ(Op(*b, OP_CLOSE), 0);
    EXPECT_EQ(Op(*b, OP_OPEN, {kShared}), 0) << "the close cleared B's code";
    EXPECT_EQ(Num(*b, OP_RECORDS), 1);
    EXPECT_EQ(Op(*b, OP_CLOSE), 0);
}

// A copy that meets damage in its target leaves nothing pending on the (undamaged) source and
// no registry entry for the target.
TEST_F(FailureTest, CopyIntoADamagedTargetLeavesTheSourceUsable) {
    SkipFileCheck();  // damaged on purpose
    auto src = Filled(Path("SRC.QVL") + "\\!T", 2);
    auto dst = Filled(Path("DST.QVL") + "\\!T", 1);
    DamageRoot(Path("DST.QVL"));
    EXPECT_EQ(OpText(*src, OP_COPY, Path("DST.QVL") + "\\!T"), err::kCorrupt);
    EXPECT_EQ(std::string(Orv_FILEERRORCODE()), "1735");
    EXPECT_EQ(ListedEntries(), 0);
    EXPECT_EQ(Op(*src, OP_OPEN, {kShared}), 0) << "the source opens";
    EXPECT_EQ(Num(*src, OP_RECORDS), 2);
    EXPECT_EQ(Op(*src, OP_CLOSE), 0);
}

}  // namespace
}  // namespace qvl::test
