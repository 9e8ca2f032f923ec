/*
 * Pins down the byte layout of a page block and the errors raised for bad ones. Build turns a list
 * of records into a finished block, Copy duplicates it because unpacking takes its block over, and
 * Decode turns the unpacked form back into comparable records. Some tests read the packed bytes
 * directly; others go through the round trip, or damage a block and compare the site code raised.
 * A block is a 13-byte header, the child numbers on index levels, then prefix-shared entries,
 * padded to whole units of 256 bytes.
 */
#include "engine/page_block.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/corruption.h"
#include "tests/support/site_of.h"

namespace qvl {
namespace {

using test::SiteOf;

struct Rec {
    std::string bytes;
    uint16_t key;
};

Block Build(const std::vector<Rec>& recs, int level = 0,
            const std::vector<int32_t>& children = {}) {
    uint32_t estimate = BlockHeaderLength(level, recs.size());
    // Five bytes per record cover the worst case: a flags byte and two 16-bit words, with no
    // prefix shared. For "abcxyz" and "abcdef" this gives 13 + 11 + 11 = 35, though the block
    // needs only 28.
    for (const Rec& r : recs) estimate += r.bytes.size() + 5;
    BlockBuilder b(level, recs.size(), estimate);
    for (size_t i = 0; i < recs.size(); ++i) {
        b.Add(reinterpret_cast<const uint8_t*>(recs[i].bytes.data()),
              static_cast<uint16_t>(recs[i].bytes.size()), recs[i].key);
        if (level != 0) b.SetChild(i, children[i]);
    }
    return b.Finish();
}

// The callback sees only the two lengths; the decoder writes the bytes into the returned buffer
// afterwards. So the strings are first made at the right size and filled once decoding has ended.
std::vector<Rec> Decode(const Block& unpacked) {
    std::vector<Rec> out;
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    DecodeEntries(unpacked, [&](uint16_t l, uint16_t k) {
        storage.emplace_back(new uint8_t[l + 1]);
        out.push_back({std::string(l, '\0'), k});
        return storage.back().get();
    });
    // Fill the strings from the storage the decoder wrote.
    for (size_t i = 0; i < out.size(); ++i)
        out[i].bytes.assign(reinterpret_cast<char*>(storage[i].get()), out[i].bytes.size());
    return out;
}

Block Copy(const Block& b) {
    Block c;
    c.bytes.reset(new uint8_t[b.length]);
    std::memcpy(c.bytes.get(), b.bytes.get(), b.length);
    c.length = b.length;
    return c;
}

// The first entry takes 1 + 2 + 2 + 6 = 11 bytes, so the second starts at e[11] and takes 1 + 3.
// Together they are the 15 bytes expected after the header.
TEST(PageBlock, SharedPrefixEntryIsFlagsAndTail) {
    Block b = Build({{"abcxyz", 6}, {"abcdef", 6}});
    const uint8_t* e = b.bytes.get() + kBlockHeaderSize;
    // First entry: both words, no sharing.
    EXPECT_EQ(e[0], 0xC0);
    // Low byte first: e[1] and e[2] hold the record length, e[3] and e[4] the key length.
    EXPECT_EQ(e[1], 6);
    EXPECT_EQ(e[2], 0);
    EXPECT_EQ(e[3], 6);
    EXPECT_EQ(e[4], 0);
    // Second entry: only the shared count 3, then "def".
    EXPECT_EQ(e[11], 0x03);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 12), 3), "def");
    EXPECT_EQ(b.header().storedSize, kBlockHeaderSize + 15);
    EXPECT_EQ(b.header().unabridgedSize, kBlockHeaderSize + 15);
    EXPECT_EQ(b.header().recordCount, 2);
    EXPECT_EQ(b.header().level, 0);
    ASSERT_EQ(b.length, 256u);
    for (uint32_t i = b.header().storedSize; i < b.length; ++i)
        ASSERT_EQ(b.bytes[i], kPadByte) << i;
}

TEST(PageBlock, LengthWordsOnlyWhenTheyChange) {
    // key length changes, total length stays; sharing is capped at 63.
    std::string longA(80, 'a'), longB = longA;
    // The strings agree for 70 bytes, but the shared count has only the low six bits of the flags
    // byte, so it stops at 63 and a tail of 17 bytes is stored.
    longB[70] = 'b';
    Block b = Build({{"k1", 2}, {"k2", 1}, {longA, 80}, {longB, 80}});
    const uint8_t* e = b.bytes.get() + kBlockHeaderSize;
    EXPECT_EQ(e[7], 0x40 | 1);  // only K changes; shares "k"
    const uint8_t* third = e + 7 + 3 + 1;
    EXPECT_EQ(third[0], 0xC0 | 0);  // "a..." shares nothing with "k2"
    const uint8_t* fourth = third + 5 + 80;
    EXPECT_EQ(fourth[0], 63);  // same lengths, prefix capped at 63
    EXPECT_EQ(b.header().unabridgedSize,
              kBlockHeaderSize + (5 + 2) + (3 + 1) + (5 + 80) + (1 + 17));
}

TEST(PageBlock, RoundTripLeafAndIndex) {
    std::vector<Rec> recs;
    for (int i = 0; i < 100; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "key%05d", i * 7);
        // The first 8 characters are the key and grow with i, so the keys ascend strictly; the 0
        // to 12 letters after them vary the record length.
        std::string bytes = std::string(key) + std::string(i % 13, char('a' + i % 26));
        recs.push_back({bytes, 8});
    }
    Block b = Build(recs);
    Block u = UnpackBlock(Copy(b), b.length / kUnitSize);
    std::vector<Rec> back = Decode(u);
    ASSERT_EQ(back.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(back[i].bytes, recs[i].bytes);
        EXPECT_EQ(back[i].key, recs[i].key);
    }

    // The child -3 checks that negative numbers, used for pages that have no place yet, survive
    // the trip.
    std::vector<Rec> idx = {{"", 0}, {"m", 1}, {"t", 1}};
    Block bi = Build(idx, 2, {7, -3, 12});
    Block ui = UnpackBlock(Copy(bi), bi.length / kUnitSize);
    EXPECT_EQ(BlockChild(ui, 0), 7);
    EXPECT_EQ(BlockChild(ui, 1), -3);
    EXPECT_EQ(BlockChild(ui, 2), 12);
    EXPECT_EQ(Decode(ui).size(), 3u);
}

TEST(PageBlock, CompressedOnlyWhenAUnitIsSaved) {
    // 300 bytes of zeros: unabridged 13+5+300 = 318 (2 units); compressed it
    // fits one unit.
    Block small = Build({{std::string(300, '\0'), 4}});
    EXPECT_LT(small.header().storedSize, small.header().unabridgedSize);
    EXPECT_EQ(small.length, 256u);
    std::vector<Rec> back = Decode(UnpackBlock(Copy(small), 1));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].bytes, std::string(300, '\0'));

    // A run that saves bytes but not a unit: stored as it is.
    std::string s(200, 'x');
    // Neighbouring bytes differ by 37, so the only run is the eight 'z' put in below. The plain
    // size, 13 + 5 + 200 = 218, already fits one unit, which leaves no unit to save.
    for (int i = 0; i < 200; ++i) s[i] = static_cast<char>(i * 37 + 11);
    s.replace(0, 8, 8, 'z');
    Block same = Build({{s, 4}});
    EXPECT_EQ(same.header().storedSize, same.header().unabridgedSize);
    EXPECT_EQ(same.length, 256u);
}

TEST(PageBlock, EmptyPageIsHeaderOnly) {
    Block b = Build({});
    EXPECT_EQ(b.header().storedSize, kBlockHeaderSize);
    EXPECT_EQ(b.length, 256u);
    EXPECT_TRUE(Decode(UnpackBlock(Copy(b), 1)).empty());
}

TEST(PageBlock, EstimateAndSizeLimits) {
    // Room for the header and the entry's words but not its 4 bytes: Add needs 22 and has 18.
    BlockBuilder tight(0, 1, 13 + 5);
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(SiteOf([&] { tight.Add(bytes, 4, 4); }), SiteCode(Site::kPageEncodeEstimate));

    // 15200 incompressible bytes cannot be stored.
    std::string big(15200, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    EXPECT_EQ(SiteOf([&] { Build({{big, 4}}); }), SiteCode(Site::kPageTooLarge));
}

// Damaged blocks: each case edits a good two-record block.
TEST(PageBlock, DamagedBlocksRaiseTheirSite) {
    const Block good = Build({{"abcxyz", 6}, {"abcdef", 6}});
    struct Case {
        const char* what;
        std::function<void(Block&)> damage;
        uint32_t units;
        uint32_t site;
    };
    // The stored size is checked against the slot from both sides: 28 bytes in two units and 300
    // bytes in one both raise 1477.
    const Case cases[] = {
        {"slot of two units", [](Block&) {}, 2, 1477},
        {"stored size beyond block", [](Block& b) { b.header().storedSize = 300; }, 1, 1477},
        {"count says 3", [](Block& b) { b.header().recordCount = 3; }, 1, 1602},
        {"count says 1", [](Block& b) { b.header().recordCount = 1; }, 1, 1602},
        {"sizes claim compression of a plain body",
         [](Block& b) { b.header().unabridgedSize = 300; }, 1, 522},
        {"entries end before the unabridged size",
         [](Block& b) {
             // Raising both sizes keeps them equal, so the body still counts as uncompressed and
             // one pad byte is taken as part of it.
             b.header().storedSize += 1;
             b.header().unabridgedSize += 1;
         },
         1, 1602},
        {"first entry without words", [](Block& b) { b.bytes[kBlockHeaderSize] = 0x00; }, 1, 1602},
        {"shares more than the previous record",
         [](Block& b) { b.bytes[kBlockHeaderSize + 11] = 0x07; }, 1, 1602},
        {"key longer than record", [](Block& b) { b.bytes[kBlockHeaderSize + 3] = 9; }, 1, 1602},
        {"keys out of order", [](Block& b) { b.bytes[kBlockHeaderSize + 7] = 'z'; }, 1, 1602},
        {"index page with child array past the end",
         [](Block& b) {
             b.header().level = 1;
             b.header().recordCount = 100;
         },
         1, 1602},
    };
    for (const Case& c : cases) {
        Block b = Copy(good);
        c.damage(b);
        uint32_t units = c.units;
        // The good block is one unit long. Padding it out to the claimed width makes the width the
        // only thing wrong and keeps the buffer as long as the unit count says.
        if (units != 1) {
            Block wider;
            wider.bytes.reset(new uint8_t[units * kUnitSize]);
            std::memset(wider.bytes.get(), kPadByte, units * kUnitSize);
            std::memcpy(wider.bytes.get(), b.bytes.get(), b.length);
            wider.length = units * kUnitSize;
            b = std::move(wider);
        }
        EXPECT_EQ(SiteOf([&] { Decode(UnpackBlock(std::move(b), units)); }), c.site) << c.what;
    }

    // A compressed block whose stream is cut short fails in decompression.
    Block packed = Build({{std::string(300, '\0'), 4}});
    packed.bytes[kBlockHeaderSize] = 0x7F;  // literal count beyond the output
    EXPECT_EQ(SiteOf([&] { UnpackBlock(std::move(packed), 1); }),
              SiteCode(Site::kRleLiteralOverrun));
}

}  // namespace
}  // namespace qvl
