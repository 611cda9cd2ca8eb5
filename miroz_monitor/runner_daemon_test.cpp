// The command runner inside this process on a private X display: output
// in the message area, the submit-error window and user command windows.
#include <gtest/gtest.h>

#include <Xm/Xm.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "miroz_monitor/ToolkitLeaks.h"
#include "miroz_monitor/XvfbDisplay.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/runner.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

#include <Xm/ToggleB.h>

namespace {

class Runner : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        display = new mztest::XvfbDisplay();
        ASSERT_TRUE(display->ok());
        display->use();
        XtToolkitInitialize();
        AppContext = XtCreateApplicationContext();
        int argc = 1;
        char name[] = "xmiroz";
        char *argv[] = {name, nullptr};
        Display *d = XtOpenDisplay(AppContext, nullptr, name, "Xmiroz", nullptr, 0, &argc, argv);
        ASSERT_NE(nullptr, d);
        toplevel = XtVaAppCreateShell(name, "Xmiroz", applicationShellWidgetClass, d, nullptr);
        tkBuildMainWindow("main_window", toplevel);
        XtRealizeWidget(toplevel);
        ExternDprintfRoutine = xtressik_dprintf;
    }
    static void TearDownTestSuite() {
        ExternDprintfRoutine = nullptr;
        delete display;
        display = nullptr;
    }
    // Runs the event loop until cond holds (bounded).
    bool pump_until(const std::function<bool()> &cond) {
        return testing_util::eventually(
            [&] {
                while (XtAppPending(AppContext)) XtAppProcessEvent(AppContext, XtIMAll);
                return cond();
            },
            std::chrono::seconds(60));
    }
    bool shown(const std::string &text) { return tkMessageText().find(text) != std::string::npos; }
    static mztest::XvfbDisplay *display;
    mztest::TempDir dir{"mzrunner"};
};
mztest::XvfbDisplay *Runner::display = nullptr;

TEST_F(Runner, OutputWithPercentSignsReachesTheMessageAreaUnchanged) {
    bool done = false;
    CompletionRecord r{
        [](CompletionRecord *self) { *static_cast<bool *>(self->argument) = true; }, &done, {}};
    ASSERT_TRUE(tkSystem({"echo", "100% of %s %d"}, &r));
    EXPECT_TRUE(pump_until([&] { return done; }));
    EXPECT_TRUE(shown("100% of %s %d\n")) << tkMessageText();
    // The record holds what the command printed, for its caller.
    EXPECT_EQ("100% of %s %d\n", r.output);
    ASSERT_TRUE(tkSystem({"/no/such/program"}));
    EXPECT_TRUE(pump_until([&] {
        return shown("2539-006 Could not execute command /no/such/program. errno=2\n");
    })) << tkMessageText();
}

TEST_F(Runner, ASubmissionsErrorChunksOpenTheSubmitErrorWindowOnceAtTheEnd) {
    // A stand-in mzsubmit that writes one chunk of standard error per flag
    // file the test makes, so that the chunks arrive apart.
    std::string bin = dir.path() + "/bin";
    mkdir(bin.c_str(), 0755);
    std::string fake = bin + "/mzsubmit";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "for i in 1 2 3; do\n"
                           "  while [ ! -e \"$1/go$i\" ]; do sleep 0.05; done\n"
                           "  echo \"error chunk $i\" >&2\n"
                           "done\n";
    chmod(fake.c_str(), 0755);
    int before = submit_error_popups();
    ASSERT_TRUE(tkSystem({fake, dir.path()}));
    for (int i = 1; i <= 3; i++) {
        std::ofstream(dir.path() + "/go" + std::to_string(i)) << "";
        std::string chunk = "error chunk " + std::to_string(i) + "\n";
        ASSERT_TRUE(pump_until([&] { return shown(chunk); })) << tkMessageText();
        if (i < 3) {
            EXPECT_EQ(before, submit_error_popups());
        }
    }
    ASSERT_TRUE(pump_until([&] { return submit_error_popups() == before + 1; }));
    EXPECT_EQ("error chunk 1\nerror chunk 2\nerror chunk 3\n", submit_error_text());
}

TEST_F(Runner, EachUserCommandGetsItsOwnWindowAndItsParametersStayWords) {
    size_t before = user_output_texts().size();
    std::string marker = dir.path() + "/injected";
    ASSERT_TRUE(tkPopen("echo first \"$1\"", {"one; touch " + marker}));
    ASSERT_TRUE(tkPopen("echo second", {}));
    ASSERT_TRUE(tkPopen("echo third", {}));
    ASSERT_TRUE(tkPopen("true", {}));  // prints nothing: no window
    ASSERT_TRUE(pump_until([&] { return user_output_texts().size() == before + 3; }));
    std::vector<std::string> texts = user_output_texts();
    std::vector<std::string> mine(texts.begin() + static_cast<long>(before), texts.end());
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(
        (std::vector<std::string>{"first one; touch " + marker + "\n", "second\n", "third\n"}),
        mine);
    struct stat st;
    EXPECT_NE(0, stat(marker.c_str(), &st));
}

TEST_F(Runner, TheLaunchDialogStartsOneInterfacePerCheckedRemoteCluster) {
    // A stand-in xmiroz on the search path records its arguments.
    std::string bin = dir.path() + "/bin";
    mkdir(bin.c_str(), 0755);
    std::string record = dir.path() + "/launched";
    std::ofstream(bin + "/xmiroz") << "#!/bin/sh\necho \"$@\" >> " << record << "\n";
    chmod((bin + "/xmiroz").c_str(), 0755);
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    config_info.local_cluster = "home";
    config_info.cluster_names = {"home", "B", "C"};
    launch_argv = {"-debug"};

    tkLaunchDialog(toplevel);
    Widget local = XtNameToWidget(toplevel, "*launch_box.home");
    Widget b = XtNameToWidget(toplevel, "*launch_box.B");
    ASSERT_NE(nullptr, local);
    ASSERT_NE(nullptr, b);
    EXPECT_FALSE(XtIsManaged(local));
    EXPECT_TRUE(XmToggleButtonGetState(b));

    launch_clusters({"home", "B", "C"}, 10, 20, 740, 800);
    EXPECT_TRUE(pump_until([&] {
        std::ifstream f(record);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return all.find("-X B -debug -geometry 740x800+110+21\n") != std::string::npos &&
               all.find("-X C -debug -geometry 740x800+210+46\n") != std::string::npos;
    }));
    EXPECT_TRUE(shown("Launching xmiroz for cluster B.\n"));
    EXPECT_FALSE(shown("Launching xmiroz for cluster home."));
    setenv("PATH", path.c_str(), 1);
    config_info = ConfigInfo();
}

}  // namespace
