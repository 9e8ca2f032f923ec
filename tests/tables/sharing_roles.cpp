// Child processes of the two-process checks: starting a copy of the test program in a role, the
// roles themselves, and file signals between the processes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "host/drv_fcb.h"
#include "platform/platform.h"
#include "tables/open_file_registry.h"
#include "tests/tables/sharing.h"
#include "tests/tables/tables_fixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace qvl::test {

namespace {
std::string g_program;
}

void SetProgramPath(const char* argv0) {
    g_program = argv0 != nullptr ? argv0 : "";
}

void Signal(const std::string& path) {
    const std::string tmp = path + ".tmp";
    { std::ofstream out(tmp, std::ios::binary); }
    std::error_code ec;
    fs::rename(tmp, path, ec);
}

bool AwaitSignal(const std::string& path) {
    // A hang guard only: a broken protocol fails the check instead of blocking the run.
    for (int i = 0; i < 6000; ++i) {
        std::error_code ec;
        if (fs::exists(path, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

namespace {

// Each role returns 0 when every step gave the expected result, else the step's number.
int RoleAdd(const std::vector<std::string>& a) {
    auto d = Customers(a[0]);
    if (Op(*d, OP_OPEN, {kShared}) != 0) return 10;
    if (!AwaitSignal(a[3])) return 11;
    const int n = std::atoi(a[1].c_str()), base = std::atoi(a[2].c_str());
    for (int i = 0; i < n; ++i)
        if (AddCustomer(*d, base + i, "child") != 0) return 12;
    return Op(*d, OP_CLOSE) == 0 ? 0 : 13;
}

int RoleHold(const std::vector<std::string>& a) {
    auto d = Customers(a[0]);
    if (Op(*d, OP_OPEN, {kShared}) != 0) return 10;
    if (Op(*d, OP_HOLD) != 0) return 11;
    if (Op(*d, OP_GET_POINTER, {std::atoi(a[1].c_str())}) != 0) return 12;
    Signal(a[2]);
    if (!AwaitSignal(a[3])) return 13;
    if (Op(*d, OP_RELEASE) != 0) return 14;
    return Op(*d, OP_CLOSE) == 0 ? 0 : 15;
}

int RoleChange(const std::vector<std::string>& a) {
    auto d = Customers(a[0]);
    if (Op(*d, OP_OPEN, {kShared}) != 0) return 10;
    if (Op(*d, OP_GET_POINTER, {std::atoi(a[1].c_str())}) != 0) return 11;
    d->SetText("CUS:NAME", "changed elsewhere");
    if (Op(*d, OP_PUT) != 0) return 12;
    return Op(*d, OP_CLOSE) == 0 ? 0 : 13;
}

// Writes the record back with the given notes memo.
int RoleMemo(const std::vector<std::string>& a) {
    auto d = CustomersWithMemo(a[0]);
    if (Op(*d, OP_OPEN, {kShared}) != 0) return 10;
    if (Op(*d, OP_GET_POINTER, {std::atoi(a[1].c_str())}) != 0) return 11;
    d->SetMemoText(0, a[2].c_str());
    if (Op(*d, OP_PUT) != 0) return 12;
    return Op(*d, OP_CLOSE) == 0 ? 0 : 13;
}

// Writes one byte into the BLOB of a picture record and puts it.
int RoleBlobByte(const std::vector<std::string>& a) {
    auto d = Pictures(a[0]);
    if (Op(*d, OP_OPEN, {kShared}) != 0) return 10;
    if (Op(*d, OP_GET_POINTER, {std::atoi(a[1].c_str())}) != 0) return 11;
    const int32_t at = std::atoi(a[2].c_str());
    Orv_PushString(a[3].data(), 1);
    orv::Call(*d, OP_BLOB_WRITE, {1, at, at});
    if (Orv_ERRORCODE() != 0) return 12;
    if (Op(*d, OP_PUT) != 0) return 13;
    return Op(*d, OP_CLOSE) == 0 ? 0 : 14;
}

int RoleLock(const std::vector<std::string>& a) {
    auto d = Customers(a[0]);
    if (Op(*d, OP_OPEN, {kShared}) != 0) return 10;
    if (Op(*d, OP_LOCK) != 0) return 11;
    Signal(a[1]);
    if (!AwaitSignal(a[2])) return 12;
    if (Op(*d, OP_UNLOCK) != 0) return 13;
    return Op(*d, OP_CLOSE) == 0 ? 0 : 14;
}

// Adds records base .. base + n - 1 and deletes every other one again (found by the unique key),
// then signals `done`.
int RoleChurn(const std::vector<std::string>& a) {
    auto d = Customers(a[0]);
    if (Op(*d, OP_OPEN, {kShared}) != 0) return 10;
    if (!AwaitSignal(a[3])) return 11;
    const int n = std::atoi(a[1].c_str()), base = std::atoi(a[2].c_str());
    for (int i = 0; i < n; ++i) {
        if (AddCustomer(*d, base + i, "churn") != 0) return 12;
        if (i % 2 == 0) continue;
        d->ClearRecord();
        d->SetInt("CUS:ID", base + i - 1);
        if (Op(*d, OP_GET_KEY, {orv::Slot(d->key(0u))}) != 0) return 13;
        if (Op(*d, OP_DELETE) != 0) return 14;
    }
    Signal(a[4]);
    return Op(*d, OP_CLOSE) == 0 ? 0 : 15;
}

// Adds one record with the given ID once `go` appears; exits with the add's error.
int RoleAddOne(const std::vector<std::string>& a) {
    auto d = Customers(a[0]);
    if (Op(*d, OP_OPEN, {kShared}) != 0) return 10;
    if (!AwaitSignal(a[2])) return 11;
    const int32_t e = AddCustomer(*d, std::atoi(a[1].c_str()), "racer");
    return Op(*d, OP_CLOSE) == 0 ? e : 15;
}

// Opens a per-thread declaration in a thread that ends without closing it; the thread's end
// must close the file. Ends the process at once: the declaration stays as the thread left it.
int RoleThreadEnd(const std::vector<std::string>& a) {
    const std::string file = a[0];
    int result = 0;
    std::thread([&] {
        auto d = orv::FileBuilder(file.c_str())
                     .Attributes(FILE_ATTR_CREATE | FILE_ATTR_THREAD)
                     .Field("T:ID", TYPE_INT32)
                     .Build();
        if (Op(*d, OP_CREATE) != 0 || Op(*d, OP_OPEN, {kShared}) != 0)
            result = 10;
        else if (RegistryUsers(d->decl()->fcb->file, true) != 1)
            result = 11;
        else if (RegistryUsers(d->decl()->fcb->file, false) != 0)
            result = 12;
        else if (platform::Current().Delete(file.c_str()) != platform::kErrAccessDenied)
            result = 13;  // still open
        d.release();
    }).join();
    if (result == 0 && platform::Current().Delete(file.c_str()) != platform::kOk) result = 14;
    std::fflush(nullptr);
    std::_Exit(result);
}

}  // namespace

int RunRole(const std::string& role, const std::vector<std::string>& args) {
    InstallDriver();
    if (role == "add" && args.size() == 4) return RoleAdd(args);
    if (role == "hold" && args.size() == 4) return RoleHold(args);
    if (role == "change" && args.size() == 2) return RoleChange(args);
    if (role == "memo" && args.size() == 3) return RoleMemo(args);
    if (role == "lock" && args.size() == 3) return RoleLock(args);
    if (role == "blobbyte" && args.size() == 4) return RoleBlobByte(args);
    if (role == "threadend" && args.size() == 1) return RoleThreadEnd(args);
    if (role == "churn" && args.size() == 5) return RoleChurn(args);
    if (role == "addone" && args.size() == 3) return RoleAddOne(args);
    return 99;
}

}  // namespace qvl::test
