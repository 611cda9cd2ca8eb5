/*
 * Builds the command lines behind the machine pane's menus and runs them from Xt callbacks.
 * Listings go through capture_output and end in a text popup or, when nothing came back, a
 * message; commands that change or gather data are handed to host_run in the background. The
 * command builders read the popup table, the cluster option and their arguments but start nothing,
 * so the tests can check their words directly. Callbacks that need hosts take the selection before
 * opening a prompt, and what the user typed for a fair-share save or restore is kept as the next
 * default.
 */
#include "miroz_monitor/machine_popups.h"

#include <unistd.h>

#include "coremz/runtime/Nls.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/job_actions.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/pane_dialogs.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// Titles and prompts come from message set 34, while say reads set 33, so the same number can
// stand for two texts: 143 is a title here and an error message there.
const char *m34(int number, const char *text) { return mzcatgets(34, number, text); }
void say(int number, const char *text) {
    // The message goes in as an argument to "%s", so a percent sign in it would be printed rather
    // than read as a directive.
    xmiroz_dprintf(MSG_NLS_STAMP, "%s", mzcatgets(33, number, text));
}

// One row drives one popup: words begins the command and the flags decide what is appended. No row
// sets both cluster_h and cluster; doing so would put the cluster option in twice.
struct Popup {
    std::vector<std::string> words;
    bool needs_hosts;  // with no machine chosen: 2539-028
    bool hosts;        // the chosen hosts follow
    bool cluster_h;    // the cluster option with -h before the hosts
    bool cluster;      // the cluster option alone
    size_t width;
    int title_number;
    const char *title;
    int failure_number;
    const char *failure;
};

// The row's position is the popup number that the menu items pass, so rows can't be reordered on
// their own. The initializers are positional too: the four booleans follow the field order
// needs_hosts, hosts, cluster_h, cluster.
const Popup popups[MACHINE_POPUPS] = {
    {{"mzstatus", "-l"},
     true,
     true,
     true,
     false,
     80,
     99,
     "Machine Details",
     143,
     "2539-029 Could not get details for selected machines.\n"},
    {{"mzstatus", "-a"},
     true,
     true,
     true,
     false,
     80,
     107,
     "Machine Adapter Information",
     240,
     "2539-100 Could not get adapter information for selected machines.\n"},
    {{"mzstatus", "-M"},
     true,
     true,
     true,
     false,
     80,
     146,
     "Machine MCMs Information",
     143,
     "2539-029 Could not get details for selected machines.\n"},
    {{"mzstatus", "-R"},
     false,
     true,
     true,
     false,
     1023,
     110,
     "Machine Resources",
     242,
     "2539-162 Could not get consumable machine resources.\n"},
    {{"mzstatus", "-F"},
     false,
     false,
     false,
     true,
     80,
     109,
     "Floating Resources",
     241,
     "2539-161 Could not get consumable floating resources.\n"},
    {{"mzstatus", "-X", "all"},
     false,
     false,
     false,
     false,
     1023,
     142,
     "Cluster Status",
     313,
     "2539-127 Cannot get requested cluster information.\n"},
    {{"mzstatus", "-C"},
     false,
     false,
     false,
     true,
     1023,
     143,
     "Cluster Configuration",
     313,
     "2539-127 Cannot get requested cluster information.\n"},
    {{"mzstatus", "-b"},
     false,
     false,
     false,
     true,
     80,
     165,
     "Zorbane Machine Information",
     326,
     "2539-116 Cannot get information about the Zorbane system.\n"},
    {{"mzstatus", "-b", "-l"},
     false,
     false,
     false,
     true,
     80,
     166,
     "Zorbane Machine Details",
     326,
     "2539-116 Cannot get information about the Zorbane system.\n"},
    {{"mzstatus", "-B", "all"},
     false,
     false,
     false,
     true,
     80,
     168,
     "Zorbane Machine Base Partitions",
     326,
     "2539-116 Cannot get information about the Zorbane system.\n"},
    {{"mzstatus", "-P", "all"},
     false,
     false,
     false,
     true,
     80,
     168,
     "Zorbane Machine Base Partitions",
     326,
     "2539-116 Cannot get information about the Zorbane system.\n"},
};

// The last directory saved to and the last file restored from, as typed. They live as long as the
// process and start empty.
std::string fss_savedir, fss_savefile;

}  // namespace

std::vector<Argv> machine_popup_commands(int popup, const std::vector<std::string> &hosts) {
    if (popup < 0 || popup >= MACHINE_POPUPS) return {};
    const Popup &p = popups[popup];
    Argv head = p.words;
    Argv x = x_option_words();
    if (p.cluster) head.insert(head.end(), x.begin(), x.end());
    // The -h is added only along with a cluster option. With words "-X c2" and hosts a and b,
    // popup 1 gives "mzstatus -a -X c2 -h a b"; without the option it is "mzstatus -a a b".
    if (p.cluster_h && !x.empty()) {
        head.insert(head.end(), x.begin(), x.end());
        head.push_back("-h");
    }
    // Details repeats the finished head for each host, so hosts a and b give two commands and an
    // empty list gives none. The other popups return exactly one command.
    if (popup == 0) {
        std::vector<Argv> each;
        for (const std::string &h : hosts) {
            Argv a = head;
            a.push_back(h);
            each.push_back(a);
        }
        return each;
    }
    if (p.hosts) head.insert(head.end(), hosts.begin(), hosts.end());
    return {head};
}

size_t machine_popup_width(int popup) {
    // A number outside the table gets the common width of 80 instead of an index past the end.
    return popup >= 0 && popup < MACHINE_POPUPS ? popups[popup].width : 80;
}

Argv collect_command(const std::vector<std::string> &hosts, const std::string &dir) {
    // The -h is pushed whether or not hosts follow it; HostCollectData turns an empty selection
    // away before it gets here.
    Argv a = {"mzacctmrg", "-h"};
    a.insert(a.end(), hosts.begin(), hosts.end());
    if (!dir.empty()) {
        a.push_back("-d");
        a.push_back(startup_relative(dir));
    }
    return a;
}

Argv collect_reservations_command(const std::vector<std::string> &hosts, const std::string &dir) {
    Argv a = {"mzacctmrg", "-R"};
    // Here -h depends on there being hosts, so an empty list leaves the plain "mzacctmrg -R".
    if (!hosts.empty()) {
        a.push_back("-h");
        a.insert(a.end(), hosts.begin(), hosts.end());
    }
    if (!dir.empty()) {
        a.push_back("-d");
        a.push_back(startup_relative(dir));
    }
    return a;
}

Argv fair_share_show_command(const std::string &users, const std::string &groups) {
    Argv a = {"mzfs"};
    // The fields are split into words first, so a field holding just blanks counts as empty and
    // adds no flag, and "g1 g2" becomes two arguments after a single -g.
    Argv u = words_of(users), g = words_of(groups);
    if (!u.empty()) {
        a.push_back("-u");
        a.insert(a.end(), u.begin(), u.end());
    }
    if (!g.empty()) {
        a.push_back("-g");
        a.insert(a.end(), g.begin(), g.end());
    }
    return a;
}

void HostPopup(Widget, XtPointer client, XtPointer) {
    // The item number is stored in the pointer value itself. The step through long is needed
    // because a pointer can't be cast straight to a narrower int.
    int n = static_cast<int>(reinterpret_cast<long>(client));
    if (n < 0 || n >= MACHINE_POPUPS) return;
    const Popup &p = popups[n];
    std::vector<std::string> hosts = host_chosen();
    if (p.needs_hosts && hosts.empty()) {
        say(142, "2539-028 No host is selected for details.\n");
        return;
    }
    std::vector<std::string> lines;
    for (const Argv &a : machine_popup_commands(n, hosts))
        for (const std::string &l : capture_output(a, p.width)) lines.push_back(l);
    // Output of the commands is pooled, so the failure message appears only when none of them gave
    // a line. With two hosts in Details, lines from one are enough to open the popup.
    if (lines.empty())
        say(p.failure_number, p.failure);
    else
        tkStringsPopup(lines, m34(p.title_number, p.title));
}

namespace {
void show_fair_share(const Argv &argv) {
    std::vector<std::string> lines = capture_output(argv);
    if (lines.empty())
        say(329, "2539-119 Cannot get the Fair Share information.\n");
    else
        tkStringsPopup(lines, m34(170, "Show Fair Share Historic Data"));
}
}  // namespace

void HostFairShareShowALL(Widget, XtPointer, XtPointer) { show_fair_share({"mzfs"}); }

void HostFairShareShowUG(Widget, XtPointer, XtPointer) {
    // The second prompt is opened from the first one's callback, and users is captured by value so
    // that it still exists when the groups are entered. Leaving both fields empty runs plain mzfs,
    // the same as HostFairShareShowALL.
    pane_prompt("fss_users", "Users", "Users", "", [](const std::string &users) {
        pane_prompt("fss_groups", "Groups", "Groups", "", [users](const std::string &groups) {
            show_fair_share(fair_share_show_command(users, groups));
        });
    });
}

void HostFairShareSave(Widget, XtPointer, XtPointer) {
    std::string initial = fss_savedir;
    if (initial.empty()) {
        char buf[4096];
        // If getcwd fails, initial stays empty and the prompt opens blank.
        if (getcwd(buf, sizeof buf) != nullptr) initial = buf;
    }
    pane_prompt("fss_save", m34(171, "Save Fair Share Historic Data"), "", initial,
                [](const std::string &dir) {
                    if (dir.empty()) {
                        say(330,
                            "2539-129 No directory path was specified when using the Save "
                            "option for the Fair Share Command.\n");
                        return;
                    }
                    host_run({"mzfs", "-s", startup_relative(dir)});
                    // Stored as typed, not in the form startup_relative returned, so the next
                    // prompt shows the user's own text. An empty answer has returned above and
                    // leaves the old default alone.
                    fss_savedir = dir;
                });
}

void HostFairShareRestore(Widget, XtPointer, XtPointer) {
    pane_prompt("fss_restore", m34(172, "Restore Fair Share Historic Data"), "", fss_savefile,
                [](const std::string &file) {
                    // With a file, mzfs -r restores; HostFairShareReset runs the same flag with no
                    // file. An empty name therefore stops here.
                    if (file.empty()) {
                        say(331,
                            "No filename was specified when using the Restore option for "
                            "the Fair Share Command.\n");
                        return;
                    }
                    // This text holds a %1$s to fill in, so it is passed as the format itself; say
                    // would print it unfilled.
                    xmiroz_dprintf(MSG_NLS_STAMP,
                                   mzcatgets(33, 318,
                                             "Restoring Fair Share information from "
                                             "%1$s.\n"),
                                   file.c_str());
                    host_run({"mzfs", "-r", startup_relative(file)});
                    fss_savefile = file;
                });
}

void HostFairShareReset(Widget, XtPointer, XtPointer) {
    // Nothing is run at this point: the lambda is handed to pane_confirm along with the question.
    auto reset = [] {
        host_run({"mzfs", "-r"});
        say(319, "Resetting Fair Share Historic Data.\n");
    };
    pane_confirm(m34(173, "Resetting Fair Share Historic Data"),
                 m34(174, "Resetting Fair Share Historic Data. Are you sure?"), reset);
}

void HostCapture(Widget, XtPointer, XtPointer) {
    std::vector<std::string> hosts = host_chosen();
    if (hosts.empty()) {
        say(150, "2539-036 No host selected for Capture\n");
        return;
    }
    pane_prompt("capture", m34(61, "Capture Account Data"), "", "",
                [hosts](const std::string &event) {
                    for (const std::string &h : hosts) {
                        Argv a = host_control_argv(38, h, event);
                        // host_control_argv returns an empty command where there is nothing to
                        // run, and such a host is skipped while the rest go on.
                        if (!a.empty()) host_run(a);
                    }
                });
}

void HostCollectData(Widget, XtPointer, XtPointer) {
    std::vector<std::string> hosts = host_chosen();
    if (hosts.empty()) {
        say(147, "2539-033 No host selected for Collecting data.\n");
        return;
    }
    // An empty directory is accepted here, unlike in the save prompt: collect_command then leaves
    // out -d.
    pane_prompt("collect", m34(58, "Collect Account Data"), "", "",
                [hosts](const std::string &dir) { host_run(collect_command(hosts, dir)); });
}

void HostCollectResData(Widget, XtPointer, XtPointer) {
    std::vector<std::string> hosts = host_chosen();
    if (hosts.empty()) {
        say(147, "2539-033 No host selected for Collecting data.\n");
        return;
    }
    pane_prompt(
        "collect_res", m34(132, "Collect Reservation Data"), "", "",
        [hosts](const std::string &dir) { host_run(collect_reservations_command(hosts, dir)); });
}
