// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/globals.h"
#include "miroz_monitor/machine_popups.h"

namespace {

// Covers the three ways the cluster option is handled: with -h before hosts, alone, and left out.
// X_option is a global, so the test clears it at both ends to keep its value from reaching other
// tests.
TEST(MachinePopups, CommandsCarryTheHostsAndTheClusterOption) {
    X_option.clear();
    EXPECT_EQ((std::vector<Argv>{{"mzstatus", "-l", "a"}, {"mzstatus", "-l", "b"}}),
              machine_popup_commands(0, {"a", "b"}));
    // No hosts still gives one command, since popup 3 doesn't need a selection.
    EXPECT_EQ((std::vector<Argv>{{"mzstatus", "-R"}}), machine_popup_commands(3, {}));
    EXPECT_EQ(1023u, machine_popup_width(3));
    // The surrounding blanks check that the option is split into words and leaves no empty
    // arguments.
    X_option = " -X c2 ";
    EXPECT_EQ((std::vector<Argv>{{"mzstatus", "-a", "-X", "c2", "-h", "a", "b"}}),
              machine_popup_commands(1, {"a", "b"}));
    // Popup 10 takes the cluster option but drops the host it was given.
    EXPECT_EQ((std::vector<Argv>{{"mzstatus", "-P", "all", "-X", "c2"}}),
              machine_popup_commands(10, {"a"}));
    // X_option is still set here, which shows that popup 5 ignores it; the -X in the result is the
    // row's own.
    EXPECT_EQ((std::vector<Argv>{{"mzstatus", "-X", "all"}}), machine_popup_commands(5, {}));
    X_option.clear();
}

TEST(MachinePopups, AccountingAndFairShareCommands) {
    EXPECT_EQ((Argv{"mzacctmrg", "-h", "a", "b", "-d", "/hist"}),
              collect_command({"a", "b"}, "/hist"));
    EXPECT_EQ((Argv{"mzacctmrg", "-R", "-h", "a"}), collect_reservations_command({"a"}, ""));
    EXPECT_EQ((Argv{"mzacctmrg", "-R"}), collect_reservations_command({}, ""));
    // The single blank has no words in it, so no -g appears.
    EXPECT_EQ((Argv{"mzfs"}), fair_share_show_command("", " "));
    EXPECT_EQ((Argv{"mzfs", "-g", "g1", "g2"}), fair_share_show_command("", "g1 g2"));
    EXPECT_EQ((Argv{"mzfs", "-u", "amy", "-g", "g1"}), fair_share_show_command("amy", "g1"));
}

}  // namespace

#include "miroz_monitor/machine_report.h"

namespace {

TEST(MachineReport, TheSummaryTakesTheFilledFieldsInOrder) {
    SummaryOptions o;
    o.format = 1;
    o.user = "amy";
    EXPECT_EQ((Argv{"mzsummary", "-l", "-u", "amy"}), summary_command(o));
    o.format = 2;
    o.start = "01/01/2026";
    o.start_to = "01/02/2026";
    o.input = "/a/h1 /a/h2";
    // The expected command takes the first word, "/tmp/out;", and hands it to the shell as $0. The
    // script text stays fixed and the semicolon is plain data in a file name.
    o.output = "/tmp/out; rm x";
    EXPECT_EQ((Argv{"/bin/sh", "-c", "exec >\"$0\"; exec \"$@\"", "/tmp/out;", "mzsummary", "-l",
                    "-x", "-s", "01/01/2026", "to", "01/02/2026", "-u", "amy", "/a/h1", "/a/h2"}),
              summary_command(o));
    // Every field, each after its own flag.
    SummaryOptions all;
    all.format = 1;
    std::string *fields[] = {&all.start, &all.start_to,  &all.end,   &all.end_to,
                             &all.user,  &all.job_class, &all.group, &all.unix_group,
                             &all.host,  &all.jobid,     &all.type,  &all.section};
    // Distinct values v0 to v11 make a swapped pair of fields show up. Input and output aren't in
    // the array, so the command starts at mzsummary without the shell in front.
    for (size_t i = 0; i < std::size(fields); i++) *fields[i] = "v" + std::to_string(i);
    EXPECT_EQ((Argv{"mzsummary", "-l", "-s", "v0", "to", "v1",  "-e", "v2", "to",
                    "v3",        "-u", "v4", "-c", "v5", "-g",  "v6", "-G", "v7",
                    "-a",        "v8", "-j", "v9", "-r", "v10", "-d", "v11"}),
              summary_command(all));
}

}  // namespace
