// The main window: the job pane, the machine pane and the message area,
// each a form holding its title label ("title"), and the message area's
// text.
#ifndef MIROZ_MONITOR_MOTIF_H
#define MIROZ_MONITOR_MOTIF_H

#include <X11/Intrinsic.h>

#include <string>

// Builds the three panes under parent ("job_status", "machine_status",
// "message_area") and returns parent.
Widget tkBuildMainWindow(const char *name, Widget parent);
// The main shell's title: "<local cluster>-><cluster>: <banner>" when a
// cluster was given in a multicluster setup, else the banner.
std::string main_title(const std::string &local_cluster, const std::string &cluster,
                       const std::string &banner);

bool tkMessageAreaExists();
// Appends text at the end of the message area (and to the log file while
// logging is on); whole lines are dropped from the front once the area
// holds more than the most characters it keeps.
void tkAddText(const char *text);
std::string tkMessageText();
void tkSetMessageWindowMax(int max);
// Drops whole lines from the front of text until it holds at most max
// characters (a single line longer than max is kept from its end); a max
// of 0 keeps everything.
std::string trim_to_whole_lines(const std::string &text, size_t max);

// A text prompt over the main shell; the answer goes to handler. With
// digits set the field takes only digits with an optional leading sign,
// else what the locale allows.
using PromptHandler = void (*)(const char *text);
void tkPrompt(const std::string &title, const std::string &initial, PromptHandler handler,
              bool digits);
// A file selection prompt over the main shell, opened at the directory of
// initial with initial in its field; the chosen name goes to handler. Help
// shows help text help (80 when 0).
void tkFsbPrompt(const std::string &title, const std::string &initial, PromptHandler handler,
                 int help = 0);
// A question dialog named name over the main shell, titled title, its OK
// and Cancel buttons labelled yes and no, without Help; not yet shown and
// without callbacks.
Widget tkQuestionBox(const char *name, const std::string &title, const std::string &question,
                     const char *yes, const char *no);
// A question dialog named name; Yes runs yes, No does nothing.
void tkQuestionDialogue(const char *name, const std::string &title, const std::string &question,
                        XtCallbackProc yes);
// The message dialogs: a dialog named name on parent (the main shell when
// null) titled title. OK runs ok with ok_data when given, Cancel runs
// cancel with cancel_data; either then closes the dialog. Help shows help
// text help when it is not 0, else there is no Help button. The
// information dialog has no Cancel button, the warning dialog always one,
// the error dialog one only when cancel is given.
Widget tkInformationDialogue(Widget parent, const char *name, const std::string &title,
                             const std::string &message, XtCallbackProc ok = nullptr,
                             XtPointer ok_data = nullptr, int help = 0);
Widget tkWarningDialogue(Widget parent, const char *name, const std::string &title,
                         const std::string &message, XtCallbackProc ok, XtPointer ok_data,
                         XtCallbackProc cancel, XtPointer cancel_data, int help = 0);
Widget tkErrorDialogue(Widget parent, const char *name, const std::string &title,
                       const std::string &message, XtCallbackProc ok, XtPointer ok_data,
                       XtCallbackProc cancel, XtPointer cancel_data, int help = 0);
// The window manager's close of the shell (WM_DELETE_WINDOW) runs close
// instead of destroying it.
void tkSetCloseCallback(Widget shell, XtCallbackProc close);
// Fills form with a "Close" button along its bottom and above it a managed,
// read-only scrolled "text" of rows lines and 80 columns; returns the text
// and sets close_button.
Widget tkTextAboveClose(Widget form, int rows, Widget *close_button);
// Shows help text number in the help window, titled
// "xmiroz Help: <first line of the text>".
void tkHelp(int number);
// The help window's shell and text (null before the first help).
Widget help_shell();
std::string help_text();
// The title the help window gets for a text.
std::string help_title(const std::string &text);
// Empties the message area.
void tkClearText();

#endif
