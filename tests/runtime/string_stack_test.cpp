// The string stack, fixed-string assignment and NUL-terminated copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "host/runtime.h"

namespace qvl {
namespace {

// The stack outlives a single test on the same thread, so it is emptied on both sides: a failed
// test cannot leave strings for the next one.
class StringStack : public ::testing::Test {
  protected:
    void SetUp() override { Orv_ClearStack(); }
    void TearDown() override { Orv_ClearStack(); }
};

TEST_F(StringStack, IsLastInFirstOutAndKeepsNullStringsApart) {
    Orv_PushString("first", 5);
    // A null string takes a place on the stack like any other and later pops as a null text of
    // length 0.
    Orv_PushNull();
    Orv_PushString("a\0b", 3);  // bytes, not a C string
    EXPECT_EQ(Orv_StackDepth(), 3u);

    TempStr s = Orv_PopTemp();
    ASSERT_NE(s.text, nullptr);
    EXPECT_EQ(std::string(s.text, s.length), std::string("a\0b", 3));
    // The terminator lies beyond the counted length, so the text can be read as a C string even
    // though it may hold zero bytes itself.
    EXPECT_EQ(s.text[3], '\0');
    Orv_freestr(&s);
    // Freeing also resets the pointer in the struct, so the same variable can take the next pop.
    EXPECT_EQ(s.text, nullptr);

    s = Orv_PopTemp();
    EXPECT_EQ(s.text, nullptr);
    EXPECT_EQ(s.length, 0u);
    Orv_freestr(&s);

    s = Orv_PopTemp();
    EXPECT_STREQ(s.text, "first");
    Orv_freestr(&s);
    EXPECT_EQ(Orv_StackDepth(), 0u);
}

TEST_F(StringStack, PushedBufferMayBeReusedAtOnce) {
    char buf[8] = "abc";
    Orv_PushString(buf, 3);
    Orv_StackHeap();
    // The push made its own copy, so overwriting the buffer does not change what is popped.
    std::strcpy(buf, "xyz");
    TempStr s = Orv_PopTemp();
    EXPECT_STREQ(s.text, "abc");
    Orv_freestr(&s);
}

TEST_F(StringStack, PopFromEmptyIsARuntimeErrorNotACrash) {
    // The error counter runs on across tests, so only its growth is compared.
    std::int32_t before = Orv_RTERRORCOUNT();
    TempStr s = Orv_PopTemp();
    // An empty stack yields an empty text, not the null text of a pushed null string, and it is
    // freed in the same way.
    ASSERT_NE(s.text, nullptr);
    EXPECT_EQ(s.length, 0u);
    EXPECT_STREQ(s.text, "");
    Orv_freestr(&s);
    EXPECT_EQ(Orv_RTERRORCOUNT(), before + 1);
    EXPECT_NE(std::string(Orv_RTERRORTEXT()).find("empty"), std::string::npos);

    char dest[4] = {'x', 'x', 'x', 'x'};
    // Popping into a buffer reports the same error and still fills the buffer with blanks, so the
    // caller never reads stale bytes.
    EXPECT_EQ(Orv_PopString(dest, 4), 0u);
    EXPECT_EQ(std::string(dest, 4), "    ");
    EXPECT_EQ(Orv_RTERRORCOUNT(), before + 2);
    EXPECT_EQ(Orv_StackDepth(), 0u);
}

TEST_F(StringStack, PopStringPadsOrCutsToTheDestination) {
    char dest[6];
    Orv_PushString("ab", 2);
    EXPECT_EQ(Orv_PopString(dest, 6), 2u);
    // The destination is a fixed string: it is padded with blanks and gets no terminator, which is
    // why the length is given here.
    EXPECT_EQ(std::string(dest, 6), "ab    ");
    Orv_PushString("abcdefgh", 8);
    EXPECT_EQ(Orv_PopString(dest, 6), 8u);  // the popped length, not what fitted
    EXPECT_EQ(std::string(dest, 6), "abcdef");
}

TEST_F(StringStack, LargeStringsOfAnySizeInTurnComeBackWhole) {
    // Large strings given back may be kept for the next push; every push must still hold its
    // own bytes whole, whatever size came back before it and however it was given back
    // (popped into a buffer, or taken and freed), also two large strings on the stack at once.
    struct Step {
        // The sizes step around 1 MiB: the same size twice, one byte more, one less, then much
        // smaller and larger ones. A reused block that is slightly too small would be caught at
        // these edges.
        uint32_t length;
        bool intoBuffer;
    } steps[] = {{1 << 20, false},    {1 << 20, false},      {(1 << 20) + 1, true},
                 {600 * 1024, false}, {(1 << 20) - 1, true}, {2 << 20, false},
                 {64 * 1024, true},   {100, false},          {3 << 20, true}};
    std::string buffer;
    // Goes up by one for each string, giving the 18 strings different bytes, so contents left in a
    // reused block cannot pass for the new ones.
    uint8_t fill = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.length);
        const std::string a(step.length, static_cast<char>(fill++));
        const std::string b(step.length / 2, static_cast<char>(fill++));
        Orv_PushString(a.data(), step.length);
        // The half-size string goes on top while the large one is still below it, so the two must
        // not share a block.
        Orv_PushString(b.data(), static_cast<uint32_t>(b.size()));
        TempStr top = Orv_PopTemp();
        ASSERT_EQ(top.length, b.size());
        EXPECT_EQ(std::string(top.text, top.length), b);
        EXPECT_EQ(top.text[top.length], '\0');
        Orv_freestr(&top);
        if (step.intoBuffer) {
            // Sized to the exact length, so neither padding nor cutting can hide a difference.
            buffer.assign(step.length, ' ');
            EXPECT_EQ(Orv_PopString(buffer.data(), step.length), step.length);
            EXPECT_EQ(buffer, a);
        } else {
            TempStr s = Orv_PopTemp();
            ASSERT_EQ(s.length, step.length);
            EXPECT_EQ(std::string(s.text, s.length), a);
            EXPECT_EQ(s.text[s.length], '\0');
            Orv_freestr(&s);
        }
    }
    EXPECT_EQ(Orv_StackDepth(), 0u);
}

TEST_F(StringStack, EachThreadHasItsOwnStack) {
    Orv_PushString("main", 4);
    // Starts at a value that is not a possible result here, so the 0 read after the join must come
    // from the thread.
    std::uint32_t depthThere = 99;
    std::thread t([&] { depthThere = Orv_StackDepth(); });
    t.join();
    EXPECT_EQ(depthThere, 0u);
    EXPECT_EQ(Orv_StackDepth(), 1u);
}

TEST(MakeCString, LengthConventions) {
    // Split after the length byte, because the a that follows is a hex digit and would become part
    // of the escape.
    const char counted[] =
        "\x03"
        "abcdef";
    // A length of 0 or more copies that many bytes, -1 copies up to the terminator and -2 takes
    // the count from the first byte: 3 gives "abc". Other negative lengths and a null text give no
    // copy, while length 0 gives an empty one.
    struct Case {
        const char* text;
        std::int32_t length;
        const char* expected;  // null: no copy
    } cases[] = {
        {"hello", 5, "hello"},  {"hello", 3, "hel"},      {"hello", 0, ""},
        {"hello", -1, "hello"}, {counted, -2, "abc"},     {"\x00", -2, ""},
        {"hello", -3, nullptr}, {"hello", -100, nullptr}, {nullptr, 4, nullptr},
        {nullptr, -1, nullptr},
    };
    for (const Case& c : cases) {
        char* copy = drv_MakeCSTRING(c.text, c.length);
        if (!c.expected) {
            EXPECT_EQ(copy, nullptr) << "length " << c.length;
        } else {
            ASSERT_NE(copy, nullptr) << "length " << c.length;
            EXPECT_STREQ(copy, c.expected) << "length " << c.length;
        }
        // Runs for the null results as well, so the free has to accept null.
        Orv_Free(copy);
    }
}

TEST(StoreStr, FillFollowsTheClearMode) {
    // The fill uses the modes of Orv_CLEAR: 0 for blanks, -1 for zero bytes, 1 for 0xFF. A source
    // longer than the 5 bytes is cut and needs no fill, and a null source leaves fill only.
    struct Case {
        const char* src;
        std::int32_t fill;
        const char* expected;  // 5 bytes
    } cases[] = {
        {"ab", 0, "ab   "},    {"ab", -1, "ab\0\0\0"},  {"ab", 1, "ab\xFF\xFF\xFF"},
        {nullptr, 0, "     "}, {"abcdefg", 0, "abcde"},
    };
    for (const Case& c : cases) {
        char dest[5];
        std::memset(dest, '?', sizeof dest);
        Orv_storestr(dest, 5, c.src, c.src ? static_cast<std::uint32_t>(std::strlen(c.src)) : 0,
                     c.fill);
        // Both strings are built with an explicit length, since the expected bytes may contain
        // zeros.
        EXPECT_EQ(std::string(dest, 5), std::string(c.expected, 5)) << "fill " << c.fill;
    }
}

TEST(DynStrTest, BuildsTextAndTravelsOverTheStack) {
    Orv_ClearStack();
    DynStr s("Locking failed with error ");
    // The trailing blank matters: cat appends the number's decimal text directly, sign included.
    s.cat(-32);
    EXPECT_STREQ(s.str(), "Locking failed with error -32");
    s.push();
    DynStr t;
    t.pop();
    // The push left s unchanged, so it can still be compared with what t received.
    EXPECT_TRUE(t.equals(s.str(), s.len()));
    // The source lies inside the buffer being replaced: the 6 characters after "Locking ". The
    // text must therefore be moved or copied before the old buffer is overwritten or released.
    t.set(t.str() + 8, 6);  // a part of its own text
    EXPECT_STREQ(t.str(), "failed");
    EXPECT_EQ(Orv_StackDepth(), 0u);
}

}  // namespace
}  // namespace qvl
