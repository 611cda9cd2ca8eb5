// The job and machine panes built in this process on a private X display
// against a one-machine cluster (negotiator and schedd programs): the
// steps of two accounts listed under their heading, selection by user, the
// actions through the real mzcancel, mzhold and mzq, the details window,
// the machine pane with a configured machine that does not run, and the
// central manager and scheduler reports.
#include <gtest/gtest.h>

#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "miroz_monitor/MonitorClusterFixture.h"
#include "miroz_monitor/ToolkitLeaks.h"
#include "miroz_monitor/XvfbDisplay.h"
#include "miroz_monitor/action.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job.h"
#include "miroz_monitor/job_actions.h"
#include "miroz_monitor/job_select.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/runner.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"
#include "testing/MzTestCluster.h"
#include "testing/RunAs.h"

namespace {

// Failure messages print a log through this: a file of up to 3000 characters comes back whole, a
// longer one as its last 3000, where the newest entries stand.
std::string tail(const std::string &file) {
    std::string t = mztest::read_file(file);
    return t.size() > 3000 ? t.substr(t.size() - 3000) : t;
}

// Filled by collect, which SetUp hands to startCluster. The text piles up over a whole test, so a
// test that wants to tie a message to one action clears it just before that action.
std::string messages;
void collect(const char *text) { messages += text; }

// The argument lists the panes handed to job_run or host_run, oldest first. The recording lambdas
// in the tests below append here too, so ran.back() is the latest command whether or not it was
// really run.
std::vector<Argv> ran;
// The pane's commands run to their end here, so that the test sees what
// they did before it looks.
std::string outputs;
// The shell is there to merge the two output streams, since capture_output reads standard output
// alone. The command's first word becomes $0 and the others "$@", so {"mzhold", "-r", id} reaches
// exec as three separate words and no shell splitting can alter them.
void run_now(const Argv &argv) {
    ran.push_back(argv);
    Argv both = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    both.insert(both.end(), argv.begin(), argv.end());
    for (const std::string &l : capture_output(both)) outputs += l;
}

// Asks the cluster directly, past the pane, so that a test can tell whether a change took place
// from whether the pane shows it. The error output is not part of the result.
std::string mzq(const Argv &more = {}) {
    Argv argv = {MonitorClusterTest::commands_dir + "/mzq"};
    argv.insert(argv.end(), more.begin(), more.end());
    std::string out;
    for (const std::string &l : capture_output(argv)) out += l;
    return out;
}

// A file that cannot be opened gives an empty string. The polls below depend on that: they may
// look at a log before the program has created it.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One cluster and one main window per test. The application context and the hooks job_run and
// host_run are globals that outlive a test, so SetUp puts the hooks back, and build makes the
// context just once.
class Panes : public MonitorClusterTest {
  protected:
    void SetUp() override {
        // A second configured machine that runs nothing.
        startCluster(
            "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDD_DEBUG = "
            "D_FULLDEBUG\n",
            "ghost1: type = machine\n", collect, D_ALWAYS);
        // A fatal assertion in a called function ends that function alone, so SetUp has to look
        // for the failure itself before it goes on without a cluster.
        if (HasFatalFailure()) return;
        messages.clear();
        app_data.machine_sort = 0;
        app_data.machine_sort_2nd = 16;
        // Set anew for each test, because some tests below replace these hooks with lambdas that
        // record a command without running it.
        job_run = run_now;
        host_run = run_now;
        ran.clear();
        build();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a failed SetUp, when top may still be null. The
        // widgets go before the cluster they show.
        if (top != nullptr) XtDestroyWidget(top);
        for (JobManagement *j : jms) delete j;
        leaveCluster();
    }
    // Can be called again within a test once the old top is destroyed, which is how changed
    // app_data settings get into the menus.
    void build() {
        int argc = 1;
        char name[] = "xmiroz";
        char *argv[] = {name, nullptr};
        // The toolkit is initialised once per process. Later tests find AppContext set and open
        // just a new display connection in it.
        if (AppContext == nullptr) {
            XtToolkitInitialize();
            AppContext = XtCreateApplicationContext();
        }
        Display *d = XtOpenDisplay(AppContext, nullptr, name, "Xmiroz", nullptr, 0, &argc, argv);
        ASSERT_NE(nullptr, d);
        // The code under test reaches the main window through the global toplevel, the fixture
        // through top; both must name the same shell, or prompts and lookups would hang from a
        // different tree.
        toplevel = top =
            XtVaAppCreateShell(name, "Xmiroz", applicationShellWidgetClass, d, nullptr);
        tkBuildMainWindow("main_window", toplevel);
        XtRealizeWidget(toplevel);
        // The leading "*" is a loose binding, so the list is found at any depth under job_status
        // and the test does not depend on the form and frame widgets between them.
        job_list = XtNameToWidget(top, "*job_status*list");
        machine_list = XtNameToWidget(top, "*machine_status*list");
        ASSERT_NE(nullptr, job_list);
        ASSERT_NE(nullptr, machine_list);
    }
    // Submits a job of one held step; its identifier.
    std::string submit(const std::string &name) {
        std::string prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\nsleep 1\n");
        std::string jcf = cluster.dir() + "/" + name + ".cmd";
        mztest::TestCluster::write_file(jcf, "# @ job_name = " + name +
                                                 "\n# @ executable = " + prog +
                                                 "\n# @ wall_clock_limit = 1:00:00\n# @ queue\n");
        // The call gets a writable, null-terminated copy of the path, because c_str() offers const
        // characters.
        std::vector<char> file(jcf.begin(), jcf.end());
        file.push_back('\0');
        JobManagement *jm = nullptr;
        Job *job = nullptr;
        MzError *err = nullptr;
        EXPECT_EQ(0,
                  mz_submit_xtnd(file.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1));
        delete err;
        // Kept before the check of job, so that TearDown also frees the handle of a submit that
        // gave no job.
        jms.push_back(jm);
        if (job == nullptr) return "";
        // The command file has a single queue statement, so the job has one step, numbered 0: job
        // id J gives step J.0.
        std::string id = std::string(job->id().data()) + ".0";
        // A submit returns before the negotiator knows the step. Waiting for its log entry keeps a
        // JobRefresh that follows at once from missing the step.
        EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                         "Step " + id + " added to global_steppath.\n", 10000))
            << tail(cluster.dir() + "/log/ScheddLog") << tail(cluster.dir() + "/log/CMLog");
        return id;
    }
    // Submits a job of one step as the account "nobody" through the real
    // mzsubmit: its identifier, or "" (with the reason in *why).
    std::string submit_as_nobody(const std::string &name, std::string *why) {
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) {
            *why = "no account \"nobody\"";
            return "";
        }
        // Remembered for the tests, which look for this name in the owner column and use it as a
        // selection.
        other_user = pw->pw_name;
        std::string dir = cluster.dir() + "/nobody";
        mkdir(dir.c_str(), 0755);
        std::string prog = dir + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\nsleep 1\n");
        // The mode is set explicitly so that the other account can execute the program whatever
        // the umask removed; the command file below is made readable for the same reason.
        chmod(prog.c_str(), 0755);
        std::string jcf = dir + "/" + name + ".cmd";
        mztest::TestCluster::write_file(jcf, "# @ job_name = " + name +
                                                 "\n# @ executable = " + prog +
                                                 "\n# @ wall_clock_limit = 1:00:00\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
        mztest::Outcome o = mztest::run_as(pw->pw_uid, pw->pw_gid, commands_dir + "/mzsubmit",
                                           {jcf}, cluster.config_file());
        // The identifier is cut out of mzsubmit's own message. The text searched for is 9
        // characters long, so for The job "h.5" the start moves 9 on to the h, the next quote ends
        // it, and the step is h.5.0.
        std::string::size_type at = o.out.find("The job \"");
        if (o.status != 0 || at == std::string::npos) {
            *why = o.out;
            return "";
        }
        at += 9;
        std::string job = o.out.substr(at, o.out.find('"', at) - at);
        std::string id = job + ".0";
        // A timeout here is recorded as a failure but does not end the function: the identifier is
        // still returned and the test goes on.
        EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                         "Step " + id + " added to global_steppath.\n", 10000))
            << tail(cluster.dir() + "/log/ScheddLog");
        return id;
    }
    // Selects the line of the step (by its first word).
    void select(Widget list, const std::vector<std::string> &lines, const std::string &first) {
        // The old selection is dropped first, so that an action gets this step alone. The
        // comparison takes in the blank after the identifier, which keeps h.1.0 from matching a
        // line for h.1.01. List positions count from 1, and False leaves the list's selection
        // callbacks uncalled. With no matching line nothing stays selected.
        XmListDeselectAllItems(list);
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].compare(0, first.size() + 1, first + " ") == 0)
                XmListSelectPos(list, static_cast<int>(i) + 1, False);
    }
    // Gives an empty string when the widget does not exist, so a wrong path shows up as a failed
    // comparison. Both the XmString from XtVaGetValues and the extracted text are copies that have
    // to be freed here.
    std::string label(const char *path) {
        Widget w = XtNameToWidget(top, path);
        if (w == nullptr) return "";
        XmString s = nullptr;
        XtVaGetValues(w, XmNlabelString, &s, nullptr);
        char *t = nullptr;
        XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
        std::string out = t != nullptr ? t : "";
        XtFree(t);
        XmStringFree(s);
        return out;
    }

    std::vector<JobManagement *> jms;
    std::string other_user;
    Widget top = nullptr, job_list = nullptr, machine_list = nullptr;
};

// The parts build on one another with the same two steps. The selection stays narrowed to this
// user through hold and release, so entry 0 of cmd_ProcStrings is step a there; it is widened
// again before the cancel part.
TEST_F(Panes, TheJobPaneListsSelectsAndActsThroughTheRealCommands) {
    // One step of this user's and one of another account's.
    std::string why;
    std::string a = submit("first"), b = submit_as_nobody("second", &why);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty()) << why;
    ASSERT_NE(MyUserName, other_user);
    JobRefresh();
    EXPECT_EQ(0u, label("*job_status.header").find("Id | Name"));
    ASSERT_EQ(2u, cmd_ProcStrings.size()) << messages;
    // Reads the global list at each call, so after a JobRefresh it gives the new line. An empty
    // string means the step is not listed.
    auto line_of = [&](const std::string &id) {
        for (const std::string &l : cmd_ProcStrings)
            if (l.compare(0, id.size() + 1, id + " ") == 0) return l;
        return std::string();
    };
    // The blanks on both sides make the name match as a whole column and not as part of a longer
    // word; the status letters below are searched for the same way.
    EXPECT_NE(std::string::npos, line_of(a).find(" " + MyUserName + " ")) << line_of(a);
    EXPECT_NE(std::string::npos, line_of(b).find(" " + other_user + " ")) << line_of(b);
    EXPECT_NE(std::string::npos, line_of(a).find(" I ")) << line_of(a);

    // Selecting by a user nobody is lists nothing; by each user that
    // user's step alone.
    const JobSelection all = job_selection;
    // job_selection is a global that JobRefresh reads. Its former value was copied to all, which
    // brings both steps back further down.
    job_selection.code = 2;
    ASSERT_TRUE(cmdParseQueryParms(job_selection, "nobody_here", {}));
    JobRefresh();
    EXPECT_TRUE(cmd_ProcStrings.empty());
    ASSERT_TRUE(cmdParseQueryParms(job_selection, other_user.c_str(), {}));
    JobRefresh();
    ASSERT_EQ(1u, cmd_ProcStrings.size());
    EXPECT_EQ(0u, cmd_ProcStrings[0].find(b + " ")) << cmd_ProcStrings[0];
    ASSERT_TRUE(cmdParseQueryParms(job_selection, MyUserName.c_str(), {}));
    JobRefresh();
    ASSERT_EQ(1u, cmd_ProcStrings.size());
    EXPECT_EQ(0u, cmd_ProcStrings[0].find(a + " ")) << cmd_ProcStrings[0];

    // Details shows mzq -l of the chosen step.
    select(job_list, cmd_ProcStrings, a);
    // The actions are Xt callbacks called directly. They take the steps from the list's selection,
    // not from the widget argument, so null does here. details_text then reads the window that
    // tkStringsPopup fills.
    JobDetails(nullptr, nullptr, nullptr);
    EXPECT_NE(std::string::npos, details_text().find(a)) << details_text();

    // Hold and release through mzhold.
    JobHold(nullptr, reinterpret_cast<XtPointer>(0L), nullptr);
    ASSERT_FALSE(ran.empty());
    // The extra parentheses keep the macro from taking the comma inside the braces as the end of
    // its first argument.
    EXPECT_EQ((Argv{"mzhold", a}), ran.back());
    // mzhold may return before the new state can be queried, so the test polls mzq first.
    // Refreshing the pane before that could still show the old state.
    EXPECT_TRUE(mztest::wait_for([&] { return mzq({a}).find(" H ") != std::string::npos; }, 10000))
        << mzq({a}) << outputs;
    JobRefresh();
    EXPECT_NE(std::string::npos, cmd_ProcStrings[0].find(" H ")) << cmd_ProcStrings[0];
    select(job_list, cmd_ProcStrings, a);
    JobHold(nullptr, reinterpret_cast<XtPointer>(2L), nullptr);
    // Client data 2 selects the release, which adds -r; the 0 used above gave the plain hold.
    EXPECT_EQ((Argv{"mzhold", "-r", a}), ran.back());
    EXPECT_TRUE(mztest::wait_for([&] { return mzq({a}).find(" I ") != std::string::npos; }, 10000))
        << mzq({a});

    // The other account's step is left out with 2539-052 for a user who
    // is not an administrator: nothing runs.
    job_selection = all;
    // As an administrator this user could act on the other account's step. The flag is a global,
    // so the end of the test sets it back to 1.
    Is_Tressik_Administrator = 0;
    messages.clear();
    JobRefresh();
    ASSERT_EQ(2u, cmd_ProcStrings.size()) << messages;
    select(job_list, cmd_ProcStrings, b);
    // ran still holds the earlier commands, so an unchanged count is what shows that the refused
    // cancel started nothing.
    size_t before = ran.size();
    JobCancel(nullptr, nullptr, nullptr);
    EXPECT_NE(std::string::npos, messages.find("2539-052 You do not own Job")) << messages;
    EXPECT_EQ(before, ran.size());

    // Cancel of this user's own step through mzcancel: the pane shows it
    // cancelled.
    JobRefresh();
    select(job_list, cmd_ProcStrings, a);
    JobCancel(nullptr, nullptr, nullptr);
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ((Argv{"mzcancel", a}), ran.back());
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            JobRefresh();
            std::string l = line_of(a);
            // Two outcomes count as cancelled: the step is listed as CA, or it has left the list
            // while one line remains. Asking for exactly one line keeps an empty list, as a failed
            // refresh might leave, from passing.
            return l.empty() ? cmd_ProcStrings.size() == 1 : l.find(" CA ") != std::string::npos;
        },
        10000))
        << mzq() << outputs;
    // The other account's step must still be idle, which shows that the cancel reached the chosen
    // step alone.
    EXPECT_NE(std::string::npos, line_of(b).find(" I ")) << mzq();
    Is_Tressik_Administrator = 1;
}

TEST_F(Panes, AModifyPromptKeepsTheStepChosenBeforeARefresh) {
    // Commands are recorded here and not run, since the test is about the arguments and no step
    // has to change.
    job_run = [](const Argv &argv) { ran.push_back(argv); };
    std::string a = submit("first"), b = submit("second");
    JobRefresh();
    select(job_list, cmd_ProcStrings, a);
    JobModifyField(nullptr, reinterpret_cast<XtPointer>(static_cast<long>(MOD_ACCOUNT)), nullptr);
    // XtNameToWidget searches popup children as well, so the prompt's dialog is found below the
    // main shell by its name.
    Widget prompt = XtNameToWidget(toplevel, "*modify");
    ASSERT_NE(nullptr, prompt);
    // The list changes under the open prompt.
    select(job_list, cmd_ProcStrings, b);
    JobRefresh();
    // Sets the field and calls the OK callbacks in place of typing and clicking, so no event loop
    // is needed. As the call data is null, the answer has to come from the text field itself.
    XmTextSetString(XmSelectionBoxGetChild(prompt, XmDIALOG_TEXT), const_cast<char *>("acct9"));
    XtCallCallbacks(prompt, XmNokCallback, nullptr);
    ASSERT_FALSE(ran.empty());
    // Step b is the one selected by now; a in the command shows that the prompt kept its own copy
    // of the choice.
    EXPECT_EQ((Argv{"mzmodify", "-a", "acct9", a}), ran.back());
}

// The program as a user starts it, under Motif's window manager: its
// window is framed with the title, and a picture of it (the three panes
// filled from the cluster) is kept with the test output.
TEST_F(Panes, TheProgramUnderTheWindowManagerIsPicturedWithItsPanesAndTitle) {
    ASSERT_FALSE(submit("pictured").empty());
    // The fixture's window leaves the screen so that it is not there beside the program's. XSync
    // waits until the server has done it, before a window manager starts and takes over the
    // windows it finds mapped.
    XtUnmapWidget(top);
    XSync(XtDisplay(top), False);
    ASSERT_TRUE(display->start_window_manager()) << display->window_manager_log();
    std::string log = cluster.dir() + "/xmiroz.log", out = cluster.dir() + "/xmiroz.out";
    std::vector<std::string> env = display->env();
    // The %N in NLSPATH stands for the catalogue's name, so the program looks for its message
    // catalogues in the build directory.
    env.push_back("NLSPATH=" MIROZ_BINARY_DIR "/%N");
    mztest::Child c;
    ASSERT_TRUE(c.start(MIROZ_BINARY_DIR "/miroz_monitor/xmiroz",
                        {"-logging", "-logfile", log, "-machine_refresh", "60"}, env, out));
    std::string id;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            // The anchors in the pattern demand the exact title. Several windows may match, one
            // per output line, and the first is taken; it must also be viewable, since a window
            // can exist before it is shown.
            std::string found =
                display->run("xdotool search --onlyvisible --name '^Miroz$' 2>/dev/null");
            id = found.substr(0, found.find('\n'));
            return !id.empty() &&
                   display->run("xwininfo -id " + id).find("IsViewable") != std::string::npos;
        },
        120000))
        << slurp(out) << display->window_titles("");
    EXPECT_EQ("Miroz\n", display->run("xdotool getwindowname " + id));
    // The 60 in this log line comes from the -machine_refresh argument above, so finding it shows
    // that the program read the option and logs to the given file.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return slurp(log).find("Setting Host Status timeout to 60 seconds") !=
                   std::string::npos;
        },
        60000))
        << slurp(log);
    // The window manager's frame holds the window: its outermost window
    // below the root is another one.
    auto parent_of = [&](const std::string &w) {
        // Gives the identifier of the parent, or an empty string when that is the root window or
        // cannot be read. The key searched for is 18 characters long; from "Parent window id: 0x60
        // (has no name)" the rest of the line is taken and cut at its first blank, leaving 0x60.
        std::string tree = display->run("xwininfo -tree -id " + w);
        std::string::size_type at = tree.find("Parent window id: ");
        if (at == std::string::npos) return std::string();
        std::string line = tree.substr(at + 18, tree.find('\n', at) - at - 18);
        if (line.find("the root window") != std::string::npos) return std::string();
        return line.substr(0, line.find(' '));
    };
    // Climbs until the parent is the root. With window A inside B and B on the root, frame goes
    // from A to B and stops; without a window manager's frame it would stay at A, which the next
    // check reports.
    std::string frame = id;
    for (std::string p = parent_of(frame); !p.empty(); p = parent_of(frame)) frame = p;
    EXPECT_NE(id, frame) << "the window is not framed";
    std::string dir = MIROZ_BINARY_DIR "/miroz_monitor/screenshots";
    mkdir(dir.c_str(), 0755);
    std::string png = dir + "/xmiroz-main.png";
    int width = 0, height = 0;
    {
        std::string info = display->run("xwininfo -id " + id);
        // atoi skips leading blanks and stops at the first other character, so "Width: 800" gives
        // 800. A missing key gives 0, which the check of width below catches.
        auto value = [&](const std::string &key) {
            std::string::size_type at = info.find(key);
            return at == std::string::npos ? 0 : atoi(info.c_str() + at + key.size());
        };
        width = value("Width: ");
        height = value("Height: ");
    }
    ASSERT_GT(width, 0);
    // Wait for the panes to be drawn: the picture gains the lists' and
    // menus' colours.
    std::string size;
    // The picture is taken again on each try and replaces the last. Its size text reads width,
    // height, number of colours: "820 640 5" is still too plain and polling goes on, "820 640 40"
    // is accepted.
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            if (!display->screenshot(frame, png)) return false;
            size = display->picture_size(png);
            int w = 0, h = 0, colours = 0;
            return sscanf(size.c_str(), "%d %d %d", &w, &h, &colours) == 3 && colours > 8;
        },
        60000))
        << size;
    // Parsed again because the lambda's numbers are local to it. The assertion also ends the test
    // when no picture was ever measured.
    int w = 0, h = 0, colours = 0;
    ASSERT_EQ(3, sscanf(size.c_str(), "%d %d %d", &w, &h, &colours)) << size;
    // The frame adds the title bar and the borders.
    EXPECT_GT(h, height) << size;
    // The title bar always adds height, but a frame may have no side borders, so an equal width is
    // accepted.
    EXPECT_GE(w, width) << size;
    RecordProperty("screenshot", png);
    std::cout << "screenshot: " << png << " (" << size << ")\n";
    // Checked before stop, so that a program that ended by itself after drawing its window is not
    // taken for a success.
    EXPECT_TRUE(c.running()) << slurp(out);
    c.stop();
    display->stop_window_manager();
}

TEST_F(Panes, TheMachinePaneShowsTheMachineAndAConfiguredOneDown) {
    // The control commands are recorded, not run: no master runs here.
    host_run = [](const Argv &argv) { ran.push_back(argv); };
    // One refresh may come before the machine has reported, so it is repeated until both the real
    // machine and ghost1 are listed.
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            HostRefresh();
            return host_lines().size() >= 2;
        },
        20000))
        << messages;
    EXPECT_EQ(0u, label("*machine_status.header").find("Name"));
    bool ghost_down = false;
    // Searches all lines because the order is the pane's affair; the name and the state have to be
    // on the same line.
    for (const std::string &l : host_lines())
        if (l.find("ghost1") == 0 && l.find("Down") != std::string::npos) ghost_down = true;
    EXPECT_TRUE(ghost_down) << host_lines()[0];
    // Stop on the listed machine runs mzctl for it.
    XmListSelectPos(machine_list, 1, False);
    // The name is read from the pane, so the test holds whichever machine is sorted first. at()
    // throws on an empty choice and so fails the test there.
    std::string first = host_chosen().at(0);
    HostControl(nullptr, reinterpret_cast<XtPointer>(76L), nullptr);
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ((Argv{"mzctl", "-h", first, "stop"}), ran.back());
    // Move spool takes one machine only.
    XtVaSetValues(machine_list, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
    // Under the multiple policy a second selection adds to the first, so machine 1 stays chosen
    // and the pane sees two.
    XmListSelectPos(machine_list, 2, False);
    ASSERT_EQ(2u, host_chosen().size());
    // Emptied so that the check after the action sees a refused command as an empty list, free of
    // the stop recorded before.
    ran.clear();
    HostMoveSpool(nullptr, nullptr, nullptr);
    EXPECT_TRUE(ran.empty());
    EXPECT_NE(std::string::npos, messages.find("Multiple schedd hosts cannot be selected"));
    HostFindCM(nullptr, nullptr, nullptr);
    EXPECT_NE(std::string::npos,
              messages.find("Central manager is running on " + config_info.cm_list.at(0) + "."))
        << messages;
    HostFindScheduler(nullptr, nullptr, nullptr);
    EXPECT_NE(std::string::npos, messages.find("The BACKFILL scheduler is in use.")) << messages;
}

TEST_F(Panes, AnEnabledUserMachineCommandGetsTheChosenMachinesAsParameters) {
    // The menus are made while the window is built, so the window is thrown away and built again
    // after app_data has changed. TearDown then destroys the new one.
    XtDestroyWidget(top);
    app_data.userMachinePulldown = True;
    app_data.userMachine[0] = {True, const_cast<char *>("echo"), True, const_cast<char *>("none")};
    build();
    host_run = [](const Argv &argv) { ran.push_back(argv); };
    Widget option = XtNameToWidget(top, "*machine_status*User_Option1");
    ASSERT_NE(nullptr, option);
    // The enabled slot 0 shows up as option 1; the others must add no entry, and the job pane must
    // get no User menu from a machine setting.
    EXPECT_EQ(nullptr, XtNameToWidget(top, "*machine_status*User_Option2"));
    EXPECT_EQ(nullptr, XtNameToWidget(top, "*job_status*menubar.User"));
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            HostRefresh();
            return !host_lines().empty();
        },
        20000));
    XmListSelectPos(machine_list, 1, False);
    std::string first = host_chosen().at(0);
    XtCallCallbacks(option, XmNactivateCallback, nullptr);
    // app_data is a global, so the setting is undone before the assertions: one that ends the test
    // early cannot leave the command enabled for the next test.
    app_data.userMachinePulldown = False;
    app_data.userMachine[0] = {False, nullptr, False, nullptr};
    ASSERT_FALSE(ran.empty());
    // The word after the script becomes $0, so the machine arrives as the first parameter in "$@"
    // and is never parsed as shell text.
    EXPECT_EQ((Argv{"/bin/sh", "-c", "exec >/dev/null 2>&1; echo \"$@\"", "sh", first}),
              ran.back());
}

}  // namespace
