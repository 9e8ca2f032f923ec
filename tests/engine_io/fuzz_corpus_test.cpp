// Replays the fuzz corpus of each target under the regular (and sanitizer)
// builds, so inputs that once broke a decoder stay covered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define QVL_FUZZ_NO_ENTRY
#include "fuzz/fuzz_driver_string.cpp"
#include "fuzz/fuzz_page_block.cpp"
#include "fuzz/fuzz_rle.cpp"
#include "fuzz/fuzz_store.cpp"

namespace qvl {
namespace {

template <class One>
void Replay(const char* target, One one) {
    const std::filesystem::path dir =
        std::filesystem::path(QVL_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / target;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir.string();
    unsigned fed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++fed;
    }
    EXPECT_GT(fed, 0u);
}

TEST(FuzzCorpus, RleReplays) {
    Replay("rle", fuzz::RleOne);
}
TEST(FuzzCorpus, PageBlockReplays) {
    Replay("page_block", fuzz::PageBlockOne);
}
// Whole damaged files: opened, walked, changed, committed and checked.
TEST(FuzzCorpus, StoreReplays) {
    Replay("store", fuzz::StoreOne);
}
// Driver strings parsed, built and parsed again.
TEST(FuzzCorpus, DriverStringReplays) {
    Replay("driver_string", fuzz::DriverStringOne);
}

}  // namespace
}  // namespace qvl
