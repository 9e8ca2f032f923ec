// A small shop program: it keeps its customers and orders in one Quorvel file
// (two tables, SHOP.QVL\!CUSTOMERS and SHOP.QVL\!ORDERS) and its ledger in a
// second file, LEDGER.QVL. It declares its files as a compiled program does,
// loads the driver and issues file statements through the runtime:
// create, open, add, get by record pointer and by key, put, delete, walks in
// key order, a duplicate refused by a unique key, a transaction over both
// files that commits and one that rolls back, and a copy of a table.
// Customers have a unique key on their number and a case-insensitive key on
// their name that allows duplicates; orders a descending key on their date.
// Customers carry a notes memo, orders a scanned receipt as a BLOB.
//
//   quorvel_demo [DIRECTORY]     (the files are made in DIRECTORY, default ".")
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"

using namespace qvl;
using orv::Call;
using orv::Declaration;
using orv::FileBuilder;

namespace {

constexpr std::int32_t kReadWriteDenyNone = 0x42;

// Every statement is followed by a look at the runtime's error state, as a
// program's ERRORCODE() check would be.
void Check(const char* what, Declaration& d) {
    std::int32_t error = Orv_ERRORCODE();
    if (error == 0) return;
    std::fprintf(stderr, "%s on %s failed: error %d %s %s\n", what, d.decl()->name, error,
                 Orv_FILEERROR(), Orv_FILEERRORCODE());
    std::exit(1);
}

std::int32_t Records(Declaration& d) {
    std::int32_t n = Call(d, OP_RECORDS);
    Check("RECORDS", d);
    return n;
}

struct Customer {
    std::int32_t id;
    const char* name;
    const char* city;
    std::int64_t balanceCents;
    const char* notes;
};

// A receipt as a scanner would deliver it: a small header and rows of grey values.
std::string ScannedReceipt(std::int32_t order, std::uint32_t bytes) {
    std::string scan = "SCAN order " + std::to_string(order) + "\n";
    for (std::uint32_t i = 0; scan.size() < bytes; ++i)
        scan += static_cast<char>((i * 37 + static_cast<std::uint32_t>(order)) % 251);
    scan.resize(bytes);
    return scan;
}

// BLOB statements name the BLOB by its number among the memos, from 1.
constexpr std::int32_t kReceipt = 1;

void SetReceipt(Declaration& orders, const std::string& scan) {
    Orv_PushCString("31929");  // the size property: the BLOB starts empty
    Orv_PushCString("0");
    Call(orders, OP_SET_BLOB_PROPERTY, {kReceipt});
    Check("PROP:SIZE", orders);
    if (scan.empty()) return;
    Orv_PushString(scan.data(), static_cast<std::uint32_t>(scan.size()));
    Call(orders, OP_BLOB_WRITE, {kReceipt, 0, static_cast<std::int32_t>(scan.size()) - 1});
    Check("BLOB WRITE", orders);
}

std::unique_ptr<Declaration> DeclareCustomers(const std::string& dir) {
    return FileBuilder((dir + "SHOP.QVL\\!CUSTOMERS").c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("CUS:ID", TYPE_INT32)
        .Text("CUS:NAME", 30)
        .Text("CUS:CITY", 20)
        .Decimal("CUS:BALANCE", 6, 2)
        .Key("CUS:KEY_ID", 0, {1})
        .Key("CUS:KEY_NAME", KEY_DUP | KEY_NOCASE, {2})
        .Memo("CUS:NOTES", 2000, 0)
        .Build();
}

std::unique_ptr<Declaration> DeclareOrders(const std::string& dir) {
    return FileBuilder((dir + "SHOP.QVL\\!ORDERS").c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("ORD:NUMBER", TYPE_INT32)
        .Field("ORD:CUSTOMER", TYPE_INT32)
        .Field("ORD:DATE", TYPE_DATE)
        .Decimal("ORD:AMOUNT", 6, 2)
        .Text("ORD:ITEMS", 24)
        .Dim({3})
        .Key("ORD:KEY_DATE", KEY_DUP, {-3})
        .Memo("ORD:RECEIPT", 0, MEMO_BLOB)
        .Build();
}

std::unique_ptr<Declaration> DeclareLedger(const std::string& dir) {
    return FileBuilder((dir + "LEDGER.QVL").c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("LED:ORDER", TYPE_INT32)
        .Decimal("LED:AMOUNT", 6, 2)
        .Text("LED:NOTE", 40)
        .Build();
}

void CreateAndOpen(Declaration& d) {
    Call(d, OP_CREATE);
    Check("CREATE", d);
    Call(d, OP_OPEN, {kReadWriteDenyNone});
    Check("OPEN", d);
}

std::string Money(std::int64_t cents) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(cents) / 100),
                  static_cast<long long>(std::llabs(cents) % 100));
    return buf;
}

std::int32_t AddOrder(Declaration& orders, std::int32_t number, std::int32_t customer,
                      std::int64_t cents, std::vector<const char*> items,
                      std::uint32_t receiptBytes = 0) {
    orders.ClearRecord();
    SetReceipt(orders, receiptBytes != 0 ? ScannedReceipt(number, receiptBytes) : std::string());
    orders.SetInt("ORD:NUMBER", number);
    orders.SetInt("ORD:CUSTOMER", customer);
    orders.SetInt("ORD:DATE", 82000 + number);
    orders.SetDecimal("ORD:AMOUNT", cents);
    for (std::uint32_t i = 0; i < items.size() && i < 3; ++i)
        orders.SetText("ORD:ITEMS", items[i], i);
    Call(orders, OP_ADD);
    Check("ADD", orders);
    return Call(orders, OP_POINTER);
}

void AddLedger(Declaration& ledger, std::int32_t order, std::int64_t cents, const char* note) {
    ledger.ClearRecord();
    ledger.SetInt("LED:ORDER", order);
    ledger.SetDecimal("LED:AMOUNT", cents);
    ledger.SetText("LED:NOTE", note);
    Call(ledger, OP_ADD);
    Check("ADD", ledger);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string dir = argc > 1 ? std::string(argv[1]) + "/" : std::string();
    std::string why;
    auto driver = orv::Driver::Load(nullptr, &why);
    if (!driver) {
        std::fprintf(stderr, "cannot load the driver: %s\n", why.c_str());
        return 1;
    }
    driver->Install();

    auto customers = DeclareCustomers(dir);
    auto orders = DeclareOrders(dir);
    auto ledger = DeclareLedger(dir);
    CreateAndOpen(*customers);
    CreateAndOpen(*orders);
    CreateAndOpen(*ledger);
    std::printf("created SHOP.QVL with tables CUSTOMERS and ORDERS, and LEDGER.QVL\n");

    const Customer people[] = {
        {1, "Ada Lindqvist", "Uppsala", 12050,
         "Prefers loose-leaf tea; orders every second month. Pays by invoice within ten days. "
         "Asked to be told when the winter blend arrives. Delivery to the back door of the "
         "bookshop, never before nine. Has recommended us to two colleagues at the university "
         "library, who may call in spring. Keep the handwritten thank-you card in the file."},
        {2, "Bruno Keller", "Basel", 0, "New customer, met at the Basel market."},
        {3, "Chiara Russo", "Torino", -2500, "Owes for the honey order; reminder sent."},
        {4, "Dmitri Orlov", "Tartu", 990, ""},
    };
    std::vector<std::int32_t> pointers;
    for (const Customer& c : people) {
        customers->ClearRecord();
        customers->SetInt("CUS:ID", c.id);
        customers->SetText("CUS:NAME", c.name);
        customers->SetText("CUS:CITY", c.city);
        customers->SetDecimal("CUS:BALANCE", c.balanceCents);
        customers->SetMemoText(0, c.notes);
        Call(*customers, OP_ADD);
        Check("ADD", *customers);
        pointers.push_back(Call(*customers, OP_POINTER));
        std::printf("added customer %d %-14s as record %d\n", c.id, c.name, pointers.back());
    }

    // Change a record: read it by its record pointer, change the buffer, put it back.
    Call(*customers, OP_GET_POINTER, {pointers[1]});
    Check("GET", *customers);
    customers->SetText("CUS:CITY", "Zurich");
    customers->SetDecimal("CUS:BALANCE", 4200);
    Call(*customers, OP_PUT);
    Check("PUT", *customers);
    std::printf("changed customer %s: now in %s, balance %s\n",
                customers->GetText("CUS:NAME").c_str(), customers->GetText("CUS:CITY").c_str(),
                Money(4200).c_str());

    // Change one chunk's worth of a memo: the put rewrites only the part that changed.
    Call(*customers, OP_GET_POINTER, {pointers[0]});
    Check("GET", *customers);
    std::string notes = customers->MemoText(0);
    const std::string old = "two colleagues";
    notes.replace(notes.find(old), old.size(), "three colleagues");
    customers->SetMemoText(0, notes.c_str());
    Call(*customers, OP_PUT);
    Check("PUT", *customers);
    std::printf("changed the notes of %s (%zu characters)\n",
                customers->GetText("CUS:NAME").c_str(), notes.size());

    // Delete a record.
    Call(*customers, OP_GET_POINTER, {pointers[3]});
    Check("GET", *customers);
    Call(*customers, OP_DELETE);
    Check("DELETE", *customers);
    std::printf("deleted customer %s; CUSTOMERS holds %d records\n",
                customers->GetText("CUS:NAME").c_str(), Records(*customers));

    // Read by key: the unique customer number.
    customers->ClearRecord();
    customers->SetInt("CUS:ID", 3);
    Call(*customers, OP_GET_KEY, {orv::Slot(customers->key("CUS:KEY_ID"))});
    Check("GET by key", *customers);
    std::printf("customer 3 by key is %s of %s\n", customers->GetText("CUS:NAME").c_str(),
                customers->GetText("CUS:CITY").c_str());

    // A unique key refuses a second record with the same number; nothing is stored.
    customers->ClearRecord();
    customers->SetInt("CUS:ID", 1);
    customers->SetText("CUS:NAME", "ada lindqvist");
    customers->SetMemoText(0, "Second account of Ada, for the university library.");
    Call(*customers, OP_ADD);
    const std::int32_t refused = Orv_ERRORCODE();
    std::printf("adding a second customer 1 gives error %d; CUSTOMERS holds %d records\n", refused,
                Records(*customers));
    customers->SetInt("CUS:ID", 5);
    Call(*customers, OP_ADD);
    Check("ADD", *customers);

    // Walk in name order: case does not matter, equal names stay in the order they came.
    Call(*customers, OP_SET_KEY, {orv::Slot(customers->key("CUS:KEY_NAME"))});
    Check("SET", *customers);
    std::printf("customers by name:\n");
    while (Call(*customers, OP_NEXT), Orv_ERRORCODE() == 0) {
        std::int64_t id = 0;
        customers->GetInt("CUS:ID", &id);
        std::printf("  %-14s number %lld\n", customers->GetText("CUS:NAME").c_str(),
                    static_cast<long long>(id));
    }

    const std::int32_t first = AddOrder(*orders, 1001, 1, 4599, {"tea", "cups"}, 24000);
    AddOrder(*orders, 1002, 3, 1250, {"honey"}, 900);
    AddOrder(*orders, 1005, 2, 830, {"spoons"});
    std::printf("added 3 orders, two with scanned receipts; ORDERS holds %d records\n",
                Records(*orders));
    Call(*orders, OP_GET_POINTER, {first});
    Check("GET", *orders);
    std::printf("order 1001 has a receipt of %d bytes\n", Call(*orders, OP_BLOB_SIZE, {kReceipt}));

    // The newest orders first: the date key is descending.
    Call(*orders, OP_SET_KEY, {orv::Slot(orders->key("ORD:KEY_DATE"))});
    Check("SET", *orders);
    std::printf("orders by date, newest first:");
    while (Call(*orders, OP_NEXT), Orv_ERRORCODE() == 0) {
        std::int64_t number = 0;
        orders->GetInt("ORD:NUMBER", &number);
        std::printf(" %lld", static_cast<long long>(number));
    }
    std::printf("\n");

    // A transaction over both files: the order and its ledger line commit together.
    Call(*orders, OP_LOGOUT);
    Check("LOGOUT", *orders);
    Call(*ledger, OP_LOGOUT);
    Check("LOGOUT", *ledger);
    AddOrder(*orders, 1003, 2, 7700, {"kettle", "filters", "tea"}, 12000);
    AddLedger(*ledger, 1003, 7700, "order 1003 invoiced");
    Call(*orders, OP_COMMIT);
    Check("COMMIT", *orders);
    std::printf("committed order 1003 with its ledger line: ORDERS %d, LEDGER %d records\n",
                Records(*orders), Records(*ledger));

    // A transaction that is rolled back leaves both files as they were.
    Call(*orders, OP_LOGOUT);
    Check("LOGOUT", *orders);
    Call(*ledger, OP_LOGOUT);
    Check("LOGOUT", *ledger);
    AddOrder(*orders, 1004, 1, 100, {"sample"});
    AddLedger(*ledger, 1004, 100, "never invoiced");
    Call(*orders, OP_ROLLBACK);
    Check("ROLLBACK", *orders);
    std::printf("rolled back order 1004: ORDERS %d, LEDGER %d records\n", Records(*orders),
                Records(*ledger));

    // Copy a table within the file (the copy is made from the closed table).
    Call(*customers, OP_CLOSE);
    Check("CLOSE", *customers);
    std::string copyName = dir + "SHOP.QVL\\!CUSTOMERS_2026";
    Orv_PushCString(copyName.c_str());
    Call(*customers, OP_COPY);
    Check("COPY", *customers);
    std::printf("copied CUSTOMERS to CUSTOMERS_2026\n");

    Call(*orders, OP_CLOSE);
    Check("CLOSE", *orders);
    Call(*ledger, OP_CLOSE);
    Check("CLOSE", *ledger);
    std::printf("closed every file\n");
    return 0;
}
