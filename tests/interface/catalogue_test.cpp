// Every operation number 0x00..0x70 takes exactly the arguments written out
// below, apart from the catalogue, and gives the result the entry owes it
// before the table layer exists: 80, success, or a pushed string.
#include <cstring>
#include <set>
#include <string>

#include "helpers.h"
#include "host/error_codes.h"
#include "host/operation_catalogue.h"

namespace qvl::test {
namespace {

ptrdiff_t g_consumed = -1;

int32_t RecordConsumed(CallContext& ctx) {
    g_consumed = ctx.cursor - ctx.argsStart;
    return 0;
}

// What the entry answers for an operation of a bound, closed declaration
// while only its own handlers exist.
int32_t ExpectedError(int32_t op) {
    switch (op) {
        case OP_EXCLUSIVE_BEGIN:
        case OP_EXCLUSIVE_END:
        case OP_NO_ACTION:
        case OP_IGNORED:
        case OP_RETURN_ZERO:
        case OP_ENTRY_ADDRESS:
        case OP_CLOSE:
        case OP_UNBIND:
        case OP_RUN_DEFERRED:
        case OP_SEND:          // an option the driver does not know: an empty answer
        case OP_SET_PROPERTY:  // a number no property answers: no effect, the empty text
        case OP_GET_PROPERTY:
        case OP_SET_KEY_PROPERTY:
        case OP_GET_KEY_PROPERTY:
            return err::kNone;
        default:
            return err::kUnsupported;
    }
}

// What each number takes and gives, written out apart from the catalogue: NAME:SKN is S
// strings, K keys (0 or 1) and N numeric slots; a number not listed takes nothing. The string
// results are the numbers in kTextResults.
struct Takes {
    int strings = 0;
    int key = 0;
    int slots = 0;
    bool text = false;
};

Takes ExpectedTakes(int32_t op) {
    static const std::string kTakes =
        "OP_BUILD_INDEX:110 OP_BUILD_KEY:010 OP_COPY:100 OP_GET_KEY:010 OP_GET_POINTER:001 "
        "OP_GET_KEY_POINTER:011 OP_HOLD_TIMED:001 OP_LOCK_TIMED:001 OP_OPEN:001 "
        "OP_POINTER_KEY:010 OP_RECORDS_KEY:010 OP_BUILD_INDEX_FILTERED:210 OP_RENAME:100 "
        "OP_SET_FILE_KEY:010 OP_SET_FILE_POINTER:001 OP_SET_KEY:010 OP_SET_KEY_KEY:010 "
        "OP_SET_KEY_POINTER:011 OP_SET_KEY_KEY_POINTER:011 OP_OPEN_2:001 OP_SKIP:001 "
        "OP_PUT_POINTER:001 OP_DUPLICATE_KEY:010 OP_SEND:100 OP_POSITION_KEY:010 "
        "OP_RESET_FILE:100 OP_RESET_KEY:110 OP_REGET_FILE:100 OP_REGET_KEY:110 "
        "OP_SET_PROPERTY:201 OP_GET_PROPERTY:101 OP_BLOB_READ:003 OP_BLOB_WRITE:003 "
        "OP_BLOB_SIZE:001 OP_SET_BLOB_PROPERTY:201 OP_GET_BLOB_PROPERTY:101 OP_CLEAR:001 "
        "OP_SET_KEY_PROPERTY:211 OP_GET_KEY_PROPERTY:111 OP_RECORDS_ABOVE:001 OP_SAVE_STATE:001 "
        "OP_RESTORE_STATE:002 OP_FREE_STATE:001 OP_UNBIND:001 OP_RESERVED_58:100 "
        "OP_RESERVED_59:110 OP_RESERVED_5A:100 OP_RESERVED_61:100";
    static const std::set<int32_t> kTextResults = {0x17, 0x3C, 0x3D, 0x3E, 0x48, 0x4F, 0x56, 0x60};
    Takes t;
    t.text = kTextResults.count(op) != 0;
    const char* name = kCatalogue[op].name;
    if (name == nullptr) return t;
    const std::string key = std::string(name) + ":";
    for (size_t at = kTakes.find(key); at != std::string::npos; at = kTakes.find(key, at + 1)) {
        if (at != 0 && kTakes[at - 1] != ' ') continue;
        const char* d = kTakes.c_str() + at + key.size();
        t.strings = d[0] - '0';
        t.key = d[1] - '0';
        t.slots = d[2] - '0';
        break;
    }
    return t;
}

TEST(Catalogue, NamedRowsMatchTheirNumbers) {
    EXPECT_STREQ(kCatalogue[OP_ADD].name, "OP_ADD");
    EXPECT_STREQ(kCatalogue[0x55].name, "OP_SET_KEY_PROPERTY");
    EXPECT_EQ(kCatalogue[0x33].name, nullptr);
    EXPECT_FALSE(kCatalogue[0x58].Has(kListed));
    EXPECT_EQ(&OperationRow(0x71), &OperationRow(-5));
}

class CatalogueSweep : public InterfaceTest {};

TEST_F(CatalogueSweep, EveryNumberTakesExactlyItsArguments) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    ScopedAfterHook hook(&RecordConsumed);
    for (int32_t op = 0; op <= kHighestOperation; ++op) {
        SCOPED_TRACE(testing::Message() << "operation 0x" << std::hex << op);
        const OperationInfo& row = kCatalogue[op];
        const Takes takes = ExpectedTakes(op);
        Orv_ClearStack();
        Orv_PushCString("second");
        Orv_PushCString("first");
        std::vector<int32_t> slots;
        if (takes.key) slots.push_back(SlotOf(d->key(0u)));
        for (int i = 0; i < takes.slots; ++i) slots.push_back(0);
        g_consumed = -1;

        const int32_t number = Call(decl, op, slots);

        // Unpopped strings stay below a pushed result.
        const uint32_t expectedDepth = 2 - takes.strings + (takes.text ? 1 : 0);
        EXPECT_EQ(Orv_StackDepth(), expectedDepth);
        if (op == OP_RETURN_ZERO) {
            EXPECT_EQ(g_consumed, -1);  // answered before anything else
        } else {
            EXPECT_EQ(g_consumed, 4 * (takes.key + takes.slots));
        }
        EXPECT_EQ(Orv_ERRORCODE(), ExpectedError(op));
        if (takes.text) {
            TempStr s = Orv_PopTemp();
            ASSERT_NE(s.text, nullptr);
            // The BLOB properties of a memo number that is not there read as "0".
            EXPECT_EQ(std::string(s.text, s.length), op == OP_GET_BLOB_PROPERTY ? "0" : "");
            Orv_freestr(&s);
        }
        if (op == OP_ENTRY_ADDRESS)
            EXPECT_EQ(number, SlotOf(reinterpret_cast<const void*>(&QUORVEL)));
        else if (row.Has(kOneOnError))
            EXPECT_EQ(number, 1);
        else
            EXPECT_EQ(number, 0);
    }
    Call(decl, OP_EXCLUSIVE_END);  // in case 0x23 is still held
}

// Strings taken for the handler are the last one pushed (s1) and the one
// below it (s2), as NUL-terminated copies.
TEST_F(CatalogueSweep, StringsArriveInStackOrder) {
    auto d = SmallFile();
    static std::string seen1, seen2;
    ScopedHandler h(OP_BUILD_INDEX_FILTERED, [](CallContext& ctx) {
        seen1.assign(ctx.s1.text, ctx.s1.length);
        seen2.assign(ctx.s2.text, ctx.s2.length);
        EXPECT_EQ(ctx.s1.text[ctx.s1.length], '\0');
        return 0;
    });
    Orv_PushCString("filter");
    Orv_PushCString("ID");
    EXPECT_EQ(Call(d->decl(), OP_BUILD_INDEX_FILTERED, {SlotOf(d->key(0u))}), 0);
    EXPECT_EQ(seen1, "ID");
    EXPECT_EQ(seen2, "filter");
    EXPECT_EQ(Orv_StackDepth(), 0u);
}

TEST_F(CatalogueSweep, NumericSlotsArriveInOrderWithTheirWidths) {
    auto d = SmallFile();
    static uint32_t got[3];
    ScopedHandler h(OP_BLOB_READ, [](CallContext& ctx) {
        got[0] = ctx.U16(0);
        got[1] = ctx.U32(1);
        got[2] = ctx.U32(2);
        return 0;
    });
    Call(d->decl(), OP_BLOB_READ, {0x7FFF0003, 10, 20});
    EXPECT_EQ(got[0], 3u);
    EXPECT_EQ(got[1], 10u);
    EXPECT_EQ(got[2], 20u);
}

}  // namespace
}  // namespace qvl::test
