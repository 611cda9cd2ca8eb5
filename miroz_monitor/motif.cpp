/*
 * Builds the three panes of the main window and supplies the message area, prompts, message
 * dialogs and help window that go with them. pane stores the message area's text widget in
 * message_text; until tkBuildMainWindow has run, tkAddText can only write to the log. Prompts and
 * message dialogs are created for one use, and their answers arrive later through Xt callbacks,
 * after the function that showed them has returned. The help window is instead built by the first
 * tkHelp, then popped down and filled again for each later text.
 */
#include "miroz_monitor/motif.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PanedW.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>

#include <Xm/MessageB.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/SelectioB.h>

#include "coremz/runtime/Nls.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/menus.h"
#include "miroz_monitor/util.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {
// Null until pane has built the message area; the message functions test it, so they can be called
// before the main window exists.
Widget message_text = nullptr;
// The most bytes the message area keeps, 0 for no limit. It must not be negative, since tkAddText
// casts it to size_t; tkSetMessageWindowMax turns negative values into 0.
int message_window_max = 16384;

// Whether an executable of this name is in an absolute directory of PATH.
bool on_search_path(const char *name) {
    const char *path = getenv("PATH");
    if (path == nullptr) return false;
    std::string p = path;
    // The end of the string counts as a last separator. For "/a:/b" the entries are cut at 2 and
    // at 5; b then becomes 6, past the size of 5, and the loop ends.
    for (size_t b = 0; b <= p.size();) {
        size_t e = p.find(':', b);
        if (e == std::string::npos) e = p.size();
        std::string dir = p.substr(b, e - b);
        // Empty and relative entries are passed over because they would make the result depend on
        // the current directory.
        if (!dir.empty() && dir[0] == '/' && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        b = e + 1;
    }
    return false;
}

// Gathers the globals that decide on menu items. pane calls this for each menu bar it builds, so
// config_info, app_data and java_loc must be filled in before the main window is built if the
// menus are to reflect them.
MenuContext menu_context() {
    MenuContext c;
    c.scheduler_type = config_info.scheduler_type;
    c.local_cluster = !config_info.local_cluster.empty();
    // A null XCluster and an empty one both mean that no remote cluster was chosen.
    c.remote_cluster = app_data.XCluster != nullptr && *app_data.XCluster != '\0';
    c.java = !java_loc.empty();
    c.menu_option = config_info.menu_option_enabled != 0;
    c.zorbane = config_info.zorbane_enabled != 0;
    c.task_guides = on_search_path("mztg");
    c.administrator = Is_Tressik_Administrator != 0;
    c.debug = app_data.debug != 0;
    c.submit_only = variant.submit_only;
    return c;
}

// Stacks title, menu bar, heading (list panes only) and body in a form, each attached below the
// one before. The body is also attached to the bottom, so it takes up the height that is left.
Widget pane(Widget parent, const char *name, bool text, const MenuBarEntry *menu) {
    Widget form = XtVaCreateManagedWidget(name, xmFormWidgetClass, parent, nullptr);
    Widget title = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                           XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget bar = tkBuildMenubar(form, menu, menu_context());
    XtVaSetValues(bar, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, title, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    // bar is reassigned to the heading so that the body attaches below it; in the message pane it
    // still names the menu bar.
    if (!text) {
        // The lists' heading line, set by the pane.
        bar = XtVaCreateManagedWidget("header", xmLabelWidgetClass, form, XmNtopAttachment,
                                      XmATTACH_WIDGET, XmNtopWidget, bar, XmNleftAttachment,
                                      XmATTACH_FORM, XmNalignment, XmALIGNMENT_BEGINNING, nullptr);
    }
    // n is raised outside XtSetArg because that macro may evaluate its first argument twice. A
    // list uses eight entries and the text seven.
    Arg args[10];
    int n = 0;
    XtSetArg(args[n], XmNtopAttachment, XmATTACH_WIDGET), n++;
    XtSetArg(args[n], XmNtopWidget, bar), n++;
    XtSetArg(args[n], XmNleftAttachment, XmATTACH_FORM), n++;
    XtSetArg(args[n], XmNrightAttachment, XmATTACH_FORM), n++;
    XtSetArg(args[n], XmNbottomAttachment, XmATTACH_FORM), n++;
    Widget body;
    if (text) {
        XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), n++;
        XtSetArg(args[n], XmNeditable, False), n++;
        // The attachments must be in the creation arguments: the function puts a scrolled window
        // around the text, and it is that window which is the form's child. What it returns is the
        // inner text, still unmanaged.
        body = XmCreateScrolledText(form, const_cast<char *>("text"), args, n);
        message_text = body;
    } else {
        XtSetArg(args[n], XmNselectionPolicy, XmEXTENDED_SELECT), n++;
        XtSetArg(args[n], XmNscrollBarDisplayPolicy, XmSTATIC), n++;
        XtSetArg(args[n], XmNlistSizePolicy, XmCONSTANT), n++;
        body = XmCreateScrolledList(form, const_cast<char *>("list"), args, n);
    }
    XtManageChild(body);
    return form;
}
}  // namespace

Widget tkBuildMainWindow(const char * /*name*/, Widget parent) {
    // A paned window stacks its children in order of creation, so the order of the calls below is
    // the order on the screen.
    Widget panes = XtVaCreateManagedWidget("toppane", xmPanedWindowWidgetClass, parent, nullptr);
    // The pane is complete, with its heading and list in place, before the init function receives
    // its form.
    JobPaneInit(pane(panes, "job_status", false, job_menu()));
    HostPaneInit(pane(panes, "machine_status", false, machine_menu()));
    pane(panes, "message_area", true, message_menu());
    return parent;
}

std::string main_title(const std::string &local_cluster, const std::string &cluster,
                       const std::string &banner) {
    if (local_cluster.empty() || cluster.empty()) return banner;
    return local_cluster + "->" + cluster + ": " + banner;
}

bool tkMessageAreaExists() { return message_text != nullptr; }

// A new limit takes effect at the next tkAddText; text already shown is not trimmed here.
void tkSetMessageWindowMax(int max) { message_window_max = max > 0 ? max : 0; }

std::string trim_to_whole_lines(const std::string &text, size_t max) {
    if (max == 0 || text.size() <= max) return text;
    // At least cut bytes must go, and the search starts one byte earlier in case a line ends
    // exactly there. With "one\ntwo\nthree\n" and max 10, cut is 4 and the search from 3 finds the
    // first newline, which keeps "two\nthree\n", exactly 10 bytes. A search from 4 would drop
    // "two" as well.
    size_t cut = text.size() - max;
    size_t nl = text.find('\n', cut > 0 ? cut - 1 : 0);
    // With no newline left, or only the one that ends the text, cutting at a line would leave
    // nothing, so the last max bytes are kept. "one\nlonglongline" with max 5 gives "gline".
    if (nl == std::string::npos || nl + 1 >= text.size()) return text.substr(cut);
    return text.substr(nl + 1);
}

// text must not be null. The log comes first and gets the text in full, whether or not the message
// area exists and however much the area later drops.
void tkAddText(const char *text) {
    if (message_log.flag && message_log.file != nullptr) {
        // Flushing each time puts the message in the file at once and brings a write error to
        // light here. A failure is reported on stderr and the text still goes to the message area.
        if (fputs(text, message_log.file) < 0 || fflush(message_log.file) != 0)
            fprintf(stderr, "Cannot write log file! errno = %d\n", errno);
    }
    if (message_text == nullptr) return;
    // The whole contents are read back, joined, trimmed and set again, so the cost of a message
    // grows with the size of the area.
    std::string all = tkMessageText() + text;
    std::string kept = trim_to_whole_lines(all, static_cast<size_t>(message_window_max));
    XmTextSetString(message_text, const_cast<char *>(kept.c_str()));
    // Putting the cursor at the end scrolls the newest text into view.
    XmTextSetInsertionPosition(message_text, static_cast<XmTextPosition>(kept.size()));
}

std::string tkMessageText() {
    if (message_text == nullptr) return std::string();
    // XmTextGetString returns a copy that the caller owns; XtFree releases it and accepts null.
    char *s = XmTextGetString(message_text);
    std::string out = s != nullptr ? s : "";
    XtFree(s);
    return out;
}

namespace {

// One is allocated for each prompt, whether text or file, and belongs to the dialog:
// prompt_destroyed deletes it, so the button callbacks must not.
struct PromptData {
    PromptHandler handler;
};

void prompt_ok(Widget w, XtPointer client, XtPointer call) {
    auto *data = static_cast<PromptData *>(client);
    auto *cbs = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *text = nullptr;
    // text stays null if there is no value or the conversion fails; the handler then gets an empty
    // string, never null.
    if (cbs != nullptr && cbs->value != nullptr)
        XmStringGetLtoR(cbs->value, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
    // The handler runs while the prompt is still there, and its text is freed right afterwards, so
    // a handler that needs it longer must copy it.
    data->handler(text != nullptr ? text : "");
    XtFree(text);
    // w is the selection box and its parent the dialog shell; destroying the shell takes both
    // away.
    XtDestroyWidget(XtParent(w));
}

// The handler is not called on Cancel.
void prompt_cancel(Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }

// Runs when the dialog is destroyed, be it after OK or after Cancel, which makes it the one place
// to free the data.
void prompt_destroyed(Widget, XtPointer client, XtPointer) {
    delete static_cast<PromptData *>(client);
}

}  // namespace

void tkPrompt(const std::string &title, const std::string &initial, PromptHandler handler,
              bool digits) {
    Widget parent = toplevel;
    Widget dialog = XmCreatePromptDialog(parent, const_cast<char *>("prompt"), nullptr, 0);
    // The title belongs to the shell, the parent of the box that the create function returns.
    if (!title.empty()) XtVaSetValues(XtParent(dialog), XtNtitle, title.c_str(), nullptr);
    Widget text = XmSelectionBoxGetChild(dialog, XmDIALOG_TEXT);
    // Set before the verify callback is added, since XmTextSetString would run that callback too;
    // initial goes in unfiltered.
    XmTextSetString(text, const_cast<char *>(initial.c_str()));
    if (digits)
        XtAddCallback(text, XmNmodifyVerifyCallback, tkDgto, reinterpret_cast<XtPointer>(1L));
    else
        XtAddCallback(text, XmNmodifyVerifyCallback, tkAscio, nullptr);
    auto *data = new PromptData{handler};
    XtAddCallback(dialog, XmNokCallback, prompt_ok, data);
    XtAddCallback(dialog, XmNcancelCallback, prompt_cancel, nullptr);
    XtAddCallback(dialog, XmNdestroyCallback, prompt_destroyed, data);
    XtUnmanageChild(XmSelectionBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
    XtManageChild(dialog);
}

namespace {

// OK of the file prompt: the text of its field, whatever the callback data.
void fsb_prompt_ok(Widget w, XtPointer client, XtPointer) {
    auto *data = static_cast<PromptData *>(client);
    // As in prompt_ok, the string lives only for the duration of the handler call.
    char *text = XmTextGetString(XmFileSelectionBoxGetChild(w, XmDIALOG_TEXT));
    data->handler(text != nullptr ? text : "");
    XtFree(text);
    XtDestroyWidget(XtParent(w));
}

}  // namespace

void tkFsbPrompt(const std::string &title, const std::string &initial, PromptHandler handler,
                 int help) {
    Arg args[2];
    // While this dialog is open, the application's other windows take no input.
    XtSetArg(args[0], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL);
    // Keeps Motif from centring the dialog over its parent.
    XtSetArg(args[1], XmNdefaultPosition, False);
    Widget dialog = XmCreateFileSelectionDialog(toplevel, const_cast<char *>("prompt"), args, 2);
    // Closing from the window manager would by default only unmap the dialog. With XmDESTROY it
    // runs the destroy callback as well, which frees the prompt data.
    XtVaSetValues(XtParent(dialog), XmNdeleteResponse, XmDESTROY, nullptr);
    if (!title.empty()) XtVaSetValues(XtParent(dialog), XtNtitle, title.c_str(), nullptr);
    size_t slash = initial.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string mask = initial.substr(0, slash) + "/*";
        XmString m = XmStringCreateLocalized(const_cast<char *>(mask.c_str()));
        XtVaSetValues(dialog, XmNdirMask, m, nullptr);
        XmStringFree(m);
    }
    // After the mask, which puts the directory into the field.
    Widget text = XmFileSelectionBoxGetChild(dialog, XmDIALOG_TEXT);
    if (!initial.empty()) {
        XmTextSetString(text, const_cast<char *>(initial.c_str()));
        // Shows the end of a long path, where the file name is, and lets typing go on from there.
        XmTextSetInsertionPosition(text, XmTextGetLastPosition(text));
    }
    // Added once the field is filled, so that the filter sees only later changes.
    XtAddCallback(text, XmNmodifyVerifyCallback, tkAscio, nullptr);
    auto *data = new PromptData{handler};
    XtAddCallback(dialog, XmNokCallback, fsb_prompt_ok, data);
    XtAddCallback(dialog, XmNcancelCallback, prompt_cancel, nullptr);
    XtAddCallback(dialog, XmNdestroyCallback, prompt_destroyed, data);
    // The help number travels in the client data pointer itself, so there is nothing to allocate
    // or free.
    XtAddCallback(
        dialog, XmNhelpCallback,
        [](Widget, XtPointer client, XtPointer) {
            tkHelp(static_cast<int>(reinterpret_cast<intptr_t>(client)));
        },
        reinterpret_cast<XtPointer>(static_cast<intptr_t>(help != 0 ? help : 80)));
    XtManageChild(dialog);
}

// A message box by default only unmanages itself when a button is pressed, so the caller's
// callbacks have to destroy the shell.
Widget tkQuestionBox(const char *name, const std::string &title, const std::string &question,
                     const char *yes, const char *no) {
    Widget dialog = XmCreateQuestionDialog(toplevel, const_cast<char *>(name), nullptr, 0);
    XtVaSetValues(XtParent(dialog), XtNtitle, title.c_str(), nullptr);
    XmString q = XmStringCreateLocalized(const_cast<char *>(question.c_str()));
    XmString y = XmStringCreateLocalized(const_cast<char *>(yes));
    XmString n = XmStringCreateLocalized(const_cast<char *>(no));
    XtVaSetValues(dialog, XmNmessageString, q, XmNokLabelString, y, XmNcancelLabelString, n,
                  nullptr);
    // The widget keeps its own copies of compound strings set as resources, so these can be freed
    // at once.
    XmStringFree(q);
    XmStringFree(y);
    XmStringFree(n);
    XtUnmanageChild(XmMessageBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
    return dialog;
}

void tkQuestionDialogue(const char *name, const std::string &title, const std::string &question,
                        XtCallbackProc yes) {
    Widget dialog =
        tkQuestionBox(name, title, question, mzcatgets(34, 39, "Yes"), mzcatgets(34, 40, "No"));
    // yes is called with the dialog as its widget and null client data. Only No destroys the shell
    // here; after Yes that is left to yes.
    XtAddCallback(dialog, XmNokCallback, yes, nullptr);
    XtAddCallback(
        dialog, XmNcancelCallback,
        [](Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }, nullptr);
    XtManageChild(dialog);
}

namespace {

enum DialogKind { DIALOG_INFORMATION, DIALOG_WARNING, DIALOG_ERROR };

void close_message_dialog(Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }

void help_for(Widget, XtPointer client, XtPointer) {
    tkHelp(static_cast<int>(reinterpret_cast<intptr_t>(client)));
}

// Common body of the three message dialogs. The dialog is shown before the return, and the widget
// returned is the message box, whose parent is the shell.
Widget message_dialogue(DialogKind kind, Widget parent, const char *name, const std::string &title,
                        const std::string &message, XtCallbackProc ok, XtPointer ok_data,
                        XtCallbackProc cancel, XtPointer cancel_data, int help) {
    if (parent == nullptr) parent = toplevel;
    char *n = const_cast<char *>(name);
    Widget d = kind == DIALOG_INFORMATION ? XmCreateInformationDialog(parent, n, nullptr, 0)
               : kind == DIALOG_WARNING   ? XmCreateWarningDialog(parent, n, nullptr, 0)
                                          : XmCreateErrorDialog(parent, n, nullptr, 0);
    XtVaSetValues(XtParent(d), XtNtitle, title.c_str(), nullptr);
    XmString m = XmStringCreateLocalized(const_cast<char *>(message.c_str()));
    XtVaSetValues(d, XmNmessageString, m, nullptr);
    XmStringFree(m);
    // Callbacks run in the order they were added, so the caller's runs while the dialog still
    // exists and the closing one follows. The Cancel pair below keeps the same order.
    if (ok != nullptr) XtAddCallback(d, XmNokCallback, ok, ok_data);
    XtAddCallback(d, XmNokCallback, close_message_dialog, nullptr);
    // A warning without a cancel callback still has the button, which then just closes the dialog;
    // an error without one loses it.
    bool with_cancel = kind == DIALOG_WARNING || (kind == DIALOG_ERROR && cancel != nullptr);
    if (!with_cancel) {
        XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    } else {
        if (cancel != nullptr) XtAddCallback(d, XmNcancelCallback, cancel, cancel_data);
        XtAddCallback(d, XmNcancelCallback, close_message_dialog, nullptr);
    }
    if (help != 0)
        XtAddCallback(d, XmNhelpCallback, help_for,
                      reinterpret_cast<XtPointer>(static_cast<intptr_t>(help)));
    else
        XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtManageChild(d);
    return d;
}

}  // namespace

Widget tkInformationDialogue(Widget parent, const char *name, const std::string &title,
                             const std::string &message, XtCallbackProc ok, XtPointer ok_data,
                             int help) {
    return message_dialogue(DIALOG_INFORMATION, parent, name, title, message, ok, ok_data, nullptr,
                            nullptr, help);
}

Widget tkWarningDialogue(Widget parent, const char *name, const std::string &title,
                         const std::string &message, XtCallbackProc ok, XtPointer ok_data,
                         XtCallbackProc cancel, XtPointer cancel_data, int help) {
    return message_dialogue(DIALOG_WARNING, parent, name, title, message, ok, ok_data, cancel,
                            cancel_data, help);
}

Widget tkErrorDialogue(Widget parent, const char *name, const std::string &title,
                       const std::string &message, XtCallbackProc ok, XtPointer ok_data,
                       XtCallbackProc cancel, XtPointer cancel_data, int help) {
    return message_dialogue(DIALOG_ERROR, parent, name, title, message, ok, ok_data, cancel,
                            cancel_data, help);
}

// Clears the widget only; the log file keeps what was written.
void tkClearText() {
    if (message_text != nullptr) XmTextSetString(message_text, const_cast<char *>(""));
}

void tkSetCloseCallback(Widget shell, XtCallbackProc close) {
    // Turns off Motif's own response, which would otherwise still act on the shell after close has
    // run.
    XtVaSetValues(shell, XmNdeleteResponse, XmDO_NOTHING, nullptr);
    Atom wm_delete = XmInternAtom(XtDisplay(shell), const_cast<char *>("WM_DELETE_WINDOW"), False);
    XmAddWMProtocolCallback(shell, wm_delete, close, nullptr);
}

namespace {
// Set together by the first tkHelp and cleared together when the window is destroyed.
Widget help_window = nullptr;
Widget help_text_widget = nullptr;
}  // namespace

std::string help_title(const std::string &text) {
    // Leading blanks and tabs are skipped but newlines are not: "  Jobs\nmore" gives "xmiroz Help:
    // Jobs", while a text that starts with a newline gives nothing after the colon.
    size_t b = text.find_first_not_of(" \t");
    std::string first;
    if (b != std::string::npos) {
        size_t e = text.find('\n', b);
        first = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
    }
    return "xmiroz Help: " + first;
}

// The button is made first because the text's bottom is attached to it, so a taller form gives its
// extra height to the text. The button has no callback yet; the caller adds one.
Widget tkTextAboveClose(Widget form, int rows, Widget *close_button) {
    *close_button = XtVaCreateManagedWidget(
        "Close", xmPushButtonWidgetClass, form, XmNbottomAttachment, XmATTACH_FORM,
        XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    // The settings below fill all ten entries; one more needs a larger array.
    Arg args[10];
    int n = 0;
    XtSetArg(args[n], XmNrows, rows), n++;
    XtSetArg(args[n], XmNcolumns, 80), n++;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), n++;
    XtSetArg(args[n], XmNeditable, False), n++;
    XtSetArg(args[n], XmNcursorPositionVisible, False), n++;
    XtSetArg(args[n], XmNtopAttachment, XmATTACH_FORM), n++;
    XtSetArg(args[n], XmNleftAttachment, XmATTACH_FORM), n++;
    XtSetArg(args[n], XmNrightAttachment, XmATTACH_FORM), n++;
    XtSetArg(args[n], XmNbottomAttachment, XmATTACH_WIDGET), n++;
    XtSetArg(args[n], XmNbottomWidget, *close_button), n++;
    Widget text = XmCreateScrolledText(form, const_cast<char *>("text"), args, n);
    XtManageChild(text);
    return text;
}

void tkHelp(int number) {
    if (help_window == nullptr) {
        help_window = XtVaCreatePopupShell("help", topLevelShellWidgetClass, toplevel, nullptr);
        // Closing only pops the window down, so the next help text can reuse it.
        tkSetCloseCallback(help_window, [](Widget w, XtPointer, XtPointer) { XtPopdown(w); });
        // Without this, the next tkHelp after the window was destroyed would use dead widgets
        // instead of building new ones.
        XtAddCallback(
            help_window, XtNdestroyCallback,
            [](Widget, XtPointer, XtPointer) { help_window = help_text_widget = nullptr; },
            nullptr);
        Widget form = XtVaCreateManagedWidget("help", xmFormWidgetClass, help_window, nullptr);
        Widget close_button;
        help_text_widget = tkTextAboveClose(form, 15, &close_button);
        XtAddCallback(
            close_button, XmNactivateCallback,
            [](Widget, XtPointer, XtPointer) { XtPopdown(help_window); }, nullptr);
    }
    // Passed as the default text so that a failed lookup can be recognized: if the very same words
    // come back, the message about the panel replaces them.
    const char *missing = "The message catalog is not available.";
    std::string text = mzcatgets(35, number, missing);
    if (text == missing) text = "The help panel is not available.";
    XtVaSetValues(help_window, XtNtitle, help_title(text).c_str(), nullptr);
    XmTextSetString(help_text_widget, const_cast<char *>(text.c_str()));
    // The window is reused and may still be scrolled down from the previous text, so each text
    // starts at the top.
    XmTextSetInsertionPosition(help_text_widget, 0);
    XmTextShowPosition(help_text_widget, 0);
    // XtGrabNone leaves the other windows usable while help is open.
    XtPopup(help_window, XtGrabNone);
}

// Null again once the window has been destroyed.
Widget help_shell() { return help_window; }

std::string help_text() {
    if (help_text_widget == nullptr) return std::string();
    char *s = XmTextGetString(help_text_widget);
    std::string out = s != nullptr ? s : "";
    XtFree(s);
    return out;
}
