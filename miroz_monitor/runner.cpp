/*
 * Runs commands for the panes and brings their output back, either through Xt's event loop or as
 * returned text. tkSystem and tkPopen fork a child whose output goes into pipes, and an Xt input
 * handler reads each pipe until it closes, passing the text to the message log or gathering it for
 * a text window. capture_output blocks until the command's output ends. The launch dialog uses
 * tkSystem to start one monitor for each checked cluster other than the local one. The lists and
 * windows here are shared without locks, so the handlers have to run on the thread of the event
 * loop, and AppContext and toplevel must be set before anything that registers input or opens a
 * window.
 */
#include "miroz_monitor/runner.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/PushB.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "miroz_monitor/globals.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

#include <strings.h>

namespace {

// CHUNK is the most bytes taken by one read; ERROR_SLOTS is the most chunks kept for the submit
// error window.
enum { CHUNK = 8192, ERROR_SLOTS = 9 };

// Chunks of mzsubmit's error output, held until its pipe closes, then shown and cleared.
std::vector<std::string> error_lines;
// Counts the times the error window was filled, not the windows, as one window is reused.
int error_popups = 0;

// One running tkPopen command. It lives on the heap because Xt holds its address as client data;
// user_output_read deletes it when the pipe ends.
struct UserOutput {
    XtInputId id = 0;
    int fd = -1;
    pid_t pid = -1;
    std::vector<std::string> chunks;
};
std::vector<UserOutput *> user_outputs;

struct OutWindow {
    Widget shell = nullptr;
    Widget text = nullptr;
};
// These two are made at first use and kept, since their Close button just hides them. The windows
// in user_windows are destroyed on Close and leave the list at that moment.
OutWindow details, errdetails;
std::vector<OutWindow> user_windows;

// The chunk goes in as an argument, never as the format: a "%" in a
// command's output is shown as it is.
void show_chunk(const std::string &chunk) {
    xmiroz_dprintf(D_ALWAYS | D_NOHEADER, "%s", chunk.c_str());
}

// "/usr/bin/mzsubmit" gives "mzsubmit"; a name without a slash comes back unchanged.
std::string base_name(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// Runs once per record. The record is handed to its own function and not freed here.
void run_completion(XtPointer client, XtIntervalId *) {
    auto *r = static_cast<CompletionRecord *>(client);
    r->function(r);
}

// Ends one pipe. Both the descriptor and its registration go before control returns to the event
// loop; a registration left behind would fire for whatever file got the same number next. The
// completion is put on a timeout of zero, so it runs from the loop after the read handler has
// returned.
void finish(int fd, XtInputId id, CompletionRecord *completion) {
    close(fd);
    XtRemoveInput(id);
    if (completion != nullptr && AppContext != nullptr)
        XtAppAddTimeOut(AppContext, 0, run_completion, completion);
}

// Reads once per call and returns; Xt calls again as long as data waits, so a talkative command
// does not hold up the interface. End of file and a read error end the pipe alike.
void input_read(XtPointer client, int *fd, XtInputId *id) {
    char buf[CHUNK];
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n <= 0) {
        finish(*fd, *id, static_cast<CompletionRecord *>(client));
        return;
    }
    std::string chunk(buf, static_cast<size_t>(n));
    // tkSystem passes the completion record for standard output and null for standard error, so
    // error text is shown but does not enter the record's output.
    if (client != nullptr) static_cast<CompletionRecord *>(client)->output += chunk;
    show_chunk(chunk);
}

// Every chunk goes to the log, but the first 9 alone are kept for the window, which bounds it to 9
// * 8192 = 73728 bytes. The window comes at the end of the pipe, and a submit that wrote no errors
// opens none.
void submit_error_read(XtPointer client, int *fd, XtInputId *id) {
    char buf[CHUNK];
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
        std::string chunk(buf, static_cast<size_t>(n));
        show_chunk(chunk);
        if (error_lines.size() < ERROR_SLOTS) error_lines.push_back(chunk);
        return;
    }
    if (!error_lines.empty()) {
        tkErrStringsPopup(error_lines, "Submit failed");
        error_lines.clear();
    }
    finish(*fd, *id, static_cast<CompletionRecord *>(client));
}

// Collects without showing anything until the pipe ends, so the window opens once with the whole
// text, and not at all for a silent command.
void user_output_read(XtPointer client, int *fd, XtInputId *) {
    auto *u = static_cast<UserOutput *>(client);
    char buf[CHUNK];
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
        u->chunks.emplace_back(buf, static_cast<size_t>(n));
        return;
    }
    if (!u->chunks.empty()) tkPopenStringsPopup(u->chunks, "User command output");
    close(u->fd);
    XtRemoveInput(u->id);
    // The entry leaves the list before the record is deleted, so user_outputs never holds a
    // pointer to freed memory.
    for (auto it = user_outputs.begin(); it != user_outputs.end(); ++it)
        if (*it == u) {
            user_outputs.erase(it);
            break;
        }
    delete u;
}

// The child's side of a start: standard files, no inherited descriptors,
// then the program.
[[noreturn]] void exec_child(int in, int out, int err, const Argv &argv) {
    // The copies made by dup2 lose the close-on-exec flag, so descriptors 0 to 2 stay open in the
    // new program while the pipe ends they came from are closed.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 256; fd++) close(fd);
    std::vector<char *> words;
    // The pointers refer to the strings in argv, which stay alive until the program is replaced.
    // execvp needs the null at the end and at least one word before it.
    for (const std::string &w : argv) words.push_back(const_cast<char *>(w.c_str()));
    words.push_back(nullptr);
    execvp(words[0], words.data());
    // Saved first, because building the message allocates memory and could change errno.
    int e = errno;
    std::string msg = "2539-006 Could not execute command " + joined(argv) +
                      ". errno=" + std::to_string(e) + "\n";
    // Descriptor 2 is by now whatever the caller chose for errors, so after tkSystem this text
    // reaches the pane through the same pipe as a command's own messages. _exit then leaves
    // without running the exit handlers or flushing the buffers copied from the parent.
    ssize_t w = write(2, msg.data(), msg.size());
    (void)w;
    _exit(127);
}

// Builds the window without showing it; fill pops it up. Close either destroys the shell or hides
// it, and the shell travels as client data because the callback itself is given just the button.
OutWindow make_window(const char *name, const std::string &title, bool destroy_on_close) {
    OutWindow w;
    w.shell = XtVaCreatePopupShell(name, topLevelShellWidgetClass, toplevel, XtNtitle,
                                   title.c_str(), nullptr);
    Widget form = XtVaCreateManagedWidget("details", xmFormWidgetClass, w.shell, nullptr);
    Widget close_button;
    w.text = tkTextAboveClose(form, 20, &close_button);
    XtCallbackProc destroy = [](Widget, XtPointer s, XtPointer) {
        XtDestroyWidget(static_cast<Widget>(s));
    };
    XtCallbackProc popdown = [](Widget, XtPointer s, XtPointer) {
        XtPopdown(static_cast<Widget>(s));
    };
    XtAddCallback(close_button, XmNactivateCallback, destroy_on_close ? destroy : popdown, w.shell);
    return w;
}

std::string all_of(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) s += l;
    return s;
}

void fill(OutWindow &w, const std::vector<std::string> &lines) {
    std::string s = all_of(lines);
    XmTextSetString(w.text, const_cast<char *>(s.c_str()));
    // Goes back to the top, so that long output is read from its beginning. XtGrabNone leaves the
    // main window usable while this one is open.
    XmTextShowPosition(w.text, 0);
    XtPopup(w.shell, XtGrabNone);
}

std::string text_of(const OutWindow &w) {
    // A window that was never made reads as empty text. XmTextGetString returns a copy that has to
    // be freed.
    if (w.text == nullptr) return std::string();
    char *s = XmTextGetString(w.text);
    std::string out = s != nullptr ? s : "";
    XtFree(s);
    return out;
}

}  // namespace

// Splits at blanks and tabs, and a run of them makes no empty word: " -x  5 " gives "-x" and "5",
// and the last blank ends the loop. Quotes have no meaning here, so a quoted phrase is split like
// other text.
Argv words_of(const std::string &text) {
    Argv out;
    size_t p = 0;
    while (p < text.size()) {
        size_t b = text.find_first_not_of(" \t", p);
        if (b == std::string::npos) break;
        size_t e = text.find_first_of(" \t", b);
        out.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
        p = e == std::string::npos ? text.size() : e;
    }
    return out;
}

// Meant for messages: words are joined by one blank without quoting, so a word that contains a
// blank can no longer be told from two.
std::string joined(const Argv &argv) {
    std::string s;
    for (const std::string &w : argv) s += (s.empty() ? "" : " ") + w;
    return s;
}

// Returns at once; true means that the child was forked, not that the program could be started,
// which shows up later as text on the error pipe. On false the completion is not run, and the
// descriptors opened so far are closed.
bool tkSystem(const Argv &argv, CompletionRecord *completion) {
    if (argv.empty()) return false;
    std::string line = joined(argv);
    xmiroz_dprintf(D_FULLDEBUG, "The command to be called is %s\n", line.c_str());
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 117,
                           "2539-001 Could not open input file (/dev/null) for pipe input.\n");
        xmiroz_dprintf_nls(MSG_NLS, 33, 118, "2539-002 %s was not executed.\n", line.c_str());
        return false;
    }
    int out[2], err[2];
    // Close-on-exec keeps commands started later from inheriting these ends. A stray copy of a
    // write end would hold the pipe open and delay its end of file.
    if (pipe2(out, O_CLOEXEC) != 0) {
        int e = errno;
        xmiroz_dprintf_nls(MSG_NLS, 33, 119,
                           "2539-003 Could not create stdout pipe from %s, errno = %d\n",
                           line.c_str(), e);
        xmiroz_dprintf_nls(MSG_NLS, 33, 118, "2539-002 %s was not executed.\n", line.c_str());
        close(in);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        xmiroz_dprintf_nls(MSG_NLS, 33, 120,
                           "2539-004 Could not create stderr pipe from %s, errno = %d\n",
                           line.c_str(), e);
        xmiroz_dprintf_nls(MSG_NLS, 33, 118, "2539-002 %s was not executed.\n", line.c_str());
        close(in);
        close(out[0]);
        close(out[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        xmiroz_dprintf_nls(MSG_NLS, 33, 121, "2539-005 Could not fork process for %s, errno = %d\n",
                           line.c_str(), e);
        for (int fd : {in, out[0], out[1], err[0], err[1]}) close(fd);
        return false;
    }
    if (pid == 0) exec_child(in, out[1], err[1], argv);
    // The parent must give up its write ends: while it held one, read would never report end of
    // file and the completion would not run.
    close(in);
    close(out[1]);
    close(err[1]);
    // The completion hangs on standard output alone, so it is scheduled once per command, when
    // that pipe closes.
    XtAppAddInput(AppContext, out[0], reinterpret_cast<XtPointer>(XtInputReadMask), input_read,
                  completion);
    bool submit = base_name(argv[0]) == "mzsubmit";
    XtAppAddInput(AppContext, err[0], reinterpret_cast<XtPointer>(XtInputReadMask),
                  submit ? submit_error_read : input_read, nullptr);
    return true;
}

// Cuts text into lines that keep their newline, and lines longer than width into pieces. With
// width 4, "abcdef\nxy" gives "abcd", "ef\n" and "xy"; "abcd\n" stays whole, as its newline is not
// counted. Joining the pieces gives the text again. width must be at least 1, or p would not
// advance.
std::vector<std::string> split_pieces(const std::string &text, size_t width) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        // The newline does not count against the width.
        size_t len = end - p;
        size_t chars = nl == std::string::npos ? len : len - 1;
        if (chars > width) {
            out.push_back(text.substr(p, width));
            p += width;
            if (nl != std::string::npos && p == nl) {
                out.back() += '\n';
                p++;
            }
            continue;
        }
        out.push_back(text.substr(p, len));
        p = end;
    }
    return out;
}

// Waits for the command, so the interface stands still meanwhile. Error output stays on this
// process's own descriptor 2, and a command that could not be forked gives an empty result.
std::vector<std::string> capture_output(const Argv &argv, size_t width) {
    if (argv.empty()) return {};
    xmiroz_dprintf(D_FULLDEBUG, "The command to be called is %s\n", joined(argv).c_str());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) exec_child(in >= 0 ? in : 0, out[1], 2, argv);
    if (in >= 0) close(in);
    close(out[1]);
    std::string text;
    char buf[CHUNK];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    // Comes after the pipe was read to its end: a child with more output than the pipe holds would
    // block on writing, and waiting for it first would never finish.
    if (pid > 0) waitpid(pid, nullptr, 0);
    return split_pieces(text, width);
}

bool tkPopen(const std::string &command, const Argv &parameters) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The command text is a shell script and the parameters are its positional arguments, after
    // "sh" as $0. For the command echo "$@" with m1 and m2 the shell sees them as $1 and $2, so a
    // parameter is not read as shell syntax.
    Argv argv = {"/bin/sh", "-c", command, "sh"};
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    pid_t pid = fork();
    // Both output streams share one pipe, so the window shows errors in among the normal output.
    if (pid == 0) exec_child(in >= 0 ? in : 0, out[1], out[1], argv);
    if (in >= 0) close(in);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return false;
    }
    auto *u = new UserOutput;
    u->fd = out[0];
    u->pid = pid;
    u->id = XtAppAddInput(AppContext, out[0], reinterpret_cast<XtPointer>(XtInputReadMask),
                          user_output_read, u);
    user_outputs.push_back(u);
    return true;
}

void tkStringsPopup(const std::vector<std::string> &lines, const std::string &title) {
    if (details.shell == nullptr) details = make_window("details", title, false);
    fill(details, lines);
}

void tkErrStringsPopup(const std::vector<std::string> &lines, const std::string &title) {
    if (errdetails.shell == nullptr) errdetails = make_window("errdetails", title, false);
    error_popups++;
    fill(errdetails, lines);
}

void tkPopenStringsPopup(const std::vector<std::string> &lines, const std::string &title) {
    // A new window for each command, so that earlier results stay open beside it.
    OutWindow w = make_window("details", title, true);
    fill(w, lines);
    user_windows.push_back(w);
    XtAddCallback(
        w.shell, XtNdestroyCallback,
        [](Widget s, XtPointer, XtPointer) {
            // Without this, user_output_texts would read the text of a widget that has been
            // destroyed.
            for (auto it = user_windows.begin(); it != user_windows.end(); ++it)
                if (it->shell == s) {
                    user_windows.erase(it);
                    break;
                }
        },
        nullptr);
}

std::string details_text() { return text_of(details); }
std::string submit_error_text() { return text_of(errdetails); }
int submit_error_popups() { return error_popups; }

std::vector<std::string> user_output_texts() {
    std::vector<std::string> out;
    for (const OutWindow &w : user_windows) out.push_back(text_of(w));
    return out;
}

// Places the nth window in a cascade from the main window: each step moves it 100 right and 25
// down, with 24 taken off once. From x 50, y 80 the second window goes to 250, 106.
Geometry launch_geometry(int x, int y, int width, int height, int n) {
    return {width, height, x + 100 * n, y + 25 * n - 24};
}

Argv launch_command(const std::string &program, const std::string &cluster,
                    const Argv &launch_arguments, const Geometry &g) {
    Argv a = {program, "-X", cluster};
    a.insert(a.end(), launch_arguments.begin(), launch_arguments.end());
    a.push_back("-geometry");
    // Builds the X geometry form, such as 800x600+250+106. A negative offset comes out as "+-9",
    // which X reads as a position beyond the left or top edge.
    a.push_back(std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                std::to_string(g.x) + "+" + std::to_string(g.y));
    return a;
}

void launch_clusters(const std::vector<std::string> &checked, int x, int y, int width, int height) {
    int n = 0;
    for (const std::string &c : checked) {
        // The local cluster is already shown by this program. It is skipped before n is raised, so
        // it leaves no gap in the cascade; the comparison ignores case.
        if (strcasecmp(c.c_str(), config_info.local_cluster.c_str()) == 0) continue;
        n++;
        if (variant.submit_only)
            xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 317, "Launching xmiroz_so for cluster %1$s.\n",
                               c.c_str());
        else
            xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 311, "Launching xmiroz for cluster %1$s.\n",
                               c.c_str());
        // A start that fails is reported by tkSystem itself, and the loop goes on with the next
        // cluster.
        tkSystem(launch_command(variant.program, c, launch_argv,
                                launch_geometry(x, y, width, height, n)));
    }
}

namespace {

// Set while the launch dialog exists; its destroy callback sets this to null and empties
// launch_toggles, however the dialog was closed.
Widget launch_window = nullptr;
std::vector<Widget> launch_toggles;

void launch_start(Widget, XtPointer, XtPointer) {
    // XtVaGetValues writes through these addresses in the resources' own sizes, so the variables
    // must be Position and Dimension; an int would be filled in part.
    Position x = 0, y = 0;
    Dimension width = 0, height = 0;
    XtVaGetValues(toplevel, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
    std::vector<std::string> checked;
    for (Widget t : launch_toggles)
        if (XmToggleButtonGetState(t)) checked.push_back(XtName(t));
    launch_clusters(checked, x, y, width, height);
    // Xt puts off the real destruction until the current event has been dispatched, so the Start
    // button's own callback may destroy the dialog that holds it.
    XtDestroyWidget(launch_window);
}

}  // namespace

void tkLaunchDialog(Widget parent) {
    bool so = variant.submit_only;
    launch_window = XtVaCreatePopupShell(
        "launch", xmDialogShellWidgetClass, parent, XtNtitle,
        so ? "Start xmiroz_so for remote clusters" : "Start xmiroz for remote clusters", nullptr);
    XtAddCallback(
        launch_window, XtNdestroyCallback,
        [](Widget, XtPointer, XtPointer) {
            launch_window = nullptr;
            launch_toggles.clear();
        },
        nullptr);
    // Created unmanaged: managing the child of a dialog shell is what pops it up, so this waits
    // until the last line, when all buttons are in place.
    Widget form = XtVaCreateWidget("launch", xmFormWidgetClass, launch_window, XmNdialogStyle,
                                   XmDIALOG_FULL_APPLICATION_MODAL, nullptr);
    Widget frame = XtVaCreateManagedWidget(
        "launch_frame", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
        XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget column =
        XtVaCreateManagedWidget("launch_column", xmRowColumnWidgetClass, frame, nullptr);
    XmString label = XmStringCreateLocalized(const_cast<char *>(
        so ? "Start xmiroz_so for the checked clusters" : "Start xmiroz for the checked clusters"));
    XtVaCreateManagedWidget("launch_label", xmLabelWidgetClass, column, XmNlabelString, label,
                            nullptr);
    XmStringFree(label);
    Widget box = XmCreateSimpleCheckBox(column, const_cast<char *>("launch_box"), nullptr, 0);
    launch_toggles.clear();
    for (const std::string &c : config_info.cluster_names) {
        Widget t =
            XtVaCreateWidget(c.c_str(), xmToggleButtonWidgetClass, box, XmNset, True, nullptr);
        // The local cluster's toggle is created and set but not managed, so the user never sees
        // it. launch_start still reports it as checked, and launch_clusters leaves it out.
        if (strcasecmp(c.c_str(), config_info.local_cluster.c_str()) != 0) XtManageChild(t);
        launch_toggles.push_back(t);
    }
    XtManageChild(box);
    Widget start = XtVaCreateManagedWidget("Start", xmPushButtonWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_WIDGET, XmNtopWidget, frame, XmNleftAttachment,
                                           XmATTACH_FORM, nullptr);
    Widget cancel = XtVaCreateManagedWidget(
        "Cancel", xmPushButtonWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
        frame, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, start, nullptr);
    XtAddCallback(start, XmNactivateCallback, launch_start, nullptr);
    XtAddCallback(
        cancel, XmNactivateCallback,
        [](Widget, XtPointer, XtPointer) { XtDestroyWidget(launch_window); }, nullptr);
    XtManageChild(form);
}
