// The job builder and the job pane of one window on a private X display
// against a one-machine cluster (negotiator and schedd programs): a job
// built in the dialog goes through the real mzsubmit with Submit, its
// private file goes when mzsubmit ends, and after the last pending
// submission the pane refreshes until it shows the jobs mzsubmit reported.
#include <gtest/gtest.h>

#include <Xm/TextF.h>
#include <Xm/Xm.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "miroz_monitor/MonitorClusterFixture.h"
#include "miroz_monitor/ToolkitLeaks.h"
#include "miroz_monitor/XvfbDisplay.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/builder.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job.h"
#include "miroz_monitor/job_select.h"
#include "miroz_monitor/lists.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/runner.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"
#include "testing/Eventually.h"
#include "testing/MzTestCluster.h"

namespace {

std::string messages;
void collect(const char *text) { messages += text; }

std::string con_file(int n) {
    return "/tmp/CON" + std::to_string(getpid()) + "." + std::to_string(n) + ".cmd";
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class BuilderPane : public MonitorClusterTest {
  protected:
    void SetUp() override {
        startCluster("SCHEDULER_TYPE = BACKFILL\nSCHEDD_DEBUG = D_FULLDEBUG\n", "", collect,
                     D_ALWAYS | D_NOHEADER);
        if (HasFatalFailure()) return;
        messages.clear();
        // One window for the whole program, as in xmiroz: the builder's
        // dialogs belong to it.
        if (toplevel == nullptr) build();
        job_list = XtNameToWidget(toplevel, "*job_status*list");
        ASSERT_NE(nullptr, job_list);
        Widget item = XtNameToWidget(toplevel, "*job_status*File_Build_Job");
        ASSERT_NE(nullptr, item);
        XtCallCallbacks(item, XmNactivateCallback, nullptr);
        ASSERT_NE(nullptr, builder_shell());
        fresh_procs();
        Set_Fields();
        for (int n : {0, 1}) ASSERT_FALSE(exists(con_file(n))) << con_file(n);
    }
    void TearDown() override { leaveCluster(); }
    static void build() {
        int argc = 1;
        char name[] = "xmiroz";
        char *argv[] = {name, nullptr};
        XtToolkitInitialize();
        AppContext = XtCreateApplicationContext();
        Display *d = XtOpenDisplay(AppContext, nullptr, name, "Xmiroz", nullptr, 0, &argc, argv);
        ASSERT_NE(nullptr, d);
        toplevel = XtVaAppCreateShell(name, "Xmiroz", applicationShellWidgetClass, d, nullptr);
        tkBuildMainWindow("main_window", toplevel);
        XtRealizeWidget(toplevel);
    }
    static bool pump_until(const std::function<bool()> &cond) {
        return testing_util::eventually(
            [&] {
                while (XtAppPending(AppContext)) XtAppProcessEvent(AppContext, XtIMAll);
                return cond();
            },
            std::chrono::seconds(60));
    }
    // The job of the dialog: an executable that prints "hello".
    void build_hello() {
        std::string prog = cluster.dir() + "/hello.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
        chmod(prog.c_str(), 0755);
        Widget exe = XtNameToWidget(builder_shell(), "*fr1.Executable.input");
        ASSERT_NE(nullptr, exe);
        XmTextFieldSetString(exe, const_cast<char *>(prog.c_str()));
        cmdSetWallClockLimit("1:00:00");
    }
    void submit() {
        Widget w = XtNameToWidget(builder_shell(), "*actions.Submit");
        ASSERT_NE(nullptr, w);
        XtCallCallbacks(w, XmNactivateCallback, nullptr);
    }
    static std::vector<std::string> pane() {
        std::vector<std::string> lines;
        XmStringTable items = nullptr;
        int count = 0;
        XtVaGetValues(job_list, XmNitems, &items, XmNitemCount, &count, nullptr);
        for (int i = 0; i < count; i++) {
            char *t = nullptr;
            XmStringGetLtoR(items[i], const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
            lines.push_back(t != nullptr ? t : "");
            XtFree(t);
        }
        return lines;
    }
    // Whether the pane has a line of each step.
    static bool listed(const std::vector<std::string> &steps) {
        std::vector<std::string> lines = pane();
        for (const std::string &step : steps) {
            bool found = false;
            for (const std::string &l : lines)
                if (l.compare(0, step.size() + 1, step + " ") == 0) found = true;
            if (!found) return false;
        }
        return true;
    }
    static std::string joined(const std::vector<std::string> &lines) {
        std::string out;
        for (const std::string &l : lines) out += l + "\n";
        return out;
    }
    // The job identifiers mzsubmit reported ("The job "<id>" has been
    // submitted.").
    static std::vector<std::string> submitted_jobs(const std::string &text) {
        std::vector<std::string> ids;
        for (size_t at = text.find("The job \""); at != std::string::npos;
             at = text.find("The job \"", at)) {
            at += 9;
            ids.push_back(text.substr(at, text.find('"', at) - at));
        }
        return ids;
    }

    static Widget job_list;
};
Widget BuilderPane::job_list = nullptr;

TEST_F(BuilderPane, ABuiltJobIsSubmittedAndListedAndItsFileGoes) {
    build_hello();
    submit();
    ASSERT_TRUE(pump_until([&] { return !exists(con_file(0)); })) << "the submission file stays\n"
                                                                  << messages;
    // mzsubmit's own report reaches the user's message area.
    std::vector<std::string> ids = submitted_jobs(tkMessageText() + messages);
    ASSERT_EQ(1u, ids.size()) << tkMessageText() << messages;
    std::string step = ids[0] + ".0";
    // The central manager may learn of the job after the submission's
    // end: the pane refreshes by itself until it lists the step.
    EXPECT_TRUE(pump_until([&] { return listed({step}); })) << joined(pane()) << messages;
    EXPECT_FALSE(exists(con_file(1)));
}

TEST_F(BuilderPane, TwoQuickSubmissionsUseTwoFilesAndRefreshThePaneAfterTheLast) {
    // mzsubmit runs for real, then its wrapper waits for the test to let
    // it end: both submissions are pending at once.
    std::string bin = cluster.dir() + "/bin";
    mkdir(bin.c_str(), 0755);
    for (int n : {0, 1}) {
        std::string fifo = cluster.dir() + "/go." + std::to_string(n);
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    }
    std::ofstream(bin + "/mzsubmit") << "#!/bin/sh\n"
                                        "n=${1%.cmd}; n=${n##*.}\n"
                                        "\""
                                     << commands_dir
                                     << "/mzsubmit\" \"$@\"\n"
                                        "rc=$?\n"
                                        // Written aside, then moved: the
                                        // test reads it once it exists.
                                        "echo $rc > \""
                                     << cluster.dir() << "/done.$n.part\" && mv \"" << cluster.dir()
                                     << "/done.$n.part\" \"" << cluster.dir()
                                     << "/done.$n\"\n"
                                        "cat \""
                                     << cluster.dir()
                                     << "/go.$n\" > /dev/null\n"
                                        "exit $rc\n";
    chmod((bin + "/mzsubmit").c_str(), 0755);
    setenv("PATH", (bin + ":" + commands_dir + ":" + old_path).c_str(), 1);
    // The pane as it was before: a refresh replaces this line.
    tkListRefresh(job_list, {"before"});

    build_hello();
    submit();
    submit();
    for (int n : {0, 1}) ASSERT_TRUE(exists(con_file(n))) << con_file(n) << "\n" << messages;
    EXPECT_FALSE(exists(con_file(2)));
    auto release = [&](int n) {
        std::string done = cluster.dir() + "/done." + std::to_string(n);
        ASSERT_TRUE(pump_until([&] { return exists(done); })) << messages;
        EXPECT_EQ("0\n", mztest::read_file(done)) << tkMessageText() << messages;
        // Opening the pipe lets the waiting wrapper end.
        int fd = open((cluster.dir() + "/go." + std::to_string(n)).c_str(), O_WRONLY);
        ASSERT_LE(0, fd);
        close(fd);
        ASSERT_TRUE(pump_until([&] { return !exists(con_file(n)); })) << messages;
    };
    release(0);
    // The first ended, one is still pending: no refresh yet.
    EXPECT_EQ((std::vector<std::string>{"before"}), pane());
    release(1);
    // After the last: both jobs are listed.
    std::vector<std::string> ids = submitted_jobs(tkMessageText() + messages);
    ASSERT_EQ(2u, ids.size()) << tkMessageText() << messages;
    EXPECT_TRUE(pump_until([&] {
        return listed({ids[0] + ".0", ids[1] + ".0"});
    })) << ids[0]
        << " " << ids[1] << "\n"
        << joined(pane());
}

}  // namespace
