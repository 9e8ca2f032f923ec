// Damaged and foreign files: a page overwritten under an open table, a file that is not a
// Quorvel file, a wrong owner, a missing table.
#include <fstream>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

class DamageTest : public TablesTest {
  protected:
    static void WriteAt(const std::string& path, std::streamoff at, const std::string& bytes) {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(at);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static uint32_t Le32(const std::string& s, size_t at) {
        return uint32_t{static_cast<uint8_t>(s[at])} |
               uint32_t{static_cast<uint8_t>(s[at + 1])} << 8 |
               uint32_t{static_cast<uint8_t>(s[at + 2])} << 16 |
               uint32_t{static_cast<uint8_t>(s[at + 3])} << 24;
    }
};

TEST_F(DamageTest, GarbagePageFailsWith90UntilCloseAndNothingIsWritten) {
    SkipFileCheck();  // the file is damaged on purpose
    const std::string file = Path("DATA.QVL");
    auto d = Customers(file);
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(AddCustomer(*d, i, "damage"), 0);
    const int32_t p = Num(*d, OP_POINTER);
    // Closed and opened again, the file has no pending log, whose image of the root would
    // hide the damage at its home.
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);

    // Overwrite the root page with garbage and raise the change counter, as another process's
    // commit would, so that the open table reads the page again.
    std::string image = ReadFileBytes(file);
    const uint32_t root = Le32(image, 28);
    WriteAt(file, 512 + 256 * static_cast<std::streamoff>(root), std::string(256, '\x5A'));
    const uint32_t changes = Le32(image, 24) + 1;
    WriteAt(file, 24, std::string(reinterpret_cast<const char*>(&changes), 4));
    image = ReadFileBytes(file);

    EXPECT_EQ(Op(*d, OP_GET_POINTER, {p}), err::kCorrupt);
    const std::string site = Orv_FILEERRORCODE();
    EXPECT_FALSE(site.empty());
    EXPECT_GT(std::stoi(site), 0) << "the file error carries the site code";
    EXPECT_EQ(+d->decl()->fcb->pendingCorruption, static_cast<uint32_t>(std::stoi(site)));

    EXPECT_EQ(AddCustomer(*d, 100, "later"), err::kCorrupt);
    EXPECT_EQ(Orv_FILEERRORCODE(), site);
    EXPECT_EQ(Num(*d, OP_RECORDS), 0);
    EXPECT_EQ(Orv_ERRORCODE(), err::kCorrupt);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0) << "close still closes";
    EXPECT_EQ(+d->decl()->fcb->pendingCorruption, 0u);
    EXPECT_FALSE(d->decl()->fcb->opFlags & 1);
    EXPECT_EQ(ReadFileBytes(file), image) << "nothing was written to the damaged file";
}

TEST_F(DamageTest, ForeignFileWrongOwnerAndMissingTable) {
    SkipFileCheck();  // not data files, or files under an owner
    const std::string foreign = Path("TEXT.QVL");
    {
        std::ofstream out(foreign, std::ios::binary);
        for (int i = 0; i < 100; ++i) out << "this is not a data file\n";
    }
    auto f = Customers(foreign);
    EXPECT_EQ(Op(*f, OP_OPEN, {kShared}), err::kNotDataFile);

    const std::string secret = Path("SECRET.QVL");
    auto owner = orv::FileBuilder(secret.c_str())
                     .Owner("right")
                     .Attributes(FILE_ATTR_CREATE)
                     .Field("X:ID", TYPE_INT32)
                     .Build();
    ASSERT_EQ(Op(*owner, OP_CREATE), 0);
    ASSERT_EQ(Op(*owner, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(Op(*owner, OP_CLOSE), 0);
    auto wrong = orv::FileBuilder(secret.c_str()).Owner("wrong").Field("X:ID", TYPE_INT32).Build();
    EXPECT_EQ(Op(*wrong, OP_OPEN, {kShared}), err::kNotDataFile);

    auto missing = Customers(secret + "\\!NOSUCH");
    missing->SetOwner("right");
    EXPECT_EQ(Op(*missing, OP_OPEN, {kShared}), err::kFileNotFound);
    auto nofile = Customers(Path("NOFILE"));
    EXPECT_EQ(Op(*nofile, OP_OPEN, {kShared}), err::kFileNotFound);
    EXPECT_EQ(Op(*nofile, OP_OPEN, {kWriteOnly}), err::kAccessDenied);
}

}  // namespace
}  // namespace qvl::test
