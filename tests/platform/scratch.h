// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace qvl::test {

class ScratchDir {
  public:
    ScratchDir() {
        // A temporary file's unique name, with a suffix, is a directory name no one else uses.
        std::unique_ptr<platform::File> f;
        std::string name;
        if (platform::Os().CreateTempFile(nullptr, &f, &name) == platform::kOk) dir_ = name + ".d";
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& dir() const { return dir_; }
    std::string Path(const std::string& name) const {
        return (std::filesystem::path(dir_) / name).string();
    }

  private:
    std::string dir_;
};

}  // namespace qvl::test
