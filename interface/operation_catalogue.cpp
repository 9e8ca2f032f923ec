#include "interface/operation_catalogue.h"

namespace qvl {

const OperationInfo& OperationRow(int32_t op) {
    // Any number past the table behaves like an unlisted one; 0x00 is never
    // listed, so its row serves.
    if (op < 0 || op > kHighestOperation) return kCatalogue[0];
    return kCatalogue[op];
}

}  // namespace qvl
