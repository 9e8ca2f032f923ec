// Shared set-up of the development-environment tests: the driver's entry with the import flow
// connected (as the driver library connects it at load), a fresh window script, a scratch
// directory, and small helpers that script the windows and describe an imported layout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/drv_fcb.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "tests/support/scratch_dir.h"

namespace qvl::test {

inline constexpr const char kFileWindow[] = "P4$SELECTFILEWIN";
inline constexpr const char kTableList[] = "P3$PICKWIN";
inline constexpr const char kBuilderWindow[] = "P3$BUILDERWINDOW";

inline void Press(const char* window, int32_t control) {
    Orv_ScriptWindowEvent(window, EVENT_ACCEPTED, control, 0);
}
inline void Key(const char* window, int32_t key) {
    Orv_ScriptWindowEvent(window, EVENT_KEY, 0, key);
}
inline void Type(const char* window, int32_t control, const std::string& text) {
    Orv_ScriptType(window, control, text.c_str());
}
inline bool Logged(const std::string& line) {
    const std::string log = std::string("\n") + Orv_WindowLog();
    return log.find("\n" + line + "\n") != std::string::npos;
}

class DevenvTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string Path(const std::string& name) const { return scratch_->File(name); }

    // Creates the table `name` ("FILE.QVL\!A" or a plain file name) with one of two layouts:
    // kind 0 ID INT32, NAME TEXT 20, unique key on ID; kind 1 CODE TEXT 8, QTY INT16,
    // PRICE DECIMAL 7,2, a key on CODE allowing duplicates, a descending key on QTY and CODE, a
    // memo of 200 bytes.
    static void MakeTable(const std::string& name, int kind, const char* owner = nullptr);

    // A declaration as the development environment makes for an import: a name, no layout.
    static std::unique_ptr<orv::Declaration> Blank(const std::string& name,
                                                   const char* owner = nullptr);

    // The import through SEND "IMPORTFILE"; its error.
    static int32_t ImportBySend(orv::Declaration& d);

    // The control block's layout in one line: fields "NAME:type:size", then keys
    // "KEY(components)", then memos "MEMO:size".
    static std::string Layout(const Drv_FCB& fcb);

  private:
    std::unique_ptr<ScratchDir> scratch_;
};

}  // namespace qvl::test
