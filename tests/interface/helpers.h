// Shared set-up of the interface tests: calling the entry with an argument
// list, a fresh runtime state per test, and a small declaration.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "host/drv_fcb.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/dispatch.h"
#include "interface/entry.h"

namespace qvl::test {

// A copy of a value, so that assertions never bind a reference to a member
// of a byte-packed structure.
template <class T>
T V(T v) {
    return v;
}

inline int32_t SlotOf(const void* p) {
    return orv::Slot(p);
}

// Calls the entry directly with a copy of the slots (and spare slots after
// them, so that reading one too many stays inside the list).
inline int32_t Call(FileDecl* decl, int32_t op, std::vector<int32_t> slots = {}) {
    Orv_clearerror();
    slots.resize(slots.size() + 4, 0x5A5A5A5A);
    return QUORVEL(op, decl, slots.data());
}

// Restores the handler of an operation when the test ends.
class ScopedHandler {
  public:
    ScopedHandler(int32_t op, Handler h) : op_(op), old_(HandlerFor(op)) { RegisterHandler(op, h); }
    ~ScopedHandler() { RegisterHandler(op_, old_); }
    ScopedHandler(const ScopedHandler&) = delete;
    ScopedHandler& operator=(const ScopedHandler&) = delete;

  private:
    int32_t op_;
    Handler old_;
};

class ScopedAfterHook {
  public:
    explicit ScopedAfterHook(AfterOperationHook h) : old_(CurrentAfterOperationHook()) {
        SetAfterOperationHook(h);
    }
    ~ScopedAfterHook() { SetAfterOperationHook(old_); }
    ScopedAfterHook(const ScopedAfterHook&) = delete;
    ScopedAfterHook& operator=(const ScopedAfterHook&) = delete;

  private:
    AfterOperationHook old_;
};

class InterfaceTest : public ::testing::Test {
  private:
    Handler saved_[kOperationCount] = {};
    AfterOperationHook savedAfter_ = nullptr;

  protected:
    // Every test starts from the entry's own handlers only, whatever other
    // handler files are linked into the program, and gets them back after.
    void SetUp() override {
        for (int32_t op = 0; op < kOperationCount; ++op) {
            saved_[op] = HandlerFor(op);
            RegisterHandler(op, nullptr);
        }
        savedAfter_ = CurrentAfterOperationHook();
        SetAfterOperationHook(nullptr);
        Orv_InstallDriverEntry(&QUORVEL);
        Orv_ClearStack();
        Orv_ClearDeclErrors();
        Orv_ResetDriverState();
        Orv_clearerror();
    }
    void TearDown() override {
        Orv_ClearStack();
        for (int32_t op = 0; op < kOperationCount; ++op) RegisterHandler(op, saved_[op]);
        SetAfterOperationHook(savedAfter_);
    }

    // A creatable file with two fields, one key on the first and one memo.
    static std::unique_ptr<orv::Declaration> SmallFile(const char* name = "SMALL.QVL") {
        return orv::FileBuilder(name)
            .Attributes(FILE_ATTR_CREATE)
            .Field("ID", TYPE_INT32)
            .Text("NAME", 20)
            .Key("BY_ID", 0, {1})
            .Memo("NOTES", 100, 0)
            .Build();
    }
};

}  // namespace qvl::test
