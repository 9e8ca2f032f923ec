// Driver options: the texts NAME or NAME=value that tune the driver for one declared file. They
// come from the file's driver string, applied again at every open (so they override what a
// message set before that open), and from the SEND message, which answers the option's value as
// it stood before the message.
//
// Six keywords, matched case-insensitively as prefixes (the first that matches is the only one
// applied; the characters after a keyword are not tested except for the "=" that may follow):
//   DecimalCheck  reply "ON"/"OFF"; "=OFF..." turns the decimal size and places check of open
//                 off, any other value turns it on
//   FULLBUILD     reply "ON"/"OFF"; "=ON..." asks the next build of the file or of a key to
//                 rebuild from scratch, any other value withdraws that
//   FLAGS         open tables only: reply the table flags value (the second word of the table's
//                 data statistics record) in decimal; "=n" stores n (the after-operation step
//                 of the message commits it); on a table opened without write access only the
//                 reply is given
//   PNMQ          "=address" lists the table names into the program's queue of that address
//                 (decimal), one record each, the name as a string at the record's start cut
//                 to the record; an address that is not a live queue of the runtime lists
//                 nothing. A closed table's file is opened read only for the listing and given
//                 back to the registry after it; a file that cannot be opened lists nothing.
//   PNM           open tables only: "=name" replies the table name that follows name in byte
//                 order ("PNM=" gives the first); no reply means no more tables
//   TCF           process-wide: reply the explicit transaction control file name (empty when
//                 none); "=path" makes the whole rest of the text that name
// Anything else replies nothing and changes nothing. No option fails.
//
// Thread-safety: under the entry's serialisation. The reply of FLAGS and of TCF lives in
// process-wide storage that the next FLAGS or TCF option replaces.
#pragma once

#include <cstdint>

#include "host/drv_fcb.h"

namespace qvl::options {

// Applies one option text (the keyword first, no leading "/"). *reply and *replyLength are set
// to null and 0 first; a reply is not NUL-terminated, its length rules. Always 0.
int32_t ApplyDriverOption(Drv_FCB& fcb, const char* text, const char** reply,
                          uint32_t* replyLength);

// Applies the text after every "/" of the control block's driver string, replies discarded. A
// "/" inside a value starts another option text as well.
void ApplyDriverString(Drv_FCB& fcb);

}  // namespace qvl::options
