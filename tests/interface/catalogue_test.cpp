// Every operation number 0x00..0x70 takes exactly the arguments its
// catalogue row lists and gives the result the entry owes it before the
// table layer exists: 80, success, or a pushed string.
#include <cstring>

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
            return err::kNone;
        default:
            return err::kUnsupported;
    }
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
        Orv_ClearStack();
        Orv_PushCString("second");
        Orv_PushCString("first");
        std::vector<int32_t> slots;
        if (row.key) slots.push_back(SlotOf(d->key(0u)));
        for (int i = 0; i < row.slotCount; ++i) slots.push_back(0);
        g_consumed = -1;

        const int32_t number = Call(decl, op, slots);

        // Unpopped strings stay below a pushed result.
        const uint32_t expectedDepth = 2 - row.strings + (row.Has(kStringResult) ? 1 : 0);
        EXPECT_EQ(Orv_StackDepth(), expectedDepth);
        if (op == OP_RETURN_ZERO) {
            EXPECT_EQ(g_consumed, -1);  // answered before anything else
        } else {
            EXPECT_EQ(g_consumed, 4 * (row.key + row.slotCount));
        }
        EXPECT_EQ(Orv_ERRORCODE(), ExpectedError(op));
        if (row.Has(kStringResult)) {
            TempStr s = Orv_PopTemp();
            ASSERT_NE(s.text, nullptr);
            EXPECT_EQ(s.length, 0u);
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
