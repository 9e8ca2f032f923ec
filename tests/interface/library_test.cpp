// The driver library as the runtime loads it: it resolves the entry and the
// registration record by name, and the record's entry field is that entry.
#include <string>

#include "helpers.h"
#include "interface/registration.h"

namespace qvl::test {
namespace {

TEST(DriverLibrary, ExportsTheEntryAndTheRecord) {
    std::string error;
    auto driver = orv::Driver::Load(nullptr, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_NE(driver->entry(), nullptr);
    const auto* record = static_cast<const RegistrationRecord*>(driver->registration());
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->driverName, "QUORVEL");
    EXPECT_EQ(record->entry, driver->entry());
    EXPECT_EQ(driver->entry()(OP_RETURN_ZERO, nullptr, nullptr), 0);
    int32_t none = 0;
    EXPECT_EQ(driver->entry()(OP_ENTRY_ADDRESS, nullptr, &none),
              SlotOf(reinterpret_cast<const void*>(driver->entry())));
}

}  // namespace
}  // namespace qvl::test
