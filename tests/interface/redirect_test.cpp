// Redirection to a remote driver: setting and ending it through property
// 29510, the lookup errors, and what happens to each kind of operation while
// a declaration is redirected. A fake remote driver records what it gets.
#include <cstring>
#include <string>
#include <vector>

#include "helpers.h"
#include "host/error_codes.h"
#include "host/operation_catalogue.h"
#include "interface/redirect_table.h"

namespace qvl::test {
namespace {

// Replaces the four remote hooks with fakes that log into g_remote, so a test can compare what the
// program asked for with what reached the other side. SetProperty starts or ends a redirection,
// Call then issues operations, and the fake's answer comes back as the runtime's error code. The
// table of redirections is shared by all declarations, so the fixture ends its own redirection
// while the hooks and the declaration still exist.
struct RemoteCall {
    int32_t op;
    std::vector<int32_t> args;
};

// The defaults let both lookups succeed and make the remote answer without error. SetUp assigns a
// new object, so a test changes just the members it needs.
struct FakeRemote {
    int32_t driverFound = 1;
    bool fileFound = true;
    std::vector<std::string> lookups;  // "driver|target"
    std::vector<RemoteCall> calls;
    int destroyed = 0;
    int32_t answer = 0;
    std::vector<std::string> stackAtCall;  // strings on the stack at a property set
    std::string propertyAsked;             // the number text of a property get
} g_remote;

int32_t FakeFindDriver() {
    // The target was pushed last and therefore comes off first. Both strings are popped even when
    // the driver is to be "not found", so the failure leaves nothing on the stack.
    TempStr target = Orv_PopTemp();
    TempStr driver = Orv_PopTemp();
    g_remote.lookups.push_back(std::string(driver.text) + "|" + target.text);
    Orv_freestr(&target);
    Orv_freestr(&driver);
    return g_remote.driverFound;
}

void* FakeFindFile(FileDecl*, int32_t) {
    // The address of g_remote serves as the handle of the remote file. FakeCall checks that the
    // same pointer comes back.
    return g_remote.fileFound ? &g_remote : nullptr;
}

const char kRemoteText[] = "remote!";

// Addresses arrive as 32-bit slots and are turned back into pointers. For a position, slots 1 and
// 2 say where to put the text and its length, 7 for "remote!". For a property set, slot 2 receives
// the new state flags, and the strings are still on the stack for the remote to pop.
int32_t FakeCall(void* remote, int32_t op, const int32_t* args, int32_t n) {
    EXPECT_EQ(remote, &g_remote);
    // The slots are copied, because the test looks at them after the call that supplied them has
    // returned.
    g_remote.calls.push_back({op, std::vector<int32_t>(args, args + n)});
    if (op == OP_POSITION_FILE) {
        *reinterpret_cast<const char**>(static_cast<intptr_t>(args[1])) = kRemoteText;
        *reinterpret_cast<uint32_t*>(static_cast<intptr_t>(args[2])) = 7;
    }
    if (op == OP_GET_PROPERTY)
        g_remote.propertyAsked = reinterpret_cast<const char*>(static_cast<intptr_t>(args[0]));
    if (op == OP_SET_PROPERTY) {
        *reinterpret_cast<uint32_t*>(static_cast<intptr_t>(args[2])) = 0x1234;
        while (Orv_StackDepth() != 0) {
            TempStr s = Orv_PopTemp();
            g_remote.stackAtCall.push_back(s.text);
            Orv_freestr(&s);
        }
    }
    return g_remote.answer;
}

void FakeDestroy(FileDecl*, int32_t) {
    ++g_remote.destroyed;
}

class RedirectTest : public InterfaceTest {
  protected:
    void SetUp() override {
        // The base set-up comes first: it removes the handlers and resets the driver state before
        // a declaration is made.
        InterfaceTest::SetUp();
        g_remote = FakeRemote{};
        FindRemoteDriver = &FakeFindDriver;
        FindRemoteFile = &FakeFindFile;
        CallRemoteFile = &FakeCall;
        DestroyRemoteFile = &FakeDestroy;
        d_ = SmallFile();
        decl_ = d_->decl();
    }
    void TearDown() override {
        // An empty value ends a redirection that a test left in place. This has to happen before
        // the declaration is destroyed and before the hooks become null.
        SetProperty("");
        d_.reset();
        FindRemoteDriver = nullptr;
        FindRemoteFile = nullptr;
        CallRemoteFile = nullptr;
        DestroyRemoteFile = nullptr;
        InterfaceTest::TearDown();
    }

    // The number goes first and the value on top, the order in which the property operation
    // expects them. The result is the error code, not the return value of the entry.
    int32_t SetProperty(const char* value, const char* number = "29510", int32_t index = 0) {
        Orv_PushCString(number);
        Orv_PushCString(value);
        Call(decl_, OP_SET_PROPERTY, {index});
        return Orv_ERRORCODE();
    }

    std::unique_ptr<orv::Declaration> d_;
    FileDecl* decl_ = nullptr;
};

TEST_F(RedirectTest, WithoutRemoteSupportRedirectionFailsWithEighty) {
    // A null hook stands for a program without remote support.
    FindRemoteDriver = nullptr;
    EXPECT_EQ(SetProperty("far:file"), err::kUnsupported);
    EXPECT_FALSE(decl_->callFlags & FILE_CALL_REDIRECTED);
    EXPECT_FALSE(redirect::Active());
    EXPECT_EQ(redirect::RemoteTarget(decl_), nullptr);
}

TEST_F(RedirectTest, LookupFailuresLeaveTheDeclarationLocal) {
    g_remote.driverFound = 0;
    EXPECT_EQ(SetProperty("far:file"), err::kRemoteDriverNotFound);
    g_remote.driverFound = 1;
    g_remote.fileFound = false;
    EXPECT_EQ(SetProperty("far:file"), err::kRemoteFileNotFound);
    EXPECT_FALSE(decl_->callFlags & FILE_CALL_REDIRECTED);
    EXPECT_FALSE(redirect::Active());
    EXPECT_EQ(V(decl_->fcb->redirection), nullptr);
    // Neither attempt obtained a remote file, so there is nothing to destroy.
    EXPECT_EQ(g_remote.destroyed, 0);
    int32_t ignored = 0;
    EXPECT_EQ(redirect::Lookup(nullptr, reinterpret_cast<void**>(&ignored)), err::kFileNotFound);
}

TEST_F(RedirectTest, OperationsAreForwardedRefusedOrRunLocally) {
    ASSERT_EQ(SetProperty("far:file"), 0);
    ASSERT_EQ(g_remote.lookups.size(), 1u);
    // The driver names itself in front of the target, and the target is passed on unchanged.
    EXPECT_EQ(g_remote.lookups[0], "QUORVEL|far:file");
    EXPECT_TRUE(decl_->callFlags & FILE_CALL_REDIRECTED);
    EXPECT_TRUE(redirect::Active());
    EXPECT_STREQ(decl_->fcb->redirection, "far:file");

    const int32_t key = SlotOf(d_->key(0u));
    static bool localRan;
    localRan = false;
    ScopedHandler skip(OP_SKIP, [](CallContext&) {
        localRan = true;
        return 0;
    });

    // One row per way of forwarding. OP_RESET_KEY, for example, gets a key slot and "pos" and must
    // send 0 for the first key, an address that is not compared, and the length 3. A row that is
    // not forwarded may be refused or run locally; the checks after the loop tell these apart.
    struct {
        int32_t op;
        std::vector<int32_t> slots;
        const char* s1;  // pushed before the call, or null
        bool forwarded;
        std::vector<int32_t> args;  // expected remote arguments (pointer slots skipped: -1)
    } cases[] = {
        {OP_NEXT, {}, nullptr, true, {}},
        {OP_SET_KEY, {key}, nullptr, true, {0}},
        {OP_OPEN, {0x22}, nullptr, true, {0x22}},
        {OP_RESET_KEY, {key}, "pos", true, {0, -1, 3}},
        {OP_POSITION_FILE, {}, nullptr, true, {0, -1, -1}},
        {OP_SEND, {}, "OPT=1", true, {-1, 0, -1, -1}},
        {OP_ADD, {}, nullptr, false, {}},
        {OP_SKIP, {5}, nullptr, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "operation 0x" << std::hex << c.op);
        g_remote.calls.clear();
        // A value other than 0, so that the error check shows the remote's answer being passed on
        // and not merely the absence of an error.
        g_remote.answer = 21;
        if (c.s1) Orv_PushCString(c.s1);
        Call(decl_, c.op, c.slots);
        if (!c.forwarded) {
            EXPECT_TRUE(g_remote.calls.empty());
            continue;
        }
        ASSERT_EQ(g_remote.calls.size(), 1u);
        EXPECT_EQ(g_remote.calls[0].op, c.op);
        ASSERT_EQ(g_remote.calls[0].args.size(), c.args.size());
        for (size_t i = 0; i < c.args.size(); ++i)
            if (c.args[i] != -1) {
                EXPECT_EQ(g_remote.calls[0].args[i], c.args[i]) << i;
            }
        EXPECT_EQ(Orv_ERRORCODE(), 21);  // the remote's answer is the error
        // Removes any text result, so that the next row starts with its own string only.
        Orv_ClearStack();
    }
    EXPECT_TRUE(localRan);
    Call(decl_, OP_ADD);
    EXPECT_EQ(Orv_ERRORCODE(), err::kUnsupported);

    // A text result given by the remote driver is pushed.
    g_remote.answer = 0;
    Call(decl_, OP_POSITION_FILE);
    TempStr s = Orv_PopTemp();
    EXPECT_EQ(std::string(s.text, s.length), "remote!");
    Orv_freestr(&s);
}

TEST_F(RedirectTest, OtherPropertiesGoToTheRemoteWithTheirStrings) {
    ASSERT_EQ(SetProperty("far:file"), 0);
    // The set-up is not part of the count; from here on only the forwarded property is expected.
    g_remote.calls.clear();
    EXPECT_EQ(SetProperty("value", "123", 4), 0);
    ASSERT_EQ(g_remote.calls.size(), 1u);
    // The number was pushed as the text "123" and reaches the remote as an integer, followed by
    // the index 4.
    EXPECT_EQ(g_remote.calls[0].args[0], 123);
    EXPECT_EQ(g_remote.calls[0].args[1], 4);
    ASSERT_EQ(g_remote.stackAtCall.size(), 2u);
    EXPECT_EQ(g_remote.stackAtCall[0], "value");  // on top, as the program pushed it
    EXPECT_EQ(g_remote.stackAtCall[1], "123");
    // The fake wrote this value through the address in its third slot, so the remote's state flags
    // end up in the local control block.
    EXPECT_EQ(V(decl_->fcb->stateFlags), 0x1234u);

    // A get is answered here when the property tables know the number, else by the remote.
    g_remote.calls.clear();
    Orv_ClearStack();
    // The first number is answered from the tables and the second is not, so two gets lead to one
    // remote call. Both push a result, which is popped and freed in each round.
    for (const char* number : {"29455", "123"}) {
        Orv_PushCString(number);
        Call(decl_, OP_GET_PROPERTY, {0});
        TempStr s = Orv_PopTemp();
        Orv_freestr(&s);
    }
    ASSERT_EQ(g_remote.calls.size(), 1u) << "only the number the tables do not answer";
    EXPECT_EQ(g_remote.calls[0].op, OP_GET_PROPERTY);
    EXPECT_EQ(g_remote.propertyAsked, "123");
}

TEST_F(RedirectTest, CreateChecksTheAttributeBeforeForwarding) {
    ASSERT_EQ(SetProperty("far:file"), 0);
    g_remote.calls.clear();
    // The attribute is cleared in the local block, so the refusal is decided here. The second
    // attempt differs only in this bit and gets through.
    decl_->fcb->attributes &= static_cast<uint8_t>(~FCB_ATTR_CREATE);
    Call(decl_, OP_CREATE);
    EXPECT_EQ(Orv_ERRORCODE(), err::kNotCreatable);
    EXPECT_TRUE(g_remote.calls.empty());
    decl_->fcb->attributes |= FCB_ATTR_CREATE;
    Call(decl_, OP_CREATE);
    EXPECT_EQ(g_remote.calls.size(), 1u);
}

TEST_F(RedirectTest, ChangingAndEndingTheRedirection) {
    ASSERT_EQ(SetProperty("far:file"), 0);
    // The fake would find this target, so the refusal comes from the driver itself: a redirection
    // has to be ended before another is set. The first one stays in force, which is why ending it
    // destroys exactly one remote file.
    EXPECT_EQ(SetProperty("other:file"), err::kRemoteFileNotFound);
    EXPECT_EQ(SetProperty(""), 0);
    EXPECT_FALSE(decl_->callFlags & FILE_CALL_REDIRECTED);
    EXPECT_FALSE(redirect::Active());
    EXPECT_EQ(V(decl_->fcb->redirection), nullptr);
    EXPECT_EQ(g_remote.destroyed, 1);
}

TEST_F(RedirectTest, ActiveWhileAnyDeclarationIsRedirected) {
    auto other = SmallFile("OTHER.QVL");
    ASSERT_EQ(SetProperty("far:file"), 0);
    Orv_PushCString("29510");
    Orv_PushCString("far:other");
    Call(other->decl(), OP_SET_PROPERTY, {0});
    ASSERT_EQ(Orv_ERRORCODE(), 0);
    EXPECT_EQ(SetProperty(""), 0);
    EXPECT_TRUE(redirect::Active());  // the other one is still redirected
    // Unbinding ends a redirection too. The fixture's clean-up covers only its own declaration, so
    // this one has to be finished here.
    Call(other->decl(), OP_UNBIND, {9});
    EXPECT_FALSE(redirect::Active());
}

TEST_F(RedirectTest, UnbindForwardsThenLeavesTheTable) {
    ASSERT_EQ(SetProperty("far:file"), 0);
    g_remote.calls.clear();
    // The remote reports an error, and the local side must still be taken down completely: the
    // remote file is destroyed, the flag cleared and the block gone.
    g_remote.answer = 5;
    Call(decl_, OP_UNBIND, {9});
    ASSERT_EQ(g_remote.calls.size(), 1u);
    EXPECT_EQ(g_remote.calls[0].args, std::vector<int32_t>{9});
    EXPECT_EQ(g_remote.destroyed, 1);
    EXPECT_FALSE(decl_->callFlags & FILE_CALL_REDIRECTED);
    EXPECT_EQ(V(decl_->fcb), nullptr);
    EXPECT_EQ(redirect::RemoteTarget(decl_), nullptr);
}

}  // namespace
}  // namespace qvl::test

namespace qvl::test {
namespace {

// Every operation of the catalogue while redirected: forwarded rows reach the
// remote driver exactly once with their own number, refused rows fail with 80
// without reaching it, local rows never reach it.
TEST_F(RedirectTest, EveryOperationFollowsItsRemoteForm) {
    ASSERT_EQ(SetProperty("far:file"), 0);
    const int32_t key = SlotOf(d_->key(0u));
    for (int32_t op = 0; op <= kHighestOperation; ++op) {
        const OperationInfo& row = kCatalogue[op];
        // Rows with their own handler follow no common rule, so they are left out. Beginning an
        // exclusive bracket is skipped as well, since this loop would not end it in step.
        if (!row.Has(kListed) || row.remote == Remote::kHandler || op == OP_RUN_DEFERRED ||
            op == OP_EXCLUSIVE_BEGIN || op == OP_RETURN_ZERO)
            continue;
        SCOPED_TRACE(testing::Message() << "operation 0x" << std::hex << op);
        g_remote.calls.clear();
        g_remote.answer = 0;
        Orv_ClearStack();
        // Two numeric strings are enough for operations that pop one or two. What they leave is
        // cleared at the start of the next round.
        Orv_PushCString("2");
        Orv_PushCString("1");
        std::vector<int32_t> slots;
        // The key's address comes first when the operation takes a key; the remaining slots are
        // zeros, because only the route is tested and not the arguments.
        if (row.key) slots.push_back(key);
        for (int i = 0; i < row.slotCount; ++i) slots.push_back(0);
        Call(decl_, op, slots);
        switch (row.remote) {
            case Remote::kForward:
                ASSERT_EQ(g_remote.calls.size(), 1u);
                EXPECT_EQ(g_remote.calls[0].op, op);
                EXPECT_EQ(Orv_ERRORCODE(), 0);
                break;
            case Remote::kRefused:
                EXPECT_TRUE(g_remote.calls.empty());
                EXPECT_EQ(Orv_ERRORCODE(), err::kUnsupported);
                break;
            // Local rows are not checked for an error code, since most handlers are absent here
            // and the outcome says nothing about the routing.
            default:
                EXPECT_TRUE(g_remote.calls.empty());
                break;
        }
    }
    Orv_ClearStack();
}

}  // namespace
}  // namespace qvl::test
