// The fixture of the qvl tests: the driver linked in and installed as the
// entry, and a fresh scratch directory per test, removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"
#include "tests/support/scratch_dir.h"

namespace qvl::test {

class QvlFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LinkTableHandlers();
        Orv_InstallDriverEntry(&QUORVEL);
        scratch_ = std::make_unique<ScratchDir>("tool");
    }
    void TearDown() override { scratch_.reset(); }
    std::string Path(const std::string& name) const { return scratch_->File(name); }

  private:
    std::unique_ptr<ScratchDir> scratch_;
};

}  // namespace qvl::test
