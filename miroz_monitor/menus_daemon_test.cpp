// The main window built in this process on a private X display: the
// panes, their menu bars by scheduler type and the Exit question.
#include <gtest/gtest.h>

#include <Xm/CascadeB.h>
#include <Xm/FileSB.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "miroz_monitor/ToolkitLeaks.h"
#include "miroz_monitor/XvfbDisplay.h"
#include "miroz_monitor/action.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/fallback.h"
#include "miroz_monitor/lists.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/machine_popups.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/pane_dialogs.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"
#include "testing/Eventually.h"

namespace {

// Builds the program's main window on a private X display and checks it from inside the process,
// finding widgets by name path and running their callbacks in place of mouse clicks. The suite
// shares one display, while a test makes its own top-level shell through build and destroys it
// when done. What a window contains follows from process-wide state (scheduler type, administrator
// flag, app_data, variant), so that state has to be set before build and put back for the tests
// that follow. Dialogs that close themselves are driven through press, which sends a real event
// and lets pump dispatch it.
class MainWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        display = new mztest::XvfbDisplay();
        ASSERT_TRUE(display->ok());
        // build opens its connection with a null display name, which Xt resolves from the process
        // environment, so the private display has to be put in use before the first build.
        display->use();
    }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }
    // A new top-level shell on the display with the main window in it.
    Widget build(const std::string &scheduler, bool administrator) {
        // Both settings go in before tkBuildMainWindow, because they decide which Admin items
        // exist and whether the Admin pulldown is sensitive.
        config_info.scheduler_type = scheduler;
        Is_Tressik_Administrator = administrator ? 1 : 0;
        int argc = 1;
        char name[] = "xmiroz";
        char *argv[] = {name, nullptr};
        // The toolkit is initialized once per process and its context is kept for later builds.
        // The fallback-resource test may have made the context already, hence the check.
        if (AppContext == nullptr) {
            XtToolkitInitialize();
            AppContext = XtCreateApplicationContext();
        }
        // A build opens a connection of its own, so code that needs the Display takes it from a
        // widget of that build with XtDisplay. Xt may rewrite argc and argv here, which is why
        // name is a writable array and argv ends in null.
        Display *d = XtOpenDisplay(AppContext, nullptr, name, "Xmiroz", nullptr, 0, &argc, argv);
        EXPECT_NE(nullptr, d);
        toplevel = XtVaAppCreateShell(name, "Xmiroz", applicationShellWidgetClass, d, nullptr);
        tkBuildMainWindow("main_window", toplevel);
        // Widgets get their X windows here. XtWindow on the shell, as the window manager test uses
        // it, has no window to return before this call.
        XtRealizeWidget(toplevel);
        return toplevel;
    }
    static mztest::XvfbDisplay *display;
};
mztest::XvfbDisplay *MainWindow::display = nullptr;

TEST_F(MainWindow, ThreePanesEachWithATitleAndAMenuBar) {
    Widget top = build("MZ_DEFAULT", true);
    // In these paths a star matches at any depth and a dot means a direct child. The panes must
    // therefore stand directly under toppane, the title directly under its pane and Help directly
    // under the menu bar.
    for (const char *pane :
         {"*toppane.job_status", "*toppane.machine_status", "*toppane.message_area"}) {
        Widget w = XtNameToWidget(top, pane);
        ASSERT_NE(nullptr, w) << pane;
        EXPECT_NE(nullptr, XtNameToWidget(w, "title")) << pane;
        EXPECT_NE(nullptr, XtNameToWidget(w, "menubar.Help")) << pane;
    }
    // The lookup also descends into pop-up children, so an item is found although its pulldown has
    // not been posted.
    EXPECT_NE(nullptr, XtNameToWidget(top, "*message_area*Actions_Snapshot"));
    EXPECT_EQ(nullptr, XtNameToWidget(top, "*Debug2_D_GUI_DEBUG"));
    XtDestroyWidget(top);
}

TEST_F(MainWindow, TheSubmitOnlyInterfaceLeavesOutTheFullInterfacesItems) {
    // The machine pane's User pulldown depends on this resource. With it off, the menubar.User row
    // would fail for the full interface.
    app_data.userMachinePulldown = True;
    // full and submit_only say whether the path must exist in that variant. Actions_Priority, for
    // example, has true and false: found in the first pass of the loop below, absent in the
    // second.
    struct Case {
        const char *path;
        bool full, submit_only;
    } cases[] = {
        {"*job_status*File_Reservations", true, false},
        {"*job_status*File_Submit_Job", true, true},
        {"*machine_status*File_Exit", true, true},
        {"*job_status*Actions_Priority", true, false},
        {"*job_status*Actions_Modify_Class", true, false},
        {"*job_status*Actions_Unbind", true, false},
        {"*job_status*Actions_Cancel", true, true},
        {"*job_status*Actions_Deselect_All", true, true},
        {"*job_status*menubar.Admin", true, false},
        {"*job_status*Help_Actions", true, true},
        {"*job_status*Help_Admin", true, false},
        {"*job_status*Select_Group_All", true, true},
        {"*machine_status*menubar.Actions", true, false},
        {"*machine_status*menubar.Admin", true, false},
        {"*machine_status*menubar.User", true, false},
        {"*machine_status*menubar.Select", true, true},
        {"*machine_status*Help_Actions", true, false},
        {"*machine_status*Help_Admin", true, false},
        {"*machine_status*Help_Select", true, true},
    };
    for (bool so : {false, true}) {
        // The variant is read while the window is built, so it is set first and a fresh window is
        // made for each value.
        variant = so ? submit_only_variant : full_variant;
        Widget top = build("MZ_DEFAULT", true);
        for (const Case &c : cases)
            EXPECT_EQ(so ? c.submit_only : c.full, XtNameToWidget(top, c.path) != nullptr)
                << c.path << (so ? " submit-only" : " full");
        XtDestroyWidget(top);
    }
    // Later tests share these globals and expect the full interface without the User pulldown.
    variant = full_variant;
    app_data.userMachinePulldown = False;
}

TEST_F(MainWindow, TheJobAdminPulldownFollowsTheSchedulerType) {
    // plain means Admin_Preempt is an ordinary button, cascade that it opens a submenu. GANG and
    // API give the first, BACKFILL the second, and MZ_DEFAULT has no such item at all.
    struct Case {
        const char *scheduler;
        bool plain, cascade;
    } cases[] = {
        {"GANG", true, false},
        {"API", true, false},
        {"BACKFILL", false, true},
        {"MZ_DEFAULT", false, false},
    };
    for (const Case &c : cases) {
        Widget top = build(c.scheduler, true);
        Widget preempt = XtNameToWidget(top, "*job_status*Admin_Preempt");
        EXPECT_EQ(c.plain || c.cascade, preempt != nullptr) << c.scheduler;
        if (preempt != nullptr) {
            // The button and the cascade carry the same name, so the widget class is what tells
            // them apart.
            EXPECT_EQ(c.cascade, XtClass(preempt) == xmCascadeButtonWidgetClass) << c.scheduler;
        }
        for (const char *m : {"Suspend", "Vacate", "Remove", "SysHold", "UserHold"}) {
            std::string name = std::string("*job_status*Admin_Preempt_") + m;
            EXPECT_EQ(c.cascade, XtNameToWidget(top, name.c_str()) != nullptr)
                << c.scheduler << " " << m;
        }
        // compare returns 0 for equal strings, so the left side is true for MZ_DEFAULT alone.
        // There Admin_Unpreempt must be missing; for GANG the left side is false and the item must
        // be found.
        EXPECT_EQ(!std::string(c.scheduler).compare("MZ_DEFAULT"),
                  XtNameToWidget(top, "*job_status*Admin_Unpreempt") == nullptr)
            << c.scheduler;
        XtDestroyWidget(top);
    }
}

TEST_F(MainWindow, TheDebugResourceAddsBothDebugPulldownsToTheMessageArea) {
    // The debug pulldowns are made during the build, so the resource need be on just for that call
    // and can go back to False before the checks.
    app_data.debug = True;
    Widget top = build("MZ_DEFAULT", false);
    app_data.debug = False;
    EXPECT_NE(nullptr, XtNameToWidget(top, "*message_area*menubar.Debug1"));
    EXPECT_NE(nullptr, XtNameToWidget(top, "*message_area*Debug1_Restart"));
    EXPECT_NE(nullptr, XtNameToWidget(top, "*message_area*Debug2_D_GUI_DEBUG"));
    EXPECT_EQ(nullptr, XtNameToWidget(top, "*job_status*Debug2_D_GUI_DEBUG"));
    XtDestroyWidget(top);
}

TEST_F(MainWindow, HelpShowsItsTextTitledByItsFirstLineAndClosePopsItDown) {
    Widget top = build("MZ_DEFAULT", false);
    Widget item = XtNameToWidget(top, "*job_status*Help_Overview");
    ASSERT_NE(nullptr, item);
    // Runs the item's callbacks directly, without posting the menu or sending an event, so the
    // help window can be examined as soon as this returns.
    XtCallCallbacks(item, XmNactivateCallback, nullptr);
    Widget help = help_shell();
    ASSERT_NE(nullptr, help);
    char *title = nullptr;
    // The shell hands out a pointer to its own title string, so the caller does not free it.
    XtVaGetValues(help, XtNtitle, &title, nullptr);
    // The catalog holds no help texts yet.
    EXPECT_STREQ("xmiroz Help: The help panel is not available.", title);
    EXPECT_EQ("The help panel is not available.", help_text());
    // The XSync makes the server finish the map or unmap requests sent so far before it is asked
    // for the state. Without it a pop-down still in the output buffer could be missed.
    auto mapped = [&] {
        XSync(XtDisplay(help), False);
        XWindowAttributes a;
        XGetWindowAttributes(XtDisplay(help), XtWindow(help), &a);
        return a.map_state != IsUnmapped;
    };
    EXPECT_TRUE(mapped());
    Widget close_button = XtNameToWidget(help, "*Close");
    ASSERT_NE(nullptr, close_button);
    XtCallCallbacks(close_button, XmNactivateCallback, nullptr);
    EXPECT_FALSE(mapped());
    // Leading blanks and tabs are skipped and the title stops at the first newline, so " \tfirst
    // line\nsecond\n" gives "first line" after the prefix.
    EXPECT_EQ("xmiroz Help: first line", help_title(" \tfirst line\nsecond\n"));
    XtDestroyWidget(top);
    // The help shell goes down with its top-level shell, and help_shell must then give null and
    // not a pointer to the destroyed widget.
    EXPECT_EQ(nullptr, help_shell());
}

// Under Motif's window manager, its Close of the help window (the window
// menu's Alt+F4) only pops the window down: the interface goes on and the
// same window comes back at the next help.
TEST_F(MainWindow, UnderTheWindowManagerClosingHelpPopsItDown) {
    // The window manager has to be running before the window is mapped, so that it manages the
    // shells from the start.
    ASSERT_TRUE(display->start_window_manager()) << display->window_manager_log();
    Widget top = build("MZ_DEFAULT", false);
    Display *d = XtDisplay(top);
    // Gives a shell's map state after handling what has arrived. The XSync between the two loops
    // brings in events the server has already sent, such as the window manager's close message,
    // and the second loop lets Xt act on them before the state is read.
    auto state = [&](Widget shell) {
        while (XtAppPending(AppContext)) XtAppProcessEvent(AppContext, XtIMAll);
        XSync(d, False);
        while (XtAppPending(AppContext)) XtAppProcessEvent(AppContext, XtIMAll);
        XWindowAttributes a;
        XGetWindowAttributes(d, XtWindow(shell), &a);
        return a.map_state;
    };
    // The window manager is another process, so a window changes state some time after the
    // request. The state is polled for up to 30 seconds instead of being read once.
    auto settle = [&](Widget shell, int wanted) {
        return testing_util::eventually([&] { return state(shell) == wanted; },
                                        std::chrono::seconds(30));
    };
    tkHelp(1);
    Widget help = help_shell();
    ASSERT_NE(nullptr, help);
    ASSERT_TRUE(settle(help, IsViewable));
    std::string id = std::to_string(XtWindow(help));
    // Focus follows the pointer: the pointer goes into the window, then the
    // window manager's close key.
    display->run("xdotool mousemove --window " + id + " 20 20 sleep 0 key --clearmodifiers alt+F4");
    EXPECT_TRUE(settle(help, IsUnmapped));
    // An unmapped window alone does not show that the same shell survived. The pointer is compared
    // here, and again after the second tkHelp, which must bring this shell back and not make
    // another.
    EXPECT_EQ(help, help_shell()) << "the help window was destroyed";
    EXPECT_EQ(IsViewable, state(top)) << "the main window went with it";
    tkHelp(2);
    EXPECT_EQ(help, help_shell());
    EXPECT_TRUE(settle(help, IsViewable));
    XtDestroyWidget(top);
    // Stopped at the end because the other tests expect windows to be mapped and unmapped without
    // a window manager in between.
    display->stop_window_manager();
}

TEST_F(MainWindow, AdministratorPulldownsAreGreyForOthers) {
    for (bool admin : {true, false}) {
        Widget top = build("GANG", admin);
        Widget w = XtNameToWidget(top, "*job_status*menubar.Admin");
        ASSERT_NE(nullptr, w);
        // The pulldown exists in both cases and just its sensitivity differs. XtIsSensitive also
        // takes the ancestors into account, so a true result means the whole menu bar above it is
        // sensitive too.
        EXPECT_EQ(admin, XtIsSensitive(w) == True);
        XtDestroyWidget(top);
    }
}

TEST_F(MainWindow, ExitAsksAndYesEndsWithStatusZero) {
    // Answering Yes ends the process, so the window is built and questioned in a child. Status 3
    // means no dialog, 4 a wrong question and 5 that the Yes callback returned; 0 can come just
    // from the callback ending the program. _exit keeps the child from running the test program's
    // own exit handling.
    pid_t pid = fork();
    if (pid == 0) {
        Widget top = build("MZ_DEFAULT", false);
        MainQuit(top, nullptr, nullptr);
        Widget dialog = XtNameToWidget(top, "*exit");
        if (dialog == nullptr) _exit(3);
        XmString s = nullptr;
        XtVaGetValues(dialog, XmNmessageString, &s, nullptr);
        char *text = nullptr;
        XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
        if (text == nullptr || std::string(text) != "Exit xmiroz.  Are you sure?") _exit(4);
        XtCallCallbacks(dialog, XmNokCallback, nullptr);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child killed by a signal has no exit status to compare, so that case fails here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(MainWindow, ARefillKeepsTheSelectionByWholeFirstWord) {
    Widget top = build("MZ_DEFAULT", false);
    Widget list = XtNameToWidget(top, "*machine_status*list");
    ASSERT_NE(nullptr, list);
    std::vector<std::string> lines = {"node0 Avail", "node1 Avail", "node2 Down"};
    tkListRefresh(list, lines);
    // What a user's extended selection of two lines leaves in the list.
    XmString picked[] = {XmStringCreateLocalized(const_cast<char *>("node1 Avail")),
                         XmStringCreateLocalized(const_cast<char *>("node2 Down"))};
    XtVaSetValues(list, XmNselectedItems, picked, XmNselectedItemCount, 2, nullptr);
    // The list made its own copies when the resource was set, so the strings made here are freed
    // at once.
    for (XmString p : picked) XmStringFree(p);
    EXPECT_EQ((std::vector<int>{1, 2}), tkGetSelectedItems(list, lines));
    // node1 is gone and node10 came: only node2 stays selected.
    std::vector<std::string> next = {"node0 Avail", "node10 Avail", "node2 Drain"};
    // The selection is carried over by first word. node2 keeps its selection although its state
    // changed from Down to Drain, and node10 does not inherit that of node1, though the one name
    // begins with the other. The result is index 2 alone.
    tkListRefresh(list, next);
    EXPECT_EQ((std::vector<int>{2}), tkGetSelectedItems(list, next));
    tkListSelectAll(list);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), tkGetSelectedItems(list, next));
    tkListDeselectAll(list);
    EXPECT_TRUE(tkGetSelectedItems(list, next).empty());
    XtDestroyWidget(top);
}

// Gives a widget's label as plain text. The label resource comes back as a copy and the text is
// newly allocated, so both are freed here. A label without text in the default tag gives an empty
// string.
std::string label_of(Widget w) {
    XmString s = nullptr;
    XtVaGetValues(w, XmNlabelString, &s, nullptr);
    char *text = nullptr;
    XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
    std::string out = text != nullptr ? text : "";
    XtFree(text);
    XmStringFree(s);
    return out;
}

TEST_F(MainWindow, TheMenusShowTheLabelsOfTheFallbackResources) {
    if (AppContext == nullptr) {
        XtToolkitInitialize();
        AppContext = XtCreateApplicationContext();
    }
    // Xt reads the fallback resources when a display is opened, so they must be in the context
    // before build. That is why this test makes the context itself if none exists yet.
    XtAppSetFallbackResources(AppContext, fallback_resources());
    // BACKFILL is the type that has the preempt submenu, which the Admin_Preempt_UserHold row
    // needs.
    Widget top = build("BACKFILL", true);
    // Taken away again so that displays opened by later tests do not pick up these labels. The
    // window just built keeps its own.
    XtAppSetFallbackResources(AppContext, nullptr);
    struct Case {
        const char *widget, *label;
    } cases[] = {
        {"*job_status*title", "Jobs"},
        {"*job_status*Actions_Cancel", "Cancel"},
        {"*job_status*Actions_Modify_ConsCpus", "Consumable Cpus"},
        {"*job_status*Admin_Preempt_UserHold", "User Hold"},
        {"*job_status*Select_User_Jobs", "All Jobs For..."},
        {"*machine_status*menubar.Admin", "Admin"},
        {"*machine_status*Admin_FairShare_Show_ShowUG", "User and Group Shares"},
        {"*machine_status*Admin_Drain_StartdByClass", "Startd By Class"},
        {"*machine_status*Admin_PurgeSchedd", "Purge Schedd"},
        {"*machine_status*Admin_Version", "Version"},
        {"*machine_status*Select_State_Not_Admin", "Not Admin State"},
        {"*job_status*Select_Machines_All", "All Jobs Submitted To..."},
        {"*job_status*Actions_Deselect_All", "Deselect All"},
        {"*message_area*Actions_Clear", "Clear Window"},
        {"*job_status*File_Exit", "Exit"},
        // A cascade of a menu bar that no resource names shows its name.
        {"*job_status*menubar.Actions", "Actions"},
    };
    for (const Case &c : cases) {
        Widget w = XtNameToWidget(top, c.widget);
        ASSERT_NE(nullptr, w) << c.widget;
        EXPECT_EQ(c.label, label_of(w)) << c.widget;
    }
    XtDestroyWidget(top);
}

// Xt dispatches everything the program's widgets are given until nothing
// is pending.
void pump(Display *d) {
    // False keeps the events that arrive in the queue; True would throw them away before the loop
    // could dispatch them.
    XSync(d, False);
    while (XtAppPending(AppContext)) XtAppProcessEvent(AppContext, XtIMAll);
}

// A press of one of a dialog's buttons as Motif makes it: the dialog's
// callbacks of that name run from inside Xt's dispatch of an event (a
// client message to the dialog's window), so that a dialog closed by its
// own callback goes once the dispatch is over and not under Xt's walk of
// the callback list. False when the event never came.
struct Press {
    const char *callbacks;
    // pressed tells that the event arrived, destroyed that the dialog is gone and its widget
    // pointer must no longer be used.
    bool pressed = false, destroyed = false;
};
void press_handler(Widget w, XtPointer client, XEvent *e, Boolean *) {
    auto *p = static_cast<Press *>(client);
    // A handler for nonmaskable events is also called for kinds other than client messages, and
    // those are passed over. pressed is set before the callbacks run, so a second message
    // dispatched from within one of them would not press the button twice.
    if (e->type != ClientMessage || p->pressed) return;
    p->pressed = true;
    XtCallCallbacks(w, p->callbacks, nullptr);
}
void press_destroyed(Widget, XtPointer client, XtPointer) {
    static_cast<Press *>(client)->destroyed = true;
}
bool press(Widget dialog, const char *callbacks) {
    Display *d = XtDisplay(dialog);
    // This record lives on the stack while the dialog holds its address twice, in the event
    // handler and in the destroy callback. Both must be gone before the function returns.
    Press p{callbacks};
    XtAddEventHandler(dialog, NoEventMask, True, press_handler, &p);
    XtAddCallback(dialog, XtNdestroyCallback, press_destroyed, &p);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = XtWindow(dialog);
    e.xclient.message_type = XInternAtom(d, "PRESS", False);
    e.xclient.format = 32;
    // With an empty event mask the server sends the event to the client that created the window,
    // which is this process, so it comes back through Xt's normal dispatch. The handler does not
    // look at the message type.
    XSendEvent(d, XtWindow(dialog), False, 0, &e);
    // Xt completes a destroy requested during dispatch when that dispatch ends. Once pump returns,
    // p.destroyed is therefore already set if the callback closed the dialog.
    bool came = testing_util::eventually([&] {
        pump(d);
        return p.pressed;
    });
    // A destroyed dialog took its handlers with it and must not be touched. One that is still
    // there would otherwise keep pointers to p.
    if (!p.destroyed) {
        XtRemoveEventHandler(dialog, NoEventMask, True, press_handler, &p);
        XtRemoveCallback(dialog, XtNdestroyCallback, press_destroyed, &p);
    }
    return came;
}

int dialog_ok_runs = 0, dialog_cancel_runs = 0;
// Counts a run just when the client data is this counter's own address, so a dialog that swapped
// or dropped the data of its two callbacks would leave the count unchanged. count_cancel works the
// same way.
void count_ok(Widget, XtPointer data, XtPointer) { dialog_ok_runs += data == &dialog_ok_runs; }
void count_cancel(Widget, XtPointer data, XtPointer) {
    dialog_cancel_runs += data == &dialog_cancel_runs;
}

TEST_F(MainWindow, MessageDialogsKeepTheButtonsTheirKindAndCallbacksAsk) {
    Widget top = build("MZ_DEFAULT", false);
    // In the table a warning shows Cancel with or without callbacks, an error when it has
    // callbacks, and an information dialog in neither case. A help number other than 0 brings the
    // Help button, as 7 and 12 do here.
    struct Case {
        int kind;  // 0 information, 1 warning, 2 error
        bool callbacks;
        int help;
        bool cancel_shown, help_shown;
    } cases[] = {
        {0, false, 0, false, false}, {0, true, 7, false, true},   {1, false, 0, true, false},
        {1, true, 0, true, false},   {2, false, 12, false, true}, {2, true, 0, true, false},
    };
    for (const Case &c : cases) {
        XtCallbackProc ok = c.callbacks ? count_ok : nullptr;
        XtCallbackProc cancel = c.callbacks ? count_cancel : nullptr;
        Widget d = c.kind == 0 ? tkInformationDialogue(nullptr, "note", "Information", "text", ok,
                                                       &dialog_ok_runs, c.help)
                   : c.kind == 1
                       ? tkWarningDialogue(nullptr, "note", "Attention", "text", ok,
                                           &dialog_ok_runs, cancel, &dialog_cancel_runs, c.help)
                       : tkErrorDialogue(nullptr, "note", "Error", "text", ok, &dialog_ok_runs,
                                         cancel, &dialog_cancel_runs, c.help);
        std::string at = std::to_string(c.kind) + (c.callbacks ? " with callbacks" : "");
        // The message box has its buttons as children even when they are not shown, so whether one
        // is shown is read from its being managed.
        EXPECT_EQ(c.cancel_shown,
                  XtIsManaged(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON)) == True)
            << at;
        EXPECT_EQ(c.help_shown, XtIsManaged(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON)) == True)
            << at;
        EXPECT_EQ(XtNameToWidget(top, "*note"), d) << at;
        // The counters run on through the cases, so the difference is checked. For a warning with
        // callbacks Cancel is pressed, giving 0 for OK and 1 for Cancel; for information with
        // callbacks OK is pressed, giving 1 and 0.
        int ok_before = dialog_ok_runs, cancel_before = dialog_cancel_runs;
        // Cancel where there is one, else OK; either closes the dialog.
        ASSERT_TRUE(press(d, c.cancel_shown ? XmNcancelCallback : XmNokCallback)) << at;
        EXPECT_EQ(c.callbacks && !c.cancel_shown ? 1 : 0, dialog_ok_runs - ok_before) << at;
        EXPECT_EQ(c.callbacks && c.cancel_shown ? 1 : 0, dialog_cancel_runs - cancel_before) << at;
        // The dialogs share the name note, so one left open could be found in place of the next
        // case's dialog.
        EXPECT_EQ(nullptr, XtNameToWidget(top, "*note")) << at;
    }
    // OK of a dialog with a Cancel button runs OK's callback alone.
    Widget d = tkWarningDialogue(nullptr, "note", "Attention", "text", count_ok, &dialog_ok_runs,
                                 count_cancel, &dialog_cancel_runs);
    int ok_before = dialog_ok_runs, cancel_before = dialog_cancel_runs;
    ASSERT_TRUE(press(d, XmNokCallback));
    EXPECT_EQ(1, dialog_ok_runs - ok_before);
    EXPECT_EQ(0, dialog_cancel_runs - cancel_before);
    EXPECT_EQ(nullptr, XtNameToWidget(top, "*note"));
    XtDestroyWidget(top);
}

TEST_F(MainWindow, TheSnapshotPromptIsAFileSelectionAtTheProposedFilesDirectory) {
    Widget top = build("MZ_DEFAULT", false);
    char dir[] = "/tmp/guisnapXXXXXX";
    // mkdtemp writes the final name over the X characters, which is why dir is a writable array.
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string d = dir, path = d + "/messages.txt";
    // The proposed file decides both what the prompt shows as its directory and the name in its
    // text field, so it is set before the prompt is opened.
    Default_Snapshot_File = path;
    tkAddText("line one\n");
    MainMessageScreenSave(nullptr, nullptr, nullptr);
    Widget prompt = XtNameToWidget(top, "*prompt");
    ASSERT_NE(nullptr, prompt);
    EXPECT_TRUE(XmIsFileSelectionBox(prompt));
    XmString mask = nullptr;
    XtVaGetValues(prompt, XmNdirMask, &mask, nullptr);
    char *m = nullptr;
    XmStringGetLtoR(mask, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &m);
    EXPECT_EQ(d + "/*", std::string(m != nullptr ? m : ""));
    XtFree(m);
    XmStringFree(mask);
    char *t = XmTextGetString(XmFileSelectionBoxGetChild(prompt, XmDIALOG_TEXT));
    EXPECT_EQ(path, std::string(t != nullptr ? t : ""));
    XtFree(t);
    XtCallCallbacks(prompt, XmNokCallback, nullptr);
    EXPECT_EQ(nullptr, XtNameToWidget(top, "*prompt"));
    // The file is read straight after OK, so the save must be complete by the time the callback
    // returns.
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("line one")) << text;
    // rmdir removes an empty directory only, so the file goes first.
    unlink(path.c_str());
    rmdir(dir);
    XtDestroyWidget(top);
}

TEST_F(MainWindow, AChoiceBoxShowsAtMostNineEntries) {
    Widget top = build("MZ_DEFAULT", false);
    for (int n : {3, 12}) {
        std::vector<std::string> entries;
        for (int i = 0; i < n; i++) entries.push_back("class" + std::to_string(i));
        Widget box = pane_choice("choices", "Choose", "Entries", entries, true, nullptr);
        int visible = 0, count = 0;
        XtVaGetValues(box, XmNlistVisibleItemCount, &visible, XmNlistItemCount, &count, nullptr);
        EXPECT_EQ(n, count);
        // With 3 entries 3 rows show; with 12 the list still holds 12 but shows 9.
        EXPECT_EQ(std::min(n, 9), visible);
        // The box is the child of its own dialog shell, so the parent is destroyed to remove both.
        XtDestroyWidget(XtParent(box));
    }
    XtDestroyWidget(top);
}

// An action that asks first (here the fair-share reset): with the prompt
// resource on, the question named verify and nothing run before Yes; with
// it off, the command at once and no question.
TEST_F(MainWindow, AnActionThatAsksFirstAsksOnlyWithThePromptResource) {
    Widget top = build("MZ_DEFAULT", true);
    // host_run is a plain function pointer, so the lambda put there cannot capture anything. The
    // record of commands is static for that reason, and is cleared for each case because it
    // outlives them.
    static std::vector<Argv> ran;
    void (*kept_run)(const Argv &) = host_run;
    Boolean kept_prompt = app_data.prompt;
    host_run = [](const Argv &argv) { ran.push_back(argv); };
    const Argv reset = {"mzfs", "-r"};
    struct Case {
        const char *what;
        bool prompt;
        const char *button;
        // asked is what has run when the action returns, answered what has run after the button.
        // With the prompt on and Yes, nothing has run at first and the reset once afterwards; with
        // No, nothing runs at either point.
        std::vector<Argv> asked, answered;
    };
    const Case cases[] = {
        {"prompt off", false, nullptr, {reset}, {reset}},
        {"prompt on, yes", true, XmNokCallback, {}, {reset}},
        {"prompt on, no", true, XmNcancelCallback, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ran.clear();
        app_data.prompt = c.prompt ? True : False;
        HostFairShareReset(nullptr, nullptr, nullptr);
        EXPECT_EQ(c.asked, ran);
        Widget verify = XtNameToWidget(top, "*verify");
        ASSERT_EQ(c.prompt, verify != nullptr);
        if (verify != nullptr) XtCallCallbacks(verify, c.button, nullptr);
        EXPECT_EQ(c.answered, ran);
        EXPECT_EQ(nullptr, XtNameToWidget(top, "*verify"));
    }
    // The command runner and the prompt resource are process-wide, so the values saved at the
    // start go back for the other tests.
    host_run = kept_run;
    app_data.prompt = kept_prompt;
    XtDestroyWidget(top);
}

// The panes' question, prompt and choice dialogs: OK or Cancel closes the
// dialog first, then does what that button does with what the dialog held.
TEST_F(MainWindow, APaneDialogClosesAndThenActsOnItsAnswer) {
    Widget top = build("MZ_DEFAULT", false);
    std::vector<std::string> done;
    // Records what happened, and whether the dialog was still there.
    auto note = [&](const std::string &what) {
        // The dialog is looked up while its answer is being handled. If it still exists, the
        // suffix makes the recorded text differ from the expected one, which is how the order of
        // closing and acting is checked.
        done.push_back(what + (XtNameToWidget(top, "*asked") != nullptr ? " (still open)" : ""));
    };
    auto question = [&] { return pane_question("asked", "Q", "Sure?", [&] { note("yes"); }); };
    auto prompt = [&](std::function<void()> cancel) {
        return pane_prompt(
            "asked", "P", "", "typed", [&](const std::string &t) { note("answer " + t); },
            std::move(cancel));
    };
    // Opens a choice of a and b and types text into its field instead of picking a row. With
    // must_match, b comes back matched and z unmatched; without it, z counts as matched although
    // it is no entry.
    auto choice = [&](bool must_match, const char *text) {
        Widget box = pane_choice("asked", "C", "Entries", {"a", "b"}, must_match,
                                 [&](const std::string &t, bool matched) {
                                     note("chose " + t + (matched ? " matched" : " unmatched"));
                                 });
        XmTextSetString(XmSelectionBoxGetChild(box, XmDIALOG_TEXT), const_cast<char *>(text));
        return box;
    };
    struct Case {
        const char *what;
        // A function and not a widget, so that a dialog is made when its case runs. Made along
        // with the table, the dialogs would all be open at once under the same name.
        std::function<Widget()> open;
        const char *button;
        std::vector<std::string> done;
    };
    const Case cases[] = {
        {"question, yes", question, XmNokCallback, {"yes"}},
        {"question, no", question, XmNcancelCallback, {}},
        {"prompt, ok", [&] { return prompt(nullptr); }, XmNokCallback, {"answer typed"}},
        {"prompt, cancel",
         [&] { return prompt([&] { note("cancel"); }); },
         XmNcancelCallback,
         {"cancel"}},
        {"prompt without a cancel action, cancel",
         [&] { return prompt(nullptr); },
         XmNcancelCallback,
         {}},
        {"choice of an entry",
         [&] { return choice(true, "b"); },
         XmNokCallback,
         {"chose b matched"}},
        {"choice of no entry",
         [&] { return choice(true, "z"); },
         XmNokCallback,
         {"chose z unmatched"}},
        {"choice of anything",
         [&] { return choice(false, "z"); },
         XmNokCallback,
         {"chose z matched"}},
        {"choice, cancel", [&] { return choice(true, "a"); }, XmNcancelCallback, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before the dialog opens, so an answer recorded too early would show up in the
        // comparison.
        done.clear();
        Widget dialog = c.open();
        ASSERT_EQ(dialog, XtNameToWidget(top, "*asked"));
        XtCallCallbacks(dialog, c.button, nullptr);
        EXPECT_EQ(nullptr, XtNameToWidget(top, "*asked"));
        EXPECT_EQ(c.done, done);
    }
    // The question's buttons say Yes and No, and it has no Help.
    Widget q = question();
    // The first element is written as std::pair to give the braced list its type; the second then
    // converts to it.
    for (auto [which, label] :
         {std::pair{XmDIALOG_OK_BUTTON, "Yes"}, {XmDIALOG_CANCEL_BUTTON, "No"}}) {
        XmString s = nullptr;
        XtVaGetValues(XmMessageBoxGetChild(q, which), XmNlabelString, &s, nullptr);
        char *t = nullptr;
        XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
        EXPECT_STREQ(label, t);
        XtFree(t);
        XmStringFree(s);
    }
    EXPECT_FALSE(XtIsManaged(XmMessageBoxGetChild(q, XmDIALOG_HELP_BUTTON)));
    XtDestroyWidget(XtParent(q));
    XtDestroyWidget(top);
}

// Reads back what the list shows. The item array belongs to the list and is left alone, while the
// text made from each item is freed. An item that yields no text counts as an empty line.
std::vector<std::string> list_items(Widget list) {
    XmStringTable items = nullptr;
    int count = 0;
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) {
        char *t = nullptr;
        XmStringGetLtoR(items[i], const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
        out.push_back(t != nullptr ? t : "");
        XtFree(t);
    }
    return out;
}

TEST_F(MainWindow, ARefillShowsTheNewLinesWhateverChanged) {
    Widget top = build("MZ_DEFAULT", false);
    Widget list = XtNameToWidget(top, "*machine_status*list");
    ASSERT_NE(nullptr, list);
    // Each step is a refill over the one before: lines changed in place, one inserted in the
    // middle so that node2 and node3 move down, several removed, the list emptied, then filled
    // again. The last holds punctuation, bytes outside ASCII and an empty line.
    std::vector<std::vector<std::string>> steps = {
        {"node0 Idle", "node1 Idle", "node2 Idle", "node3 Idle"},
        {"node0 Idle", "node1 Busy", "node2 Idle", "node3 Busy"},
        {"node0 Idle", "node1 Busy", "node1a Down", "node2 Idle", "node3 Busy"},
        {"node0 Idle", "node3 Busy"},
        {},
        {"node9 Down"},
        {"node9 Down", "node7 [x]~", "caf\xc3\xa9", ""},
    };
    for (const auto &lines : steps) {
        tkListRefresh(list, lines);
        EXPECT_EQ(lines, list_items(list));
    }
    // Each item is the one XmStringCreateLocalized makes of its line.
    XmStringTable items = nullptr;
    int count = 0;
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
    // Stops the test if the count is off, because the loop below uses it to index the four lines
    // of the last step.
    ASSERT_EQ(4, count);
    for (int i = 0; i < count; i++) {
        XmString want = XmStringCreateLocalized(const_cast<char *>(steps.back()[i].c_str()));
        // Compares the whole encoded strings, so an item with the right text but a different tag
        // fails as well.
        EXPECT_TRUE(XmStringByteCompare(want, items[i])) << i;
        XmStringFree(want);
    }
    // Lines put into the list by other means are replaced whole.
    XmString stray = XmStringCreateLocalized(const_cast<char *>("stray"));
    // Position 0 appends at the end, so the list now has five items where the last refill put
    // four. A refill that compared the new lines just with those it had set itself would leave
    // this one standing.
    XmListAddItem(list, stray, 0);
    XmStringFree(stray);
    std::vector<std::string> last = {"node9 Down", "node8 Idle"};
    tkListRefresh(list, last);
    EXPECT_EQ(last, list_items(list));
    // A selected line that changed stays selected; an unchanged one too.
    XmString picked[] = {XmStringCreateLocalized(const_cast<char *>("node9 Down")),
                         XmStringCreateLocalized(const_cast<char *>("node8 Idle"))};
    XtVaSetValues(list, XmNselectedItems, picked, XmNselectedItemCount, 2, nullptr);
    for (XmString p : picked) XmStringFree(p);
    std::vector<std::string> next = {"node9 Idle", "node8 Idle"};
    tkListRefresh(list, next);
    // node9 went from Down to Idle and keeps its selection through its first word; node8 did not
    // change and must not lose its own. Both indices, 0 and 1, are expected.
    EXPECT_EQ((std::vector<int>{0, 1}), tkGetSelectedItems(list, next));
    XtDestroyWidget(top);
}

}  // namespace
