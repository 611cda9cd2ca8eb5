#include "miroz_monitor/job.h"

#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/Xm.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "coremz/api/MzQuery.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/Reservation.h"
#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/Version.h"
#include "miroz_monitor/action.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job_actions.h"
#include "miroz_monitor/job_select.h"
#include "miroz_monitor/lists.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/pane_dialogs.h"
#include "miroz_monitor/sort_window.h"
#include "miroz_monitor/menus.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

Widget job_list = nullptr;
Widget job_header = nullptr;
bool first_refresh = true;

void run_background(const Argv &argv) { tkSystem(argv); }
std::vector<std::string> run_captured(const Argv &argv) { return capture_output(argv); }

const char *m34(int number, const char *text) { return mzcatgets(34, number, text); }
void say(int number, const char *text) {
    xmiroz_dprintf(MSG_NLS_STAMP, "%s", mzcatgets(33, number, text));
}
void no_jobs() { say(125, "2539-009 No jobs are selected.\n"); }

JobActor actor() {
    JobActor a;
    a.name = MyUserName;
    a.administrator = Is_Tressik_Administrator != 0;
    a.admin_classes = this_user.admin_classes;
    a.admin_groups = this_user.admin_groups;
    return a;
}

std::vector<const GuiProc *> pointers(const std::vector<GuiProc> &v) {
    std::vector<const GuiProc *> out;
    for (const GuiProc &r : v) out.push_back(&r);
    return out;
}

void refresh_timer(XtPointer, XtIntervalId *) { JobRefresh(); }
void refresh_later(unsigned long ms) {
    if (AppContext != nullptr) XtAppAddTimeOut(AppContext, ms, refresh_timer, nullptr);
}

void run_all(const Argv &prefix, const std::vector<GuiProc> &chosen, int kind) {
    Argv argv = job_command_all(prefix, pointers(chosen), true, true, kind, actor());
    if (!argv.empty()) job_run(argv);
}
void run_each(const Argv &prefix, const std::vector<GuiProc> &chosen, int kind,
              bool job_ids = false) {
    for (const Argv &argv : job_command_each(prefix, pointers(chosen), kind, actor(), job_ids))
        job_run(argv);
}

std::string official_hostname() {
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

void list_default_action(Widget, XtPointer, XtPointer) { JobDetails(nullptr, nullptr, nullptr); }

// The identifiers of the chosen steps, each a word of the command.
Argv ids_of(const std::vector<GuiProc> &chosen) {
    Argv out;
    for (const GuiProc &r : chosen) out.push_back(r.step_id());
    return out;
}

void popup_or(const std::vector<std::string> &lines, const char *title, int number,
              const char *message) {
    if (lines.empty())
        say(number, message);
    else
        tkStringsPopup(lines, title);
}

}  // namespace

void (*job_run)(const Argv &argv) = run_background;
std::vector<std::string> (*job_capture)(const Argv &argv) = run_captured;

void JobPaneInit(Widget form) {
    tkListPaneInit(
        form, [] { return format_proc_gui(nullptr); }, list_default_action, &job_list, &job_header);
}

void cmdJobList() {
    cmd_ProcList.clear();
    JobSelection &s = job_selection;
    if (s.code >= 3 && s.code <= 5 && !s.host.empty() && s.host[0] == '(')
        cmdParseQueryParms(s, s.host.c_str(), host_all_names());
    void *q = mz_query(JOBS);
    if (q == nullptr) {
        say(156, "Error receiving job data.\n");
        xmiroz_dprintf(D_FULLDEBUG, "mz_query(JOBS) did not return an object.\n");
        cmdResortJobList(JobSortParametersPrimary, JobSortParametersSecondary);
        return;
    }
    auto c_list = [](const std::vector<std::string> &v, std::vector<char *> &hold) {
        hold.clear();
        for (const std::string &w : v) hold.push_back(const_cast<char *>(w.c_str()));
        hold.push_back(nullptr);
        return hold.data();
    };
    std::vector<char *> hold;
    int rc = 0;
    const JobQueryParms &p = s.parms;
    if (p.request_flags == 8) {
        rc = mz_set_request(q, QUERY_USER, c_list(p.user_list, hold), ALL_DATA);
    } else if (p.request_flags == 0x40) {
        rc = mz_set_request(q, QUERY_HOST, c_list(p.host_list, hold), ALL_DATA);
    } else if (p.request_flags == 4) {
        // Whole jobs by their job identifiers, single steps by theirs.
        std::vector<std::string> jobs, steps;
        for (const StepRef &r : p.step_list)
            (r.step < 0 ? jobs : steps)
                .push_back(r.host + "." + std::to_string(r.job) +
                           (r.step < 0 ? "" : "." + std::to_string(r.step)));
        std::vector<char *> hold2;
        if (!jobs.empty()) rc = mz_set_request(q, QUERY_JOBID, c_list(jobs, hold), ALL_DATA);
        if (rc == 0 && !steps.empty())
            rc = mz_set_request(q, QUERY_STEPID, c_list(steps, hold2), ALL_DATA);
    } else {
        rc = mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA);
    }
    if (rc == -1) {
        say(156, "Error receiving job data.\n");
        xmiroz_dprintf(D_FULLDEBUG, "mz_set_request error is %ld.\n", static_cast<long>(rc));
        mz_deallocate(q);
        cmdResortJobList(JobSortParametersPrimary, JobSortParametersSecondary);
        return;
    }
    int source = MZ_CM;
    std::string host;
    if (!Query_Host.empty()) {
        source = MZ_SCHEDD;
        host = Query_Host;
    } else if (!Override_Host.empty()) {
        host = Override_Host;
    }
    int count = 0, err = 0;
    void *obj = mz_get_objs(q, source, host.empty() ? nullptr : const_cast<char *>(host.c_str()),
                            &count, &err);
    if (err != 0) {
        if (err == MZQ_NONE_MATCHED) {
            xmiroz_dprintf(D_FULLDEBUG, "No job objects meet request.\n");
        } else {
            say(156, "Error receiving job data.\n");
            xmiroz_dprintf(D_FULLDEBUG, "mz_get_objs error is %ld.\n", static_cast<long>(err));
        }
        mz_free_objs(q);
        mz_deallocate(q);
        cmdResortJobList(JobSortParametersPrimary, JobSortParametersSecondary);
        return;
    }
    int rid_width = column_len[20];
    for (; obj != nullptr; obj = mz_next_obj(q)) {
        Job *job = dynamic_cast<Job *>(static_cast<Element *>(obj));
        if (job == nullptr) {
            say(156, "2539-046 Error receiving job data.\n");
            continue;
        }
        UiLink<Step> *cursor = nullptr;
        for (Step *st = job->getFirstStep(cursor); st != nullptr; st = job->getNextStep(cursor)) {
            auto r = std::make_unique<GuiProc>();
            fill_proc(*r, job, st, rid_width);
            if (r->job_number == 0) break;
            if (!job_passes(s, *r)) continue;
            cmd_ProcList.push_back(std::move(r));
        }
    }
    mz_free_objs(q);
    mz_deallocate(q);
    cmdResortJobList(JobSortParametersPrimary, JobSortParametersSecondary);
}

void JobRefresh() {
    JobSelection &s = job_selection;
    if (first_refresh) {
        first_refresh = false;
        auto res = [](String v) { return std::string(v != nullptr ? v : ""); };
        s.user = res(app_data.job_select_name);
        if (s.user == "yourname") s.user = MyUserName;
        s.host = res(app_data.job_select_machine);
        if (s.host == "yourmachine") s.host = official_hostname();
        s.group = res(app_data.job_select_group);
        if (s.group == "yourgroup") s.group = cmdGetGroupDefault(MyUserName);
        s.code = s.old_code = app_data.job_filter;
        JobSortParametersPrimary = app_data.job_sort;
        JobSortParametersSecondary = app_data.job_sort_2nd;
        bool ok = true;
        if (s.code >= 0 && s.code <= 2) {
            if (s.user.empty()) s.user = MyUserName;
            ok = cmdParseQueryParms(s, s.user.c_str(), host_all_names());
        } else if (s.code >= 3 && s.code <= 5) {
            if (s.host.empty()) s.host = official_hostname();
            ok = cmdParseQueryParms(s, s.host.c_str(), host_all_names());
        } else if (s.code >= 10 && s.code <= 12) {
            if (s.group.empty()) s.group = cmdGetGroupDefault(MyUserName);
            ok = cmdParseQueryParms(s, s.group.c_str(), host_all_names());
        } else {
            if (s.code == 6) s.code = 9;
            cmdParseQueryParms(s, nullptr, host_all_names());
        }
        if (!ok) return;
    }
    cmdJobList();
    if (job_list != nullptr) tkListRefresh(job_list, cmd_ProcStrings);
}

namespace {

const unsigned long look_again_ms = 1000;
const int look_again_times = 30;
std::vector<std::string> awaited_jobs;
int looks_left = 0;
XtIntervalId look_timer = 0;

// Drops the awaited jobs the list shows; true when none is left.
bool awaited_listed() {
    std::vector<std::string> left;
    for (const std::string &id : awaited_jobs) {
        bool listed = false;
        for (const auto &r : cmd_ProcList)
            if (r->job_id() == id) listed = true;
        if (!listed) left.push_back(id);
    }
    awaited_jobs = left;
    return awaited_jobs.empty();
}

void look_again(XtPointer, XtIntervalId *) {
    look_timer = 0;
    JobRefresh();
    if (awaited_listed() || --looks_left <= 0 || AppContext == nullptr) {
        awaited_jobs.clear();
        return;
    }
    look_timer = XtAppAddTimeOut(AppContext, look_again_ms, look_again, nullptr);
}

}  // namespace

void JobRefreshFor(const std::vector<std::string> &job_ids) {
    if (look_timer != 0) XtRemoveTimeOut(look_timer);
    look_timer = 0;
    awaited_jobs.insert(awaited_jobs.end(), job_ids.begin(), job_ids.end());
    looks_left = look_again_times + 1;
    look_again(nullptr, nullptr);
}

std::vector<GuiProc> job_chosen() {
    std::vector<GuiProc> out;
    if (job_list == nullptr) return out;
    for (int i : tkGetSelectedItems(job_list, cmd_ProcStrings))
        if (i >= 0 && static_cast<size_t>(i) < cmd_ProcList.size()) out.push_back(*cmd_ProcList[i]);
    return out;
}

// --- actions ---

void JobCancel(Widget, XtPointer, XtPointer) {
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    pane_confirm(m34(66, "Cancel Job"), m34(7, "Cancel selected jobs. Are you sure?"), [chosen] {
        run_all({"mzcancel"}, chosen, 3);
        refresh_later(1000);
    });
}

void JobPriority(Widget, XtPointer, XtPointer) {
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    pane_confirm(m34(65, "Actions"), m34(6, "Change priority on selected jobs?"), [chosen] {
        pane_prompt("priority", m34(65, "Actions"), "", "", [chosen](const std::string &answer) {
            if (answer.empty()) return;
            run_all(priority_prefix(answer), chosen, 1);
            refresh_later(1000);
        });
    });
}

void JobHold(Widget, XtPointer client, XtPointer) {
    long code = reinterpret_cast<long>(client);
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    struct Hold {
        int number;
        const char *question;
        Argv prefix;
        int kind;
    };
    static const Hold holds[3] = {
        {8, "Place selected jobs in HOLD.  Are you sure?", {"mzhold"}, 3},
        {9, "Place selected jobs in System HOLD.  Are you sure?", {"mzhold", "-s"}, 2},
        {10, "Release selected jobs from HOLD.  Are you sure?", {"mzhold", "-r"}, 3},
    };
    if (code < 0 || code > 2) {
        refresh_later(1000);
        return;
    }
    const Hold &h = holds[code];
    pane_confirm(m34(67, "Hold"), m34(h.number, h.question), [chosen, &h] {
        run_all(h.prefix, chosen, h.kind);
        refresh_later(1000);
    });
}

void JobModifyField(Widget, XtPointer client, XtPointer) {
    auto item = static_cast<ModifyItem>(reinterpret_cast<long>(client));
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    pane_prompt("modify", m34(65, "Actions"), "", "", [chosen, item](const std::string &answer) {
        if (answer.empty()) return;
        run_each(modify_prefix(item, answer), chosen, 1);
        refresh_later(1000);
    });
}

void JobModify(Widget, XtPointer client, XtPointer) {
    int code = static_cast<int>(reinterpret_cast<long>(client));
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    static const struct {
        int code, number;
        const char *question;
    } questions[] = {
        {1, 118, "Preempt selected jobs.  Are you sure?"},
        {2, 119, "Resume selected preempted jobs.  Are you sure?"},
        {3, 120, "Prevent preemption of selected job.  Are you sure?"},
        {5, 120, "Prevent preemption of selected job.  Are you sure?"},
        {4, 131, "Undo prevent preemption of selected job.  Are you sure?"},
        {6, 131, "Undo prevent preemption of selected job.  Are you sure?"},
        {10, 135, "Preempt selected jobs using suspend.  Are you sure?"},
        {11, 136, "Preempt selected jobs using vacate.  Are you sure?"},
        {12, 137, "Preempt selected jobs using remove.  Are you sure?"},
        {13, 138, "Preempt selected jobs using system hold.  Are you sure?"},
        {14, 139, "Preempt selected jobs using user hold.  Are you sure?"},
    };
    auto act = [chosen, code] {
        Argv prefix = preempt_prefix(code);
        if (!prefix.empty()) {
            if (preempt_all_at_once(code))
                run_all(prefix, chosen, 2);
            else
                run_each(prefix, chosen, 2);
        }
        refresh_later(1000);
    };
    if (!app_data.prompt) return act();
    if (code >= 3 && code <= 6 && chosen.size() != 1) {
        say(286,
            "2539-199 More than one job is selected.  Select only one and rerun the "
            "command.\n");
        return;
    }
    for (const auto &q : questions)
        if (q.code == code)
            pane_question("verify", m34(125, "Control Preemption"), m34(q.number, q.question), act);
}

void JobDetails(Widget, XtPointer, XtPointer) {
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    Argv argv = {"mzq", "-l"};
    for (const std::string &id : ids_of(chosen)) argv.push_back(id);
    for (const std::string &w : x_option_words()) argv.push_back(w);
    popup_or(job_capture(argv), m34(94, "Job Details"), 126,
             "2539-010 Could not get details for selected jobs.\n");
}

namespace {
void ex_status(bool long_form) {
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    Argv argv = {"mzq", "-x"};
    if (long_form) argv.push_back("-l");
    for (const std::string &id : ids_of(chosen)) argv.push_back(id);
    if (long_form)
        popup_or(job_capture(argv), m34(95, "Job Extended Details"), 126,
                 "2539-010 Could not get details for selected jobs.\n");
    else
        popup_or(job_capture(argv), m34(96, "Job Extended Status"), 127,
                 "2539-011 Could not get Status for selected jobs.\n");
}

std::vector<std::string> res_use(const std::vector<GuiProc> &chosen, const std::string &host) {
    std::vector<std::string> lines;
    Argv pending = {"mzq", "-w"};
    for (const GuiProc &r : chosen) {
        pending.push_back(r.step_id());
        if (!host.empty()) {
            Argv argv = pending;
            argv.push_back("-h");
            argv.push_back(host);
            for (const std::string &l : job_capture(argv)) lines.push_back(l);
        }
    }
    if (host.empty())
        for (const std::string &l : job_capture(pending)) lines.push_back(l);
    return lines;
}
}  // namespace

void JobExStatus(Widget, XtPointer, XtPointer) { ex_status(false); }
void JobExDetails(Widget, XtPointer, XtPointer) { ex_status(true); }

void JobStatusReport(Widget, XtPointer, XtPointer) {
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    Argv argv = {"mzq", "-s"};
    for (const std::string &id : ids_of(chosen)) argv.push_back(id);
    // capture_output reads standard output only: standard error is not shown.
    popup_or(job_capture(argv), m34(97, "Job Status Report"), 128,
             "2539-012 Could not get Report for selected jobs.\n");
}

void JobResUse(Widget, XtPointer, XtPointer) {
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) {
        Argv argv = {"mzq", "-w"};
        for (const std::string &w : x_option_words()) argv.push_back(w);
        popup_or(job_capture(argv), m34(122, "Job Resource Use"), 128,
                 "2539-012 Could not get Report for selected jobs.\n");
        return;
    }
    pane_choice("mach_selection", m34(124, "Resource Use Statistics on Host"),
                m34(123, "Select a host or blank for no host"), host_all_names(), false,
                [chosen](const std::string &host, bool) {
                    popup_or(res_use(chosen, host), m34(122, "Job Resource Use"), 128,
                             "2539-012 Could not get Report for selected jobs.\n");
                });
}

void JobStatusZB(Widget, XtPointer, XtPointer) {
    Argv argv = {"mzq", "-b"};
    for (const std::string &id : ids_of(job_chosen())) argv.push_back(id);
    for (const std::string &w : x_option_words()) argv.push_back(w);
    popup_or(job_capture(argv), m34(169, "Zorbane Job Status"), 126,
             "2539-010 Could not get details for selected jobs.\n");
}

void JobCkpt(Widget, XtPointer, XtPointer) {
    if (job_chosen().empty())
        no_jobs();
    else
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 1, 84,
                           "%1$s: 2512-049 Version %2$s of Mirozen for Linux does not support "
                           "%3$s.\n",
                           MyName.c_str(), MIROZ_RELEASE, "checkpointing jobs");
    refresh_later(7000);
}

void JobBind(Widget, XtPointer, XtPointer) {
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    void *q = mz_query(RESERVATIONS);
    if (q == nullptr) {
        say(307, "2539-124 Error receiving reservation data.\n");
        xmiroz_dprintf(D_FULLDEBUG, "mz_query(RESERVATIONS) did not return an object.\n ");
        return;
    }
    int rc = mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA);
    if (rc == -1) {
        say(307, "2539-124 Error receiving reservation data.\n");
        xmiroz_dprintf(D_FULLDEBUG, "mz_set_request for RESERVATIONS error is %ld.\n",
                       static_cast<long>(rc));
        mz_deallocate(q);
        return;
    }
    int count = 0, err = 0;
    void *obj = mz_get_objs(q, MZ_CM, nullptr, &count, &err);
    if (err != 0 || obj == nullptr || count <= 0) {
        if (err != 0 && err != MZQ_NONE_MATCHED) {
            say(307, "2539-124 Error receiving reservation data.\n");
            xmiroz_dprintf(D_FULLDEBUG, "mz_get_objs error is %ld.\n", static_cast<long>(err));
        } else {
            say(308, "There are no reservations to bind jobs to.\n");
        }
        mz_free_objs(q);
        mz_deallocate(q);
        return;
    }
    std::vector<std::string> ids;
    for (; obj != nullptr; obj = mz_next_obj(q)) {
        Reservation *r = dynamic_cast<Reservation *>(static_cast<Element *>(obj));
        if (r == nullptr) continue;
        int state = r->state;
        if (state == 4 || state == 5) continue;
        ids.push_back(std::string(r->id.data()));
    }
    mz_free_objs(q);
    mz_deallocate(q);
    // The list shows the short forms; mzbind gets the whole identifier.
    std::vector<ReservationChoice> choices = reservation_choices(ids);
    std::vector<std::string> shown;
    for (const ReservationChoice &c : choices) shown.push_back(c.shown);
    pane_choice("Res_ID_selection", m34(134, "Bind to Reservation"),
                m34(133, "Select a Reservation ID"), shown, true,
                [chosen, choices](const std::string &entry, bool matched) {
                    std::string id = matched ? chosen_reservation(choices, entry) : "";
                    if (id.empty()) {
                        say(305,
                            "2539-122 The value entered does not match an existing "
                            "reservation ID.\n");
                        return;
                    }
                    run_all({"mzbind", "-R", id}, chosen, 1);
                    refresh_later(1000);
                });
}

void JobUnBind(Widget, XtPointer, XtPointer) {
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    run_all({"mzbind", "-r"}, chosen, 1);
    refresh_later(1000);
}

void JobMove(Widget, XtPointer, XtPointer) {
    std::vector<GuiProc> chosen = job_chosen();
    if (chosen.empty()) return no_jobs();
    if (config_info.cluster_names.size() <= 1) {
        say(315, "Only one cluster is configured.\n");
        return;
    }
    std::vector<std::string> others;
    for (const std::string &c : config_info.cluster_names)
        if (strcasecmp(c.c_str(), config_info.local_cluster.c_str()) != 0) others.push_back(c);
    pane_choice("cluster_select", m34(144, "Move Job to Another Cluster"),
                m34(145, "Select Target Cluster"), others, false,
                [chosen](const std::string &cluster, bool) {
                    if (cluster.empty()) return;
                    run_each({"mzmovejob", "-C", cluster, "-j"}, chosen, 2, true);
                    refresh_later(1000);
                });
}

void JobOrderUser(Widget, XtPointer client, XtPointer) {
    long kind = reinterpret_cast<long>(client);
    if (!Is_Tressik_Administrator) {
        say(136, "2539-020 Only the Mirozen administrator may order users\n");
        return;
    }
    pane_prompt("order_user", "Order by User", "", "", [kind](const std::string &answer) {
        if (answer.empty()) {
            say(135, "No user specified.  Order user not performed\n");
            return;
        }
        Argv prefix = {"mzfavoruser", "-q"};
        if (kind == 0) {
            xmiroz_dprintf(MSG_NLS_STAMP, mzcatgets(33, 95, "Favoring users: %s\n"),
                           answer.c_str());
        } else if (kind == 1) {
            prefix.push_back("-u");
            xmiroz_dprintf(MSG_NLS_STAMP, mzcatgets(33, 96, "Removing favor from users: %s\n"),
                           answer.c_str());
        } else {
            xmiroz_dprintf(
                MSG_NLS_STAMP,
                mzcatgets(33, 165, "2539-055 Unrecognized ORDER type %1$ld.  No action taken\n"),
                kind);
            return;
        }
        for (const std::string &w : x_option_words()) prefix.push_back(w);
        // Each user name is a word of its own.
        size_t p = 0;
        while (p < answer.size()) {
            size_t b = answer.find_first_not_of(" \t", p);
            if (b == std::string::npos) break;
            size_t e = answer.find_first_of(" \t", b);
            prefix.push_back(answer.substr(b, e == std::string::npos ? e : e - b));
            p = e == std::string::npos ? answer.size() : e;
        }
        job_run(prefix);
        refresh_later(1000);
    });
}

void JobOrderProc(Widget, XtPointer client, XtPointer) {
    long kind = reinterpret_cast<long>(client);
    std::vector<GuiProc> chosen = job_chosen();
    if (!chosen.empty()) {
        if (!Is_Tressik_Administrator) {
            say(164, "2539-054 Only the Mirozen administrator may order jobs.\n");
        } else if (kind != 0 && kind != 1) {
            xmiroz_dprintf(
                MSG_NLS_STAMP,
                mzcatgets(33, 165, "2539-055 Unrecognized ORDER type %1$ld.  No action taken\n"),
                kind);
        } else {
            Argv prefix = {"mzfavorjob", "-q"};
            if (kind == 0)
                say(92, "Favoring jobs:\n");
            else {
                say(93, "Removing favor from jobs:\n");
                prefix.push_back("-u");
            }
            Argv argv = job_command_all(prefix, pointers(chosen), true, true, 2, actor());
            if (!argv.empty()) job_run(argv);
            for (const GuiProc &r : chosen)
                xmiroz_dprintf(MSG_NLS_STAMP, mzcatgets(33, 94, "   Job %1$s.%2$ld.%3$ld\n"),
                               r.id_host.c_str(), static_cast<long>(r.job_number),
                               static_cast<long>(r.step_number));
        }
    }
    refresh_later(1000);
}

void UserJobDefined(Widget, XtPointer client, XtPointer) {
    const UserOption *option = user_command(app_data.userJob, client);
    if (option == nullptr) return;
    const UserOption &o = *option;
    std::vector<GuiProc> chosen = job_chosen();
    if (o.parameter && chosen.empty()) {
        say(108, "No job is selected.\n");
        return;
    }
    UserCommand u = user_command(o.command != nullptr ? o.command : "", o.parameter != 0,
                                 o.output != nullptr ? o.output : "", ids_of(chosen));
    xmiroz_dprintf(D_FULLDEBUG, "The command to be called is %s\n", u.shown.c_str());
    if (u.window)
        tkPopen(u.script, u.params);
    else
        job_run(u.argv);
}

// --- selection ---

void JobSelect(Widget, XtPointer client, XtPointer) {
    int code = static_cast<int>(reinterpret_cast<long>(client));
    JobSelection &s = job_selection;
    s.old_code = s.code;
    s.code = code;
    if (code >= 7 && code <= 9) {
        cmdParseQueryParms(s, nullptr, host_all_names());
        JobRefresh();
        return;
    }
    auto restore = [] { job_selection.code = job_selection.old_code; };
    auto answer_names = [restore](std::string JobSelection::*text, int empty_number,
                                  const char *empty_text) {
        return [restore, text, empty_number, empty_text](const std::string &a) {
            JobSelection &s = job_selection;
            if (a.find_first_not_of(" \t") == std::string::npos) {
                restore();
                say(empty_number, empty_text);
                return;
            }
            if (a[0] == '(' && regcheck(a) != 0) {
                restore();
                say(130, "2539-014 The selection parameter was not changed.\n");
                return;
            }
            if (!cmdParseQueryParms(s, a.c_str(), host_all_names())) {
                restore();
                return;
            }
            s.*text = a;
            JobRefresh();
        };
    };
    if (code >= 0 && code <= 2) {
        pane_prompt("select_user", m34(52, "Select by User"), "", s.user,
                    answer_names(&JobSelection::user, 131,
                                 "2539-015 No user specified. No selection performed.\n"),
                    restore);
    } else if (code >= 3 && code <= 5) {
        pane_prompt("select_machine", m34(53, "Select by Machine"), "", s.host,
                    answer_names(&JobSelection::host, 129,
                                 "2539-013 No host specified. No selection performed.\n"),
                    restore);
    } else if (code >= 10 && code <= 12) {
        pane_prompt("select_group", m34(54, "Select by Group"), "", s.group,
                    answer_names(&JobSelection::group, 132,
                                 "2539-016 No group specified. No selection performed.\n"),
                    restore);
    } else if (code == 6) {
        pane_prompt(
            "select_jobid", m34(55, "By Job ID"), "", s.jobs,
            [restore](const std::string &a) {
                JobSelection &s = job_selection;
                if (a.find_first_not_of(" \t") == std::string::npos) {
                    restore();
                    say(133, "2539-017 No job specified. No selection performed.\n");
                    return;
                }
                if (cmdParseQueryParms(s, a.c_str(), host_all_names())) {
                    s.jobs = a;
                    JobRefresh();
                    return;
                }
                restore();
                std::string t = m34(175,
                                    "The selection is not changed. %1$s is not a valid job "
                                    "identifier.");
                size_t p = t.find("%1$s");
                if (p != std::string::npos) t.replace(p, 4, a);
                pane_information("select_by_jobid", m34(176, "Select by Job ID"), t);
            },
            restore);
    } else {
        restore();
        xmiroz_dprintf(
            MSG_NLS_STAMP,
            mzcatgets(33, 134, "2539-018 Internal error: %1$ld is not a valid filter.\n"),
            static_cast<long>(code));
    }
}

void JobShowQueryParms(Widget, XtPointer, XtPointer) { cmdShowQueryParms(job_selection); }

void JobLineSelect(Widget, XtPointer client, XtPointer) { tkListSelectChoice(job_list, client); }

// --- sorting ---

namespace {
int last_primary = -1, last_secondary = -1;

const char *key_line(int code) {
    static const std::vector<SortKeyLine> keys = {
        {0, "owner called\n"},           {1, "time called\n"},
        {2, "usage called\n"},           {3, "class called\n"},
        {4, "submitting host called\n"}, {5, "priority called\n"},
        {8, "state called\n"},           {13, "running machine called\n"},
        {16, "no sort called\n"},        {17, "group called\n"},
        {18, "dispatch order called\n"},
    };
    return sort_key_line(keys, code);
}
}  // namespace

void JobSort(int code) {
    if (code == last_primary) return;
    xmiroz_dprintf(D_FULLDEBUG, "JobSort by (%d)\n", code);
    const char *line = key_line(code);
    xmiroz_dprintf(D_FULLDEBUG | D_NOHEADER, "%s", line != nullptr ? line : "unknown called\n");
    if (line == nullptr) return;
    last_primary = code;
    cmdResortJobList(code, last_secondary);
    if (code == 16 || code == 18) cmdJobList();
    if (job_list != nullptr) tkListRefresh(job_list, cmd_ProcStrings);
}

void JobSort2(int code) {
    if (code == last_secondary) return;
    xmiroz_dprintf(D_FULLDEBUG, "Secondary JobSort by (%d)\n", code);
    const char *line = key_line(code);
    xmiroz_dprintf(D_FULLDEBUG | D_NOHEADER, "%s", line != nullptr ? line : "unknown called\n");
    if (line == nullptr) return;
    last_secondary = code;
    cmdResortJobList(last_primary, code);
    if (code == 18) cmdJobList();
    if (job_list != nullptr) tkListRefresh(job_list, cmd_ProcStrings);
}

void JobSetSort(Widget, XtPointer, XtPointer) {
    static const std::vector<SortButton> buttons = {
        {"Sort by Submitting Machine", 4},
        {"Sort by Owner", 0},
        {"Sort by Submission Time", 1},
        {"Sort by State", 8},
        {"Sort by Priority", 5},
        {"Sort by Class", 3},
        {"Sort by Group", 17},
        {"Sort by Running Machine", 13},
        {"Sort by Dispatch Order", 18},
        {"No Sort", 16},
    };
    tkSortWindow("job_sort", "Job Sort", buttons, JobSortParametersPrimary,
                 JobSortParametersSecondary, JobSort, JobSort2);
}

void JobShowSort(Widget, XtPointer, XtPointer) {
    job_show_sort(JobSortParametersPrimary, JobSortParametersSecondary);
}
