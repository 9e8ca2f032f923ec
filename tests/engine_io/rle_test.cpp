#include "engine/rle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine/corruption.h"

namespace qvl {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compress(const Bytes& in) {
    Bytes out(RleCompressBound(in.size()));
    const size_t n = RleCompress(out.data(), in.data(), in.size());
    out.resize(n);
    return out;
}

Bytes Decompress(const Bytes& in, size_t n) {
    Bytes out(n);
    RleDecompress(out.data(), n, in.data(), in.size());
    return out;
}

uint32_t SiteOf(const Bytes& in, size_t n) {
    try {
        Decompress(in, n);
    } catch (const CorruptionError& e) {
        return e.site;
    }
    return 0;
}

TEST(Rle, WorkedExamples) {
    EXPECT_EQ(Compress(Bytes(10, 0x41)), (Bytes{0x01, 0x41, 0x09, 0x00}));

    // A run of three is no run: the input length comes back, the output is unused.
    const Bytes three = {0x41, 0x42, 0x42, 0x42, 0x43};
    Bytes out(RleCompressBound(three.size()), 0xEE);
    EXPECT_EQ(RleCompress(out.data(), three.data(), three.size()), 5u);
    EXPECT_EQ(out, Bytes(out.size(), 0xEE));

    // 199 distinct bytes and the first byte of a run make a 200-byte literal.
    Bytes lit;
    for (int i = 0; i < 199; ++i) lit.push_back(static_cast<uint8_t>(i & 1 ? i : 0x80 | i));
    lit.insert(lit.end(), 5, 0x00);
    const Bytes c = Compress(lit);
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], 0xC8);
    EXPECT_EQ(c[1], 0x01);
    EXPECT_EQ(Decompress(c, lit.size()), lit);
}

TEST(Rle, RoundTripsAndStopsAtExpectedLength) {
    std::mt19937 rng(7);
    for (int iter = 0; iter < 500; ++iter) {
        Bytes in;
        const size_t len = rng() % 16000;
        while (in.size() < len) {
            // Mix short literals with runs of every length class, including runs long
            // enough to need two- and three-byte counts.
            const uint8_t b = static_cast<uint8_t>(rng() % 4);
            size_t run = rng() % 8 == 0 ? rng() % 20000 : 1 + rng() % 5;
            run = std::min(run, len - in.size());
            in.insert(in.end(), run, b);
        }
        Bytes out(RleCompressBound(in.size()));
        const size_t n = RleCompress(out.data(), in.data(), in.size());
        ASSERT_LE(n, RleCompressBound(in.size()));
        if (n == in.size()) continue;  // stored as it is
        out.resize(n);
        ASSERT_EQ(Decompress(out, in.size()), in) << "iteration " << iter;
    }

    // Data ending in a run: the decoder stops before the final empty segment, so
    // the stream without it decodes too.
    EXPECT_EQ(Decompress({0x01, 0x41, 0x09}, 10), Bytes(10, 0x41));
}

// The compressor skips bytes that start no run in wide steps: a pair or a run at every place
// around those steps, in inputs of every length around them, is found by the wide compressor
// and the one of processors without SSE2 alike (the same output, in buffers of exactly their
// size).
TEST(Rle, RunsAtEveryPlaceAroundTheSkipStepsCompressAlike) {
    for (size_t n = 1; n <= 48; ++n) {
        for (size_t at = 0; at < n; ++at) {
            for (size_t run : {size_t{2}, size_t{4}, size_t{8}}) {
                std::unique_ptr<uint8_t[]> in(new uint8_t[n]);
                for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i % 2 ? 0x80 | i : i);
                for (size_t i = at; i < at + run && i < n; ++i) in[i] = 0x55;
                Bytes wide(RleCompressBound(n)), portable(RleCompressBound(n));
                const size_t w = RleCompress(wide.data(), in.get(), n);
                const size_t p = RleCompressPortable(portable.data(), in.get(), n);
                ASSERT_EQ(w, p) << "length " << n << ", run of " << run << " at " << at;
                if (run == 8 && at + run <= n) {
                    ASSERT_LT(w, n) << "length " << n << ", run at " << at;
                }
                if (w == n) continue;
                wide.resize(w);
                portable.resize(p);
                ASSERT_EQ(wide, portable) << "length " << n << ", run of " << run << " at " << at;
                ASSERT_TRUE(std::equal(in.get(), in.get() + n, Decompress(wide, n).begin()));
            }
        }
    }
}

// Streams of one literal and one repeat of every length around the decoder's
// chunk sizes, with nothing or a little after them, in buffers of exactly
// their size (the sanitizer build sees any access past either end). Both
// decoders: the wide one and the one of processors without SSE2.
TEST(Rle, PieceLengthsAroundChunkSizesDecodeExactly) {
    using Decoder = void (*)(uint8_t*, size_t, const uint8_t*, size_t);
    const Decoder decoders[] = {&RleDecompress, &RleDecompressPortable};
    const size_t lengths[] = {1,  2,  3,  4,  5,  15, 16,  17,  31,  32,  33, 47,
                              48, 63, 64, 65, 66, 80, 127, 128, 129, 200, 559};
    std::mt19937 rng(3);
    for (Decoder decode : decoders) {
        for (size_t lit : lengths) {
            for (size_t rep : lengths) {
                for (size_t tail : {size_t{0}, size_t{1}, size_t{7}, size_t{70}}) {
                    Bytes plain;
                    for (size_t i = 0; i < lit; ++i) plain.push_back(static_cast<uint8_t>(rng()));
                    plain.insert(plain.end(), rep, plain.back());
                    Bytes stream;
                    auto count = [&](size_t v) {
                        for (; v >= 0x80; v >>= 7) stream.push_back(static_cast<uint8_t>(v | 0x80));
                        stream.push_back(static_cast<uint8_t>(v));
                    };
                    count(lit);
                    stream.insert(stream.end(), plain.begin(), plain.begin() + lit);
                    count(rep);
                    count(tail);
                    for (size_t i = 0; i < tail; ++i) {
                        plain.push_back(static_cast<uint8_t>(rng()));
                        stream.push_back(plain.back());
                    }
                    std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size()]);
                    std::copy(stream.begin(), stream.end(), in.get());
                    std::unique_ptr<uint8_t[]> out(new uint8_t[plain.size()]);
                    decode(out.get(), plain.size(), in.get(), stream.size());
                    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), out.get()))
                        << "literal " << lit << ", repeat " << rep << ", then " << tail;
                }
            }
        }
    }
}

TEST(Rle, DamagedInputRaisesItsSiteCode) {
    struct Case {
        const char* what;
        Bytes in;
        size_t n;
        uint32_t site;
    };
    const Case cases[] = {
        {"literal longer than output", {0x05, 1, 2, 3, 4, 5}, 4, 522},
        {"literal beyond input", {0x04, 1, 2}, 4, 522},
        {"input ends before a count", {}, 4, 522},
        {"input ends inside a count", {0x81}, 4, 522},
        {"huge literal count",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         4,
         522},
        {"repeat longer than output", {0x01, 0x41, 0x0A}, 10, 530},
        {"input ends before repeat", {0x01, 0x41}, 10, 530},
        {"repeat with nothing before it", {0x00, 0x03}, 3, 530},
        {"empty segments until input ends", {0x00, 0x00, 0x00, 0x00}, 3, 522},
        {"huge repeat count",
         {0x01, 0x41, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         10,
         530},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SiteOf(c.in, c.n), c.site) << c.what;
        Bytes out(c.n);
        uint32_t site = 0;
        try {
            RleDecompressPortable(out.data(), c.n, c.in.data(), c.in.size());
        } catch (const CorruptionError& e) {
            site = e.site;
        }
        EXPECT_EQ(site, c.site) << c.what << ", portable decoder";
    }
}

}  // namespace
}  // namespace qvl
