// The entry's sequence around an operation: binding on first use, unbinding
// and rebinding, the recovery point and landing step, the corruption gate,
// the exclusive bracket across threads, string results, deferral and the
// handling of bad arguments.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/corruption.h"
#include "helpers.h"
#include "host/error_codes.h"
#include "interface/binding.h"
#include "interface/thread_state.h"

namespace qvl::test {
namespace {

// Drives the driver entry through Call, then reads the outcome from the runtime's error code, the
// string stack and the declaration's control block. The fixture removes the registered handlers
// first, so an operation such as OP_BYTES ends as unsupported unless a test installs its own
// ScopedHandler. Those handlers capture nothing and report through static or namespace-scope
// variables, which therefore outlive a test. Corruption is simulated by setting g_site and letting
// RaiseSite jump out of the handler. Deferral tests also empty the posted-message queue, because
// it belongs to the runtime and not to the declaration.
class EntryTest : public InterfaceTest {};

TEST_F(EntryTest, ReturnZeroAnswersForANullDeclarationWithoutLocks) {
    // A two-way handshake: the holder writes 1 once it has the bracket, and the main thread writes
    // 2 when the holder may let go. The checks stand before the 2, so a call that waited for the
    // lock would hang the test instead of failing it.
    std::atomic<int> step{0};
    std::thread holder([&] {
        Call(nullptr, OP_EXCLUSIVE_BEGIN);
        step = 1;
        while (step != 2) std::this_thread::yield();
        // The end has to come from the thread that began the bracket, since an end from a thread
        // that does not hold it changes nothing.
        Call(nullptr, OP_EXCLUSIVE_END);
    });
    while (step != 1) std::this_thread::yield();
    // Another thread holds the write lock: a call that took any lock would wait here.
    EXPECT_EQ(Call(nullptr, OP_RETURN_ZERO), 0);
    EXPECT_EQ(Orv_ERRORCODE(), 0);
    step = 2;
    holder.join();
}

TEST_F(EntryTest, ExclusiveBracketBlocksOtherThreadsUntilItEnds) {
    auto d = SmallFile();
    std::atomic<bool> done{false};
    EXPECT_EQ(Call(d->decl(), OP_EXCLUSIVE_BEGIN), 0);
    Call(d->decl(), OP_NO_ACTION);  // the holder itself goes on calling
    std::thread other([&] {
        Call(d->decl(), OP_NO_ACTION);
        done = true;
    });
    // The pause gives the other thread time to reach the entry. If that thread starts late, done
    // is still false and the check passes, so a slow machine cannot cause a false failure here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    EXPECT_EQ(Call(d->decl(), OP_EXCLUSIVE_END), 0);
    other.join();
    EXPECT_TRUE(done);
    // Ending a bracket this thread does not hold changes nothing.
    EXPECT_EQ(Call(d->decl(), OP_EXCLUSIVE_END), 0);
}

TEST_F(EntryTest, CloseAndUnbindOnAnUnboundDeclarationBindNothing) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    EXPECT_EQ(Call(decl, OP_CLOSE), 0);
    EXPECT_EQ(V(decl->fcb), nullptr);
    // The close reports no deactivation at all, while the unbind below reports one although
    // nothing was bound, so the count goes from 0 to 1.
    EXPECT_EQ(Orv_DeactivateCount(decl), 0);
    EXPECT_EQ(Call(decl, OP_UNBIND, {0}), 0);
    EXPECT_EQ(V(decl->fcb), nullptr);
    EXPECT_EQ(Orv_DeactivateCount(decl), 1);
}

TEST_F(EntryTest, FirstCallBindsAndUnbindDestroys) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    Call(decl, OP_NO_ACTION);
    ASSERT_NE(V(decl->fcb), nullptr);
    // This counter is a balance: the binding brings it to 1 and the unbind takes it back to 0.
    // Orv_DeactivateCount, used in other tests, counts the deactivations by themselves.
    EXPECT_EQ(Orv_ActivateCount(decl), 1);
    EXPECT_EQ(Call(decl, OP_UNBIND, {0}), 0);
    EXPECT_EQ(V(decl->fcb), nullptr);
    EXPECT_EQ(Orv_ActivateCount(decl), 0);
}

TEST_F(EntryTest, ADefinitionMismatchMakesTheNextCallRebind) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    // The handler answers OP_BYTES alone, so the OP_NO_ACTION that follows can show the rebinding
    // without meeting the mismatch again.
    ScopedHandler h(OP_BYTES, [](CallContext&) { return err::kDefinitionMismatch; });
    Call(decl, OP_BYTES);
    EXPECT_EQ(Orv_ERRORCODE(), err::kDefinitionMismatch);
    ASSERT_NE(V(decl->fcb), nullptr);
    // The mismatch does not destroy the block at once. It marks it, and the next call on the
    // declaration does the unbinding before its own work.
    EXPECT_EQ(V(decl->fcb->unbindPending), 1);
    EXPECT_EQ(Call(decl, OP_NO_ACTION), 0);
    EXPECT_EQ(Orv_ERRORCODE(), 0);
    EXPECT_EQ(Orv_DeactivateCount(decl), 1);  // unbound through a nested 0x68 ...
    ASSERT_NE(V(decl->fcb), nullptr);         // ... and bound afresh
    EXPECT_EQ(V(decl->fcb->unbindPending), 0);
    // One activation, one deactivation and a second activation leave the balance at 1 - 1 + 1 = 1.
    EXPECT_EQ(Orv_ActivateCount(decl), 1);
}

TEST_F(EntryTest, FailedTestsReturnOne) {
    auto d = SmallFile();
    // No handler is registered for either test operation, and the answer is then 1, so a caller
    // that looks only at the return value does not take an unsupported test for a success.
    EXPECT_EQ(Call(d->decl(), OP_START_TEST), 1);
    EXPECT_EQ(Call(d->decl(), OP_END_TEST), 1);
    // The handler's return value is its error code, while the answer travels in ctx.number. With
    // both at zero the entry gives 0 instead of 1.
    ScopedHandler h(OP_END_TEST, [](CallContext& ctx) {
        ctx.number = 0;
        return 0;
    });
    EXPECT_EQ(Call(d->decl(), OP_END_TEST), 0);
}

TEST_F(EntryTest, ABindingErrorEndsTheCallAndLeavesTheDeclarationUnbound) {
    // The memo size of 64001 is what the binding rejects; the same number breaks a good
    // declaration in RebindRequestRebuildsTheDescriptors.
    auto d = orv::FileBuilder("BAD.QVL").Memo("M", 64001, 0).Build();
    Orv_PushCString("x");
    Call(d->decl(), OP_RENAME);
    EXPECT_EQ(Orv_ERRORCODE(), kDeclErrorNumber);
    EXPECT_EQ(V(d->decl()->fcb), nullptr);
    // The string pushed for the rename must be gone even though the call ended at the binding.
    // Left behind, it would be taken as an argument by the next operation that pops one.
    EXPECT_EQ(Orv_StackDepth(), 0u);
}

TEST_F(EntryTest, RebindRequestRebuildsTheDescriptors) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    Call(decl, OP_NO_ACTION);
    // The request alone would leave no visible trace, so the memo size is also changed from 100 to
    // 64001. A call that kept using the old descriptors would succeed; a rebuild reads the new
    // size, fails and leaves the declaration unbound.
    decl->fcb->rebindRequest = 1;
    decl->memos[0]->size = 64001;
    Call(decl, OP_NO_ACTION);
    EXPECT_EQ(Orv_ERRORCODE(), kDeclErrorNumber);
    EXPECT_EQ(V(decl->fcb), nullptr);
}

// ---- the recovery point ----

uint32_t g_site = 0;

// There is no return statement because RaiseCorruption does not come back: control continues at
// the recovery point of the innermost armed call. The site number goes through g_site, which has
// to be set before that call.
int32_t RaiseSite(CallContext&) {
    RaiseCorruption(g_site);
}

TEST_F(EntryTest, CorruptionBecomesErrorNinetyAndIsKeptPending) {
    auto d = SmallFile("DAMAGED.QVL");
    FileDecl* decl = d->decl();
    ScopedHandler h(OP_BYTES, &RaiseSite);
    g_site = 1234;
    Call(decl, OP_BYTES);
    EXPECT_EQ(Orv_ERRORCODE(), err::kCorrupt);
    ASSERT_NE(V(decl->fcb), nullptr);
    // The site number is kept in the control block, so it outlasts the call that failed. The
    // runtime's file error code shows the same number as decimal text.
    EXPECT_EQ(V(decl->fcb->pendingCorruption), 1234u);
    EXPECT_STREQ(Orv_FILEERRORCODE(), "1234");
    EXPECT_STREQ(Orv_FILEERROR(), "Possible data corruption in file");
    EXPECT_FALSE(CurrentCorruptionContext().armed);
    // Once the outermost call has landed, no recovery pointer may remain, since it would point to
    // a call context that has ended.
    EXPECT_EQ(CurrentThreadState().recovery, nullptr);

    // Later operations are refused, except close, name and remove.
    Orv_setfileerror("", "");
    ScopedHandler name(OP_NAME, [](CallContext& ctx) {
        ctx.SetText("DAMAGED.QVL", 11);
        return 0;
    });
    // The file error texts were emptied above, so finding "1234" again shows that the entry fills
    // them from the number kept in the block and not from leftovers. Nothing raises corruption in
    // this call.
    Call(decl, OP_NO_ACTION);
    EXPECT_EQ(Orv_ERRORCODE(), err::kCorrupt);
    EXPECT_STREQ(Orv_FILEERRORCODE(), "1234");
    Call(decl, OP_NAME);
    EXPECT_EQ(Orv_ERRORCODE(), 0);
    // Drops the name that the permitted OP_NAME pushed, so that the close starts with an empty
    // stack.
    Orv_ClearStack();
    Call(decl, OP_CLOSE);
    EXPECT_TRUE(decl->fcb->stateFlags & FCB_STATE_OPEN);  // so that the close really closes
}

TEST_F(EntryTest, CorruptionWithoutControlBlockIsThirtySeven) {
    auto outer = SmallFile("OUTER.QVL");
    // Static because the handler below captures nothing and still has to reach the second
    // declaration.
    static FileDecl* unbound;
    auto inner = SmallFile("INNER.QVL");
    unbound = inner->decl();
    static int32_t innerError;
    // Inside an armed call, a close of an unbound declaration fails.
    ScopedHandler close(OP_CLOSE, &RaiseSite);
    ScopedHandler bytes(OP_BYTES, [](CallContext&) {
        // The error is read inside the handler, straight after the nested call, while it still
        // belongs to that call. The declaration has no control block in which a site number could
        // be kept, so the result is a plain error and not err::kCorrupt.
        innerError = (Call(unbound, OP_CLOSE), Orv_ERRORCODE());
        return 0;
    });
    Call(outer->decl(), OP_BYTES);
    EXPECT_EQ(innerError, err::kNotAvailable);
}

TEST_F(EntryTest, NestedCallKeepsItsOwnRecoveryPointAndRestoresTheOuter) {
    auto outer = SmallFile("OUTER.QVL");
    auto inner = SmallFile("INNER.QVL");
    static FileDecl* innerDecl;
    static CallContext* outerPoint;
    static int32_t innerError;
    innerDecl = inner->decl();
    ScopedHandler raise(OP_RENAME, &RaiseSite);
    // The return type is spelled out because the body has no return statement. It would otherwise
    // be deduced as void and would not fit a handler.
    ScopedHandler nest(OP_BYTES, [](CallContext&) -> int32_t {
        outerPoint = CurrentThreadState().recovery;
        Orv_PushCString("x");
        Call(innerDecl, OP_RENAME);
        innerError = Orv_ERRORCODE();
        // The nested call has already landed from its own corruption here. If it had not put the
        // outer pointer back, the second raise below would have no valid place to land.
        EXPECT_EQ(CurrentThreadState().recovery, outerPoint);
        EXPECT_TRUE(CurrentCorruptionContext().armed);
        EXPECT_STREQ(CurrentCorruptionContext().hostFile, "OUTER.QVL");
        // Changed only after the nested raise has used 55. The inner block must therefore hold 55
        // and the outer one 77, which shows that each landing writes to the block of its own call.
        g_site = 77;
        RaiseCorruption(g_site);
    });
    g_site = 55;
    Call(outer->decl(), OP_BYTES);
    EXPECT_EQ(innerError, err::kCorrupt);
    EXPECT_EQ(V(inner->decl()->fcb->pendingCorruption), 55u);
    EXPECT_EQ(Orv_ERRORCODE(), err::kCorrupt);
    EXPECT_EQ(V(outer->decl()->fcb->pendingCorruption), 77u);
    EXPECT_EQ(CurrentThreadState().recovery, nullptr);
    EXPECT_FALSE(CurrentCorruptionContext().armed);
}

TEST_F(EntryTest, AfterOperationStepRunsInARecoveryPoint) {
    auto d = SmallFile();
    static int32_t afterResult;
    // The hook has two ways out: a value of zero or more is returned as its result, and a negative
    // one makes it raise corruption with site 9. The -1 is merely the trigger and is never
    // returned.
    ScopedAfterHook after([](CallContext& ctx) {
        if (afterResult < 0) RaiseCorruption(9);
        return afterResult;
    });
    afterResult = err::kNoRecord;
    Call(d->decl(), OP_NO_ACTION);
    EXPECT_EQ(Orv_ERRORCODE(), err::kNoRecord);
    ScopedHandler h(OP_BYTES, [](CallContext&) { return err::kRecordGone; });
    Call(d->decl(), OP_BYTES);
    EXPECT_EQ(Orv_ERRORCODE(), err::kRecordGone);  // the operation's own error wins
    // The operation has already failed with err::kRecordGone, so the corruption in the later step
    // does not replace that error. Its site number is still stored in the block, so the damage is
    // not forgotten.
    afterResult = -1;
    Call(d->decl(), OP_BYTES);
    EXPECT_EQ(Orv_ERRORCODE(), err::kRecordGone);
    EXPECT_EQ(V(d->decl()->fcb->pendingCorruption), 9u);
}

// ---- results and bookkeeping ----

TEST_F(EntryTest, StringResultIsPushedOrNullWithoutControlBlock) {
    auto d = SmallFile();
    ScopedHandler h(OP_NAME, [](CallContext& ctx) {
        // The zero byte in the middle shows that the length travels with the text. Measured as a C
        // string, the result would be "A" with length 1.
        ctx.SetText("A\0B", 3);
        return 0;
    });
    Call(d->decl(), OP_NAME);
    ASSERT_EQ(Orv_StackDepth(), 1u);
    TempStr s = Orv_PopTemp();
    EXPECT_EQ(std::string(s.text, s.length), std::string("A\0B", 3));
    Orv_freestr(&s);

    Call(nullptr, OP_NAME);
    // One item is on the stack even without a declaration, so a caller can pop its result
    // unconditionally; the item just has a null text.
    ASSERT_EQ(Orv_StackDepth(), 1u);
    s = Orv_PopTemp();
    EXPECT_EQ(s.text, nullptr);
    Orv_freestr(&s);
}

TEST_F(EntryTest, NameRefreshOnlyWhileClosed) {
    auto d = SmallFile("ONE.QVL");
    FileDecl* decl = d->decl();
    Call(decl, OP_NO_ACTION);
    d->SetName("TWO.QVL");
    Call(decl, OP_NO_ACTION);  // not a name-using operation
    EXPECT_STREQ(decl->fcb->name, "ONE.QVL");
    // OP_BYTES has no handler in this test and fails, but the name is refreshed before that, so
    // the copy in the block changes all the same.
    Call(decl, OP_BYTES);
    EXPECT_STREQ(decl->fcb->name, "TWO.QVL");
    // The flag is set by hand to imitate an open file, and it is taken back at the end because no
    // file was really opened.
    decl->fcb->stateFlags |= FCB_STATE_OPEN;
    d->SetName("THREE.QVL");
    Call(decl, OP_BYTES);
    EXPECT_STREQ(decl->fcb->name, "TWO.QVL");
    decl->fcb->stateFlags &= ~uint32_t{FCB_STATE_OPEN};
}

TEST_F(EntryTest, RuntimeVetoEndsTheCall) {
    auto d = SmallFile();
    static bool ran;
    ran = false;
    ScopedHandler h(OP_BYTES, [](CallContext&) {
        ran = true;
        return 0;
    });
    // The veto belongs to an operation number and not to a declaration, so it is withdrawn at the
    // end. The ran variable shows that the call stops before the handler, not that the handler's
    // result is replaced afterwards.
    Orv_SetStateVeto(OP_BYTES, err::kOpenFileProperty);
    Call(d->decl(), OP_BYTES);
    EXPECT_EQ(Orv_ERRORCODE(), err::kOpenFileProperty);
    EXPECT_FALSE(ran);
    Orv_SetStateVeto(OP_BYTES, 0);
}

TEST_F(EntryTest, RuntimeFlagsDriveTheBookkeeping) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    Call(decl, OP_NO_ACTION);
    Drv_FCB* fcb = decl->fcb;
    // The OP_NEXT handler sets no position, so the four saved bytes can only come from this one.
    // The entry asks for the position itself after the read; the last byte, 7, identifies it.
    ScopedHandler pos(OP_POSITION_FILE, [](CallContext& ctx) {
        ctx.SetText("\0\0\0\7", 4);
        return 0;
    });
    ScopedHandler next(OP_NEXT, [](CallContext&) { return 0; });
    fcb->runtimeFlags = FCB_RT_RECORD_LAST_OP | FCB_RT_STORE_STATEMENT;
    Call(decl, OP_NEXT);
    EXPECT_EQ(V(fcb->lastOp), OP_NEXT);
    EXPECT_EQ(V(fcb->lastStatement), OP_NEXT);
    ASSERT_EQ(V(fcb->savedPosLen), 4u);
    EXPECT_EQ(V(fcb->savedPos[3]), 7);
    Call(decl, OP_BYTES);
    EXPECT_EQ(V(fcb->lastOp), OP_BYTES);
    // OP_BYTES has no handler here, so a failing operation is recorded as well: its number
    // replaces OP_NEXT and its error is kept beside it.
    EXPECT_EQ(V(fcb->lastOpError), err::kUnsupported);
    EXPECT_EQ(V(fcb->lastError), err::kUnsupported);
    // A plain assignment, so the two earlier flags are gone and the change in lastStatement from
    // OP_NEXT to 0 is due to this flag alone.
    fcb->runtimeFlags = FCB_RT_ZERO_STATEMENT;
    Call(decl, OP_NO_ACTION);
    EXPECT_EQ(V(fcb->lastStatement), 0);
}

// ---- bad arguments ----

TEST_F(EntryTest, NullKeySlotIsRefused) {
    auto d = SmallFile();
    static bool ran;
    ran = false;
    ScopedHandler h(OP_GET_KEY, [](CallContext&) {
        ran = true;
        return 0;
    });
    // The first slot holds the key's address, so a zero there is a null key. It has to be stopped
    // before the handler, which would otherwise receive no key.
    Call(d->decl(), OP_GET_KEY, {0});
    EXPECT_EQ(Orv_ERRORCODE(), err::kBadKeyArgument);
    EXPECT_FALSE(ran);
}

TEST_F(EntryTest, AStringThatCannotBeCopiedFailsWithEight) {
    auto d = SmallFile();
    static bool ran;
    ran = false;
    ScopedHandler h(OP_BUILD_INDEX_FILTERED, [](CallContext&) {
        ran = true;
        return 0;
    });
    Orv_PushCString("filter");
    // The null item lies on top of a usable string. The failure must still remove both, which is
    // why the depth is checked for 0 at the end.
    Orv_PushNull();
    Call(d->decl(), OP_BUILD_INDEX_FILTERED, {SlotOf(d->key(0u))});
    EXPECT_EQ(Orv_ERRORCODE(), err::kNoMemory);
    EXPECT_FALSE(ran);
    EXPECT_EQ(Orv_StackDepth(), 0u);
}

// ---- deferred operations ----

TEST_F(EntryTest, DeferredBuildIsStoredPostedAndRunLater) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    Call(decl, OP_NO_ACTION);
    static std::string list;
    static uint32_t flagsSeen;
    static Drv_KCB* keySeen;
    ScopedHandler h(OP_BUILD_INDEX, [](CallContext& ctx) {
        list.assign(ctx.s1.text, ctx.s1.length);
        flagsSeen = ctx.fcb->stateFlags;
        keySeen = ctx.kcb;
        return 93;
    });
    // Messages left by earlier work are removed first, so that the one taken after the deferral is
    // certain to come from it.
    PostedMessage m;
    while (Orv_TakePostedMessage(&m)) {
    }
    decl->fcb->stateFlags |= FCB_STATE_DEFER_NEXT;
    Orv_PushCString("NAME");
    // Taken before the call and compared after it: an unchanged count shows that the deferring
    // call leaves before the runtime's state update.
    const int32_t updates = Orv_UpdateStateCount();
    EXPECT_EQ(Call(decl, OP_BUILD_INDEX, {SlotOf(d->key(0u))}), 0);
    EXPECT_EQ(Orv_UpdateStateCount(), updates);  // returned at once
    EXPECT_EQ(Orv_ERRORCODE(), 0);
    EXPECT_TRUE(list.empty());  // not run yet
    // The request covers one operation. If the flag stayed set, the next operation that can be
    // deferred would be put off too.
    EXPECT_FALSE(decl->fcb->stateFlags & FCB_STATE_DEFER_NEXT);
    ASSERT_EQ(Orv_TakePostedMessage(&m), 1);
    EXPECT_EQ(m.message, kMsgRunDeferred);
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.lParam, reinterpret_cast<intptr_t>(decl));

    // The test plays the part of the message receiver. The stored operation now runs with the
    // stored string and key; the handler's 93 comes out as err::kBuildCancelled, and the stored
    // string is given up.
    Call(decl, OP_RUN_DEFERRED);
    EXPECT_EQ(list, "NAME");
    // The flags were copied inside the handler because this one is set only while the deferred
    // operation runs and is already cleared when the call returns.
    EXPECT_TRUE(flagsSeen & FCB_STATE_RUNNING_DEFERRED);
    EXPECT_EQ(keySeen, &decl->fcb->keys[0]);
    EXPECT_EQ(Orv_ERRORCODE(), err::kBuildCancelled);
    EXPECT_FALSE(decl->fcb->stateFlags & FCB_STATE_RUNNING_DEFERRED);
    EXPECT_EQ(V(decl->fcb->deferredS1), nullptr);
}

TEST_F(EntryTest, CorruptionInADeferredRunIsReportedAsItsCompletion) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    Call(decl, OP_NO_ACTION);
    static int32_t event;
    event = 0;
    Orv_SetEventHandler(
        [](int32_t e, int32_t, void*) {
            event = e;
            return 0;
        },
        nullptr);
    ScopedHandler h(OP_BUILD_ALL, &RaiseSite);
    decl->fcb->stateFlags |= FCB_STATE_DEFER_NEXT;
    Call(decl, OP_BUILD_ALL);
    // Setting the site after the first call is early enough, because that call merely stores the
    // operation and RaiseSite does not run until OP_RUN_DEFERRED.
    g_site = 4321;
    Call(decl, OP_RUN_DEFERRED);
    EXPECT_EQ(Orv_ERRORCODE(), err::kCorrupt);
    EXPECT_EQ(event, kEventBuildDone);
    EXPECT_EQ(V(decl->fcb->pendingCorruption), 4321u);
    Orv_SetEventHandler(nullptr, nullptr);
    // The deferral posted a message that this test never took. It carries the address of a
    // declaration that is about to go away, so it must not stay in the queue.
    PostedMessage m;
    while (Orv_TakePostedMessage(&m)) {
    }
}

TEST_F(EntryTest, LightBindingIsUndoneAtTheEnd) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    Call(decl, OP_LIGHT_BIND);
    EXPECT_EQ(Orv_ERRORCODE(), err::kUnsupported);
    // The operation fails for want of a handler, and the temporary binding is removed
    // nevertheless.
    EXPECT_EQ(V(decl->fcb), nullptr);
    EXPECT_EQ(Orv_ActivateCount(decl), -1);  // only the deactivation is reported
}

}  // namespace
}  // namespace qvl::test

namespace qvl::test {
namespace {

// After a state restore the first read re-establishes the saved position
// through the runtime's own statements, which come back through the entry.
TEST_F(EntryTest, ReadAfterRestoreResynchronisesOnce) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    Call(decl, OP_NO_ACTION);
    static std::vector<std::string> resets;
    static int reads;
    static std::string position;
    resets.clear();
    reads = 0;
    // Each reset records the position it was given. The count and the values together tell how
    // often the entry went back and to which record.
    ScopedHandler reset(OP_RESET_FILE, [](CallContext& ctx) {
        resets.emplace_back(ctx.s1.text, ctx.s1.length);
        return 0;
    });
    ScopedHandler next(OP_NEXT, [](CallContext&) {
        ++reads;
        return 0;
    });
    ScopedHandler pos(OP_POSITION_FILE, [](CallContext& ctx) {
        ctx.SetText(position.data(), static_cast<uint32_t>(position.size()));
        return 0;
    });
    // The explicit length is needed because the text begins with a zero byte and would otherwise
    // become an empty string.
    const std::string saved("\0\0\0\5", 4);
    for (const char* after : {"\0\0\0\5", "\0\0\0\6"}) {
        SCOPED_TRACE(after[3] == 5 ? "record still there" : "record gone");
        resets.clear();
        reads = 0;
        position.assign(after, 4);
        Drv_FCB* fcb = decl->fcb;
        // The block takes this memory over: after the call the field is null and the test frees
        // nothing, hence the runtime's own allocator.
        fcb->resyncPos = static_cast<uint8_t*>(Orv_Alloc(4));
        std::memcpy(fcb->resyncPos, saved.data(), 4);
        fcb->resyncPosLen = 4;
        fcb->runtimeFlags = FCB_RT_DROP_RESYNC;
        Call(decl, OP_NEXT);
        EXPECT_EQ(Orv_ERRORCODE(), 0);
        EXPECT_EQ(reads, 2);  // the re-establishing read, then the program's own
        // With 5 saved, a first read that lands on 5 has found the record, and one reset is
        // enough. Landing on 6 means that 5 is gone and the read has already passed its successor,
        // so a second reset to 5 is needed or the program's own read would skip record 6.
        ASSERT_EQ(resets.size(), after[3] == 5 ? 1u : 2u);
        for (const auto& r : resets) EXPECT_EQ(r, saved);
        EXPECT_EQ(V(decl->fcb->resyncPos), nullptr);
        EXPECT_EQ(Orv_StackDepth(), 0u);
    }
}

}  // namespace
}  // namespace qvl::test

namespace qvl::test {
namespace {

// A file that cannot be opened gives an empty string, which then fails the search for the file
// name.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(EntryTest, TraceLineAfterEachOperationUnlessTheRuntimeSuppressesIt) {
    char path[kMaxPath];
    ASSERT_NE(Orv_tmpnam(path), nullptr);
    Orv_SetTraceLog(path);
    auto d = SmallFile("TRACED.QVL");
    FileDecl* decl = d->decl();
    Call(decl, OP_BYTES);
    // This copy is compared with the whole file after the second call, so even one additional
    // character written under the suppressing flag would be noticed.
    const std::string one = ReadAll(path);
    EXPECT_NE(one.find("TRACED.QVL"), std::string::npos);
    decl->callFlags |= FILE_CALL_NO_TRACE;
    Call(decl, OP_BYTES);
    EXPECT_EQ(ReadAll(path), one);
    decl->callFlags &= static_cast<uint8_t>(~FILE_CALL_NO_TRACE);
    // Logging ends before the declaration is destroyed and the file removed, so nothing more is
    // written to that path.
    Orv_SetTraceLog(nullptr);
    d.reset();
    Orv_remove(path);
}

}  // namespace
}  // namespace qvl::test

namespace qvl::test {
namespace {

TEST_F(EntryTest, MissingArgumentListReadsAsZeros) {
    auto d = SmallFile();
    // Starts at 1 so that the 0 expected below can only have been written by the handler.
    static uint32_t seen = 1;
    ScopedHandler h(OP_SKIP, [](CallContext& ctx) {
        seen = ctx.U32(0);
        return 0;
    });
    Orv_clearerror();
    // The entry is called directly because Call always passes a list. That is also why the error
    // state has to be cleared by hand.
    QUORVEL(OP_SKIP, d->decl(), nullptr);
    EXPECT_EQ(seen, 0u);
    QUORVEL(OP_GET_KEY, d->decl(), nullptr);
    EXPECT_EQ(Orv_ERRORCODE(), err::kBadKeyArgument);
}

}  // namespace
}  // namespace qvl::test

namespace qvl::test {
namespace {

// Ordinary calls of different threads on different declarations never run
// at the same time.
TEST_F(EntryTest, CallsOfDifferentThreadsRunOneAtATime) {
    static std::atomic<int> inside{0};
    static std::atomic<bool> overlapped{false};
    ScopedHandler h(OP_SKIP, [](CallContext&) {
        // fetch_add returns the count before the addition, so anything but 0 means that another
        // thread is already inside the handler.
        if (inside.fetch_add(1) != 0) overlapped = true;
        // Staying inside for 2 ms makes an overlap likely to show if the calls are not serialised.
        // With two threads of 20 calls each, the serial run takes at least 80 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside.fetch_sub(1);
        return 0;
    });
    // Two declarations are used on purpose: a lock held per declaration would let these calls
    // overlap.
    auto a = SmallFile("A.QVL");
    auto b = SmallFile("B.QVL");
    auto run = [](FileDecl* decl) {
        for (int i = 0; i < 20; ++i) Call(decl, OP_SKIP, {1});
    };
    std::thread ta(run, a->decl());
    std::thread tb(run, b->decl());
    ta.join();
    tb.join();
    EXPECT_FALSE(overlapped);
}

TEST_F(EntryTest, DeferredRunBindsAfreshWhenTheOperationUnboundTheDeclaration) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    Call(decl, OP_NO_ACTION);
    ScopedHandler h(OP_PACK, [](CallContext& ctx) {
        // The control block is destroyed while the entry is still in the middle of the deferred
        // run. A block pointer kept from before the handler is stale afterwards, so the closing
        // steps must work on a newly bound block.
        Orv_FILE_DESTROY(ctx.decl);
        return 0;
    });
    decl->fcb->stateFlags |= FCB_STATE_DEFER_NEXT;
    Call(decl, OP_PACK);
    Call(decl, OP_RUN_DEFERRED);
    EXPECT_EQ(Orv_ERRORCODE(), 0);
    ASSERT_NE(V(decl->fcb), nullptr);
    // The fresh block must not carry the old deferral, or the operation could run a second time.
    EXPECT_EQ(V(decl->fcb->deferredOp), 0);
    EXPECT_FALSE(decl->fcb->stateFlags & FCB_STATE_RUNNING_DEFERRED);
    EXPECT_EQ(Orv_DeactivateCount(decl), 1);
    PostedMessage m;
    while (Orv_TakePostedMessage(&m)) {
    }
}

}  // namespace
}  // namespace qvl::test
