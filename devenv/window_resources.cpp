/*
 * Describes three windows as constant tables that the runtime reads: control rows are gathered
 * into window definitions, and these into two resources handed out by reference. A control row
 * ends with its flags, the index of its bound variable (-1 for none) and its tip. Those indexes
 * must agree with the order of the variables passed when the window is opened, and the control
 * numbers with those the event loops test.
 */
#include "devenv/window_resources.h"

namespace qvl::devenv {
namespace {

// All three windows share this font and size. Their coordinates are dialog units of the font, so a
// change here rescales every one of them.
constexpr const char kFont[] = "MS Sans Serif";
constexpr int16_t kFontPoints = 8;

// The owner entry shows its text masked: an owner is a password.
constexpr ControlDef kFileWindowControls[] = {
    {0, CTL_PROMPT, nullptr, "File&name :", 8, 8, 36, 10, 0, -1, nullptr},
    {kFileNameEntry, CTL_ENTRY, "?DLG:FILENAME", "s255", 48, 7, 101, 12, 0, 0, nullptr},
    {kSelectFileButton, CTL_BUTTON, "?SELECTFILE", "...", 153, 6, 12, 14, 0, -1, nullptr},
    {kOwnerPrompt, CTL_PROMPT, "?OWNER", "O&wner :", 7, 26, 28, 10, 0, -1, nullptr},
    {kOwnerEntry, CTL_ENTRY, "?DLG:OWNER", "s255", 48, 24, 117, 12, CTL_FLAG_PASSWORD, 1, nullptr},
    {kOptionsPrompt, CTL_PROMPT, "?OPTIONS", "O&ptions :", 7, 45, 33, 10, 0, -1, nullptr},
    {kOptionsEntry, CTL_ENTRY, "?DLG:DRVSTR", "s255", 48, 44, 117, 12, 0, 2, nullptr},
    {kFileOkButton, CTL_BUTTON, "?OK", "&OK", 172, 23, 45, 14, CTL_FLAG_DEFAULT, -1, nullptr},
    {kFileCancelButton, CTL_BUTTON, "?CANCEL", "&Cancel", 172, 43, 45, 14, CTL_FLAG_ESC, -1,
     nullptr},
};

// Index 0 ties the entry to the name buffer and index 1 ties the list to the queue, as
// RunTableList binds them. The prompt has a number of its own because RunTableList may replace its
// text. The buttons end at 96 + 44 = 140, inside the window's width of 144.
constexpr ControlDef kTableListControls[] = {
    {kPromptText, CTL_PROMPT, "?PROMPT", "&Name", 4, 0, 0, 0, 0, -1, nullptr},
    {kNameEntry, CTL_ENTRY, "?ITMNAME", "s20", 4, 12, 88, 12, 0, 0, nullptr},
    {kNameList, CTL_LIST, "?ITMLIST", "", 4, 28, 88, 68, 0, 1, nullptr},
    {kListOkButton, CTL_BUTTON, "?OK_BUTTON", "&OK", 96, 12, 44, 12, CTL_FLAG_DEFAULT, -1, nullptr},
    {kListCancelButton, CTL_BUTTON, "?CANCEL_BUTTON", "&Cancel", 96, 28, 44, 12, CTL_FLAG_ESC, -1,
     nullptr},
};

// RunTableList finds its window here by kTableListName, so that name must stay the same on both
// sides. The control counts are computed from the arrays, so a row can be added without touching
// these entries.
constexpr WindowDef kImportWindows[] = {
    {kFileWindowName, "Import File", nullptr, 222, 63, kFileWindowControls,
     sizeof kFileWindowControls / sizeof kFileWindowControls[0], kFont, kFontPoints},
    {kTableListName, "Select", nullptr, 144, 101, kTableListControls,
     sizeof kTableListControls / sizeof kTableListControls[0], kFont, kFontPoints},
};

// The adjacent literals join into one string, so each line needs its own \r\n, and the lone one
// makes a blank line.
constexpr const char kTcfTip[] =
    "Specifies a transaction control file other than the default \r\n"
    "of \\QUORVEL.TCF. This file is used in recovery after a power\r\n"
    "failure or similar catastrophic occurence during a transaction.\r\n"
    "This setting affects all Quorvel files accessed by the program. \r\n"
    "\r\n"
    "We recommend using one transaction control file that is \r\n"
    "accessible from any machine.";

constexpr const char kDecimalCheckTip[] =
    "Some older versions of the Quorvel driver do not\r\n"
    "correctly store the number of decimal places for a\r\n"
    "DECIMAL field in the header of the file.  This will \r\n"
    "cause an Invalid Record Declaration error when \r\n"
    "opening the file with Orvane for Windows.  To stop\r\n"
    "this error, enable this option.";

// Enter confirms and Esc cancels here as in the import's windows.
constexpr ControlDef kBuilderControls[] = {
    {0, CTL_PROMPT, nullptr, "&Transaction Control File:", 4, 4, 0, 0, 0, -1, nullptr},
    {kTcfEntry, CTL_ENTRY, "?SELF:TCF", "s255", 83, 4, 129, 10, 0, 0, kTcfTip},
    {kLookupFileButton, CTL_BUTTON, "?LOOKUPFILE", "...", 215, 3, 12, 12, 0, -1, nullptr},
    {kDecimalCheckBox, CTL_CHECK, "?SELF:CDD", "&Check Decimal Places", 4, 20, 0, 0, 0, 1,
     kDecimalCheckTip},
    {kBuilderOkButton, CTL_BUTTON, "?OK", "&OK", 4, 33, 45, 14, CTL_FLAG_DEFAULT, -1, nullptr},
    {kBuilderCancelButton, CTL_BUTTON, "?CANCEL", "Cancel", 126, 33, 45, 14, CTL_FLAG_ESC, -1,
     nullptr},
    {kHelpButton, CTL_BUTTON, "?HELP", "&Help", 183, 33, 45, 14, 0, -1, nullptr},
};

// The help topic fills the slot that the import's windows leave null. The lowest buttons end at 33
// + 14 = 47, within the height of 51.
constexpr WindowDef kBuilderWindows[] = {
    {kBuilderWindowName, "Quorvel Driver String Builder", kBuilderHelpTopic, 230, 51,
     kBuilderControls, sizeof kBuilderControls / sizeof kBuilderControls[0], kFont, kFontPoints},
};

// Holds only pointers into the tables above, which have static storage and so stay valid for the
// whole run.
constexpr WindowResource kImportResource{"DABDUMP", "drvdial$qvldial", kImportWindows,
                                         sizeof kImportWindows / sizeof kImportWindows[0]};
constexpr WindowResource kBuilderResource{"DABDUMP", "qvlmeta$qvlmeoff", kBuilderWindows,
                                          sizeof kBuilderWindows / sizeof kBuilderWindows[0]};

}  // namespace

// The reference is to a constant that is never freed, so callers may pass its address on, as
// RunTableList does, and must not release it.
const WindowResource& ImportResource() {
    return kImportResource;
}

const WindowResource& BuilderResource() {
    return kBuilderResource;
}

}  // namespace qvl::devenv
