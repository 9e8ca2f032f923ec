// The driver library as the runtime loads it: it resolves the entry and the
// registration record by name, and the record's entry field is that entry.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "helpers.h"
#include "interface/registration.h"

namespace qvl::test {
namespace {

// Checks the built driver from two sides. The first test loads it through the runtime's loader and
// calls the entry it finds; the second reads the library file as plain bytes and lists its
// exported names without loading it. The byte readers Le and CString tolerate offsets beyond the
// end, and the PE and ELF walkers build on them.
TEST(DriverLibrary, ExportsTheEntryAndTheRecord) {
    std::string error;
    auto driver = orv::Driver::Load(nullptr, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_NE(driver->entry(), nullptr);
    const auto* record = static_cast<const RegistrationRecord*>(driver->registration());
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->driverName, "QUORVEL");
    EXPECT_EQ(V(record->entry), driver->entry());
    // Calling through the loaded pointer proves that it leads to working code. OP_RETURN_ZERO
    // needs neither a declaration nor an argument list.
    EXPECT_EQ(driver->entry()(OP_RETURN_ZERO, nullptr, nullptr), 0);
    int32_t none = 0;
    EXPECT_EQ(driver->entry()(OP_ENTRY_ADDRESS, nullptr, &none),
              SlotOf(reinterpret_cast<const void*>(driver->entry())));
}

// The names the library file exports, read from the file itself: the
// export directory of a PE image, or the defined global dynamic symbols of
// an ELF32 object.
using Bytes = std::vector<uint8_t>;

// Reads a little-endian number of up to four bytes, starting with the highest: bytes 34 12 with
// width 2 give 0x12 and then 0x1234. Bytes past the end count as 0, so a truncated file gives
// zeros instead of a read outside the buffer.
uint32_t Le(const Bytes& b, size_t off, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | (off + i < b.size() ? b[off + i] : 0);
    return v;
}

std::string CString(const Bytes& b, size_t off) {
    std::string s;
    while (off < b.size() && b[off] != 0) s += static_cast<char>(b[off++]);
    return s;
}

std::vector<std::string> PeExports(const Bytes& b) {
    const uint32_t pe = Le(b, 0x3C, 4);
    const uint32_t sections = Le(b, pe + 6, 2);
    const uint32_t optSize = Le(b, pe + 20, 2);
    // The optional header follows the 4-byte signature and the 20-byte file header, hence 24.
    const uint32_t opt = pe + 24;
    const uint32_t exportRva = Le(b, opt + 96, 4);  // first data directory of a PE32 image
    const uint32_t table = opt + optSize;
    // Turns a memory address of the image into a file position. With a section at 0x1000 stored
    // from 0x400, address 0x1010 becomes 0x410. An address in no section gives the file size, from
    // which Le reads 0 and CString an empty text.
    auto fileOffset = [&](uint32_t rva) -> size_t {
        for (uint32_t i = 0; i < sections; ++i) {
            const uint32_t s = table + 40 * i;
            const uint32_t va = Le(b, s + 12, 4), size = Le(b, s + 16, 4), raw = Le(b, s + 20, 4);
            if (rva >= va && rva < va + size) return raw + (rva - va);
        }
        return b.size();
    };
    std::vector<std::string> names;
    const size_t dir = fileOffset(exportRva);
    // This counts the named exports; functions exported by ordinal alone do not appear in the
    // list.
    const uint32_t count = Le(b, dir + 0x18, 4);
    const size_t nameTable = fileOffset(Le(b, dir + 0x20, 4));
    for (uint32_t i = 0; i < count; ++i)
        names.push_back(CString(b, fileOffset(Le(b, nameTable + 4 * i, 4))));
    return names;
}

std::vector<std::string> ElfExports(const Bytes& b) {
    const uint32_t shoff = Le(b, 0x20, 4);
    const uint32_t shentsize = Le(b, 0x2E, 2), shnum = Le(b, 0x30, 2);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < shnum; ++i) {
        const size_t sh = shoff + shentsize * i;
        if (Le(b, sh + 4, 4) != 11) continue;  // SHT_DYNSYM
        const uint32_t off = Le(b, sh + 16, 4), size = Le(b, sh + 20, 4);
        // The link field of the symbol section is the index of its string table section, whose
        // file position is needed to read the names.
        const uint32_t strtab = Le(b, shoff + shentsize * Le(b, sh + 24, 4) + 16, 4);
        // Starts one entry of 16 bytes in, because the first symbol of an ELF table is a reserved
        // empty one.
        for (uint32_t sym = off + 16; sym + 16 <= off + size; sym += 16) {
            const uint32_t info = b[sym + 12], shndx = Le(b, sym + 14, 2);
            const uint32_t bind = info >> 4, type = info & 0xF;
            const uint32_t visibility = b[sym + 13] & 3;
            // Section index 0 marks a symbol that is imported, not defined here. Bindings 1 and 2
            // are global and weak, and visibility 0 is the default; an info byte of 0x12 thus
            // means a global function.
            if (shndx == 0 || (bind != 1 && bind != 2) || visibility != 0) continue;
            if (type != 1 && type != 2) continue;  // objects and functions only
            names.push_back(CString(b, strtab + Le(b, sym, 4)));
        }
    }
    return names;
}

TEST(DriverLibrary, ExportsExactlyTheTwoNames) {
    const std::string path = orv::ProgramDirectory() + orv::Driver::DefaultFileName();
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Guarantees that the signature bytes and the header offset at 0x3C, which ends just before
    // 0x40, lie inside the buffer.
    ASSERT_GT(b.size(), 0x40u);
    std::vector<std::string> names;
    if (b[0] == 'M' && b[1] == 'Z')
        names = PeExports(b);
    else if (std::memcmp(b.data(),
                         "\x7F"
                         "ELF",
                         4) == 0 &&
             b[4] == 1)
        names = ElfExports(b);
    else
        FAIL() << "unknown library format";
    // The order in the table is up to the file format and the linker, so the names are sorted
    // before the comparison. An additional export fails it just as a missing one does.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"QUORVEL", "QVL_DrvReg"}));
}

}  // namespace
}  // namespace qvl::test
