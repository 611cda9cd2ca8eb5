#include "miroz_monitor/machine.h"

#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/Xm.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "coremz/api/ControlCommand.h"
#include "coremz/api/MzQuery.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzMachine.h"
#include "coremz/runtime/Nls.h"
#include "miroz_monitor/action.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job_actions.h"
#include "miroz_monitor/lists.h"
#include "miroz_monitor/machine_popups.h"
#include "miroz_monitor/pane_dialogs.h"
#include "miroz_monitor/sort_window.h"
#include "miroz_monitor/menus.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

Widget machine_list = nullptr;
Widget machine_header = nullptr;
bool first_refresh = true;
bool connection_lost = false;
int selection_code = 0, old_selection_code = 0;
std::string opsys_selection, arch_selection;
int sort_primary = 0, sort_secondary = 16;
std::string keep_movespool_dirpath;

StatusList whole;
std::vector<GuiStatusLine *> shown;
std::vector<std::string> lines;
std::vector<std::string> all_names;

void run_background(const Argv &argv) { tkSystem(argv); }
std::vector<std::string> run_captured(const Argv &argv) { return capture_output(argv); }

const char *m34(int number, const char *text) { return mzcatgets(34, number, text); }
void say(int number, const char *text) {
    xmiroz_dprintf(MSG_NLS_STAMP, "%s", mzcatgets(33, number, text));
}

std::string local_host() {
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string config_value(const char *name) {
    if (MzNetProcess::theConfig == nullptr) return "";
    char *v = MzNetProcess::theConfig->param(name);
    std::string s = v != nullptr ? v : "";
    free(v);
    return s;
}

std::vector<std::string> configured_machines() {
    std::vector<std::string> out;
    if (MzNetProcess::theConfig == nullptr) return out;
    Vector<string> names, a, b;
    getClusterMachineNames(names, a, b, 0);
    for (int i = 0; i < names.size(); i++) out.push_back(names[i].data());
    return out;
}

void rebuild_lines() {
    lines.clear();
    for (GuiStatusLine *r : shown) lines.push_back(format_status_gui(r));
}

void resort(int primary, int secondary) {
    if (primary != -1) sort_primary = primary;
    if (secondary != -1) sort_secondary = secondary;
    sort_machines(shown, sort_primary, sort_secondary);
    rebuild_lines();
}

void refill() {
    if (machine_list != nullptr) tkListRefresh(machine_list, lines);
}

void refresh_timer(XtPointer, XtIntervalId *) { HostRefresh(); }
void refresh_later(unsigned long ms) {
    if (AppContext != nullptr) XtAppAddTimeOut(AppContext, ms, refresh_timer, nullptr);
}

void reread_config() { init_params(false); }

bool shows_placeholders() { return selection_code == 1 || selection_code == 8; }

bool tcp_connect(const std::string &host) {
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // The central manager answers on the negotiator's port.
    std::string port = std::to_string(config_info.cm_port > 0 ? config_info.cm_port : 9614);
    std::string p = config_value("NEGOTIATOR_PORT");
    if (!p.empty()) port = p;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    for (struct addrinfo *a = res; a != nullptr && !ok; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

}  // namespace

void (*host_run)(const Argv &argv) = run_background;
std::vector<std::string> (*host_capture)(const Argv &argv) = run_captured;

const std::vector<std::string> &host_all_names() { return all_names; }
const std::vector<std::string> &host_lines() { return lines; }

void HostPaneInit(Widget form) {
    tkListPaneInit(
        form, [] { return format_status_gui(nullptr); },
        [](Widget, XtPointer, XtPointer) { HostPopup(nullptr, nullptr, nullptr); }, &machine_list,
        &machine_header);
}

void cmdStatusList() {
    std::string host = !Override_Host.empty() ? Override_Host : config_info.central_manager;
    shown.clear();
    whole.clear();
    std::string cluster = config_info.local_cluster;
    std::vector<std::string> xo = x_option_words();
    if (xo.size() >= 2) cluster = xo[1] + " ";
    void *q = mz_query(MACHINES);
    if (q == nullptr) {
        say(167, "2539-058 Error receiving machine data.\n");
        xmiroz_dprintf(D_FULLDEBUG, "mz_query(MACHINES) did not return an object.\n");
        if (!connection_lost) {
            xmiroz_dprintf(MSG_NLS_STAMP,
                           mzcatgets(33, 159,
                                     "2539-049 Could not connect to %1$s on %2$s. Will reconfig "
                                     "xmiroz and retry.\n"),
                           "Miroz_negotiator", host.c_str());
            connection_lost = true;
            reread_config();
            refresh_later(5000);
        } else {
            xmiroz_dprintf(MSG_NLS_STAMP,
                           mzcatgets(33, 160,
                                     "2539-050 Could not connect to %1$s on %2$s. Will retry "
                                     "later.\n"),
                           "Miroz_negotiator", host.c_str());
        }
    } else {
        connection_lost = false;
        int rc = mz_set_request(q, QUERY_ALL, nullptr, STATUS_LINE);
        int count = 0, err = 0;
        void *obj = nullptr;
        if (rc != 0) {
            say(167, "2539-058 Error receiving machine data.\n");
            xmiroz_dprintf(D_FULLDEBUG, "mz_set_request error is %ld.\n", static_cast<long>(rc));
        } else {
            obj = mz_get_objs(
                q, MZ_CM,
                Override_Host.empty() ? nullptr : const_cast<char *>(Override_Host.c_str()), &count,
                &err);
            if (err != 0) {
                obj = nullptr;
                if (err == MZQ_NONE_MATCHED) {
                    xmiroz_dprintf(D_FULLDEBUG, "No machine objects meet request.\n");
                } else {
                    say(167, "2539-058 Error receiving machine data.\n");
                    xmiroz_dprintf(D_FULLDEBUG, "mz_get_objs error is %ld.\n",
                                   static_cast<long>(err));
                }
            }
        }
        for (; obj != nullptr; obj = mz_next_obj(q)) {
            MzMachine *m = dynamic_cast<MzMachine *>(static_cast<Element *>(obj));
            if (m == nullptr) {
                say(157, "2539-047 Cannot read machine information from central manager.\n");
                break;
            }
            auto r = std::make_unique<GuiStatusLine>();
            fill_status_line(*r, m, cluster);
            if (r->name.empty()) break;
            if (machine_passes(selection_code, *r, opsys_selection, arch_selection))
                shown.push_back(r.get());
            whole.push_back(std::move(r));
        }
        mz_free_objs(q);
        mz_deallocate(q);
    }
    add_placeholders(whole, shown, X_option.empty(), config_info.central_manager,
                     configured_machines(), shows_placeholders());
    resort(sort_primary, sort_secondary);
    all_names.clear();
    for (const auto &r : whole) all_names.push_back(r->name);
}

void HostRefresh() {
    if (first_refresh) {
        first_refresh = false;
        selection_code = old_selection_code = 8;
        sort_primary = app_data.machine_sort;
        sort_secondary = app_data.machine_sort_2nd;
    }
    cmdStatusList();
    refill();
}

std::vector<std::string> host_chosen() {
    std::vector<std::string> out;
    if (machine_list == nullptr) return out;
    for (int i : tkGetSelectedItems(machine_list, lines))
        if (i >= 0 && static_cast<size_t>(i) < shown.size()) out.push_back(shown[i]->name);
    return out;
}

// --- actions ---

Argv host_control_argv(int code, const std::string &host, const std::string &text) {
    static const struct {
        int code;
        std::vector<std::string> words;
    } keys[] = {
        {119, {"start", "drained"}},
        {76, {"stop"}},
        {74, {"reconfig"}},
        {75, {"recycle"}},
        {70, {"drain"}},
        {16, {"drain", "schedd"}},
        {17, {"drain", "startd"}},
        {115, {"drain", "startd"}},
        {72, {"flush"}},
        {85, {"suspend"}},
        {82, {"resume"}},
        {18, {"resume", "schedd"}},
        {19, {"resume", "startd"}},
        {116, {"resume", "startd"}},
        {38, {"capture"}},
    };
    for (const auto &k : keys) {
        if (k.code != code) continue;
        Argv argv = {"mzctl", "-h", host};
        argv.insert(argv.end(), k.words.begin(), k.words.end());
        if (code == 115 || code == 116 || code == 38) {
            // The chosen classes (or the event) as words of their own.
            size_t p = 0;
            while (true) {
                size_t b = text.find_first_not_of(" \t", p);
                if (b == std::string::npos) break;
                size_t e = text.find_first_of(" \t", b);
                argv.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
                if (e == std::string::npos) break;
                p = e;
            }
        }
        return argv;
    }
    return {};
}

Argv host_start_argv(const std::string &host, const std::string &local, const std::string &master,
                     const std::string &rsh, const std::vector<std::string> &configured) {
    if (master.empty()) return {};
    if (strcasecmp(host.c_str(), local.c_str()) == 0) return {master};
    for (const std::string &c : configured)
        if (strcasecmp(c.c_str(), host.c_str()) == 0)
            return {rsh.empty() ? "/usr/bin/rsh" : rsh, host, "-n", master};
    return {};
}

namespace {

void host_really_control(int code, const std::vector<std::string> &hosts, const std::string &text) {
    if (hosts.empty()) {
        if (code == 74) {
            reread_config();
            refresh_later(5000);
        }
        return;
    }
    std::string local = local_host();
    for (const std::string &h : hosts) {
        if (!Is_Tressik_Administrator) {
            say(168,
                "2539-059 Only the Mirozen administrator may issue Mirozen control "
                "commands\n");
            break;
        }
        xmiroz_dprintf(D_FULLDEBUG, "host = %s OfficialHostname = %s\n", h.c_str(), local.c_str());
        if (code == 69) {
            std::string master = config_value("MASTER");
            if (master.empty()) {
                say(169,
                    "2539-060 Can not find name of executable for Miroz_master in config "
                    "file.\n");
                continue;
            }
            std::string rsh = config_value("MZ_RSH_COMMAND");
            if (rsh.empty() || rsh == "default") rsh = "/usr/bin/rsh";
            Argv argv = host_start_argv(h, local, master, rsh, configured_machines());
            if (argv.empty()) continue;
            host_run(argv);
            xmiroz_dprintf(MSG_NLS_STAMP, mzcatgets(33, 97, "Restarting Mirozen on %s\n"),
                           h.c_str());
            continue;
        }
        Argv argv = host_control_argv(code, h, text);
        if (!argv.empty()) host_run(argv);
    }
    if (code == 69 || code == 74 || code == 75) reread_config();
    refresh_later(5000);
}

const char *control_question(int code) {
    switch (code) {
        case 69:
            return m34(11, "START Mirozen on the selected machines. Are you sure? ");
        case 119:
            return m34(130, "START Mirozen DRAINED on the selected machines. Are you sure? ");
        case 76:
            return m34(12, "STOP Mirozen on the selected machines. Are you sure? ");
        case 74:
            return m34(13, "RECONFIG Mirozen on the selected machines. Are you sure? ");
        case 75:
            return m34(14, "RECYCLE Mirozen on the selected machines. Are you sure? ");
        case 70:
            return m34(15, "DRAIN Mirozen on the selected machines. Are you sure? ");
        case 16:
            return m34(16, "DRAIN Mirozen Schedd on the selected machines. Are you sure? ");
        case 17:
            return m34(17, "DRAIN Mirozen Startd on the selected machines. Are you sure? ");
        case 72:
            return m34(18, "FLUSH Mirozen on the selected machines. Are you sure? ");
        case 85:
            return m34(19, "SUSPEND All Jobs on the selected machines. Are you sure? ");
        case 82:
            return m34(20, "RESUME Execution on the selected machines. Are you sure? ");
        case 18:
            return m34(21, "RESUME Schedd on the selected machines. Are you sure? ");
        case 19:
            return m34(22, "RESUME Startd on the selected machines. Are you sure? ");
        default:
            return nullptr;
    }
}

}  // namespace

void HostControl(Widget, XtPointer client, XtPointer) {
    int code = static_cast<int>(reinterpret_cast<long>(client));
    std::vector<std::string> hosts = host_chosen();
    if (hosts.empty()) {
        if (code != 74) {
            say(139, "2539-025 No host is selected.\n");
            return;
        }
        host_really_control(code, hosts, "");
        return;
    }
    if (!app_data.prompt) {
        host_really_control(code, hosts, "");
        return;
    }
    const char *q = control_question(code);
    if (q == nullptr) return;
    pane_question("verify", m34(68, "Admin"), q,
                  [code, hosts] { host_really_control(code, hosts, ""); });
}

void HostControlClass(Widget, XtPointer client, XtPointer) {
    int code = static_cast<int>(reinterpret_cast<long>(client));
    std::vector<std::string> hosts = host_chosen();
    if (hosts.empty()) {
        say(139, "2539-025 No host is selected.\n");
        return;
    }
    bool drain = code == 115;
    // The class names are typed ("allclasses" for every class); mzctl
    // checks them against the machines' classes.
    pane_prompt(drain ? "class_drain" : "class_resume",
                drain ? m34(5, "Drain Startd by Class") : m34(4, "Resume Startd by Class"),
                m34(72, "Class Selections"), "allclasses",
                [code, hosts](const std::string &classes) {
                    if (classes.find_first_not_of(" \t") == std::string::npos) return;
                    host_really_control(code, hosts, classes);
                });
}

void HostStartAll(Widget, XtPointer, XtPointer) {
    pane_question("verify", m34(68, "Admin"), m34(23, "Start ALL machines. Are you sure?"), [] {
        host_run({"mzctl", "-g", "start"});
        say(78, "Restarting Mirozen on all Machines.\n");
    });
}

void HostStopAll(Widget, XtPointer, XtPointer) {
    pane_question("verify", m34(68, "Admin"), m34(24, "Stop ALL machines. Are you sure?"), [] {
        host_run({"mzctl", "-g", "stop"});
        say(39, "Stopping Mirozen on all Machines.\n");
    });
}

void HostPurge(Widget, XtPointer, XtPointer) {
    std::vector<std::string> hosts = host_chosen();
    if (hosts.empty()) {
        say(141, "2539-027 No machines selected.  No machines will be purged.\n");
        return;
    }
    auto purge = [hosts] {
        if (!Is_Tressik_Administrator) {
            say(168,
                "2539-059 Only the Mirozen administrator may issue Mirozen control "
                "commands\n");
        } else {
            // mzctl's purge takes the machines as its list.
            Argv argv = {"mzctl", "purge"};
            argv.insert(argv.end(), hosts.begin(), hosts.end());
            host_run(argv);
        }
        HostRefresh();
    };
    pane_confirm(m34(68, "Admin"), m34(154, "Purge schedd on selected machines. Are you sure?"),
                 purge);
}

void HostMoveSpool(Widget, XtPointer, XtPointer) {
    std::vector<std::string> hosts = host_chosen();
    if (hosts.empty()) {
        say(334,
            "A schedd host was not selected in the Machines window when trying to run the "
            "Move Spool command.\n");
        return;
    }
    if (hosts.size() > 1) {
        say(335,
            "Multiple schedd hosts cannot be selected in the Machines window when trying to "
            "run the Move Spool command.\n");
        return;
    }
    std::string initial = keep_movespool_dirpath;
    if (initial.empty()) {
        char buf[4096];
        if (getcwd(buf, sizeof buf) != nullptr) initial = buf;
    }
    std::string host = hosts[0];
    pane_prompt("move_spool", m34(177, "Move Spool"), "", initial, [host](const std::string &dir) {
        keep_movespool_dirpath = dir;
        Argv argv = {"mzmovespool", "-h", host, "-d", startup_relative(dir)};
        std::string q = m34(178, "Moving the job spool records to %1$s. Are you sure?");
        size_t p = q.find("%1$s");
        if (p != std::string::npos) q.replace(p, 4, host);
        pane_question("verify", m34(177, "Move Spool"), q, [argv] { host_run(argv); });
    });
}

size_t find_cm_index(const std::vector<std::string> &list, const std::string &connected,
                     bool (*connect)(const std::string &host), bool &made) {
    made = false;
    xmiroz_dprintf(D_FULLDEBUG, "status: Attempting to connect with Central Manager at %s\n",
                   connected.c_str());
    if (!connected.empty() && connect(connected)) {
        made = true;
        auto it = std::find(list.begin(), list.end(), connected);
        return static_cast<size_t>(it - list.begin());
    }
    for (size_t i = 0; i < list.size(); i++) {
        xmiroz_dprintf(D_FULLDEBUG, "status: Attempting to connect with Central Manager at %s\n",
                       list[i].c_str());
        if (connect(list[i])) {
            made = true;
            return i;
        }
    }
    return list.size();
}

void HostFindCM(Widget, XtPointer, XtPointer) {
    const std::vector<std::string> &list = config_info.cm_list;
    if (list.empty()) {
        say(185, "2539-077 Cannot find a central manager\n");
        return;
    }
    bool made = false;
    size_t i = find_cm_index(list, config_info.central_manager, tcp_connect, made);
    if (i == 0) {
        xmiroz_dprintf(MSG_NLS_STAMP, mzcatgets(33, 103, "Central manager is running on %1$s.\n"),
                       list[0].c_str());
    } else if (i < list.size()) {
        xmiroz_dprintf(
            MSG_NLS_STAMP,
            mzcatgets(33, 104, "The Central Manager is defined on %s, but is unusable\n"),
            list[0].c_str());
        xmiroz_dprintf(MSG_NLS_STAMP,
                       mzcatgets(33, 105, "Alternate Central Manager is serving from %s\n"),
                       list[i].c_str());
    }
    if (!made)
        xmiroz_dprintf(MSG_NLS_STAMP,
                       mzcatgets(33, 184,
                                 "XEMSG076 Central manager is defined on %s. Cannot connect to "
                                 "Mirozen Central Manager.\n"),
                       list[0].c_str());
}

void HostFindSchedd(Widget, XtPointer, XtPointer) {
    std::vector<std::string> schedds;
    for (const std::string &m : configured_machines()) schedds.push_back(m);
    if (schedds.empty()) {
        say(107, "Cannot find any machines running a Schedd host.\n");
        return;
    }
    say(106, "Mirozen Schedd hosts are defined on\n");
    for (const std::string &s : schedds) xmiroz_dprintf(MSG_TEXT, "\t%s\n", s.c_str());
}

void HostFindScheduler(Widget, XtPointer, XtPointer) {
    if (!config_info.scheduler_type.empty())
        xmiroz_dprintf(MSG_NLS_STAMP, mzcatgets(33, 293, "The %1$s scheduler is in use.\n"),
                       config_info.scheduler_type.c_str());
    else
        say(294, "Cannot determine which scheduler is in use.\n");
}

void HostVersion(Widget, XtPointer, XtPointer) {
    std::vector<std::string> hosts = host_chosen();
    if (hosts.empty()) {
        say(145, "2539-031 No host selected for Version.\n");
        return;
    }
    std::vector<std::string> out;
    for (const std::string &h : hosts) {
        // Its standard error joins the output, as the runner sets it up.
        Argv argv = {"/bin/sh", "-c", "exec 2>&1; exec \"$0\" \"$@\"", "mzctl", "-h", h, "version"};
        for (const std::string &l : host_capture(argv)) out.push_back(l);
    }
    if (out.empty())
        say(146, "2539-032 Could not get Version for selected machines.\n");
    else
        tkStringsPopup(out, m34(100, "Versions"));
}

void UserMachineDefined(Widget, XtPointer client, XtPointer) {
    const UserOption *option = user_command(app_data.userMachine, client);
    if (option == nullptr) return;
    const UserOption &o = *option;
    std::vector<std::string> hosts = host_chosen();
    if (o.parameter && hosts.empty()) {
        say(109, "No machine is selected.\n");
        return;
    }
    UserCommand u = user_command(o.command != nullptr ? o.command : "", o.parameter != 0,
                                 o.output != nullptr ? o.output : "", hosts);
    xmiroz_dprintf(D_FULLDEBUG, "The command to be called is %s\n", u.shown.c_str());
    if (u.window)
        tkPopen(u.script, u.params);
    else
        host_run(u.argv);
}

void StartTG(Widget, XtPointer, XtPointer) { host_run({"mztg"}); }

// --- selection and sorting ---

void HostSelect(Widget, XtPointer client, XtPointer) {
    int code = static_cast<int>(reinterpret_cast<long>(client));
    old_selection_code = selection_code;
    selection_code = code;
    if (code == 9 || code == 10) {
        bool os = code == 9;
        pane_prompt(
            os ? "select_opsys" : "select_arch", os ? "Select by OpSys" : "Select by Arch", "",
            os ? opsys_selection : arch_selection,
            [os](const std::string &a) {
                if (a.find_first_not_of(" \t") == std::string::npos) {
                    selection_code = old_selection_code;
                    if (os)
                        say(148,
                            "2539-034 No operating system specified.  No selection "
                            "performed.\n");
                    else
                        say(149, "2539-035 No architecture specified.  No selection performed.\n");
                    return;
                }
                (os ? opsys_selection : arch_selection) = a;
                HostRefresh();
            },
            [] { selection_code = old_selection_code; });
        return;
    }
    HostRefresh();
}

void MachineShowQueryParms(Widget, XtPointer, XtPointer) {
    static const struct {
        int number;
        const char *text;
    } texts[] = {
        {71, "All Down Machines are displayed\n"},
        {72, "All Machines Not Down are displayed\n"},
        {73, "All Flushed Machines are displayed\n"},
        {74, "All Suspended Machines are displayed\n"},
        {75, "All Drained Machines are displayed\n"},
        {76, "All Machines in the Flush, Drain or Suspend state are displayed\n"},
        {77, "All Machines not in the Flush, Drain or Suspend state are displayed\n"},
        {68, "All Machines are displayed\n"},
    };
    if (selection_code >= 1 && selection_code <= 8)
        say(texts[selection_code - 1].number, texts[selection_code - 1].text);
    else if (selection_code == 9)
        xmiroz_dprintf(MSG_NLS_STAMP,
                       mzcatgets(33, 69, "Machines with the %s operating system are displayed\n"),
                       opsys_selection.c_str());
    else if (selection_code == 10)
        xmiroz_dprintf(MSG_NLS_STAMP,
                       mzcatgets(33, 70, "Machines with %s Architecture are displayed\n"),
                       arch_selection.c_str());
}

void HostLineSelect(Widget, XtPointer client, XtPointer) {
    tkListSelectChoice(machine_list, client);
}

namespace {
int last_primary = -1, last_secondary = -1;
const char *host_key(int code, bool secondary) {
    // 14 and 15 (the schedd's columns) log as the operating system when
    // primary.
    static const std::vector<SortKeyLine> keys = {
        {0, "NAME called\n"},    {5, "PRIORITY called\n"}, {6, "RUNNING called\n"},
        {7, "ACTIVE called\n"},  {8, "STATE called\n"},    {9, "LDAVG called\n"},
        {10, "IDLE called\n"},   {11, "ARCH called\n"},    {12, "OPSYS called\n"},
        {16, "NOSORT called\n"},
    };
    if (code == 14 || code == 15) return secondary ? "QUEUED called\n" : "OPSYS called\n";
    return sort_key_line(keys, code);
}
}  // namespace

void HostSort(int code) {
    if (code == last_primary) return;
    last_primary = code;
    xmiroz_dprintf(D_FULLDEBUG, "HostSort by (%d)", code);
    const char *k = host_key(code, false);
    xmiroz_dprintf(D_FULLDEBUG, "%s", k != nullptr ? k : "unknown called\n");
    if (k == nullptr) return;
    resort(code, last_secondary);
    if (code == 16) cmdStatusList();
    refill();
}

void HostSort2(int code) {
    if (code == last_secondary) return;
    last_secondary = code;
    xmiroz_dprintf(D_FULLDEBUG, "Secondary HostSort by (%d)", code);
    const char *k = host_key(code, true);
    xmiroz_dprintf(D_FULLDEBUG, "%s", k != nullptr ? k : "unknown called\n");
    if (k == nullptr) return;
    resort(last_primary, code);
    refill();
}

void MachineSetSort(Widget, XtPointer, XtPointer) {
    static const std::vector<SortButton> buttons = {
        {"Sort by Name", 0},
        {"Sort by Jobs Running", 6},
        {"Sort by Active", 7},
        {"Sort by Startd State", 8},
        {"Sort by Load Average", 9},
        {"Sort by Idle Time", 10},
        {"Sort by Architecture", 11},
        {"Sort by OpSys", 12},
        {"Sort by Jobs Queued", 14},
        {"Sort by Schedd State", 15},
        {"No Sort", 16},
    };
    tkSortWindow("machine_sort", "Machine Sort", buttons, sort_primary, sort_secondary, HostSort,
                 HostSort2);
}

void MachineShowSort(Widget, XtPointer, XtPointer) {
    static const struct {
        int code, p, s;
        const char *word;
    } keys[] = {
        {0, 41, 54, "name"},
        {5, 44, 57, "priority"},
        {6, 42, 55, "jobs running"},
        {7, 43, 56, "active"},
        {8, 45, 58, "Startd state"},
        {9, 46, 59, "load average"},
        {10, 47, 60, "keyboard idle time"},
        {11, 48, 61, "architecture"},
        {12, 49, 62, "operating system"},
        {14, 50, 63, "jobs scheduled"},
        {15, 51, 64, "Schedd state"},
        {-1, 52, 66, "none"},
    };
    for (int which = 0; which < 2; which++) {
        int code = which == 0 ? sort_primary : sort_secondary;
        const char *lead = which == 0 ? "Machine Sort - Primary:  " : "Machine Sort - Secondary:  ";
        if (code == 16) {
            if (which == 0)
                say(40, "Machine Sort - not sort\n");
            else
                say(65, "Machine Sort - Secondary:  No sort \n");
            continue;
        }
        bool found = false;
        for (const auto &k : keys) {
            if (k.code != code) continue;
            std::string t = std::string(lead) + k.word + " \n";
            say(which == 0 ? k.p : k.s, t.c_str());
            found = true;
        }
        if (found) continue;
        if (which == 0)
            xmiroz_dprintf(MSG_NLS_STAMP, mzcatgets(33, 53, "Machine Sort - Primary:  %1$ld \n"),
                           static_cast<long>(code));
        else
            xmiroz_dprintf(MSG_NLS_STAMP,
                           mzcatgets(33, 67, "Machine Sort - Secondary:  unknown %1$ld \n"),
                           static_cast<long>(code));
    }
}
