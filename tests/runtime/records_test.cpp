// Record clearing and filter expressions over a declaration's record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/error_codes.h"
#include "host/program.h"

namespace qvl {
namespace {

// Builds a 24-byte record: 4 + 6 + 4 + 4 + 2 bytes of single fields, then 2 repeats of the 2-byte
// group. ORD:RAW shares the bytes of ORD:CUST, so it adds nothing to the length.
std::unique_ptr<orv::Declaration> Orders() {
    return orv::FileBuilder("ORDERS")
        .Field("ORD:NO", TYPE_INT32)       // @0
        .Text("ORD:CUST", 6)               // @4
        .Field("ORD:CODE", TYPE_ZTEXT, 4)  // @10
        .Decimal("ORD:AMOUNT", 4, 2)       // @14
        .Field("ORD:QTY", TYPE_INT16)      // @18
        .Text("ORD:RAW", 6)
        .Over("ORD:CUST")  // overlay
        .Group("ORD:LINE")
        .Text("ORD:ITEM", 2)
        .EndGroup()
        .Dim({2})  // @20, 2 x 2
        .Build();
}

TEST(Clear, FillsEachFieldByTypeAndLeavesOverlaysAlone) {
    auto d = Orders();
    FileDecl* fd = d->decl();
    // Fill with '?' first, so that a byte the clear fails to reach shows up in the comparison.
    std::memset(fd->record, '?', fd->recordLen);
    Orv_CLEAR(fd->record, fd->recordLen, fd->layout, 0);
    // In field order: integers, the ZTEXT field and the decimal become zero bytes, while TEXT
    // fields become blanks. The last four blanks are both repeats of ORD:ITEM.
    const std::string expected = std::string(4, '\0') + "      " + std::string(4, '\0') +
                                 std::string(4, '\0') + std::string(2, '\0') + "    ";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fd->record), fd->recordLen), expected);

    // Modes 1 and -1 ignore the field types: 1 sets each byte to 0xFF and -1 sets each byte to
    // zero, text included.
    Orv_CLEAR(fd->record, fd->recordLen, fd->layout, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fd->record), fd->recordLen),
              std::string(fd->recordLen, '\xFF'));
    Orv_CLEAR(fd->record, fd->recordLen, fd->layout, -1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fd->record), fd->recordLen),
              std::string(fd->recordLen, '\0'));

    // Without a layout there are no types to go by, so mode 0 writes zero bytes over the whole
    // buffer.
    std::uint8_t raw[5] = {1, 2, 3, 4, 5};
    Orv_CLEAR(raw, sizeof raw, nullptr, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 5), std::string(5, '\0'));
}

TEST(Filters, EvaluateAgainstTheRecordAsItIsNow) {
    auto d = Orders();
    d->ClearRecord();
    d->SetInt("ORD:NO", 42);
    d->SetText("ORD:CUST", "ACME");
    d->SetText("ORD:CODE", "X1");
    d->SetDecimal("ORD:AMOUNT", -1250);  // -12.50
    d->SetInt("ORD:QTY", -3);

    // Results 1 and 0 are what evaluation returns. The test's own codes are -2, where the parser
    // must return null, and -3, where parsing works but binding must fail.
    struct Case {
        const char* text;
        std::int32_t result;
    } cases[] = {
        {"ORD:NO = 42", 1},
        {"ord:no > 41 AND ORD:NO < 43", 1},
        {"ORD:CUST = 'ACME'", 1},
        {"ORD:CUST = 'acme'", 0},  // texts compare exactly
        {"ORD:CODE = 'X1' OR ORD:NO = 0", 1},
        {"NOT (ORD:AMOUNT >= 0)", 1},
        {"ORD:AMOUNT = -12.5", 1},
        {"ORD:QTY <> -3", 0},
        {"ORD:CUST", 1},
        {"ORD:QTY + 1", -2},  // syntax error (no parse)
        {"ORD:CUST = 'it''s'", 0},
        {"NOSUCH = 1", -3},  // unknown name
    };
    for (const Case& c : cases) {
        ParsedExpr* e = Orv_ParseCString(c.text);
        if (c.result == -2) {
            // Nothing was allocated for the caller here, so the loop moves on without binding or
            // freeing.
            EXPECT_EQ(e, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.text;
        std::int32_t bind = Orv_BindParsed(e, d->decl(), nullptr);
        // Names are resolved at bind time, not by the parser, so NOSUCH only fails here. The
        // expression may still be evaluated, which gives -1, and it must still be freed below.
        if (c.result == -3) {
            EXPECT_EQ(bind, err::kBadComponentList) << c.text;
            EXPECT_EQ(Orv_EvalParsed(e), -1);
        } else {
            EXPECT_EQ(bind, 0) << c.text;
            EXPECT_EQ(Orv_EvalParsed(e), c.result) << c.text;
        }
        Orv_FreeParsed(e);
    }
    d->SetInt("ORD:NO", 7);  // the same parsed filter sees the new value
    ParsedExpr* e = Orv_ParseCString("ORD:NO = 42");
    Orv_BindParsed(e, d->decl(), nullptr);
    EXPECT_EQ(Orv_EvalParsed(e), 0);
    Orv_FreeParsed(e);
}

TEST(Filters, TheAddressCheckCanRefuseAValue) {
    auto d = Orders();
    // Counts the callbacks. Its address travels as the first member of the binding and comes back
    // as the first argument of both functions.
    struct Ctx {
        int checks = 0, frees = 0;
    } ctx;
    // The check returns 0 to refuse the address of a value. The other callback takes over the
    // freeing of values, so it must pass them on to Orv_FreeUfo itself.
    ExprBinding b{&ctx,
                  [](void* c, const void*) -> std::int32_t {
                      ++static_cast<Ctx*>(c)->checks;
                      return 0;
                  },
                  [](void* c, void* v) {
                      ++static_cast<Ctx*>(c)->frees;
                      Orv_FreeUfo(v);
                  }};
    ParsedExpr* e = Orv_ParseCString("ORD:NO = 1");
    ASSERT_EQ(Orv_BindParsed(e, d->decl(), &b), 0);
    // A refused value makes evaluation fail with -1 rather than count as a false comparison,
    // although the binding itself succeeded.
    EXPECT_EQ(Orv_EvalParsed(e), -1);
    EXPECT_EQ(ctx.checks, 1);
    Orv_FreeParsed(e);

    // The expression bound to the earlier check is already freed. The next one is bound with this
    // version, which accepts the value.
    b.addressCheck = [](void* c, const void*) -> std::int32_t {
        ++static_cast<Ctx*>(c)->checks;
        return 1;
    };
    e = Orv_ParseCString("ORD:CUST = ''");
    ASSERT_EQ(Orv_BindParsed(e, d->decl(), &b), 0);
    EXPECT_EQ(Orv_EvalParsed(e), 0);  // cleared record: zero bytes, not blanks
    // The count spans both expressions and is read before Orv_FreeParsed, so this one free
    // happened no later than the evaluation.
    EXPECT_EQ(ctx.frees, 1);
    Orv_FreeParsed(e);
}

TEST(Filters, DeepNestingIsASyntaxErrorNotACrash) {
    // The parentheses balance around a plain value, so it is the depth of 5000 that must be
    // refused. A parser that recursed without a limit could exhaust the call stack.
    std::string deep(5000, '(');
    deep += "1";
    deep += std::string(5000, ')');
    EXPECT_EQ(Orv_ParseCString(deep.c_str()), nullptr);
    // Prefix operators nest without any parentheses, so the depth limit has to count them too.
    std::string nots;
    for (int i = 0; i < 5000; ++i) nots += "NOT ";
    nots += "1";
    EXPECT_EQ(Orv_ParseCString(nots.c_str()), nullptr);
}

TEST(Logout, MembershipFollowsAddAndDelete) {
    FileDecl decl{};
    EXPECT_EQ(Orv_getLogoutNumber(&decl), 0);
    EXPECT_EQ(Orv_addLogoutFile(&decl), 0);
    // 0 means the declaration is not in the list. Membership goes by the declaration's address,
    // and its contents here are all zero.
    EXPECT_EQ(Orv_getLogoutNumber(&decl), 1);
    EXPECT_EQ(Orv_deleteLogoutFile(&decl), 0);
    // The second delete finds no entry and reports that, instead of passing as a success.
    EXPECT_EQ(Orv_deleteLogoutFile(&decl), err::kNoRecord);
    EXPECT_EQ(Orv_addLogoutFile(nullptr), err::kNotAvailable);
    EXPECT_EQ(Orv_CHANGE_FILE(&decl, "quorvel"), 1);
    EXPECT_EQ(Orv_CHANGE_FILE(&decl, "OTHER"), 0);
}

}  // namespace
}  // namespace qvl
