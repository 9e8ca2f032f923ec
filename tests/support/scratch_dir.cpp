#include "tests/support/scratch_dir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>

namespace qvl::test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& tag) {
    // The clock and a random number keep copies of the program apart, the serial number the
    // directories of one copy.
    static const unsigned instance = std::random_device{}();
    static std::atomic<unsigned> serial{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count() % 100000000;
    path_ =
        (fs::temp_directory_path() / ("qvl-" + tag + "-" + std::to_string(instance % 100000) + "-" +
                                      std::to_string(stamp) + "-" + std::to_string(++serial)))
            .string();
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string ScratchDir::File(const std::string& name) const {
    return (fs::path(path_) / name).string();
}

}  // namespace qvl::test
