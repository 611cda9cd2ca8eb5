// The job builder's Save, Submit, script, View, Restore and class and
// choice list actions.
#include "miroz_monitor/builder_internal.h"

#include <Xm/ComboBox.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "coremz/runtime/Nls.h"
#include "miroz_monitor/builder_cluster.h"
#include "miroz_monitor/builder_cluster_dialog.h"
#include "miroz_monitor/builder_network.h"
#include "miroz_monitor/builder_network_dialog.h"
#include "miroz_monitor/builder_nodes.h"
#include "miroz_monitor/builder_options.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/builder.h"
#include "miroz_monitor/builder_reader.h"
#include "miroz_monitor/builder_resources_dialog.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job.h"
#include "miroz_monitor/menus.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/runner.h"
#include "miroz_monitor/util.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

using namespace builder_detail;

namespace builder_detail {
namespace {

// Offered as the starting answer of both the Save and the Restore prompt.
std::string keep_fileid;  // the file last saved or restored
// Carries the path from the overwrite question to really_save_cb, whose callback arguments do not
// hold it.
std::string pending_save;

void really_save_cb(Widget, XtPointer, XtPointer) { cmdSaveJob(pending_save, 0); }

}  // namespace
}  // namespace builder_detail

// Saves to the file the user named; an existing file is overwritten only
// when the user says so.
void check_for_file(const char *text) {
    if (!text || !*text) return;
    std::string path = startup_relative(text);
    // Remembered before the overwrite question, so the next Save prompt offers this path even if
    // the user declines.
    keep_fileid = path;
    // save_cb has committed once already; committing again makes the file hold what the fields
    // show when the name is answered, not when Save was pressed.
    press_enter();
    if (access(path.c_str(), F_OK) == 0) {
        pending_save = path;
        message_dialog("warning", "Attention", "Attention! File already exists.  Overwrite it?",
                       really_save_cb);
        return;
    }
    cmdSaveJob(path, 0);
}
namespace builder_detail {

// The commit comes first so that the suggested name uses the executable as now typed. The last
// saved or restored file wins; otherwise "a.out" suggests "a.out.cmd", and with neither the prompt
// starts empty.
void save_cb(Widget, XtPointer, XtPointer) {
    press_enter();
    std::string initial = !keep_fileid.empty()               ? keep_fileid
                          : BuilderProcs->executable.empty() ? ""
                                                             : BuilderProcs->executable + ".cmd";
    tkPrompt("Save", initial, check_for_file, false);
}

namespace {

// Submissions counted in cmdSubmit whose end has not been handled yet. The job list is refreshed
// only when this falls to zero, so several overlapping submissions cause one refresh.
int pending_submissions = 0;
std::vector<std::string> reported;  // the jobs the pending submissions reported

// After the last pending submission the job list is refreshed until it
// shows the jobs they reported.
void submission_ended(CompletionRecord *record) {
    // With two submissions running, the first to end leaves its ids in reported and lowers the
    // count to 1; the second adds its own and refreshes for both.
    for (std::string &id : reported_jobs(record->output)) reported.push_back(std::move(id));
    // The file name and the record were allocated in cmdSubmit and are released here, so neither
    // may be used after this call.
    delete static_cast<std::string *>(record->argument);
    delete record;
    if (--pending_submissions != 0) return;
    JobRefreshFor(reported);
    reported.clear();
}

// The submission ended: its file goes.
void submitted(CompletionRecord *record) {
    // The file must go before submission_ended, which deletes the string holding its path.
    unlink(static_cast<std::string *>(record->argument)->c_str());
    submission_ended(record);
}

// A file of the user's own: it stays.
void refreshed(CompletionRecord *record) { submission_ended(record); }
}  // namespace

// Picks job ids out of the quoted parts of mzsubmit's output: a line with "host1.12" in double
// quotes gives host1.12. Output without quotes gives an empty list.
std::vector<std::string> reported_jobs(const std::string &output) {
    std::vector<std::string> ids;
    size_t open = output.find('"');
    while (open != std::string::npos) {
        // Quotes are paired from left to right, and an opening quote without a partner ends the
        // search.
        size_t close = output.find('"', open + 1);
        if (close == std::string::npos) break;
        std::string id = output.substr(open + 1, close - open - 1);
        // The last dot must have text before it and nothing but digits after it, and the id may
        // not contain blanks: "host1.cl.25" is taken, while "run.cmd", ".7" and "host1." are not.
        size_t dot = id.rfind('.');
        if (dot != std::string::npos && dot > 0 && dot + 1 < id.size() &&
            id.find_first_not_of("0123456789", dot + 1) == std::string::npos &&
            id.find_first_of(" \t\n") == std::string::npos)
            ids.push_back(id);
        // Starts after the closing quote, so the text between two quoted parts is not mistaken for
        // a quoted one.
        open = output.find('"', close + 1);
    }
    return ids;
}

}  // namespace builder_detail
// The clusters of submissions from the submit window.
std::string submit_cluster;
namespace builder_detail {

namespace {

// Runs mzsubmit on the file from an argument vector; the builder's own
// temporary file goes when mzsubmit ends and is submitted without -X (its
// clusters are in its cluster_list).
void cmdSubmit(const std::string &file, bool quiet, bool temporary) {
    if (!quiet) xmiroz_dprintf_nls(MSG_NLS, 33, 99, "Submitting %1$s\n", file.c_str());
    Argv argv{"mzsubmit"};
    if (!temporary && !submit_cluster.empty()) {
        argv.push_back("-X");
        argv.push_back(submit_cluster);
    }
    argv.push_back(file);
    // The record gets its own copy of the file name, because the caller's string may be gone by
    // the time the command ends. The completion function chosen here frees both and decides
    // whether the file is removed.
    auto *record =
        new CompletionRecord{temporary ? submitted : refreshed, new std::string(file), {}};
    // Counted before the start, because a failed start runs the completion function at once and
    // that lowers the count again. Counting afterwards would let it pass below zero and miss the
    // refresh.
    ++pending_submissions;
    // Never started: nothing will call back.
    if (!tkSystem(argv, record)) record->function(record);
}
// The form for the builder's own temporary file: no message, and the file is removed when mzsubmit
// ends.
void cmdSubmit(const std::string &file) { cmdSubmit(file, true, true); }

// The temporary file waiting for the user's answer to the question about errors.
std::string pending_submit;
void really_submit_cb(Widget, XtPointer, XtPointer) { cmdSubmit(pending_submit); }
// No mzsubmit will run that could remove the file on ending, so a declined one is removed here.
void no_submit_cb(Widget, XtPointer, XtPointer) { unlink(pending_submit.c_str()); }

}  // namespace

// Commits the fields, writes a temporary command file and submits it. press_enter restarts
// found_errors, so the test below covers errors from this commit and from writing the file.
void submit_cb(Widget, XtPointer, XtPointer) {
    press_enter();
    std::string name = make_submit_file();
    // An empty name means there is no file to submit.
    if (name.empty()) return;
    if (!found_errors) {
        cmdSubmit(name);
        return;
    }
    found_errors = 0;
    pending_submit = name;
    message_dialog("question", "Continue Submit",
                   "Errors occurred during creation of cmd file.  Continue submit with errors?",
                   really_submit_cb);
    // message_dialog is given only the callback for going on, so the one for declining is added to
    // the box found by its widget name. Without it a declined file would stay on disk.
    if (Widget q = XtNameToWidget(shell, "question_popup.question"))
        XtAddCallback(q, XmNcancelCallback, no_submit_cb, nullptr);
}

namespace {

// The job script's lines (each with its line end) from a text; a text
// without a final line end gets one, an empty text gives none.
std::vector<std::string> script_lines_of(const std::string &text) {
    // "a\nb" gives "a\n" and "b\n". The loop ends once start reaches the size, so a text that
    // already ends in a line end gives no extra empty line.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "\n");
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

Widget script_shell = nullptr, script_text = nullptr;

void save_script_cb(Widget, XtPointer, XtPointer) {
    // Motif returns an allocated copy that the caller must release with XtFree, hence the copy
    // into a string first.
    char *t = XmTextGetString(script_text);
    std::string text = t ? t : "";
    XtFree(t);
    // Tested before the lines are replaced, since the message depends on whether there was a
    // script before. The script is kept in the first step, whichever step is on view.
    if (!First_Proc->script_lines.empty())
        xmiroz_dprintf_nls(MSG_NLS, 33, 111, "Current job script has been changed.\n");
    else
        xmiroz_dprintf_nls(MSG_NLS, 33, 112, "Job script has been created.\n");
    First_Proc->script_lines = script_lines_of(text);
}

// Replaces the text in the script window with the file's contents. The job itself changes only
// when Ok runs save_script_cb.
void get_script_answer(const char *text) {
    if (!text || !*text) return;
    std::string path = startup_relative(text);
    FILE *fp = fopen(path.c_str(), "r");
    std::string all;
    if (fp) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0) all.append(buf, n);
        fclose(fp);
    }
    // A file that cannot be opened and one without contents both end here, and the text window
    // keeps what it had.
    if (all.empty()) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 227, "2539-148 No input to append from script file %1$s.\n",
                           path.c_str());
        return;
    }
    XmTextSetString(script_text, const_cast<char *>(all.c_str()));
}

void get_script_cb(Widget, XtPointer, XtPointer) {
    tkPrompt("Get Script File", "", get_script_answer, false);
}

}  // namespace

// Builds the window on the first call and reuses it afterwards. The text comes from the first
// step's script lines each time it is opened.
void script_cb(Widget, XtPointer, XtPointer) {
    if (!script_shell) {
        script_shell = XtVaCreatePopupShell("script", topLevelShellWidgetClass, shell, XmNtitle,
                                            "Job Script", nullptr);
        Widget form = XtVaCreateWidget("work_area", xmFormWidgetClass, script_shell, nullptr);
        Widget label =
            XtVaCreateManagedWidget("label", xmLabelWidgetClass, form, XmNtopAttachment,
                                    XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
        set_label(label, "Job Script Contents");
        // Chains the buttons from left to right: the first is attached to the form, each later one
        // to the button before it. After the loop it is the last button, which the text area below
        // uses as its lower edge.
        Widget left = nullptr;
        const struct {
            const char *name;
            XtCallbackProc cb;
        } buttons[] = {{"Ok", save_script_cb}, {"Close", popdown_cb}, {"Get", get_script_cb}};
        for (const auto &b : buttons) {
            Widget w = XtVaCreateManagedWidget(
                b.name, xmPushButtonWidgetClass, form, XmNbottomAttachment, XmATTACH_FORM,
                XmNleftAttachment, left ? XmATTACH_WIDGET : XmATTACH_FORM, XmNleftWidget, left,
                nullptr);
            XtAddCallback(w, XmNactivateCallback, b.cb,
                          b.cb == popdown_cb ? static_cast<XtPointer>(&script_shell) : nullptr);
            left = w;
        }
        Arg args[4];
        int n = 0;
        XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), n++;
        XtSetArg(args[n], XmNrows, 20), n++;
        XtSetArg(args[n], XmNcolumns, 80), n++;
        script_text = XmCreateScrolledText(form, const_cast<char *>("text_w"), args, n);
        // XmCreateScrolledText returns the text widget, but the form's child is the scrolled
        // window around it, so the attachments must be set on the parent.
        XtVaSetValues(XtParent(script_text), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label,
                      XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                      XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, left, nullptr);
        XtManageChild(script_text);
        XtManageChild(form);
    }
    std::string text;
    // Each stored line keeps its line end, so they are joined without adding one.
    for (const auto &l : First_Proc->script_lines) text += l;
    if (!text.empty()) XmTextSetString(script_text, const_cast<char *>(text.c_str()));
    XtPopup(script_shell, XtGrabNone);
}

// The whole job as it would be written, from a private file made for
// this view and removed after it.
void view_cb(Widget, XtPointer, XtPointer) {
    // mkstemp replaces the X characters in place, so this must be a writable array. Afterwards it
    // holds the real path, which is needed to remove the file.
    char name[] = "/tmp/xmiroz_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 306, "2539-123 Unable to create a temporary file.\n");
        xmiroz_dprintf_nls(MSG_NLS, 33, 226, "2539-147 Cannot View this job.\n");
        return;
    }
    // Brings text still only in the fields into the steps, so the view shows it.
    press_enter();
    // Gives this function a descriptor of its own to read back from, whatever write_job_to does
    // with fd. Duplicates share one file position, which stands at the end after writing; hence
    // the seek to the start below.
    int reader = dup(fd);
    bool ok = write_job_to(fd, name, -1);
    std::vector<std::string> lines;
    if (ok && reader >= 0 && lseek(reader, 0, SEEK_SET) == 0) {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        lines = script_lines_of(all);
    }
    if (reader >= 0) close(reader);
    // The lines are in memory by now, so the file is removed before the popup, and after a failed
    // write as well.
    unlink(name);
    // A failed write, a failed duplicate or seek and an empty file all leave no lines, so one
    // message serves for them.
    if (lines.empty()) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 226, "2539-147 Cannot View this job.\n");
        return;
    }
    tkStringsPopup(lines, "View the Entire Job");
}

namespace {

// The class choices: mzclass from an argument vector, the names from its
// long listing.
void class_selected_cb(Widget, XtPointer, XtPointer call) {
    auto *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    if (!cb || !cb->value) return;
    char *t = static_cast<char *>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT,
                                                  XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string text = t ? t : "";
    XtFree(t);
    // Keeps the text up to the first blank; with no blank, find gives npos and the whole text is
    // used.
    std::string first = text.substr(0, text.find(' '));
    // Only the field is set here. The step gets the class at the next press_enter.
    for (auto &row : basic_rows)
        if (strcmp(row.name, "Class") == 0 && row.widget)
            XmTextFieldSetString(row.widget, const_cast<char *>(first.c_str()));
}

// Serves the Apply button, which class_choices_cb labels "Details". It asks mzclass for the long
// listing of the selected name and shows it as it comes; an empty answer is reported instead.
void class_details_cb(Widget, XtPointer, XtPointer call) {
    auto *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *t = cb && cb->value
                  ? static_cast<char *>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT,
                                                        XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL))
                  : nullptr;
    std::string name = t ? t : "";
    XtFree(t);
    std::vector<std::string> lines = capture_output({"mzclass", "-l", name});
    if (lines.empty()) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 224,
                           "2539-145 Could not get details for the selected class.\n");
        return;
    }
    tkStringsPopup(lines, "Class Details");
}

}  // namespace

void class_choices_cb(Widget, XtPointer, XtPointer) {
    // Fewer than two lines in the short listing count as no classes. The names themselves come
    // from the second, long listing, which class_names_of understands.
    if (capture_output({"mzclass"}, 1023).size() < 2) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 225, "2539-146 No Class Choices are available\n");
        return;
    }
    std::vector<std::string> names = class_names_of(capture_output({"mzclass", "-l"}, 1023));
    // The list is built anew on each press, so the previous box goes first, together with the
    // dialog shell that is its parent.
    if (Widget old = XtNameToWidget(shell, "class_select_popup.class_select"))
        XtDestroyWidget(XtParent(old));
    std::vector<XmString> items;
    for (const auto &n : names) items.push_back(xms(n.c_str()));
    XmString list_label = xms("Class Selections");
    Arg args[4];
    int n = 0;
    XtSetArg(args[n], XmNlistItems, items.data()), n++;
    XtSetArg(args[n], XmNlistItemCount, static_cast<int>(items.size())), n++;
    XtSetArg(args[n], XmNlistLabelString, list_label), n++;
    // Any typed name is accepted by OK, unlike in choices_box, where a name must be in the list.
    XtSetArg(args[n], XmNmustMatch, False), n++;
    Widget box = XmCreateSelectionDialog(shell, const_cast<char *>("class_select"), args, n);
    // The dialog copied the items when it was created, so they are freed only now and not before.
    for (XmString i : items) XmStringFree(i);
    XmStringFree(list_label);
    XtVaSetValues(XtParent(box), XmNtitle, "List of Classes", nullptr);
    XmString details = xms("Details");
    XtVaSetValues(box, XmNapplyLabelString, details, nullptr);
    XmStringFree(details);
    XtManageChild(XmSelectionBoxGetChild(box, XmDIALOG_APPLY_BUTTON));
    XtAddCallback(box, XmNokCallback, class_selected_cb, nullptr);
    XtAddCallback(box, XmNapplyCallback, class_details_cb, nullptr);
    XtManageChild(box);
}

// Null until BuildSubmit builds the window. The handlers below use submit_box without a test
// because they are installed on widgets created together with it.
Widget submit_shell = nullptr, submit_box = nullptr;

namespace {

// The file's directory becomes the current one.
void build_chdir(const std::string &path) {
    size_t slash = path.rfind('/');
    // "a.cmd" gives ".", "/a.cmd" gives "/" and "/w/x/a.cmd" gives "/w/x". The root needs its own
    // case, since cutting at position 0 would leave an empty name.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (dir == ".") return;
    xmiroz_dprintf(D_GUI_DEBUG, "Changing directories to %s\n", dir.c_str());
    // A failure is only reported; the caller carries on in the directory it was in.
    if (chdir(dir.c_str()) != 0)
        xmiroz_dprintf(MSG_TEXT, "Cannot change to the directory %s.\n", dir.c_str());
}

// Reads the text line of the file box, so a typed name counts as much as a picked one.
std::string box_text(Widget box) {
    Widget text = XmFileSelectionBoxGetChild(box, XmDIALOG_TEXT);
    char *t = XmTextGetString(text);
    std::string s = t ? t : "";
    XtFree(t);
    return s;
}

}  // namespace

// The directory is changed before mzsubmit is started. The two false arguments make cmdSubmit
// announce the file, apply the chosen cluster and leave the user's file in place afterwards.
void build_submit(Widget, XtPointer, XtPointer) {
    std::string path = box_text(submit_box);
    if (path.empty()) return;
    build_chdir(path);
    cmdSubmit(path, false, false);
}

namespace {

// The user's own editor and shell commands stay shell commands; the file
// goes in as a positional parameter, never into the command's text.
void user_command(const char *command, const std::string &file, bool with_file) {
    // Without a configured command this falls back to vi in an xterm when there is a file, and to
    // a plain xterm otherwise.
    std::string line = std::string(command && *command ? command
                                   : with_file         ? "xterm -e vi"
                                                       : "xterm");
    // The final "sh" fills $0, so the file becomes $1, and the quotes keep a name with blanks
    // together. The default editor line is xterm -e vi "$1" &, where the ampersand lets /bin/sh
    // return without waiting for the editor.
    Argv argv{"/bin/sh", "-c", line + (with_file ? " \"$1\"" : "") + " &", "sh"};
    if (with_file) argv.push_back(file);
    tkSystem(argv);
}

}  // namespace

void build_submit_edit(Widget, XtPointer, XtPointer) {
    std::string path = box_text(submit_box);
    build_chdir(path);
    user_command(app_data.editCommand, path, true);
}

// The directory is changed first because the new shell starts in the one it inherits.
void build_submit_shell(Widget, XtPointer, XtPointer) {
    build_chdir(box_text(submit_box));
    user_command(app_data.shellCommand, "", false);
}

namespace {

void restore_answer(const char *text) {
    if (!text || !*text) return;
    std::string path = startup_relative(text);
    // The path is remembered and the fields are refilled only after a successful read, so a failed
    // one leaves the earlier file as the next suggestion.
    if (read_input_file(path)) {
        keep_fileid = path;
        Set_Fields();
    }
}

}  // namespace

void restore_cb(Widget, XtPointer, XtPointer) {
    tkPrompt("Restore from File", keep_fileid, restore_answer, false);
}

// The limits and nodes windows are closed along with the builder. Its shell is popped down, not
// destroyed, so the next BuildJob finds the same window and does not build it again.
void close_cb(Widget, XtPointer, XtPointer) {
    close_limits(nullptr, nullptr, nullptr);
    close_nodes(nullptr, nullptr, nullptr);
    if (shell) XtPopdown(shell);
}

void help_cb(Widget, XtPointer client, XtPointer) {
    tkHelp(static_cast<int>(reinterpret_cast<long>(client)));
}

// Runs after the user has confirmed. The fields are cleared without a commit because their step is
// going away, and Set_Fields then shows the step that is current after the deletion.
void really_delete(Widget, XtPointer, XtPointer) {
    Builder_Clear();
    builder_delete_step();
    Set_Fields();
}

// fresh_procs must run first, so that the clearing acts on the step it leaves current; Set_Fields
// comes last to show the result.
void new_job(Widget, XtPointer, XtPointer) {
    fresh_procs();
    Build_Dialogue_Clear(nullptr, nullptr, nullptr);
    Set_Fields();
}

namespace {

// The feature and pool choices of the two expression dialogs: client is
// the field the chosen name goes into.
void choice_ok_cb(Widget w, XtPointer client, XtPointer call) {
    auto *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *text = nullptr;
    if (cb && cb->value)
        text = static_cast<char *>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT,
                                                   XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    // OK and a name not in the list both arrive here, and the reason tells them apart. The message
    // is placed on the window above the dialog, because the box and its own shell are destroyed at
    // the end of this function.
    if (cb && cb->reason == XmCR_NO_MATCH) {
        if (text && *text)
            message_dialog("error", mzcatgets(34, 103, "Error"),
                           "2539-007 Not a valid selection.  Field is not set.", nullptr,
                           XtParent(XtParent(w)));
    } else if (text) {
        XmTextFieldSetString(static_cast<Widget>(client), text);
    }
    // XtFree accepts null, so the case without a value needs no test.
    XtFree(text);
    // choices_box creates a new box for each use, so this one is destroyed with its dialog shell
    // and not kept.
    XtDestroyWidget(XtParent(w));
}

void choices_box(Widget field, bool features) {
    const std::vector<std::string> &names = features ? builder_info.features : builder_info.pools;
    // The loop climbs from the field to its enclosing shell, so the message or list belongs to the
    // dialog the button was pressed in.
    Widget dialog = field;
    while (dialog && !XtIsShell(dialog)) dialog = XtParent(dialog);
    // One pool counts as none, as on the button labels set in BuildJob. An empty name list is
    // treated the same way even if the count says otherwise.
    bool none = features ? builder_info.feature_count == 0 : builder_info.pool_count <= 1;
    if (none || names.empty()) {
        message_dialog("info", mzcatgets(34, 102, "Information"),
                       features ? "There are no configured Feature choices available."
                                : "There are no configured Pool choices available.",
                       nullptr, dialog);
        return;
    }
    std::vector<XmString> items;
    for (const auto &n : names) items.push_back(xms(n.c_str()));
    XmString label = xms(features ? "Configured Features" : "Configured Pools");
    Arg args[4];
    XtSetArg(args[0], XmNlistItems, items.data());
    XtSetArg(args[1], XmNlistItemCount, static_cast<int>(items.size()));
    XtSetArg(args[2], XmNlistLabelString, label);
    // Makes Motif check the typed name against the list and call the no-match callback for one
    // that is not there, which leaves the field unset.
    XtSetArg(args[3], XmNmustMatch, True);
    Widget box = XmCreateSelectionDialog(
        dialog, const_cast<char *>(features ? "features" : "pools"), args, 4);
    for (auto &i : items) XmStringFree(i);
    XmStringFree(label);
    XtVaSetValues(XtParent(box), XmNtitle, features ? "List of Features" : "List of Pools",
                  nullptr);
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_HELP_BUTTON));
    // Both callbacks share one handler, with the text field as client data, so the chosen name
    // goes to the row whose button was pressed.
    XtAddCallback(box, XmNokCallback, choice_ok_cb, field);
    XtAddCallback(box, XmNnoMatchCallback, choice_ok_cb, field);
    XtManageChild(box);
}

}  // namespace

void feature_choices_cb(Widget, XtPointer client, XtPointer) {
    choices_box(static_cast<Widget>(client), true);
}
void pool_choices_cb(Widget, XtPointer client, XtPointer) {
    choices_box(static_cast<Widget>(client), false);
}

// The flag tells the two uses apart: false for the builder's job, true for the submit window.
void set_cluster_cb(Widget, XtPointer, XtPointer) { bldClusterSelect(shell, false); }
void change_cluster_cb(Widget, XtPointer, XtPointer) { bldClusterSelect(submit_shell, true); }
void more_cb(Widget, XtPointer client, XtPointer) { Build_Cluster_Files(client != nullptr); }
}  // namespace builder_detail
