// The driver-string builder (IDRVMETAWINDOW, layout and operations in host/meta_window.h): the
// window P3$BUILDERWINDOW edits the two options that matter to this driver, the transaction
// control file and the decimal-places check, in a declaration's driver string.
//
// An edit reads the string with the driver-string parser (an option it does not know is
// reported in a message box and dropped), shows the two settings, and on OK writes the string
// back with only the options that differ from their defaults: "/DECIMALCHECK=OFF " and
// "/TCF=name " (quoted when the name holds a blank or a quote), in that order, cut to the
// buffer's size. Cancel, Esc or closing the window leaves the buffer untouched. "..." browses for
// the file with the host's file dialog; Help shows the window's help topic.
//
// Ownership: the object is freed by the release that finds its count at 0; the interface object
// that created it holds the creator's reference. The window and the parser live for one edit.
// Thread-safety: one thread at a time (the development environment's).
#pragma once

#include "host/meta_window.h"

namespace qvl::devenv {

// A new object with count 0, the box ticked and no file; null when memory runs out.
IDRVMETAWINDOW* NewMetaWindow();

}  // namespace qvl::devenv
