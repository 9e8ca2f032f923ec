// The open-file registry, the development environment's interface object, and the OEM text
// conversion of record images.
#include <cstring>

#include "engine/lock_protocol.h"
#include "engine/store_file.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "interface/interface_object.h"
#include "platform/host_services.h"
#include "tables/open_file_registry.h"
#include "tables/records.h"
#include "tests/tables/sharing.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

// Checks how declarations that open one physical file share a single store object, how the
// interface object counts references and refuses an import, and which bytes of a record image the
// OEM conversion changes. The registry tests open and close declarations in a set order and read
// the effect from the store's mode and from RegistryUsers. The low two bits of the mode are the
// access: 0 after a read-only open, 2 after a shared one.
class RegistryTest : public TablesTest {};

TEST_F(RegistryTest, OpensOfOneFileShareItsStoreAndMergeModes) {
    const std::string file = Path("DATA.QVL");
    auto a = Customers(file + "\\!A");
    auto b = Customers(file + "\\!B");
    ASSERT_EQ(Op(*a, OP_CREATE), 0);
    ASSERT_EQ(Op(*b, OP_CREATE), 0);
    // The read-only open has to come first, so that the second open finds a mode too narrow for it
    // and must widen it.
    ASSERT_EQ(Op(*a, OP_OPEN, {kReadOnly}), 0);
    StoreFile* shared = a->decl()->fcb->file;
    EXPECT_EQ(shared->mode & 3, 0u);
    ASSERT_EQ(Op(*b, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(+b->decl()->fcb->file, shared) << "one StoreFile per physical file";
    EXPECT_EQ(shared->mode & 3, 2u) << "the second open's access was merged in";
    EXPECT_EQ(RegistryUsers(shared, false), 2);
    ASSERT_EQ(AddCustomer(*b, 1, "b"), 0) << "writing through the merged mode";
    ASSERT_EQ(Op(*a, OP_CLOSE), 0);
    EXPECT_EQ(RegistryUsers(shared, false), 1) << "closing one user keeps the file";
    ASSERT_EQ(Op(*b, OP_CLOSE), 0);
    EXPECT_EQ(RegistryUsers(shared, false), 0) << "the last close releases it";
}

// A second open that needs write access, while another process denies writers, cannot have
// the merged reopen: it fails with the reopen's error, and the first open keeps its handle.
TEST_F(RegistryTest, AMergedReopenThatFailsFailsTheSecondOpen) {
    const std::string file = Path("MERGE.QVL");
    auto a = Customers(file);
    ASSERT_EQ(Op(*a, OP_CREATE), 0);
    ASSERT_EQ(Op(*a, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(AddCustomer(*a, 1, "a"), 0);
    ASSERT_EQ(Op(*a, OP_CLOSE), 0);
    ASSERT_EQ(Op(*a, OP_OPEN, {kReadOnly}), 0);
    // A store opened straight through the engine stands in for the other process; the user count
    // below does not include it. It lives to the end of the test and so keeps writers out.
    auto other = CreateStoreFile();
    ASSERT_EQ(OpenStoreFile(*other, file.c_str(), 0x20, nullptr), 0);  // read, deny write

    auto b = Customers(file);
    EXPECT_EQ(Op(*b, OP_OPEN, {kShared}), err::kAccessDenied);
    StoreFile* shared = a->decl()->fcb->file;
    EXPECT_EQ(shared->mode & 3, 0u) << "the first open keeps its mode";
    EXPECT_EQ(RegistryUsers(shared, false), 1);
    EXPECT_EQ(Num(*a, OP_RECORDS), 1) << "and its handle";
    EXPECT_EQ(Op(*a, OP_CLOSE), 0);
}

TEST_F(RegistryTest, NamesDifferingInCaseShareOnlyWhenTheyNameOneFile) {
    auto a = Customers(Path("CASE.QVL"));
    ASSERT_EQ(Op(*a, OP_CREATE), 0);
    ASSERT_EQ(Op(*a, OP_OPEN, {kShared}), 0);
    std::error_code ec;
    // The file system decides the branch. Where case is ignored both names reach the created file;
    // elsewhere case.qvl does not exist, and equivalent gives false or sets ec.
    const bool oneFile = fs::equivalent(Path("CASE.QVL"), Path("case.qvl"), ec) && !ec;
    auto b = Customers(Path("case.qvl"));
    const int32_t e = Op(*b, OP_OPEN, {kShared});
    if (oneFile) {
        ASSERT_EQ(e, 0);
        EXPECT_EQ(+b->decl()->fcb->file, +a->decl()->fcb->file);
        EXPECT_EQ(Op(*b, OP_CLOSE), 0);
    } else {
        EXPECT_EQ(e, err::kFileNotFound) << "another file, which does not exist";
    }
    EXPECT_EQ(Op(*a, OP_CLOSE), 0);
}

// A thread's end closes the files of its own list. The declaration is left to the ended
// thread's program part, so the check runs in a child process that ends without cleaning up.
TEST_F(RegistryTest, ThreadEndClosesTheThreadsFiles) {
    // The exit code names the failed step: 11 means the thread's own list did not hold the file
    // once, 14 that the file could still not be deleted after the thread ended.
    Child c("threadend", {Path("THREAD.QVL")});
    EXPECT_EQ(c.Wait(), 0);
}

TEST(InterfaceObjectTest, CountsReferencesAndAnswersFeatures) {
    auto* o = static_cast<DevInterface*>(CreateInterfaceObject());
    ASSERT_NE(o, nullptr);
    // The count starts at 0 for the creator's own reference. One addRef takes it to 1, so it takes
    // two releases to dispose of the object, and o is unusable after the second.
    EXPECT_EQ(o->refs, 0);
    EXPECT_EQ(o->table->supports(o, kFeatureImport), 1);
    EXPECT_EQ(o->table->supports(o, 2), 0) << "no builder object";
    char buf[16] = {};
    EXPECT_EQ(o->table->editDriverString(o, sizeof buf, buf), 0);
    EXPECT_EQ(o->table->addRef(o), 1);
    EXPECT_EQ(o->table->release(o), 0);
    EXPECT_EQ(o->table->release(o), 1) << "0 -> -1 disposes of the object";
}

TEST(InterfaceObjectTest, ImportBindsAndRefusesAnOpenFile) {
    // This test has no fixture, so it installs the driver and makes its own directory.
    InstallDriver();
    const auto dir = fs::temp_directory_path() / "qvl_tables_import";
    fs::create_directories(dir);
    auto d = Customers((dir / "IMPORT").string());
    auto* o = static_cast<DevInterface*>(CreateInterfaceObject());
    // The import binds the declaration before it gives up, as the next check shows; once the table
    // is open it answers kNotAvailable instead.
    EXPECT_EQ(o->table->import(o, d->decl()), err::kUnsupported) << "the import flow is not built";
    EXPECT_NE(d->decl()->fcb, nullptr) << "the declaration was bound";
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(o->table->import(o, d->decl()), err::kNotAvailable);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
    o->table->release(o);
    d.reset();
    fs::remove_all(dir);
}

TEST(OemTest, ConvertsOnlyTheTextOfTextFields) {
    Drv_FLD fields[5] = {};
    auto set = [](Drv_FLD& f, uint8_t type, uint32_t offset, uint32_t size, uint32_t over) {
        f.type = type;
        f.offset = offset;
        f.totalSize = size;
        f.elements = 1;
        f.overlays = over;
    };
    set(fields[0], TYPE_TEXT, 0, 4, 0);    // space-padded: all bytes
    set(fields[1], TYPE_ZTEXT, 4, 6, 0);   // up to the first zero byte
    set(fields[2], TYPE_CTEXT, 10, 5, 0);  // the length byte says 200: size - 1 bytes
    set(fields[3], TYPE_TEXT, 0, 4, 1);    // overlays field 0: not converted again
    set(fields[4], TYPE_INT32, 15, 4, 0);  // not text
    uint8_t image[19];
    std::memset(image, 0xE9, sizeof image);
    image[5] = 0;     // ZTEXT: one character, then the terminator
    image[10] = 200;  // CTEXT length byte
    Drv_FCB fcb{};
    fcb.fields = fields;
    fcb.nFields = 5;
    fcb.recordLen = sizeof image;
    fcb.attributes = FCB_ATTR_OEM;

    // The expected byte comes from the host's own conversion, so the test does not depend on one
    // code page. If the byte came back as 0xE9, converted and untouched bytes would look alike,
    // hence the check.
    char one = static_cast<char>(0xE9);
    platform::Host().AnsiToOem(&one, 1);
    const uint8_t oem = static_cast<uint8_t>(one);
    ASSERT_NE(oem, 0xE9);

    uint8_t converted[sizeof image];
    std::memcpy(converted, image, sizeof image);
    tables::ToOem(fcb, converted);
    // Bytes 0 to 3 are the padded text, 4 is the one character before the terminator at 5, and 6
    // to 9 lie behind it. Byte 10 keeps the length 200, of which only 11 to 14 fit the field; 15
    // to 18 are the integer.
    const uint8_t expected[19] = {oem, oem, oem, oem, oem, 0,    0xE9, 0xE9, 0xE9, 0xE9,
                                  200, oem, oem, oem, oem, 0xE9, 0xE9, 0xE9, 0xE9};
    EXPECT_EQ(std::memcmp(converted, expected, sizeof image), 0);
    tables::FromOem(fcb, converted);
    EXPECT_EQ(std::memcmp(converted, image, sizeof image), 0) << "and back";

    fcb.attributes = 0;
    tables::ToOem(fcb, converted);
    EXPECT_EQ(std::memcmp(converted, image, sizeof image), 0) << "only with the OEM attribute";
}

}  // namespace
}  // namespace qvl::test
