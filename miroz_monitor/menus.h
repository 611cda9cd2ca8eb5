// The menu machinery: the tables behind the panes' menu bars and the
// builders that turn them into pulldowns.
#ifndef MIROZ_MONITOR_MENUS_H
#define MIROZ_MONITOR_MENUS_H

#include <X11/Intrinsic.h>

#include <string>

enum MenuKind { MENU_BUTTON, MENU_CASCADE, MENU_SEPARATOR, MENU_TOGGLE };

struct MenuItem {
    int flags;
    const char *name;
    MenuKind kind;
    XtCallbackProc callback;
    long client_data;
    const MenuItem *submenu;
};

struct MenuBarEntry {
    // 4 help pulldown, 8 administrator pulldown, 0x10/0x20 user commands,
    // 0x40 left out of the submit-only interface
    int flags;
    const char *name;
    const MenuItem *items;
};

// Item flags.
enum {
    ITEM_SCHEDULER = 0x2c00,
    ITEM_GANG = 0x0400,
    ITEM_BACKFILL = 0x0800,
    ITEM_API = 0x2000,
    ITEM_JAVA = 0x1000,
    ITEM_MENU_OPTION = 0x0200,
    ITEM_LOCAL_CLUSTER = 0x4000,
    ITEM_NOT_REMOTE = 0x8000,
    ITEM_ZORBANE = 0x10000,
    // A user-defined command (the client data is its number): created when
    // its resource enables it.
    ITEM_USER_JOB = 0x20000,
    ITEM_USER_MACHINE = 0x40000,
    // Created only where the task guides are installed.
    ITEM_TASK_GUIDES = 0x80000,
    // The two interfaces share the tables: these items stand only in the
    // full one, or only in the submit-only one.
    ITEM_FULL_ONLY = 0x100000,
    ITEM_SUBMIT_ONLY = 0x200000,
};

// What the flags are judged by.
struct MenuContext {
    std::string scheduler_type;
    bool local_cluster = false;
    bool remote_cluster = false;  // a cluster was given with -X
    bool java = false;            // the Java runtime was found at start-up
    bool menu_option = true;
    bool zorbane = false;
    bool task_guides = false;  // mztg is on the search path
    bool administrator = false;
    bool debug = false;
    bool submit_only = false;  // the submit-only interface
};

// Whether an item of these flags is created.
bool item_created(int flags, const MenuContext &c);
// Its sensitivity once created.
bool item_sensitive(int flags, const MenuContext &c);

// The menu bars of the three panes; the context's submit_only picks the
// variant's items when they are built.
const MenuBarEntry *job_menu();
const MenuBarEntry *machine_menu();
const MenuBarEntry *message_menu();
extern const MenuBarEntry debug_menus[];

// Whether a user-defined command item is enabled: kind 1 reads the job
// pane's userJob_OptionN, kind 0 the machine pane's userMachine_OptionN,
// for N from 1 to 10 (false for any other number).
bool check_site_active(int kind, const char *widget_name);
struct UserOption;
// The user-defined command an item's client data numbers in options, or
// null (2539-021 shown) for a number out of range.
const UserOption *user_command(const UserOption *options, XtPointer client);

// Builds "menubar" under parent with one pulldown per entry.
Widget tkBuildMenubar(Widget parent, const MenuBarEntry *entries, const MenuContext &c);
// Sets the sensitivity of the administrator pulldowns built so far.
void tkSensitizeAdmin(bool on);

#endif
