// Shared set-up of the table tests: a scratch directory, the driver's entry installed for the
// runtime's file statements, and small helpers that issue statements and read their error.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "tests/support/scratch_dir.h"

namespace qvl::test {

namespace fs = std::filesystem;

// Runs the statement and returns the error it left (0 for none).
inline int32_t Op(orv::Declaration& d, int32_t op, std::initializer_list<int32_t> slots = {}) {
    orv::Call(d, op, slots);
    return Orv_ERRORCODE();
}
// The same with the statement's numeric result.
inline int32_t Num(orv::Declaration& d, int32_t op, std::initializer_list<int32_t> slots = {}) {
    return orv::Call(d, op, slots);
}
// A statement with one string argument (pushed before the call).
inline int32_t OpText(orv::Declaration& d, int32_t op, const std::string& text) {
    Orv_PushString(text.data(), static_cast<uint32_t>(text.size()));
    orv::Call(d, op, {});
    return Orv_ERRORCODE();
}
// The string result of a string-result statement.
inline std::string TextResult(orv::Declaration& d, int32_t op) {
    orv::Call(d, op, {});
    TempStr s = Orv_PopTemp();
    std::string r = s.text != nullptr ? std::string(s.text, s.length) : std::string();
    Orv_freestr(&s);
    return r;
}

// The whole contents of a file.
std::string ReadFileBytes(const std::string& path);

// The open modes the tests use.
inline constexpr int32_t kShared = 0x42;    // read/write, deny none
inline constexpr int32_t kReadOnly = 0x40;  // read, deny none
inline constexpr int32_t kWriteOnly = 0x41;

void InstallDriver();

class TablesTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A path in the scratch directory.
    std::string Path(const std::string& name) const { return scratch_->File(name); }
    // Every data file a test leaves behind must pass "qvl check" at the end,
    // except in tests that damage files on purpose.
    void SkipFileCheck() { checkFiles_ = false; }

  private:
    std::unique_ptr<ScratchDir> scratch_;
    bool checkFiles_ = true;
};

// A customer table: ID (INT32), NAME (TEXT 20), BAL (DECIMAL 5,2), a unique key on ID.
std::unique_ptr<orv::Declaration> Customers(const std::string& name);
// The same with one memo, NOTES of 100 bytes.
std::unique_ptr<orv::Declaration> CustomersWithMemo(const std::string& name);

// A table of pictures: ID (INT32) and one BLOB, DATA.
std::unique_ptr<orv::Declaration> Pictures(const std::string& name);

// Adds a customer and returns the add's error.
int32_t AddCustomer(orv::Declaration& d, int32_t id, const char* name);

}  // namespace qvl::test
