// Key encoding: worked values, the blank test, and the order of encoded bytes against the values'
// own order for every field type, ascending and descending.
#include "tables/key_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/record.h"
#include "host/drv_fcb.h"

namespace qvl::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A one-field table and a one-component key over it, built by hand.
struct OneFieldKey {
    // component holds the address of field and key the address of component, so a copied
    // OneFieldKey would still point into the original. The tests construct each one in place and
    // do not copy it.
    Drv_FLD field{};
    KeyComponent component{};
    Drv_KCB key{};
    Drv_FCB fcb{};

    // size covers all elements together: three int16 values are passed as 6 with elements 3. The
    // field starts at offset 0 and fills the record, so recordLen is the same number.
    OneFieldKey(uint8_t type, uint32_t size, bool descending = false, uint8_t flags = 0,
                uint32_t elements = 1) {
        field.type = type;
        field.offset = 0;
        field.totalSize = size;
        field.elements = elements;
        component = {&field, descending ? 1u : 0u};
        key.components = &component;
        key.nComponents = 1;
        key.flags = flags;
        fcb.recordLen = size;
    }
    // The image stands for the whole record buffer. The encoding is as wide as the field, even for
    // a CTEXT, which loses its length byte and gains a zero at the end.
    Bytes Encode(const Bytes& image) const {
        Bytes out(field.totalSize);
        tables::EncodeKeyValue(fcb, key, out.data(), image.data());
        return out;
    }
};

// Low byte first, as the record stores integers: 0x01020304 in 4 bytes gives 04 03 02 01. n may be
// at most 8, since a shift by 64 bits or more is undefined.
Bytes LE(uint64_t v, uint32_t n) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}
template <typename T>
Bytes Raw(T v) {
    // Copies the bytes in host order, which matches the record layout that LE builds only on a
    // little-endian host.
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
// Packed decimal of `size` bytes: 2 * size - 1 digits, the sign in the high half of byte 0.
Bytes Packed(int64_t v, uint32_t size) {
    Bytes b(size, 0);
    // Negating as unsigned keeps even the smallest int64_t defined.
    uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // Fills digits from the last nibble back to nibble 1 and leaves nibble 0 for the sign; odd
    // nibbles are the low halves. 123 in 2 bytes becomes 01 23, and -123 becomes F1 23. Digits
    // that do not fit are dropped, and size must be at least 1.
    for (uint32_t nibble = 2 * size - 1; nibble >= 1; --nibble) {
        const uint8_t digit = static_cast<uint8_t>(m % 10);
        m /= 10;
        b[nibble / 2] |= (nibble % 2) ? digit : static_cast<uint8_t>(digit << 4);
    }
    if (v < 0) b[0] |= 0xF0;
    return b;
}
// A longer text is cut to the field, a shorter one padded with fill.
Bytes Text(const std::string& s, uint32_t size, uint8_t fill) {
    Bytes b(size, fill);
    std::memcpy(b.data(), s.data(), std::min<size_t>(s.size(), size));
    return b;
}

TEST(KeyEncoding, WorkedValues) {
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t size;
        bool descending;
        Bytes image;
        Bytes encoded;
    };
    // Integers come out high byte first, with the sign bit flipped if signed: -1 is FFFF and gives
    // 7FFF. A positive float gets its sign bit set (3F800000 to BF800000), a negative one is
    // inverted whole (BF800000 to 407FFFFF). Decimal 01 23 becomes 81 23, and its negative is the
    // inverse, 7E DC. Descending inverts the ascending result. A CTEXT length of 200 in a 3-byte
    // field is cut to the 2 bytes that follow it.
    const Case cases[] = {
        {"int16 -1", TYPE_INT16, 2, false, LE(0xFFFF, 2), {0x7F, 0xFF}},
        {"int16 0", TYPE_INT16, 2, false, LE(0, 2), {0x80, 0x00}},
        {"int16 1", TYPE_INT16, 2, false, LE(1, 2), {0x80, 0x01}},
        {"int16 1 descending", TYPE_INT16, 2, true, LE(1, 2), {0x7F, 0xFE}},
        {"uint32 0x01020304", TYPE_UINT32, 4, false, LE(0x01020304, 4), {1, 2, 3, 4}},
        {"float -1.0", TYPE_FLOAT32, 4, false, Raw(-1.0f), {0x40, 0x7F, 0xFF, 0xFF}},
        {"float +1.0", TYPE_FLOAT32, 4, false, Raw(1.0f), {0xBF, 0x80, 0x00, 0x00}},
        {"float -1.0 descending", TYPE_FLOAT32, 4, true, Raw(-1.0f), {0xBF, 0x80, 0x00, 0x00}},
        {"ztext AB, garbage after the terminator",
         TYPE_ZTEXT,
         5,
         false,
         {'A', 'B', 0, 'x', 'y'},
         {'A', 'B', 0, 0, 0}},
        {"ctext length 2", TYPE_CTEXT, 5, false, {2, 'A', 'B', 'x', 'y'}, {'A', 'B', 0, 0, 0}},
        {"ctext length beyond the field", TYPE_CTEXT, 3, false, {200, 'A', 'B'}, {'A', 'B', 0}},
        {"decimal +12.3", TYPE_DECIMAL, 2, false, Packed(123, 2), {0x81, 0x23}},
        {"decimal -12.3", TYPE_DECIMAL, 2, false, Packed(-123, 2), {0x7E, 0xDC}},
        {"decimal -12.3 descending", TYPE_DECIMAL, 2, true, Packed(-123, 2), {0x81, 0x23}},
        {"text kept as it is", TYPE_TEXT, 3, false, {'a', ' ', 'Z'}, {'a', ' ', 'Z'}},
    };
    for (const Case& c : cases) {
        OneFieldKey k(c.type, c.size, c.descending);
        EXPECT_EQ(k.Encode(c.image), c.encoded) << c.what;
    }
}

// Compares two encodings with each other instead of with fixed bytes, so the test does not depend
// on which case the key folds to. The second key shows that the flag makes the difference.
TEST(KeyEncoding, CaseInsensitiveTextsAreEqual) {
    OneFieldKey k(TYPE_TEXT, 5, false, KCB_NOCASE);
    EXPECT_EQ(k.Encode(Text("abc", 5, ' ')), k.Encode(Text("ABC", 5, ' ')));
    OneFieldKey sensitive(TYPE_TEXT, 5);
    EXPECT_NE(sensitive.Encode(Text("abc", 5, ' ')), sensitive.Encode(Text("ABC", 5, ' ')));
}

TEST(KeyEncoding, BlankValues) {
    struct Case {
        uint8_t type;
        Bytes image;
        bool blank;
    };
    // A text is blank when all spaces, a ZTEXT when its first byte is zero, a CTEXT when its
    // length is zero, a number when its bytes are zero. A STRUCT is judged like a text, so zeros
    // do not make it blank.
    const Case cases[] = {
        {TYPE_TEXT, {' ', ' ', ' '}, true},   {TYPE_TEXT, {' ', 'a', ' '}, false},
        {TYPE_ZTEXT, {0, 'a', 'b'}, true},    {TYPE_ZTEXT, {'a', 0, 0}, false},
        {TYPE_CTEXT, {0, 'a', 'b'}, true},    {TYPE_CTEXT, {1, 'a', 0}, false},
        {TYPE_INT32, {0, 0, 0}, true},        {TYPE_INT32, {0, 0, 1}, false},
        {TYPE_STRUCT, {' ', ' ', ' '}, true}, {TYPE_STRUCT, {0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        // Each image has three bytes, INT32 included, because the field size is fixed at 3 here.
        // KCB_OPT is what turns the blank test on.
        OneFieldKey excluding(c.type, 3, false, KCB_OPT);
        EXPECT_EQ(tables::IsBlank(excluding.fcb, excluding.key, c.image.data()), c.blank)
            << int{c.type};
        // Without KCB_OPT the same image must never count as blank, whatever it holds.
        OneFieldKey keeping(c.type, 3);
        EXPECT_FALSE(tables::IsBlank(keeping.fcb, keeping.key, c.image.data()));
    }
}

// An entry is the table number (4 bytes, low first), the key number (1), the encoded value, then
// the record number (4 bytes, low first). The value keeps its high byte first, so that entries
// sort by it.
TEST(KeyEncoding, EntryLayout) {
    OneFieldKey unique(TYPE_INT16, 2);
    unique.fcb.tableNumber = 0x04030201;  // stored bytes 01 02 03 04
    unique.key.fileKeyNumber = 7;
    const Bytes image = LE(1, 2);
    Record* e = tables::BuildKeyEntry(unique.fcb, unique.key, image.data());
    tables::SetEntryRecordNumber(*e, 0x0D0C0B0A);
    // 4 + 1 + 2 bytes: for a unique key the record number lies outside the compared part, so two
    // records with the same value have equal keys.
    EXPECT_EQ(e->keyLength, 7);
    EXPECT_EQ(Bytes(e->Bytes(), e->Bytes() + e->length),
              (Bytes{1, 2, 3, 4, 7, 0x80, 0x01, 0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(tables::EntryRecordNumber(*e), 0x0D0C0B0Au);
    FreeRecord(e);
    OneFieldKey dup(TYPE_INT16, 2, false, KCB_DUP);
    // The record number is not set here, as only the two lengths are read.
    e = tables::BuildKeyEntry(dup.fcb, dup.key, image.data());
    EXPECT_EQ(e->keyLength, 11);  // the record number is part of the key
    EXPECT_EQ(e->length, 11);
    FreeRecord(e);
}

// One field type: random images and a comparison of their values (<0, 0, >0).
struct TypeCase {
    const char* name;
    uint8_t type;
    uint32_t size;
    uint32_t elements;
    std::function<Bytes(std::mt19937&)> random;
    // Boundary images, tested along with the random ones; may be empty.
    std::vector<Bytes> extremes;
    // Must return 0 exactly when the two images encode to the same bytes, and otherwise give the
    // ascending order.
    std::function<int(const Bytes&, const Bytes&)> compare;
};

template <typename T>
int Cmp(T a, T b) {
    // Uses only <, so a NaN would compare equal to everything; the float cases contain none.
    return a < b ? -1 : (b < a ? 1 : 0);
}
template <typename T>
T From(const Bytes& b, size_t at = 0) {
    T v;
    // Copying avoids misaligned reads at odd offsets. The caller must leave sizeof(T) bytes after
    // at.
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
// Reverses Packed: F1 23 builds 1, 12, 123 and returns -123. A zero with a negative sign also
// returns 0, so callers must look at the sign themselves.
int64_t Unpack(const Bytes& b) {
    int64_t v = 0;
    for (size_t nibble = 1; nibble < 2 * b.size(); ++nibble)
        v = v * 10 + ((nibble % 2) ? (b[nibble / 2] & 0x0F) : (b[nibble / 2] >> 4));
    return (b[0] & 0xF0) ? -v : v;
}
std::string TextValue(uint8_t type, const Bytes& b) {
    if (type == TYPE_ZTEXT) {
        // Without a terminator the text runs to the end of the field.
        size_t n = 0;
        while (n < b.size() && b[n] != 0) ++n;
        return std::string(b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    }
    if (type == TYPE_CTEXT) {
        // A length beyond the field is cut to the bytes present, as the encoding does.
        const size_t n = std::min<size_t>(b[0], b.size() - 1);
        return std::string(b.begin() + 1, b.begin() + 1 + static_cast<ptrdiff_t>(n));
    }
    return std::string(b.begin(), b.end());
}
int CompareText(const std::string& a, const std::string& b) {
    // memcmp compares unsigned bytes, so 0xFF sorts after the letters. If one text is the start of
    // the other, the shorter comes first.
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) return c < 0 ? -1 : 1;
    return Cmp(a.size(), b.size());
}

template <typename T>
TypeCase Integer(const char* name, uint8_t type) {
    // The two null functions are placeholders, set below before the case is returned.
    TypeCase t{name, type, sizeof(T), 1, nullptr, {}, nullptr};
    t.random = [](std::mt19937& g) {
        // Small values collide, so equal values occur too.
        const uint64_t r = (g() & 1) ? g() % 7 : (uint64_t{g()} << 32 | g());
        return Raw(static_cast<T>(r));
    };
    // For an unsigned type T(-1) equals the maximum and the minimum equals 0, which adds pairs of
    // equal values.
    for (T v : {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(1), T(-1)})
        t.extremes.push_back(Raw(v));
    t.compare = [](const Bytes& a, const Bytes& b) { return Cmp(From<T>(a), From<T>(b)); };
    return t;
}

template <typename T>
TypeCase Float(const char* name, uint8_t type) {
    TypeCase t{name, type, sizeof(T), 1, nullptr, {}, nullptr};
    t.random = [](std::mt19937& g) {
        std::uniform_real_distribution<T> d(-1000, 1000);
        return Raw((g() & 3) == 0 ? std::round(d(g)) : d(g));
    };
    using L = std::numeric_limits<T>;
    // Covers denormals, infinities and both zeros. NaN is left out because it has no place in the
    // order.
    for (T v : {L::max(), L::lowest(), L::min(), -L::min(), L::denorm_min(), -L::denorm_min(),
                L::infinity(), -L::infinity(), T(0), -T(0), T(1), T(-1)})
        t.extremes.push_back(Raw(v));
    t.compare = [](const Bytes& a, const Bytes& b) {
        // -0.0 sorts just before +0.0: nothing lies between them.
        const T x = From<T>(a), y = From<T>(b);
        // The two zeros compare equal with == but encode differently, so the sign decides: -0.0
        // gives 0, +0.0 gives 1. Other equal values share a sign and yield 0.
        if (x == y) return Cmp(!std::signbit(x), !std::signbit(y));
        return Cmp(x, y);
    };
    return t;
}

TypeCase Decimal() {
    TypeCase t{"DECIMAL", TYPE_DECIMAL, 4, 1, nullptr, {}, nullptr};
    t.random = [](std::mt19937& g) {
        return Packed(static_cast<int64_t>(g() % 2000001) - 1000000, 4);
    };
    // Four bytes hold seven digits, so 9999999 is the largest magnitude.
    for (int64_t v : {9999999LL, -9999999LL, 0LL, 1LL, -1LL}) t.extremes.push_back(Packed(v, 4));
    t.compare = [](const Bytes& a, const Bytes& b) {
        const int64_t x = Unpack(a), y = Unpack(b);
        if (x == 0 && y == 0) return Cmp((a[0] & 0xF0) == 0, (b[0] & 0xF0) == 0);  // -0 first
        return Cmp(x, y);
    };
    return t;
}

TypeCase TextType(const char* name, uint8_t type) {
    TypeCase t{name, type, 6, 1, nullptr, {}, nullptr};
    t.random = [type](std::mt19937& g) {
        Bytes b(6);
        // Five possible characters, so shared beginnings are common; 0x01 and 0xFF lie below and
        // above the printable ones.
        for (auto& c : b) c = static_cast<uint8_t>("ab \x01\xFF"[g() % 5]);
        // Lengths run from 0 to 6 although only 5 bytes follow, so the cut-off is exercised too.
        if (type == TYPE_CTEXT) b[0] = static_cast<uint8_t>(g() % 7);
        if (type == TYPE_ZTEXT && g() % 3 == 0) b[g() % 6] = 0;
        return b;
    };
    t.extremes = {Bytes(6, 0), Bytes(6, ' '), Bytes(6, 0xFF)};
    t.compare = [type](const Bytes& a, const Bytes& b) {
        std::string x = TextValue(type, a), y = TextValue(type, b);
        if (type != TYPE_TEXT) {  // zero-filled to the field: trailing zeros do not count
            x.resize(6, '\0');
            y.resize(6, '\0');
        }
        return CompareText(x, y);
    };
    return t;
}

TypeCase ArrayOfInt16() {
    TypeCase t{"INT16[3]", TYPE_INT16, 6, 3, nullptr, {}, nullptr};
    t.random = [](std::mt19937& g) {
        Bytes b;
        for (int i = 0; i < 3; ++i) {
            // Each element is one of -2 to 2, giving 125 different arrays, so 300 draws are bound
            // to repeat some. The cast to int comes before the subtraction to keep it signed.
            const Bytes e = Raw(static_cast<int16_t>(static_cast<int>(g() % 5) - 2));
            b.insert(b.end(), e.begin(), e.end());
        }
        return b;
    };
    t.compare = [](const Bytes& a, const Bytes& b) {
        // The first element that differs decides, so the array sorts like a list of components.
        for (size_t at = 0; at < 6; at += 2)
            if (const int c = Cmp(From<int16_t>(a, at), From<int16_t>(b, at))) return c;
        return 0;
    };
    return t;
}

TEST(KeyEncoding, ByteOrderIsValueOrderForEveryType) {
    // A new seed each run; the trace prints it on failure so that the run can be repeated.
    const unsigned seed = std::random_device{}();
    std::mt19937 g(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const TypeCase types[] = {
        Integer<uint8_t>("UINT8", TYPE_UINT8),
        Integer<int16_t>("INT16", TYPE_INT16),
        Integer<uint16_t>("UINT16", TYPE_UINT16),
        Integer<uint32_t>("DATE", TYPE_DATE),
        Integer<uint32_t>("TIME", TYPE_TIME),
        Integer<int32_t>("INT32", TYPE_INT32),
        Integer<uint32_t>("UINT32", TYPE_UINT32),
        Float<float>("FLOAT32", TYPE_FLOAT32),
        Float<double>("FLOAT64", TYPE_FLOAT64),
        Decimal(),
        TextType("TEXT", TYPE_TEXT),
        TextType("ZTEXT", TYPE_ZTEXT),
        TextType("CTEXT", TYPE_CTEXT),
        ArrayOfInt16(),
    };
    for (const TypeCase& t : types) {
        std::vector<Bytes> values = t.extremes;
        for (int i = 0; i < 300; ++i) values.push_back(t.random(g));
        for (const bool descending : {false, true}) {
            OneFieldKey k(t.type, t.size, descending, 0, t.elements);
            std::vector<std::pair<Bytes, Bytes>> encoded;  // (encoding, image)
            for (const Bytes& v : values) encoded.emplace_back(k.Encode(v), v);
            // Vectors of uint8_t compare bytewise as unsigned, like memcmp. Equal encodings end up
            // side by side, ordered by image.
            std::sort(encoded.begin(), encoded.end());
            // Checking neighbours is enough, because the values' order is transitive.
            for (size_t i = 1; i < encoded.size(); ++i) {
                const int c = t.compare(encoded[i - 1].second, encoded[i].second);
                const bool sameBytes = encoded[i - 1].first == encoded[i].first;
                // Equal bytes must mean equal values, and different bytes a strict order. In a
                // descending key the earlier entry holds the larger value, hence 1.
                if (sameBytes)
                    ASSERT_EQ(c, 0) << t.name << (descending ? " descending" : "");
                else
                    ASSERT_EQ(c, descending ? 1 : -1)
                        << t.name << (descending ? " descending" : "");
            }
        }
    }
}

}  // namespace
}  // namespace qvl::test
