// The fixture of the qvl tests: the driver linked in and installed as the
// entry, and a fresh scratch directory per test, removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"

namespace qvl::test {

class QvlFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LinkTableHandlers();
        Orv_InstallDriverEntry(&QUORVEL);
        static std::atomic<int> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = std::filesystem::temp_directory_path() /
               ("qvl_tool_" + std::to_string(stamp) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

}  // namespace qvl::test
