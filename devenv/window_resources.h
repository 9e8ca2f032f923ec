// The window resources of the development-environment windows: the import's file window and
// table list (QVLDIAL_RSC) and the driver-string builder (QVLMEOFF_RSC), as data for the
// runtime's window services, which lay them out in dialog units of their font.
//
// The field numbers are what the code that runs the windows relies on; every control keeps its
// number whatever the services do with the rest.
#pragma once

#include <cstdint>

#include "host/runtime.h"

namespace qvl::devenv {

inline constexpr const char kFileWindowName[] = "P4$SELECTFILEWIN";
inline constexpr const char kTableListName[] = "P3$PICKWIN";
inline constexpr const char kBuilderWindowName[] = "P3$BUILDERWINDOW";

// File window controls (bound variables: 0 file name, 1 owner, 2 driver string).
enum FileWindowControl : int32_t {
    kFileNameEntry = 1,
    kSelectFileButton = 2,
    kOwnerPrompt = 3,
    kOwnerEntry = 4,
    kOptionsPrompt = 5,
    kOptionsEntry = 6,
    kFileOkButton = 7,
    kFileCancelButton = 8,
};

// Table list controls (bound variables: 0 the name, 1 the queue of names).
enum TableListControl : int32_t {
    kPromptText = 1,
    kNameEntry = 2,
    kNameList = 3,
    kListOkButton = 4,
    kListCancelButton = 5,
};

// Builder window controls (bound variables: 0 the file name, 1 the check box).
enum BuilderControl : int32_t {
    kTcfEntry = 1,
    kLookupFileButton = 2,
    kDecimalCheckBox = 3,
    kBuilderOkButton = 4,
    kBuilderCancelButton = 5,
    kHelpButton = 6,
};

inline constexpr const char kBuilderHelpTopic[] = "~DrvStrQvl";

// The height of the file window's owner and options rows, by which the window shrinks and the
// rows below move up when a row is hidden.
inline constexpr int32_t kFileWindowRow = 19;

const WindowResource& ImportResource();   // QVLDIAL_RSC
const WindowResource& BuilderResource();  // QVLMEOFF_RSC

}  // namespace qvl::devenv
