// What the driver does not do is visible: the operations of the catalogue without a handler are
// listed.
#include <iostream>
#include <set>
#include <sstream>

#include "host/error_codes.h"
#include "interface/dispatch.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

class UnbuiltTest : public TablesTest {};

// The listed operations that have a handler, the entry's own or the table layer's. A handler
// added or lost shows here; the rest answer 80 and are printed.
TEST_F(UnbuiltTest, OperationsWithHandlers) {
    const char* const groups[] = {
        // the entry's own
        "OP_CLOSE OP_EXCLUSIVE_BEGIN OP_EXCLUSIVE_END OP_SEND OP_SET_PROPERTY OP_RETURN_ZERO "
        "OP_RUN_DEFERRED OP_ENTRY_ADDRESS OP_UNBIND OP_LIGHT_BIND OP_NO_ACTION OP_IGNORED "
        "OP_GET_PROPERTY OP_SET_KEY_PROPERTY OP_GET_KEY_PROPERTY OP_SET_BLOB_PROPERTY "
        "OP_GET_BLOB_PROPERTY",
        // files and tables
        "OP_OPEN OP_OPEN_2 OP_CREATE OP_REMOVE OP_EMPTY OP_COPY OP_RENAME OP_NAME OP_BYTES "
        "OP_RECORDS OP_RECORDS_KEY OP_RECORDS_ABOVE OP_CLEAR",
        // records
        "OP_ADD OP_APPEND OP_PUT OP_PUT_POINTER OP_DELETE OP_GET_POINTER OP_GET_KEY_POINTER "
        "OP_REGET_FILE OP_POSITION_FILE OP_POINTER OP_POINTER_KEY OP_HOLD OP_HOLD_TIMED "
        "OP_RELEASE OP_WATCH OP_SKIP_MEMOS",
        // order and keys
        "OP_SET_FILE OP_SET_FILE_KEY OP_SET_FILE_POINTER OP_SET_KEY OP_SET_KEY_KEY "
        "OP_SET_KEY_POINTER OP_SET_KEY_KEY_POINTER OP_RESET_FILE OP_RESET_KEY OP_NEXT OP_PREV "
        "OP_SKIP OP_START_TEST OP_END_TEST OP_GET_KEY OP_REGET_KEY OP_POSITION_KEY "
        "OP_CURRENT_KEY OP_DUPLICATE_ANY OP_DUPLICATE_KEY",
        // memos and BLOBs
        "OP_BLOB_READ OP_BLOB_WRITE OP_BLOB_SIZE",
        // locks and transactions
        "OP_LOCK OP_LOCK_TIMED OP_UNLOCK OP_LOGOUT OP_COMMIT OP_ROLLBACK OP_FLUSH OP_BATCH_BEGIN "
        "OP_BATCH_END",
        // builds
        "OP_BUILD_ALL OP_BUILD_KEY OP_BUILD_INDEX OP_BUILD_INDEX_FILTERED OP_PACK",
        // saved states
        "OP_SAVE_STATE OP_RESTORE_STATE OP_FREE_STATE",
    };
    std::set<std::string> expected;
    for (const char* group : groups) {
        std::istringstream names(group);
        for (std::string name; names >> name;) expected.insert(name);
    }
    std::set<std::string> handled;
    std::string missing;
    for (int32_t op = 0; op <= kHighestOperation; ++op) {
        const OperationInfo& row = kCatalogue[op];
        if (!row.Has(kListed)) continue;
        if (HandlerFor(op) != &DefaultHandler)
            handled.insert(row.name);
        else
            missing += std::string(" ") + row.name;
    }
    EXPECT_EQ(handled, expected);
    std::cout << "operations without a handler (80):" << missing << "\n";
}

}  // namespace
}  // namespace qvl::test
