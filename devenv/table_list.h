// The table list (P3$PICKWIN): the developer picks one of a file's tables, or types a name.
//
// The entry starts with the first name; choosing in the list copies the chosen name into the
// entry; OK, Enter or accepting the entry confirms, Cancel or Esc cancels. The names are shown
// from a queue of the runtime's queue service that lives while the list is shown.
//
// Thread-safety: the window is modal in the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::devenv {

inline constexpr uint32_t kTableNameSize = 256;

// Returns 0 with the entry's text (without trailing blanks, at most kTableNameSize - 1
// characters) in `chosen`, or 37 when cancelled or closed. No names: 0 and an empty choice at
// once. An empty title or prompt keeps the window's own text.
int32_t RunTableList(const char* title, const char* prompt, const std::vector<std::string>& names,
                     std::string& chosen);

}  // namespace qvl::devenv
