// The file window (P4$SELECTFILEWIN): the developer names a Quorvel file, optionally an owner and
// a driver string, and may browse for the file with the host's file dialog.
//
// The window works on its own copy of the texts, bound to its three entries. The owner row and
// the options row are shown as the copy asks; a hidden row takes the window's height with it.
// Keys: Enter confirms, Esc (and the host's key 1139) cancels. "..." runs the host's file dialog
// on the file name, starting in the folder of the starting path, and restores the process's
// current directory afterwards.
//
// Thread-safety: the window is modal in the calling thread.
#pragma once

#include <cstdint>

namespace qvl::devenv {

struct FileWindowCopy {
    int32_t showOwner;
    int32_t showDriverString;
    char fileName[261];
    char owner[255];
    char driverString[255];
};

// Runs the window. The file name entry starts with copy.fileName when offerName is set (a name
// chosen before, offered again); otherwise it starts empty and copy.fileName serves only as the
// browser's starting path. Returns 0 when the developer confirmed (the copy holds what was
// entered) or 37 when cancelled or closed.
int32_t RunFileWindow(const char* title, const char* filter, FileWindowCopy& copy, bool offerName);

}  // namespace qvl::devenv
