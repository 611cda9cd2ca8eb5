// The job builder built in this process on a private X display: opened
// from the main window's File menu, its fields, navigation and dialogs.
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <Xm/FileSB.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/SelectioB.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "miroz_monitor/ToolkitLeaks.h"
#include "miroz_monitor/XvfbDisplay.h"
#include "miroz_monitor/builder.h"
#include "miroz_monitor/builder_cluster_dialog.h"
#include "miroz_monitor/builder_network.h"
#include "miroz_monitor/builder_network_dialog.h"
#include "miroz_monitor/builder_reader.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/runner.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

// Drives the job builder through live Motif widgets and checks the steps, messages and job text
// that come out. The main window and the builder are opened once for the suite, while SetUp gives
// each test one blank set of steps and an empty message area. Tests put values into text fields
// and call widget callback lists directly, then read the result from First_Proc, BuilderProcs, a
// dialog, the message area or builder_job_text. Dialogs, config_info, builder_info and PATH
// outlive a test, so a test that changes them has to put them back. Commands the builder starts
// are met by small shell scripts placed first on PATH.
extern std::string submit_cluster;

namespace {

// Shares one toolkit context between the tests, as toplevel and AppContext are globals of the
// program. The helpers look widgets up by name below builder_shell(), so they work only once
// SetUpTestSuite has opened the builder.
class Builder : public ::testing::Test {
  protected:
    // The order matters here: the display server first, then the toolkit, then the main window
    // whose File menu opens the builder. Each ASSERT returns from this function, so nothing later
    // runs on a display or widget that is null.
    static void SetUpTestSuite() {
        display = new mztest::XvfbDisplay();
        ASSERT_TRUE(display->ok());
        // Has to come before XtOpenDisplay below, which is given a null display name and so takes
        // the display from the environment.
        display->use();
        // Set before the builder is opened, because the greyed node fields and the keyword report
        // checked by the first test depend on the scheduler type.
        config_info.scheduler_type = "MZ_DEFAULT";
        int argc = 1;
        // A writable array rather than a literal, since the toolkit takes argc and argv as
        // modifiable and removes the options it recognises.
        char name[] = "xmiroz";
        char *argv[] = {name, nullptr};
        XtToolkitInitialize();
        AppContext = XtCreateApplicationContext();
        Display *d = XtOpenDisplay(AppContext, nullptr, name, "Xmiroz", nullptr, 0, &argc, argv);
        ASSERT_NE(nullptr, d);
        toplevel = XtVaAppCreateShell(name, "Xmiroz", applicationShellWidgetClass, d, nullptr);
        tkBuildMainWindow("main_window", toplevel);
        XtRealizeWidget(toplevel);
        DebugFlags = D_ALWAYS | D_NOHEADER;
        // From here on the program's log lines go through this routine. TearDownTestSuite unhooks
        // it again before the display is deleted.
        ExternDprintfRoutine = xtressik_dprintf;
        // What a user does: File > Build a Job.
        Widget item = XtNameToWidget(toplevel, "*job_status*File_Build_Job");
        ASSERT_NE(nullptr, item);
        XtCallCallbacks(item, XmNactivateCallback, nullptr);
        ASSERT_NE(nullptr, builder_shell());
        flush();
    }
    // The hook is cleared first, so that a message logged while the display goes away does not
    // reach widgets that have lost their server.
    static void TearDownTestSuite() {
        ExternDprintfRoutine = nullptr;
        delete display;
        display = nullptr;
    }
    // Set_Fields has to follow fresh_procs, or the widgets would still show the steps of the test
    // before. The message area is cleared last, so that text printed by the reset cannot satisfy a
    // later search in tkMessageText.
    void SetUp() override {
        fresh_procs();
        Set_Fields();
        tkClearText();
    }
    static void flush() {
        // The round trip makes the server handle all requests sent so far, which puts the
        // resulting events in the queue for the loop below. False keeps those events instead of
        // discarding them.
        XSync(XtDisplay(toplevel), False);
        while (XtAppPending(AppContext)) XtAppProcessEvent(AppContext, XtIMAll);
    }
    // Builds a loose resource path: "Priority" becomes "*fr1.Priority.input", the text field
    // inside the named group of the frame fr1. The result is null when there is no such widget.
    static Widget field(const char *name) {
        return XtNameToWidget(builder_shell(), (std::string("*fr1.") + name + ".input").c_str());
    }
    // Changes the text only; no activate callback runs. The value reaches the step when the
    // builder next reads its fields, for example on a move to another step, on submit or on
    // press_enter.
    static void type(const char *name, const char *text) {
        XmTextFieldSetString(field(name), const_cast<char *>(text));
    }
    static std::string shown(const char *name) {
        // The toolkit hands back an allocated copy, which is freed with XtFree once the
        // std::string holds the text.
        char *t = XmTextFieldGetString(field(name));
        std::string s = t;
        XtFree(t);
        return s;
    }
    // Runs the activate callbacks directly with null call data. That bypasses the pointer and the
    // widget's sensitivity, so a greyed button would run too; tests check XtIsSensitive
    // separately. A failed ASSERT leaves this helper only, and the test goes on.
    static void menu(const char *item) {
        Widget w = XtNameToWidget(builder_shell(), item);
        ASSERT_NE(nullptr, w) << item;
        XtCallCallbacks(w, XmNactivateCallback, nullptr);
    }
    // The text of the message dialog of that name, empty when none.
    static std::string dialog_text(const char *name) {
        // Motif names the shell of a dialog after its child, so "error" is looked up as
        // "error_popup.error".
        Widget d = XtNameToWidget(builder_shell(), (std::string(name) + "_popup." + name).c_str());
        if (!d) return "";
        XmString s = nullptr;
        XtVaGetValues(d, XmNmessageString, &s, nullptr);
        char *t = static_cast<char *>(
            XmStringUnparse(s, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
        std::string out = t ? t : "";
        XtFree(t);
        XmStringFree(s);
        // Reading a dialog also removes it, by destroying its shell. A second call with the same
        // name therefore returns an empty string unless a new dialog has been raised, which lets a
        // loop prove that each pass raised its own.
        XtDestroyWidget(XtParent(d));
        return out;
    }
    // The user's click on a toggle of a radio group: an entry callback
    // carrying an event (with event false: a change made by code).
    static void choose(const char *group_path, const char *toggle, bool event = true) {
        // The path has to end at the row-column itself, because the entry callback belongs to the
        // group and not to the toggle.
        Widget group = XtNameToWidget(builder_shell(), group_path);
        ASSERT_NE(nullptr, group) << group_path;
        Widget t = XtNameToWidget(group, toggle);
        ASSERT_NE(nullptr, t) << toggle;
        // A zeroed event is enough for a setter that only asks whether there is an event at all.
        XEvent ev{};
        // Says that the toggle was switched on. The toggle's own state is not touched here, so a
        // test that later finds it set knows that the builder set it.
        XmToggleButtonCallbackStruct tb{};
        tb.reason = XmCR_VALUE_CHANGED;
        tb.event = &ev;
        tb.set = True;
        XmRowColumnCallbackStruct rc{};
        rc.reason = XmCR_ACTIVATE;
        rc.event = event ? &ev : nullptr;
        rc.widget = t;
        // The group's callback structure carries that of the toggle inside it, as Motif does for a
        // real click, so a callback can look at the toggle's new state.
        rc.callbackstruct = reinterpret_cast<char *>(&tb);
        XtCallCallbacks(group, XmNentryCallback, &rc);
    }
    // Writes the window's image as a binary PPM file.
    static bool screenshot(Widget w, const std::string &path) {
        Display *d = XtDisplay(w);
        XWindowAttributes a;
        // The size comes from the server, so it is the real size of the window and not the one
        // asked for.
        if (!XGetWindowAttributes(d, XtWindow(w), &a)) return false;
        // The window has to be mapped and lie on the screen, otherwise the server answers this
        // request with an error.
        XImage *image = XGetImage(d, XtWindow(w), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!image) return false;
        std::ofstream out(path, std::ios::binary);
        // The header gives width, height and the largest value of a channel. Three bytes per pixel
        // follow, so a window of 640 by 480 adds 921600 bytes.
        out << "P6\n" << a.width << " " << a.height << "\n255\n";
        // Scales one colour of a pixel to 0..255 whatever the depth of the visual. With a red mask
        // of 0xF800 the shift ends at 11 and the mask at 31, so a red of 31 gives 255 and one of
        // 16 gives 16 * 255 / 31 = 131.
        auto channel = [](unsigned long pixel, unsigned long mask) {
            // A mask of zero has no lowest bit to find, and the loop below would never end.
            if (!mask) return 0;
            int shift = 0;
            while (!(mask & 1)) mask >>= 1, ++shift;
            return static_cast<int>(((pixel >> shift) & mask) * 255 / mask);
        };
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                unsigned long p = XGetPixel(image, x, y);
                out.put(static_cast<char>(channel(p, image->red_mask)));
                out.put(static_cast<char>(channel(p, image->green_mask)));
                out.put(static_cast<char>(channel(p, image->blue_mask)));
            }
        // Frees the pixel data together with the image structure.
        XDestroyImage(image);
        return static_cast<bool>(out);
    }
    // Waits for something outside this process, such as a command that was started, while keeping
    // the toolkit alive. Events are handled before each look at the condition, since timers and
    // input sources run only from there. XtAppPending guards the call because XtAppProcessEvent
    // blocks when nothing is waiting.
    static bool pump_until(const std::function<bool()> &cond) {
        return testing_util::eventually(
            [&] {
                while (XtAppPending(AppContext)) XtAppProcessEvent(AppContext, XtIMAll);
                return cond();
            },
            std::chrono::seconds(60));
    }
    // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite. It is static
    // because both of those run without a fixture object.
    static mztest::XvfbDisplay *display;
};
mztest::XvfbDisplay *Builder::display = nullptr;

// Checks the window by its title and its widgets by name, then the scheduler report, the defaults
// and finally an image of the window.
TEST_F(Builder, OpensTitledBuildAJobWithItsFieldsGroupsAndButtons) {
    EXPECT_NE(std::string::npos, display->window_titles("Build a Job").find("Build a Job"));
    for (const char *name : {"Executable", "Priority", "Hold", "Rset", "Comment"})
        EXPECT_NE(nullptr, field(name)) << name;
    for (const char *name :
         {"*JobType_Zorbane", "*Notify_Start", "*Checkpoint_interval", "*Coschedule_yes",
          "*fr3.Nodes", "*fr3.Zorbane", "*actions.Submit", "*actions.Save", "*actions.Close",
          "*Tools_Start_New", "*Edit_Get", "*Help_Builder"})
        EXPECT_NE(nullptr, XtNameToWidget(builder_shell(), name)) << name;
    // The default scheduler's report at opening, and its node fields.
    Widget nodes = XtNameToWidget(builder_shell(), "nodes");
    ASSERT_NE(nullptr, nodes);
    // With the default scheduler the node model cannot be chosen, but the minimum number of nodes
    // can be typed at once. Under BACKFILL it is the reverse, as the nodes dialog test shows.
    EXPECT_FALSE(XtIsSensitive(XtNameToWidget(nodes, "*node_model.input")));
    EXPECT_TRUE(XtIsSensitive(XtNameToWidget(nodes, "*min_nodes.input")));
    // SetUp has cleared the report that was printed when the builder was opened, so the builder is
    // invoked again to print it anew.
    BuildJob(nullptr, nullptr, nullptr);
    EXPECT_NE(std::string::npos,
              tkMessageText().find("The MZ_DEFAULT scheduler is in use, so the following job cmd "
                                   "file keywords are not supported:\n\ttasks_per_node\n"
                                   "\ttotal_tasks\n\tblocking\n\ttask_geometry.\n"))
        << tkMessageText();
    // The defaults.
    menu("*Edit_Defaults");
    EXPECT_EQ("/dev/null", shown("Stdin"));
    // The default has to be in the step as well as in the widget, so one of the two files is
    // checked in each place.
    EXPECT_EQ("/dev/null", First_Proc->output);
    // A screenshot of the window, kept with the test output.
    flush();
    std::string shot = std::string(MIROZ_BINARY_DIR) + "/miroz_monitor/builder_window.ppm";
    EXPECT_TRUE(screenshot(builder_shell(), shot));
    std::cout << "screenshot: " << shot << "\n";
}

// Moves between two steps and checks that leaving a step stores its fields and that arriving shows
// what was stored.
TEST_F(Builder, TypedFieldsSurviveNextAndPrevious) {
    type("Executable", "/bin/first");
    type("Priority", "7");
    // Adding a step first stores the typed fields in the step being left, then makes the new blank
    // step the current one.
    menu("*Edit_Add");
    EXPECT_EQ(2, Total_Num_Steps);
    EXPECT_EQ("", shown("Executable"));
    type("Executable", "/bin/second");
    menu("*Edit_Previous");
    EXPECT_EQ("/bin/first", shown("Executable"));
    EXPECT_EQ("7", shown("Priority"));
    menu("*Edit_Next");
    EXPECT_EQ("/bin/second", shown("Executable"));
    // BuilderProcs is the step on display and First_Proc the head of the list, so after Next they
    // are two different steps.
    EXPECT_EQ("/bin/second", BuilderProcs->executable);
    EXPECT_EQ(7, First_Proc->user_priority);
    // Step 2 is the last, so Next stays there and raises an error. Last raises a dialog with
    // another name, whose text ends in a full stop.
    menu("*Edit_Next");
    EXPECT_EQ("This is the last step", dialog_text("error"));
    menu("*Edit_Last");
    EXPECT_EQ("This is the last step.", dialog_text("last_step"));
    menu("*Tools_What_Num");
    EXPECT_EQ("Currently displaying Step # 2", dialog_text("num_step"));
}

TEST_F(Builder, GoToStepRefusesWhatIsOutOfRange) {
    // Gives two steps with the second on display, so 1 and 2 are the valid numbers and "3" is the
    // first one past the end. Step_Num has to stay 2 through each refusal.
    menu("*Edit_Add");
    for (const char *text : {"0", "-1", "abc", "3"}) {
        check_step_num(text);
        EXPECT_EQ("Step Number is out of range.", dialog_text("error")) << text;
        EXPECT_EQ(2, Step_Num) << text;
    }
    check_step_num("1");
    EXPECT_EQ(1, Step_Num);
    // No dialog may be left after a valid number; dialog_text returns an empty string when there
    // is none.
    EXPECT_EQ("", dialog_text("error"));
}

// The job name and the script belong to the job but are kept in its first step, so they have to
// move whenever another step becomes the first.
TEST_F(Builder, DeletingTheFirstOfTwoStepsKeepsTheJobNameAndAddFirstMovesTheScript) {
    cmdSetJobName("myjob");
    First_Proc->script_lines = {"echo one\n"};
    type("Executable", "/bin/a");
    menu("*Edit_Add");
    type("Executable", "/bin/b");
    // Delete acts on the step on display, and after Edit_Add that is the second one.
    check_step_num("1");
    // This only raises the question. The step goes when the Ok callback of the warning runs.
    menu("*Edit_Delete");
    Widget warning = XtNameToWidget(builder_shell(), "warning_popup.warning");
    ASSERT_NE(nullptr, warning);
    XtCallCallbacks(warning, XmNokCallback, nullptr);
    EXPECT_EQ(1, Total_Num_Steps);
    EXPECT_EQ("myjob", First_Proc->job_name);
    // The surviving step has become both the first and the displayed one, so the field has to
    // change from /bin/a to /bin/b.
    EXPECT_EQ("/bin/b", shown("Executable"));
    XtDestroyWidget(XtParent(warning));

    // The script can move to the new first step only if the deletion above had passed it on to the
    // step with /bin/b. That step is now next_step and must be left without a copy, or the script
    // would be there twice.
    menu("*Edit_AddFirst");
    EXPECT_EQ(2, Total_Num_Steps);
    EXPECT_EQ(std::vector<std::string>{"echo one\n"}, First_Proc->script_lines);
    EXPECT_TRUE(First_Proc->next_step->script_lines.empty());
}

TEST_F(Builder, ChoosingTheZorbaneJobTypeGreysTheNodesButton) {
    choose("*JobType.input", "JobType_Zorbane");
    // The code 2 stands for the Zorbane type in the step; the setter stores it in the same
    // callback that greys one button and frees the other.
    EXPECT_EQ(2, BuilderProcs->job_type_code);
    EXPECT_FALSE(XtIsSensitive(XtNameToWidget(builder_shell(), "*fr3.Nodes")));
    EXPECT_TRUE(XtIsSensitive(XtNameToWidget(builder_shell(), "*fr3.Zorbane")));
    // A change made by code runs no setter.
    choose("*JobType.input", "JobType_Serial", false);
    // The group was told of JobType_Serial with a null event, so the code stays at 2. Without that
    // distinction, code that updates the toggles to show a step would write back into the step.
    EXPECT_EQ(2, BuilderProcs->job_type_code);
}

TEST_F(Builder, TheNodesDialogOpensTheChosenModelsFieldsAndReportsOncePerPass) {
    // Under MZ_DEFAULT the node model is greyed, so another scheduler is needed here. The widgets
    // follow the new type only after Set_Fields.
    config_info.scheduler_type = "BACKFILL";
    Set_Fields();
    choose("*JobType.input", "JobType_Parallel");
    Widget nodes = XtNameToWidget(builder_shell(), "*fr3.Nodes");
    ASSERT_TRUE(XtIsSensitive(nodes));
    XtCallCallbacks(nodes, XmNactivateCallback, nullptr);
    Widget dialog = XtNameToWidget(builder_shell(), "nodes");
    ASSERT_NE(nullptr, dialog);
    auto node_field = [&](const char *name) {
        return XtNameToWidget(dialog, (std::string("*") + name + ".input").c_str());
    };
    // No model has been chosen yet, so there is no telling which node fields apply, and they stay
    // grey.
    EXPECT_FALSE(XtIsSensitive(node_field("min_nodes")));
    // Model 1 uses a node count with tasks per node; total_tasks belongs to another way of giving
    // the size and stays grey.
    choose("*node_model.input", "NodeModel_TPN");
    EXPECT_EQ(1, BuilderProcs->node_model);
    EXPECT_TRUE(XtIsSensitive(node_field("min_nodes")));
    EXPECT_TRUE(XtIsSensitive(node_field("tasks_per_node")));
    EXPECT_FALSE(XtIsSensitive(node_field("total_tasks")));
    // The maximum of 2 is below the minimum of 4 on purpose, to make the commit pass complain.
    XmTextFieldSetString(node_field("max_nodes"), const_cast<char *>("2"));
    XmTextFieldSetString(node_field("min_nodes"), const_cast<char *>("4"));
    XmTextFieldSetString(node_field("tasks_per_node"), const_cast<char *>("8"));
    press_enter();
    press_enter();
    // The values are stored even though the pair is reported, so the user can correct one of them
    // and not type both again.
    EXPECT_EQ(4, BuilderProcs->node_min);
    EXPECT_EQ(2, BuilderProcs->node_max);
    EXPECT_EQ("8", BuilderProcs->tasks_per_node);
    // Looked up below the nodes dialog and not below the builder shell: the message appears on the
    // dialog that holds the bad value.
    Widget error = XtNameToWidget(dialog, "error_popup.error");
    ASSERT_NE(nullptr, error);
    XtDestroyWidget(XtParent(error));
    // The values survive a step away and back.
    menu("*Edit_Add");
    // The nodes dialog stays open during navigation and has to follow the current step. The new
    // step has no minimum, so the field is blank until Previous brings back the 4.
    char *cleared = XmTextFieldGetString(node_field("min_nodes"));
    EXPECT_STREQ("", cleared);
    XtFree(cleared);
    menu("*Edit_Previous");
    char *shown_min = XmTextFieldGetString(node_field("min_nodes"));
    EXPECT_STREQ("4", shown_min);
    XtFree(shown_min);
    choose("*JobType.input", "JobType_Zorbane");
    XtPopdown(dialog);
    // SetUp resets the steps but not config_info, and other tests count on this type.
    config_info.scheduler_type = "MZ_DEFAULT";
}

// Gives a shape with too few dimensions and then a full one, and checks the stored shape and the
// message after each pass.
TEST_F(Builder, TheZorbaneDialogReportsABadShapeOnItselfOncePerPass) {
    choose("*JobType.input", "JobType_Zorbane");
    menu("*fr3.Zorbane");
    Widget zb = XtNameToWidget(builder_shell(), "zb");
    ASSERT_NE(nullptr, zb);
    Widget shape = XtNameToWidget(zb, "*shape.input");
    // The shape can be typed only when the request is made by shape, which is stored as request 2.
    EXPECT_FALSE(XtIsSensitive(shape));
    choose("*zb_select.input", "ZB_ByShape");
    EXPECT_TRUE(XtIsSensitive(shape));
    EXPECT_EQ(2, BuilderProcs->zb_request);
    // "2x2" gives two dimensions where three are needed, so nothing is stored and the third one
    // reads 0. "2x2x4" further down is complete and puts 4 there.
    XmTextFieldSetString(shape, const_cast<char *>("2x2"));
    press_enter();
    EXPECT_EQ(0, BuilderProcs->zb_shape[2]);
    Widget error = XtNameToWidget(zb, "error_popup.error");
    ASSERT_NE(nullptr, error);
    XmString str = nullptr;
    XtVaGetValues(error, XmNmessageString, &str, nullptr);
    char *t = static_cast<char *>(
        XmStringUnparse(str, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    EXPECT_STREQ("2539-117 The Zorbane Shape, 2x2, is not valid.", t);
    XtFree(t);
    XmStringFree(str);
    // The shell has to go before the next pass, or the check for no error after the good shape
    // would find this old dialog.
    XtDestroyWidget(XtParent(error));
    XmTextFieldSetString(shape, const_cast<char *>("2x2x4"));
    press_enter();
    EXPECT_EQ(4, BuilderProcs->zb_shape[2]);
    EXPECT_EQ(nullptr, XtNameToWidget(zb, "error_popup.error"));
    XtPopdown(zb);
}

// Follows a submission from the typed field to the command's argument, the mode and text of the
// file it is handed, and the removal of that file.
TEST_F(Builder, SubmitHandsAPrivateFileToMzsubmitAndRemovesItAfterwards) {
    // A stand-in mzsubmit on the search path records its arguments, the
    // file's mode and its text.
    mztest::TempDir dir("mzbuilder");
    std::string bin = dir.path() + "/bin";
    mkdir(bin.c_str(), 0755);
    // The stream is a temporary that is closed at the end of the statement, so the script is
    // complete on disk before it is made executable and run.
    std::ofstream(bin + "/mzsubmit") << "#!/bin/sh\n"
                                        "echo \"$#:$1\" > \""
                                     << dir.path()
                                     << "/args\"\n"
                                        "stat -c %a \"$1\" > \""
                                     << dir.path()
                                     << "/mode\"\n"
                                        "cat \"$1\" > \""
                                     << dir.path() << "/copy\"\n";
    chmod((bin + "/mzsubmit").c_str(), 0755);
    // Copied into a string because the pointer from getenv may no longer be valid after the setenv
    // below.
    std::string old_path = getenv("PATH");
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    type("Executable", "/bin/submitted");
    menu("*actions.Submit");
    // PATH is put back as soon as the callback returns, so the command has to be started inside
    // the callback to be found.
    setenv("PATH", old_path.c_str(), 1);
    // The name holds this process's number; for process 1234 it is /tmp/CON1234.0.cmd.
    std::string name = "/tmp/CON" + std::to_string(getpid()) + ".0.cmd";
    // The file going away is the sign that the command has finished with it, so only then are the
    // recorded arguments, mode and copy read.
    ASSERT_TRUE(pump_until([&] { return access(name.c_str(), F_OK) != 0; }))
        << "the submission file stays";
    // Exactly one argument, the file name, is passed.
    EXPECT_EQ("1:" + name + "\n", mztest::read_file(dir.path() + "/args"));
    // Mode 600 lets only the owner read or write the file while it lies in the shared /tmp.
    EXPECT_EQ("600\n", mztest::read_file(dir.path() + "/mode"));
    EXPECT_NE(std::string::npos,
              mztest::read_file(dir.path() + "/copy").find("# @ executable = /bin/submitted\n"));
}

TEST_F(Builder, SubmitAJobSubmitsTheChosenFileFromItsDirectory) {
    mztest::TempDir dir("mzbuilder");
    std::string bin = dir.path() + "/bin";
    mkdir(bin.c_str(), 0755);
    // Records the number of arguments, the first of them and the directory the command runs in,
    // separated by colons.
    std::ofstream(bin + "/mzsubmit") << "#!/bin/sh\n"
                                        "echo \"$#:$1:$(pwd)\" > \""
                                     << dir.path() << "/args\"\n";
    chmod((bin + "/mzsubmit").c_str(), 0755);
    // A name a shell would take apart stays one argument.
    std::string file = dir.path() + "/my job;touch x.cmd";
    std::ofstream(file) << "# @ queue\n";
    char before[PATH_MAX];
    // The submission moves this process into the directory of the chosen file. The old directory
    // is kept so that the test can go back before the temporary one disappears.
    ASSERT_NE(nullptr, getcwd(before, sizeof before));
    std::string old_path = getenv("PATH");
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    Widget item = XtNameToWidget(toplevel, "*job_status*File_Submit_Job");
    ASSERT_NE(nullptr, item);
    XtCallCallbacks(item, XmNactivateCallback, nullptr);
    ASSERT_NE(nullptr, submit_dialog_shell());
    Widget box = XtNameToWidget(submit_dialog_shell(), "submit");
    ASSERT_NE(nullptr, box);
    // The callback below gets null call data, so the handler has to take the file name from this
    // text field.
    XmTextSetString(XmFileSelectionBoxGetChild(box, XmDIALOG_TEXT),
                    const_cast<char *>(file.c_str()));
    XtCallCallbacks(box, XmNokCallback, nullptr);
    setenv("PATH", old_path.c_str(), 1);
    // An empty read means that the script has not written its line yet. The submitted file is the
    // user's own and is not removed, so its absence cannot serve as the signal here.
    ASSERT_TRUE(pump_until([&] { return !mztest::read_file(dir.path() + "/args").empty(); }));
    EXPECT_EQ("1:" + file + ":" + dir.path() + "\n", mztest::read_file(dir.path() + "/args"));
    // Had the name gone through a shell, the part after the semicolon would have run as a command
    // and created x.cmd in this directory.
    EXPECT_NE(0, access((dir.path() + "/x.cmd").c_str(), F_OK));
    EXPECT_EQ(0, access(file.c_str(), F_OK)) << "the user's file stays";
    EXPECT_NE(std::string::npos, tkMessageText().find("Submitting " + file));
    ASSERT_EQ(0, chdir(before));
    XtPopdown(submit_dialog_shell());
}

// Saves to a new name, saves again over the existing file, then reads the file back into blank
// steps.
TEST_F(Builder, SaveAsksBeforeOverwritingAndRestoreShowsTheFile) {
    mztest::TempDir dir("mzbuilder");
    std::string file = dir.path() + "/job.cmd";
    type("Executable", "/bin/saved");
    type("Comment", "first & only");
    menu("*actions.Save");
    // Stands for the name chosen in the save dialog. The file does not exist yet, so it is written
    // at once without a question.
    check_for_file(file.c_str());
    EXPECT_NE(std::string::npos, mztest::read_file(file).find("# @ executable = /bin/saved\n"));
    EXPECT_NE(std::string::npos, tkMessageText().find("File " + file + " was written."));
    type("Executable", "/bin/other");
    // Now the file exists, so this call only raises the warning. The old /bin/saved has to stay in
    // the file until Ok is pressed.
    check_for_file(file.c_str());
    Widget warning = XtNameToWidget(builder_shell(), "warning_popup.warning");
    ASSERT_NE(nullptr, warning);
    EXPECT_NE(std::string::npos, mztest::read_file(file).find("/bin/saved"));
    XtCallCallbacks(warning, XmNokCallback, nullptr);
    XtDestroyWidget(XtParent(warning));
    EXPECT_NE(std::string::npos, mztest::read_file(file).find("/bin/other"));

    // Starts from blank steps and widgets, so the values seen after the restore can only have come
    // from the file. The comment with its blanks and ampersand must come back unchanged.
    fresh_procs();
    Set_Fields();
    EXPECT_EQ("", shown("Executable"));
    // Reading fills the steps only; the widgets show them after Set_Fields.
    ASSERT_TRUE(read_input_file(file));
    Set_Fields();
    EXPECT_EQ("/bin/other", shown("Executable"));
    EXPECT_EQ("first & only", shown("Comment"));
}

TEST_F(Builder, TheScriptDialogSetsTheJobScriptAndViewLeavesNoFileBehind) {
    menu("*Tools_Script");
    Widget script = XtNameToWidget(builder_shell(), "script");
    ASSERT_NE(nullptr, script);
    Widget text = XtNameToWidget(script, "*text_w");
    ASSERT_NE(nullptr, text);
    // The last line has no newline of its own. The stored script still ends each line with one, so
    // this text becomes "echo a\n" and "echo b\n".
    XmTextSetString(text, const_cast<char *>("echo a\necho b"));
    XtCallCallbacks(XtNameToWidget(script, "*Ok"), XmNactivateCallback, nullptr);
    EXPECT_EQ((std::vector<std::string>{"echo a\n", "echo b\n"}), First_Proc->script_lines);
    EXPECT_NE(std::string::npos, tkMessageText().find("Job script has been created."));
    // Empty text means no script at all, not a script with one empty line. As a script existed
    // before, the message speaks of a change this time.
    XmTextSetString(text, const_cast<char *>(""));
    XtCallCallbacks(XtNameToWidget(script, "*Ok"), XmNactivateCallback, nullptr);
    EXPECT_TRUE(First_Proc->script_lines.empty());
    EXPECT_NE(std::string::npos, tkMessageText().find("Current job script has been changed."));
    XtPopdown(script);

    // Counts the entries of /tmp whose names begin with the seven characters "xmiroz_".
    auto view_files = [] {
        int n = 0;
        if (DIR *d = opendir("/tmp")) {
            while (struct dirent *e = readdir(d)) n += strncmp(e->d_name, "xmiroz_", 7) == 0;
            closedir(d);
        }
        return n;
    };
    // The count before is compared with the count after, so files already lying in /tmp do not
    // disturb the test.
    int before = view_files();
    type("Executable", "/bin/viewed");
    First_Proc->script_lines = {"echo viewed\n"};
    menu("*Tools_View_Job");
    EXPECT_NE(std::string::npos, details_text().find("# @ executable = /bin/viewed"));
    EXPECT_NE(std::string::npos, details_text().find("echo viewed"));
    EXPECT_EQ(before, view_files());
}

// Fills two fields of the dialog and follows them through the step into the requirements line of
// the job text.
TEST_F(Builder, TheRequirementsDialogsFieldsReachTheWrittenExpression) {
    menu("*fr3.Requirements");
    Widget req = XtNameToWidget(builder_shell(), "requirements");
    ASSERT_NE(nullptr, req);
    XmTextFieldSetString(XtNameToWidget(req, "*Memory.input"), const_cast<char *>("512"));
    XmTextFieldSetString(XtNameToWidget(req, "*Machines.input"), const_cast<char *>("a b"));
    // Leaving the step stores the dialog's fields and coming back shows them again, so both
    // directions are covered before the text is written.
    menu("*Edit_Add");
    menu("*Edit_Previous");
    char *shown_memory = XmTextFieldGetString(XtNameToWidget(req, "*Memory.input"));
    EXPECT_STREQ("512", shown_memory);
    XtFree(shown_memory);
    // The memory value becomes a lower bound, and the two machine names in one field become a
    // quoted list: "a b" is written as {"a" "b"}.
    std::string text = builder_job_text(First_Proc, "BACKFILL", nullptr);
    EXPECT_NE(std::string::npos,
              text.find("# @ requirements =  (Memory >= 512) && (Machine == {\"a\" \"b\"} )\n"))
        << text;
    XtPopdown(req);
}

TEST_F(Builder, ClassChoicesComeFromTheLongClassListing) {
    mztest::TempDir dir("mzbuilder");
    std::string bin = dir.path() + "/bin";
    mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/mzclass")
        << "#!/bin/sh\n"
           "if [ \"$1\" = -l ] && [ -n \"$2\" ]; then echo \"details of $2\"; exit 0; fi\n"
           "if [ \"$1\" = -l ]; then\n"
           "  for c in small large night; do\n"
           "    echo =============== Class $c ===============\n"
           "    echo \"                Name: $c\"\n"
           "    echo \"            Priority: 0\"\n"
           "  done\n"
           "  exit 0\n"
           "fi\n"
           "echo 'Name MaxJobCPU'\necho small\necho large\necho night\n";
    chmod((bin + "/mzclass").c_str(), 0755);
    std::string old_path = getenv("PATH");
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    menu("*Class_Choice");
    Widget box = XtNameToWidget(builder_shell(), "class_select_popup.class_select");
    ASSERT_NE(nullptr, box);
    int count = 0;
    XtVaGetValues(box, XmNlistItemCount, &count, nullptr);
    // The long listing names small, large and night, so three items are expected; the header and
    // priority lines must not turn into choices.
    EXPECT_EQ(3, count);
    XmSelectionBoxCallbackStruct cb{};
    cb.reason = XmCR_OK;
    // Only the first word of the chosen item is the class, so "large and more" puts "large" into
    // the field.
    cb.value = XmStringCreateLocalized(const_cast<char *>("large and more"));
    XtCallCallbacks(box, XmNokCallback, &cb);
    EXPECT_EQ("large", shown("Class"));
    XmStringFree(cb.value);
    // Apply shows the details of the selected class, where Ok takes the class over into the
    // builder.
    cb.reason = XmCR_APPLY;
    cb.value = XmStringCreateLocalized(const_cast<char *>("night"));
    XtCallCallbacks(box, XmNapplyCallback, &cb);
    XmStringFree(cb.value);
    EXPECT_NE(std::string::npos, details_text().find("details of night"));
    // The box has to go now, since the last check looks for it by name and expects none.
    XtDestroyWidget(XtParent(box));
    // No classes: the message and no box.
    std::ofstream(bin + "/mzclass") << "#!/bin/sh\necho 'mzclass: no classes' >&2\n";
    // The script was overwritten in place and keeps its mode, so it runs without another chmod. It
    // now prints only to standard error, which leaves no classes to offer.
    menu("*Class_Choice");
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(nullptr, XtNameToWidget(builder_shell(), "class_select_popup.class_select"));
    EXPECT_NE(std::string::npos, tkMessageText().find("2539-146 No Class Choices are available"));
}

TEST_F(Builder, SetterMessagesReachTheMessageArea) {
    type("Priority", "250");
    // Stands for Enter in the field, which runs the setter at once without a move to another step.
    // The value 250 is above the limit, so 100 is stored and a message tells the user.
    XtCallCallbacks(field("Priority"), XmNactivateCallback, nullptr);
    EXPECT_EQ(100, BuilderProcs->user_priority);
    EXPECT_NE(std::string::npos,
              tkMessageText().find(
                  "2539-069 The maximum value for user priority, 100, is used instead of 250"));
}

}  // namespace

namespace {

// The user's click on a check box toggle.
void click(Widget toggle, bool set) {
    XEvent ev{};
    // False changes the state without running callbacks, so they run just once, from the call
    // below, and with an event that marks a user's click.
    XmToggleButtonSetState(toggle, set, False);
    XmToggleButtonCallbackStruct tb{};
    tb.reason = XmCR_VALUE_CHANGED;
    tb.event = &ev;
    tb.set = set;
    XtCallCallbacks(toggle, XmNvalueChangedCallback, &tb);
}

// Takes the MPI panel through a refused commit, a full statement, a change of step and the shared
// setting.
TEST_F(Builder, TheNetworkDialogsPanelsStoreAndShowTheStatements) {
    choose("*JobType.input", "JobType_Parallel");
    menu("*fr3.Network");
    Widget net = XtNameToWidget(builder_shell(), "network");
    ASSERT_NE(nullptr, net);
    Widget mpi = XtNameToWidget(net, "*MPICK.button_0");
    ASSERT_NE(nullptr, mpi);
    Widget combo_text = XtNameToWidget(net, "*MPICB*Text");
    ASSERT_NE(nullptr, combo_text);
    // The options of a protocol are greyed until its check box is set.
    EXPECT_FALSE(XtIsSensitive(XtNameToWidget(net, "*MPIradio")));
    click(mpi, true);
    EXPECT_TRUE(XtIsSensitive(XtNameToWidget(net, "*MPIradio")));
    EXPECT_EQ("MPI", BuilderProcs->network_mpi);
    // Without an adapter the commit pass refuses the protocol.
    press_enter();
    EXPECT_EQ(1, found_errors);
    // Does what dialog_text does, but below the network dialog, where this message is raised. An
    // absent dialog gives an empty string and so fails the comparison.
    EXPECT_EQ("You must select or enter a value for the Adapter/Network Selection Box.", [&] {
        Widget d = XtNameToWidget(net, "error_popup.error");
        if (!d) return std::string();
        XmString s = nullptr;
        XtVaGetValues(d, XmNmessageString, &s, nullptr);
        char *t = static_cast<char *>(
            XmStringUnparse(s, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
        std::string out = t ? t : "";
        XtFree(t);
        XmStringFree(s);
        XtDestroyWidget(XtParent(d));
        return out;
    }());
    XmTextFieldSetString(combo_text, const_cast<char *>("sn_all"));
    choose("*network*MPI_Usage.input", "MPI_Not_Shared");
    choose("*network*MPI_Mode.input", "MPI_US");
    choose("*network*MPI_Level.input", "MPI_High");
    XmTextFieldSetString(XtNameToWidget(net, "*MPI_Instances.input"), const_cast<char *>("2"));
    XmTextFieldSetString(XtNameToWidget(net, "*MPI_RcxtBlocks.input"), const_cast<char *>("3"));
    // Leaving the step commits the panel, which passes now that an adapter is given.
    menu("*Edit_Add");
    // The new step has no network; the panel shows that.
    EXPECT_FALSE(XmToggleButtonGetState(mpi));
    menu("*Edit_Previous");
    EXPECT_TRUE(XmToggleButtonGetState(mpi));
    // choose() never sets a toggle itself, so this state shows that the panel was filled from the
    // stored statement.
    EXPECT_TRUE(XmToggleButtonGetState(XtNameToWidget(net, "*MPI_US")));
    std::string text = builder_job_text(First_Proc, "BACKFILL", nullptr);
    // The fields are written in a fixed order: adapter, usage, mode, level, then the instances and
    // the receive blocks with their names.
    EXPECT_NE(std::string::npos,
              text.find("# @ network.MPI = sn_all,not_shared,US,high,instances=2,rcxtblocks=3\n"))
        << text;
    // Shared windows grey the VOLI panel and rename the MPI toggle.
    Widget share = XtNameToWidget(net, "*MPICKmpi_voli.button_0");
    ASSERT_NE(nullptr, share);
    // One shared setting serves both protocols, so the separate VOLI panel is greyed and the MPI
    // toggle gets the joint name. The last click undoes both.
    click(share, true);
    EXPECT_FALSE(XtIsSensitive(XtNameToWidget(net, "*VOLI")));
    XmString label = nullptr;
    XtVaGetValues(mpi, XmNlabelString, &label, nullptr);
    char *l = static_cast<char *>(
        XmStringUnparse(label, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    EXPECT_STREQ("MPI_VOLI", l);
    XtFree(l);
    XmStringFree(label);
    EXPECT_EQ(1, BuilderProcs->network_mpi_voli);
    click(share, false);
    EXPECT_TRUE(XtIsSensitive(XtNameToWidget(net, "*VOLI")));
    XtPopdown(net);
}

TEST_F(Builder, AnAdapterRequirementIsRefusedOnlyWhileAProtocolIsChosen) {
    choose("*JobType.input", "JobType_Parallel");
    menu("*fr3.Network");
    Widget net = XtNameToWidget(builder_shell(), "network");
    ASSERT_NE(nullptr, net);
    // One configured adapter: the protocols can be chosen.
    std::vector<std::string> was = network_choices;
    // Replaces the adapter list for this test; the old one is kept in was and put back at the end.
    network_choices = {"en0"};
    click(XtNameToWidget(net, "*MPICK.button_0"), true);
    EXPECT_TRUE(is_net_set());
    const char *adapter = "(Adapter == \"ethernet\")";
    // Refused because a protocol has been chosen: the requirement must not name an adapter as
    // well, so the expression stays empty.
    cmdSetRequirement(adapter);
    EXPECT_TRUE(BuilderProcs->req_expression.empty());
    Widget req = XtNameToWidget(builder_shell(), "requirements");
    // The message is raised on the requirements dialog even though the builder's network dialog
    // was the one in use.
    Widget d = req ? XtNameToWidget(req, "error_popup.error") : nullptr;
    ASSERT_NE(nullptr, d);
    XtDestroyWidget(XtParent(d));
    XtPopdown(req);
    // A serial step has no protocol, whatever network statement the step
    // still keeps from before.
    choose("*JobType.input", "JobType_Serial");
    // The statement is still stored, so is_net_set has to look at the job type too and not just at
    // the text. With no protocol in force, the same requirement is now accepted.
    EXPECT_FALSE(BuilderProcs->network_mpi.empty());
    EXPECT_FALSE(is_net_set());
    cmdSetRequirement(adapter);
    EXPECT_EQ(adapter, BuilderProcs->req_expression);
    choose("*JobType.input", "JobType_Parallel");
    // Undone while the type is parallel again.
    click(XtNameToWidget(net, "*MPICK.button_0"), false);
    network_choices = was;
    XtPopdown(net);
}

TEST_F(Builder, AProtocolCannotBeChosenWhileTheRequirementNamesAnAdapter) {
    choose("*JobType.input", "JobType_Parallel");
    menu("*fr3.Network");
    Widget net = XtNameToWidget(builder_shell(), "network");
    ASSERT_NE(nullptr, net);
    // Set by hand in place of a requirement that names an adapter, and put back right after the
    // click so that no other test sees it.
    found_adapter = 1;
    Widget voli = XtNameToWidget(net, "*VOLICK.button_0");
    click(voli, true);
    found_adapter = 0;
    // click() had already switched the toggle on, so the refusing callback must have switched it
    // off again to match the empty statement.
    EXPECT_FALSE(XmToggleButtonGetState(voli));
    EXPECT_TRUE(BuilderProcs->network_voli.empty());
    Widget req = XtNameToWidget(builder_shell(), "requirements");
    Widget d = XtNameToWidget(req, "error_popup.error");
    ASSERT_NE(nullptr, d);
    XtDestroyWidget(XtParent(d));
    XtPopdown(req);
    XtPopdown(net);
}

// Returns the label without its line breaks, so a label of two lines comes back as one run of
// text. Both the compound string and the unparsed text are copies that are freed here.
std::string label_of(Widget w) {
    XmString label = nullptr;
    XtVaGetValues(w, XmNlabelString, &label, nullptr);
    char *l = static_cast<char *>(
        XmStringUnparse(label, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string out = l ? l : "";
    XtFree(l);
    XmStringFree(label);
    return out;
}

// Opens the selection dialog through its button, sets the named toggles
// and presses Ok.
void select_clusters(Widget on, Widget opener, std::vector<const char *> names) {
    // The dialog is looked up below the widget passed as on, since the builder and the submit
    // dialog each raise their own.
    XtCallCallbacks(opener, XmNactivateCallback, nullptr);
    Widget launch = XtNameToWidget(on, "launch");
    ASSERT_NE(nullptr, launch);
    Widget box = XtNameToWidget(launch, "*cluster_select_box");
    ASSERT_NE(nullptr, box);
    // Setting the toggles runs no callbacks; the choice is read when Ok is pressed.
    for (const char *n : names) XmToggleButtonSetState(XtNameToWidget(box, n), True, False);
    XtCallCallbacks(XtNameToWidget(launch, "*Ok"), XmNactivateCallback, nullptr);
    // Ok destroys the dialog, so each call begins with a new one in which earlier choices have to
    // be shown afresh or cleared.
    EXPECT_EQ(nullptr, XtNameToWidget(on, "launch"));
}

TEST_F(Builder, SetClusterAndChangeClusterSetTheListsAndTheirLabels) {
    config_info.cluster_names = {"c1", "c2"};
    Widget submit = XtNameToWidget(builder_shell(), "*Submit");
    Widget item = XtNameToWidget(builder_shell(), "*Tools_Set_Cluster");
    ASSERT_NE(nullptr, item);
    EXPECT_EQ("Set Cluster", label_of(item));
    // "any" wins over named clusters: with c1, c2 and any set, the list is just "any".
    select_clusters(builder_shell(), item, {"c1", "c2", "any"});
    EXPECT_EQ("any", First_Proc->cluster_list);
    EXPECT_EQ("Submit to any cluster", label_of(submit));
    EXPECT_NE(std::string::npos, tkMessageText().find("Setting cluster list to any"));
    select_clusters(builder_shell(), item, {"c2"});
    // Each named cluster is followed by a blank, also the last one.
    EXPECT_EQ("c2 ", First_Proc->cluster_list);
    // Two lines: "Submit to" and the list.
    EXPECT_EQ("Submit toc2  ", label_of(submit));
    XmString two = nullptr;
    XtVaGetValues(submit, XmNlabelString, &two, nullptr);
    // The unparsed text above does not show the line break, so the lines are counted on the
    // compound string itself.
    EXPECT_EQ(2, XmStringLineCount(two));
    XmStringFree(two);
    select_clusters(builder_shell(), item, {});
    EXPECT_TRUE(First_Proc->cluster_list.empty());
    EXPECT_EQ("Submit", label_of(submit));

    Widget file_menu = XtNameToWidget(toplevel, "*job_status*File_Submit_Job");
    ASSERT_NE(nullptr, file_menu);
    XtCallCallbacks(file_menu, XmNactivateCallback, nullptr);
    Widget change = XtNameToWidget(submit_dialog_shell(), "*Change_Cluster");
    ASSERT_NE(nullptr, change);
    select_clusters(submit_dialog_shell(), change, {"c1"});
    EXPECT_EQ("c1 ", submit_cluster);
    // The title belongs to the shell and is not a copy, so it is not freed, and it is fetched
    // again after each change.
    char *title = nullptr;
    XtVaGetValues(submit_dialog_shell(), XmNtitle, &title, nullptr);
    EXPECT_STREQ("Submit a job to c1  ", title);
    select_clusters(submit_dialog_shell(), change, {});
    EXPECT_TRUE(submit_cluster.empty());
    XtVaGetValues(submit_dialog_shell(), XmNtitle, &title, nullptr);
    EXPECT_STREQ("Submit a job", title);
    XtPopdown(submit_dialog_shell());
    // The cluster names are shared configuration and would otherwise stay in force for later
    // tests.
    config_info.cluster_names.clear();
}

TEST_F(Builder, TheClusterFileWindowStoresFullRowsAndRefusesAHalfRow) {
    menu("*Cluster_Input");
    Widget win = cluster_files_window(true);
    ASSERT_NE(nullptr, win);
    Widget labels[2] = {XtNameToWidget(win, "*lrowcolumn.label"),
                        XtNameToWidget(win, "*rrowcolumn.label")};
    // The label has 20 characters followed by 16 blanks, 36 in all.
    EXPECT_EQ(std::string("Copy from local file").append(16, ' '), label_of(labels[0]));
    auto set = [&](const char *name, const char *text) {
        Widget w = XtNameToWidget(win, name);
        ASSERT_NE(nullptr, w) << name;
        XmTextFieldSetString(w, const_cast<char *>(text));
    };
    set("*l1", "/l/1");
    set("*r1", "/r/1");
    set("*l3", "/l/3");
    set("*r3", "/r/3");
    // Rows 1 and 3 are full and row 2 is blank. Closing stores the two full rows one after the
    // other, so row 3 becomes the second entry, and the window shows it in row 2 from then on.
    XtCallCallbacks(XtNameToWidget(win, "*Close"), XmNactivateCallback, nullptr);
    EXPECT_EQ(2, BuilderProcs->cluster_input_file_count);
    EXPECT_EQ("/l/3,/r/3", BuilderProcs->cluster_input_file[1]);
    EXPECT_EQ("/l/1,/r/1", shown("ClusterInput"));
    char *row2 = XmTextFieldGetString(XtNameToWidget(win, "*l2"));
    char *row3 = XmTextFieldGetString(XtNameToWidget(win, "*l3"));
    EXPECT_STREQ("/l/3", row2);
    EXPECT_STREQ("", row3);
    XtFree(row2);
    XtFree(row3);
    // Add a row, then fill only its local path.
    XtCallCallbacks(XtNameToWidget(win, "*Add_Row"), XmNactivateCallback, nullptr);
    set("*l11", "/l/11");
    XtCallCallbacks(XtNameToWidget(win, "*Close"), XmNactivateCallback, nullptr);
    Widget d = XtNameToWidget(win, "error_popup.error");
    ASSERT_NE(nullptr, d);
    XtDestroyWidget(XtParent(d));
    // A row with one path is refused as a whole, and the two entries stored earlier are left as
    // they were.
    EXPECT_EQ(2, BuilderProcs->cluster_input_file_count);
    set("*l11", "");
    // With the half row blank again the window closes without an error.
    XtCallCallbacks(XtNameToWidget(win, "*Close"), XmNactivateCallback, nullptr);
    // Emptying the builder field drops the first entry; the second shows.
    type("ClusterInput", "");
    // Runs the commit pass. The builder field stands for the first entry only, so blanking it
    // removes that one and moves /l/3,/r/3 to the front.
    press_enter();
    EXPECT_EQ(1, BuilderProcs->cluster_input_file_count);
    EXPECT_EQ("/l/3,/r/3", shown("ClusterInput"));
    std::string text = builder_job_text(First_Proc, "BACKFILL", nullptr);
    EXPECT_NE(std::string::npos, text.find("# @ cluster_input_file = /l/3,/r/3\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("/l/1")) << text;
}

TEST_F(Builder, FeatureAndPoolChoicesFollowTheConfiguration) {
    builder_info.features = {"f1", "f2"};
    builder_info.feature_count = 2;
    builder_info.pool_count = 1;
    // Opening the builder again makes the buttons follow the new counts.
    XtCallCallbacks(XtNameToWidget(toplevel, "*job_status*File_Build_Job"), XmNactivateCallback,
                    nullptr);
    Widget req = XtNameToWidget(builder_shell(), "requirements");
    ASSERT_NE(nullptr, req);
    Widget fbutton = XtNameToWidget(req, "*Req_Feature_Choice");
    Widget pbutton = XtNameToWidget(req, "*Req_Pool_Choice");
    ASSERT_NE(nullptr, fbutton);
    ASSERT_NE(nullptr, pbutton);
    EXPECT_EQ("Choices", label_of(fbutton));
    // A single pool leaves nothing to choose, so a count of 1 is labelled the same way as none and
    // the button gives only a message.
    EXPECT_EQ("No Choices", label_of(pbutton));
    XtCallCallbacks(fbutton, XmNactivateCallback, nullptr);
    Widget box = XtNameToWidget(req, "features_popup.features");
    ASSERT_NE(nullptr, box);
    XmSelectionBoxCallbackStruct cb{};
    cb.reason = XmCR_OK;
    cb.value = XmStringCreateLocalized(const_cast<char *>("f2"));
    // Ok copies the selected feature into the Features field of the dialog.
    XtCallCallbacks(box, XmNokCallback, &cb);
    XmStringFree(cb.value);
    char *chosen = XmTextFieldGetString(XtNameToWidget(req, "*Features.input"));
    EXPECT_STREQ("f2", chosen);
    XtFree(chosen);
    XtCallCallbacks(pbutton, XmNactivateCallback, nullptr);
    Widget info = XtNameToWidget(req, "info_popup.info");
    ASSERT_NE(nullptr, info);
    XmString s = nullptr;
    XtVaGetValues(info, XmNmessageString, &s, nullptr);
    char *t = static_cast<char *>(
        XmStringUnparse(s, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    EXPECT_STREQ("There are no configured Pool choices available.", t);
    XtFree(t);
    XmStringFree(s);
    XtDestroyWidget(XtParent(info));
    XtPopdown(req);
    builder_info = BuilderInfo();
}

TEST_F(Builder, DefaultsComeFromTheSkeletonFileElseTheBuiltInValues) {
    builder_info.default_class = "small";
    // With no skeleton file named, the built-in values apply, and the class is the configured
    // default.
    app_data.skelfile = nullptr;
    menu("*Edit_Defaults");
    EXPECT_EQ("small", shown("Class"));
    EXPECT_EQ("small", BuilderProcs->job_class);
    EXPECT_EQ("/dev/null", shown("Stdin"));
    char path[] = "/tmp/skelXXXXXX";
    // mkstemp writes the final name into path, which is why it is an array and not a literal.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Two steps are written, but only the first may supply defaults: one step remains and it shows
    // /bin/first.
    std::string text =
        "# @ class = big\n# @ executable = /bin/first\n# @ queue\n"
        "# @ executable = /bin/second\n# @ queue\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    fresh_procs();
    Set_Fields();
    // Points at the local array above, so it has to be set back to null before the test returns.
    app_data.skelfile = path;
    menu("*Edit_Defaults");
    EXPECT_EQ("big", shown("Class"));
    EXPECT_EQ("/bin/first", shown("Executable"));
    EXPECT_EQ(1, Total_Num_Steps);
    // From here the name is still configured but the file is gone, which sets up the failing read
    // below.
    unlink(path);
    // A skeleton that cannot be read: the message, then the built-in values.
    fresh_procs();
    Set_Fields();
    tkClearText();
    menu("*Edit_Defaults");
    EXPECT_NE(std::string::npos,
              tkMessageText().find(std::string("2539-144 Cannot read the default file, ") + path))
        << tkMessageText();
    EXPECT_EQ("small", shown("Class"));
    app_data.skelfile = nullptr;
    builder_info = BuilderInfo();
}

TEST_F(Builder, TheResourcesDialogShowsReadsAndRefusesTheStepsResources) {
    Widget button = XtNameToWidget(builder_shell(), "*fr3.Resources");
    ASSERT_NE(nullptr, button);
    EXPECT_EQ("No Resources", label_of(button));
    XtCallCallbacks(button, XmNactivateCallback, nullptr);
    // The dialog's name contains blanks, and the shell's name is again the same text with _popup
    // added.
    Widget none =
        XtNameToWidget(builder_shell(), "No Resources defined_popup.No Resources defined");
    ASSERT_NE(nullptr, none);
    XtDestroyWidget(XtParent(none));
    // The two vectors run in parallel: entry i of the second says whether resource i is scheduled,
    // so only Licenses is not.
    builder_info.resource_names = {"ConsumableCpus", "ConsumableMemory", "Licenses"};
    builder_info.resource_is_scheduled = {1, 1, 0};
    cmdSetResources("ConsumableCpus(2) ConsumableMemory(512 mb)");
    XtCallCallbacks(button, XmNactivateCallback, nullptr);
    Widget res = XtNameToWidget(builder_shell(), "resources");
    ASSERT_NE(nullptr, res);
    EXPECT_EQ("Resources", label_of(button));
    // An unscheduled resource is marked.
    Widget lic = XtNameToWidget(res, "*Licenses.input");
    ASSERT_NE(nullptr, lic);
    // The asterisk is part of the label only; the widget keeps the plain resource name, which is
    // how it is found.
    EXPECT_EQ("Licenses*", label_of(XtNameToWidget(res, "*Licenses.Licenses")));
    auto value = [&](const char *path) {
        char *t = XmTextFieldGetString(XtNameToWidget(res, path));
        std::string s = t;
        XtFree(t);
        return s;
    };
    EXPECT_EQ("512 mb", value("*ConsumableMemory.input"));
    EXPECT_EQ("2", value("*ConsumableCpus.input"));
    XmTextFieldSetString(lic, const_cast<char *>("3"));
    // A zero amount is refused, and the whole save with it: the 3 typed for Licenses is not stored
    // either, and the step keeps its old text.
    XmTextFieldSetString(XtNameToWidget(res, "*ConsumableMemory.input"), const_cast<char *>("0"));
    XtCallCallbacks(XtNameToWidget(res, "*Save"), XmNactivateCallback, nullptr);
    Widget err = XtNameToWidget(res, "error_popup.error");
    ASSERT_NE(nullptr, err);
    XtDestroyWidget(XtParent(err));
    EXPECT_EQ("ConsumableCpus(2) ConsumableMemory(512 mb)", BuilderProcs->resources);
    // A blank field means that the resource is not wanted, so it drops out of the text, while
    // Licenses(3) is now added.
    XmTextFieldSetString(XtNameToWidget(res, "*ConsumableMemory.input"), const_cast<char *>(""));
    XtCallCallbacks(XtNameToWidget(res, "*Save"), XmNactivateCallback, nullptr);
    EXPECT_EQ("ConsumableCpus(2) Licenses(3)", BuilderProcs->resources);
    // The next step shows its own (none).
    menu("*Edit_Add");
    Set_Fields();
    // The open dialog has to show the new step, not the 2 that belongs to the step before.
    EXPECT_EQ("", value("*ConsumableCpus.input"));
    XtPopdown(res);
}

}  // namespace
