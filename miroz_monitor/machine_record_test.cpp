// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/appdata.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/machine_record.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

std::string messages;
void collect(const char *text) { messages += text; }

class MachineRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < COLUMNS; i++) {
            column_len[i] = columns[i].width;
            column_label[i] = columns[i].heading;
        }
        messages.clear();
        DebugFlags = D_ALWAYS | D_FULLDEBUG;
        ExternDprintfRoutine = collect;
    }
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        DebugFlags = D_ALWAYS;
    }
};

TEST_F(MachineRecords, StatesAreShortenedEachToAFormOfItsOwn) {
    struct Case {
        const char *state, *shown;
    } cases[] = {
        {"Drained", "Drned"},   {"Draining", "Drning"},  {"Flushed", "Flshd"},
        {"Flushing", "Flshng"}, {"Unknown", "Unknwn"},   {"Idle", "Idle"},
        {"Down", "Down"},       {"Strange", "(\?\?\?)"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.shown, status_shorten(c.state)) << c.state;
    EXPECT_EQ("Flushed", schedd_state_text(3));
    EXPECT_EQ("Unknown", schedd_state_text(5));
}

TEST_F(MachineRecords, TheLineAndHeadingFollowTheColumns) {
    GuiStatusLine r;
    r.name = "node1";
    r.schedd_state = "Avail";
    r.schedd_queued = 2;
    r.startd_state = "Draining";
    r.startd_running = 1;
    r.load_avg = 0.5;
    r.keyboard_idle = 12000;
    r.arch = "x86_64";
    r.opsys = "Linux";
    std::string line = format_status_gui(&r);
    std::string heading = format_status_gui(nullptr);
    EXPECT_EQ(heading.size(), line.size());
    EXPECT_EQ(0u, heading.find("Name" + std::string(21, ' ') + " Schedd  InQ Act Startd Run"));
    EXPECT_EQ("node1" + std::string(20, ' ') +
                  " Avail     2   0 Drning   1  0.50 9999 x86_64    Linux    ",
              line);
    EXPECT_EQ(9999, r.keyboard_idle);
    // A free-window column stays blank.
    column_len[JOB_COLUMNS + 14] = 3;
    EXPECT_NE(std::string::npos, format_status_gui(&r).find("Linux        "));
}

TEST_F(MachineRecords, SelectionCodesFilterByStartdStateOpsysAndArch) {
    GuiStatusLine down, drained, idle;
    down.startd_state = "Down";
    drained.startd_state = "Drained";
    idle.startd_state = "Idle";
    idle.opsys = "Linux";
    EXPECT_TRUE(machine_passes(1, down, "", ""));
    EXPECT_FALSE(machine_passes(2, down, "", ""));
    EXPECT_TRUE(machine_passes(5, drained, "", ""));
    EXPECT_TRUE(machine_passes(6, drained, "", ""));
    EXPECT_FALSE(machine_passes(7, drained, "", ""));
    EXPECT_TRUE(machine_passes(9, idle, "Linux", ""));
    EXPECT_FALSE(machine_passes(9, idle, "AIX", ""));
    EXPECT_TRUE(machine_passes(8, down, "", ""));
    auto p = dummy_status_line("gone", "", "");
    EXPECT_EQ("Down", p->startd_state);
    EXPECT_EQ("(Unknown)", p->arch);
}

TEST_F(MachineRecords, SortsWithRunsAndTheirMessages) {
    GuiStatusLine a, b, c;
    a.name = "b";
    a.startd_running = 1;
    b.name = "A";
    b.startd_running = 2;
    c.name = "c";
    c.startd_running = 1;
    std::vector<GuiStatusLine *> v = {&a, &b, &c};
    sort_machines(v, 6, 0);
    EXPECT_EQ((std::vector<GuiStatusLine *>{&a, &c, &b}), v);
    // Priority is 0 for all: the secondary alone decides.
    sort_machines(v, 5, 0);
    EXPECT_EQ((std::vector<GuiStatusLine *>{&b, &a, &c}), v);
    sort_machines(v, 1, 0);
    EXPECT_NE(std::string::npos,
              messages.find("2539-074 Unrecognized primary machine sort request: 1."));
    sort_machines(v, 0, 13);
    EXPECT_NE(std::string::npos,
              messages.find("2539-075 Unrecognized secondary machine sort request: 13."));
}

std::vector<std::string> names_of(const std::vector<GuiStatusLine *> &v) {
    std::vector<std::string> out;
    for (const GuiStatusLine *r : v) out.push_back(r->name);
    return out;
}

TEST_F(MachineRecords, PlaceholdersFollowTheSortedRecordsInTheConfigurationsOrder) {
    StatusList whole;
    std::vector<GuiStatusLine *> shown;
    for (const char *n : {"zeta", "Alpha"}) {
        whole.push_back(std::make_unique<GuiStatusLine>());
        whole.back()->name = n;
        whole.back()->startd_state = "Idle";
        shown.push_back(whole.back().get());
    }
    add_placeholders(whole, shown, true, "cm", {"zeta", "m2", "alpha", "m1"}, true);
    EXPECT_EQ((std::vector<std::string>{"Alpha", "zeta", "m2", "m1"}), names_of(shown));
    // Without a sort they stay last; sorted by name they fall among the others.
    std::vector<GuiStatusLine *> v = shown;
    sort_machines(v, 16, 16);
    EXPECT_EQ((std::vector<std::string>{"Alpha", "zeta", "m2", "m1"}), names_of(v));
    sort_machines(v, 0, 16);
    EXPECT_EQ((std::vector<std::string>{"Alpha", "m1", "m2", "zeta"}), names_of(v));
    EXPECT_EQ("Down", shown[2]->startd_state);
    // Nothing reported: the central manager and the expected machines.
    StatusList none;
    std::vector<GuiStatusLine *> none_shown;
    add_placeholders(none, none_shown, true, "cm", {"cm", "m1"}, false);
    ASSERT_EQ(2u, none.size());
    EXPECT_EQ("cm", none[0]->name);
    EXPECT_EQ("m1", none[1]->name);
    EXPECT_TRUE(none_shown.empty());
    // Serving another cluster: none.
    StatusList other;
    add_placeholders(other, none_shown, false, "cm", {"m1"}, true);
    EXPECT_TRUE(other.empty());
}

bool answers_second(const std::string &h) { return h == "cm2"; }
bool answers_none(const std::string &) { return false; }
bool answers_all(const std::string &) { return true; }

TEST_F(MachineRecords, ControlCommandsAndTheCentralManagerSearch) {
    EXPECT_EQ((Argv{"mzctl", "-h", "n1", "stop"}), host_control_argv(76, "n1", ""));
    EXPECT_EQ((Argv{"mzctl", "-h", "n1", "drain", "startd"}), host_control_argv(17, "n1", ""));
    EXPECT_EQ((Argv{"mzctl", "-h", "n1", "drain", "startd", "allclasses"}),
              host_control_argv(115, "n1", "allclasses"));
    EXPECT_EQ((Argv{"mzctl", "-h", "n1", "capture", "ev1"}), host_control_argv(38, "n1", "ev1"));
    EXPECT_TRUE(host_control_argv(69, "n1", "").empty());
    std::vector<std::string> conf = {"n1", "n2"};
    EXPECT_EQ((Argv{"/sbin/master"}), host_start_argv("here", "here", "/sbin/master", "rsh", conf));
    EXPECT_EQ((Argv{"/usr/bin/ssh", "n2", "-n", "/sbin/master"}),
              host_start_argv("n2", "here", "/sbin/master", "/usr/bin/ssh", conf));
    // A host the configuration does not name is not reached.
    EXPECT_TRUE(host_start_argv("evil;x", "here", "/sbin/master", "rsh", conf).empty());
    EXPECT_TRUE(host_start_argv("here", "here", "", "rsh", conf).empty());
    std::vector<std::string> cms = {"cm1", "cm2"};
    bool made = false;
    EXPECT_EQ(1u, find_cm_index(cms, "cm1", answers_second, made));
    EXPECT_TRUE(made);
    EXPECT_EQ(2u, find_cm_index(cms, "cm1", answers_none, made));
    EXPECT_FALSE(made);
    EXPECT_EQ(0u, find_cm_index(cms, "cm1", answers_all, made));
}

}  // namespace
