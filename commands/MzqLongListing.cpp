/*
 * Writes the long listing of a step as labelled lines, each looked up in the message catalog with
 * a default text. step() joins the sections in a fixed order and adds the node section for job
 * types 1 and 2. Many lines are printed with an empty value when there is nothing to show, so the
 * layout stays the same from step to step. What is shown also depends on schedd() and _main.
 * nodes() gathers machines in the member _tree for hostTree() and empties it again before the next
 * step.
 */
#include "MzqLongListing.h"

#include <strings.h>

#include <cstdint>

#include "MzqDiagnostics.h"
#include "MzqFormat.h"
#include "MzqStateNames.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/ZbTypes.h"

namespace {

// The pointer is valid as long as its string. For a temporary that is the end of the full
// expression, which covers an mzqMsg() call but not a pointer stored for later use.
const char *c(const std::string &s) { return s.c_str(); }

std::string yesNo(int v) { return v ? "yes" : "no"; }

// Formats 0 like any other time, so a date that should be blank has to be left out by the caller,
// as header() does for the completion date.
std::string date(int64_t when) { return NlsTime(when); }

// The states that show a completion date. States 9 and 13 are here but not in hasCode(), so such
// steps show a date and an empty completion code.
bool isEnded(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
bool hasCode(int state) { return state == 8 || state == 10 || state == 12 || state == 14; }

// A record without its core step counts as not scale-across, so callers need no null test of their
// own.
bool isScaleAcross(const MzqStepRec &s) {
    return s.step != nullptr && (s.step->stepVars().sv_flags & StepVars::SV_SCALE_ACROSS);
}

// Looks at the first node alone: null when there is no node or that node has no task, even if a
// later node has one. The pointer leads into the record and is valid while its vectors stay
// unchanged.
const MzqTaskRec *firstTask(const MzqStepRec &s) {
    if (s.nodes.empty() || s.nodes[0].tasks.empty()) return nullptr;
    return &s.nodes[0].tasks[0];
}

// Codes other than 0, 1 and 3 give the caller's own text.
std::string connection(int v, const char *other) {
    switch (v) {
        case 0:
            return "MESH";
        case 1:
            return "TORUS";
        case 3:
            return "PREFER TORUS";
    }
    return other;
}

// Only x decides whether a shape is set; 2, 4 and 8 give "2x4x8".
std::string shape(const Size3D &z) {
    if (z.x <= 0) return "";
    return std_format("%dx%dx%d", z.x, z.y, z.z);
}

// One limit of the long listing: its hard and soft lines, the pair of values
// and how a value is written.
struct LimitRow {
    // The numbers are message numbers in set 14, and the texts beside them are the defaults, so
    // each pair must stay together.
    int hard_no;
    const char *hard;
    int soft_no;
    const char *soft;
    // Points to a two-element array member of the limits record: index 0 is the hard limit, index
    // 1 the soft one.
    int64_t (MzqLimitsRec::*value)[2];
    string &(*fmt)(string &, int64_t);
};

// clang-format off
const LimitRow kLimitRows[] = {
    {440, "    Ckpt Hard Limit: %1$s\n", 442, "    Ckpt Soft Limit: %1$s\n", &MzqLimitsRec::ckpt, FormatTimeLimit},
    {53, "     Cpu Hard Limit: %1$s\n", 55, "     Cpu Soft Limit: %1$s\n", &MzqLimitsRec::cpu, FormatTimeLimit},
    {57, "    Data Hard Limit: %1$s\n", 59, "    Data Soft Limit: %1$s\n", &MzqLimitsRec::data, FormatByteLimit},
    {790, "      As Hard Limit: %1$s\n", 791, "      As Soft Limit: %1$s\n", &MzqLimitsRec::as, FormatByteLimit},
    {792, "   Nproc Hard Limit: %1$s\n", 793, "   Nproc Soft Limit: %1$s\n", &MzqLimitsRec::nproc, FormatUnitLimit},
    {794, " Memlock Hard Limit: %1$s\n", 795, " Memlock Soft Limit: %1$s\n", &MzqLimitsRec::memlock, FormatByteLimit},
    {796, "   Locks Hard Limit: %1$s\n", 797, "   Locks Soft Limit: %1$s\n", &MzqLimitsRec::locks, FormatUnitLimit},
    {798, "  Nofile Hard Limit: %1$s\n", 799, "  Nofile Soft Limit: %1$s\n", &MzqLimitsRec::nofile, FormatUnitLimit},
    {61, "    Core Hard Limit: %1$s\n", 63, "    Core Soft Limit: %1$s\n", &MzqLimitsRec::core, FormatByteLimit},
    {65, "    File Hard Limit: %1$s\n", 67, "    File Soft Limit: %1$s\n", &MzqLimitsRec::file, FormatByteLimit},
    {69, "   Stack Hard Limit: %1$s\n", 71, "   Stack Soft Limit: %1$s\n", &MzqLimitsRec::stack, FormatByteLimit},
    {73, "     Rss Hard Limit: %1$s\n", 75, "     Rss Soft Limit: %1$s\n", &MzqLimitsRec::rss, FormatByteLimit},
    {77, "Step Cpu Hard Limit: %1$s\n", 79, "Step Cpu Soft Limit: %1$s\n", &MzqLimitsRec::step_cpu, FormatTimeLimit},
    {81, "Wall Clk Hard Limit: %1$s\n", 83, "Wall Clk Soft Limit: %1$s\n", &MzqLimitsRec::wall_clock, FormatTimeLimit},
};
// clang-format on

std::string limitLine(const LimitRow &r, const MzqLimitsRec &l, bool has) {
    const int64_t(&v)[2] = l.*r.value;
    // Without limits both texts stay empty, but the two lines are still printed. That differs from
    // a limit that is present and not set, which the formatter writes as "undefined". A cpu pair
    // of 3600 and 1800 gives "01:00:00 (3600 seconds)" and "00:30:00 (1800 seconds)".
    string a, b;
    if (has) {
        r.fmt(a, v[0]);
        r.fmt(b, v[1]);
    }
    return mzqMsg(14, r.hard_no, r.hard, a.data()) + mzqMsg(14, r.soft_no, r.soft, b.data());
}

}  // namespace

std::string MzqLongListing::header(const MzqStepRec &s) {
    // Dereferenced without a test; step() has already turned away a record with no job.
    const MzqJobRec &j = *s.job;
    std::string o;
    o += mzqMsg(14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", c(s.host), s.job_number,
                s.step_number);
    o += mzqMsg(14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n", c(s.host), s.job_number,
                s.step_number);
    o += mzqMsg(14, 11, "           Job Name: %1$s\n", c(j.job_name));
    o += mzqMsg(14, 12, "          Step Name: %1$s\n", c(s.step_name));
    o += mzqMsg(14, 13, "  Structure Version: %1$d\n", j.version);
    o += mzqMsg(14, 14, "              Owner: %1$s\n", c(j.owner));
    o += mzqMsg(14, 15, "         Queue Date: %1$s\n", c(date(j.queue_date)));
    o += mzqMsg(14, 16, "             Status: %1$s\n",
                c(GetStepStatus(s.state, s.flags, 1, nullptr, nullptr, s.preempt_reason)));
    // The record has one soft reservation text for two lines. Each line shows it only beside a
    // reservation id of its own, so it is chosen again for the requested id below.
    std::string soft = s.reservation_id.empty() ? "" : s.soft_reservation;
    o += mzqMsg(14, 636, "     Reservation ID: %1$s %2$s\n", c(s.reservation_id), c(soft));
    soft = s.requested_reservation_id.empty() ? "" : s.soft_reservation;
    o +=
        mzqMsg(14, 637, "  Requested Res. ID: %1$s %2$s\n", c(s.requested_reservation_id), c(soft));
    o += mzqMsg(14, 817, "          Recurring: %1$s\n", c(s.recurring));
    o += mzqMsg(14, 675, " Scheduling Cluster: %1$s\n", c(j.scheduling_cluster));
    o += mzqMsg(14, 676, " Submitting Cluster: %1$s\n", c(j.submitting_cluster));
    o += mzqMsg(14, 691, "    Sending Cluster: %1$s\n", c(j.sending_cluster));
    o += mzqMsg(14, 677, "  Requested Cluster: %1$s\n", c(j.requested_cluster));
    o += mzqMsg(14, 678, "     Schedd History: %1$s\n", c(j.schedd_history));
    o += mzqMsg(14, 679, "   Outbound Schedds: %1$s\n", c(j.outbound_schedds));
    o += mzqMsg(14, 680, "    Submitting User: %1$s\n", c(j.submitting_user));
    o += mzqMsg(14, 17, "      Dispatch Time: %1$s\n", c(date(s.dispatch_time)));
    // The script is the executable of the first task, so the line is left out when there is no
    // task, whatever the flags say.
    if ((s.flags & (MzqStepRec::REC_DSTG_IN | MzqStepRec::REC_DSTG_OUT)) && firstTask(s))
        o += mzqMsg(14, 818, "Data Staging Script: %1$s\n", c(firstTask(s)->executable));
    // The line is printed for every step, with an empty value until the step is in an ended state;
    // otherwise the stored time would be formatted as a date.
    o += mzqMsg(14, 19, "    Completion Date: %1$s\n",
                isEnded(s.state) ? c(date(s.completion_date)) : "");
    o += mzqMsg(14, 20, "    Completion Code: %1$s\n",
                hasCode(s.state) ? c(std::to_string(s.completion_code)) : "");
    o += mzqMsg(14, 707, "        Favored Job: %1$s\n",
                (s.flags & MzqStepRec::REC_FAVORED) ? "Yes" : "No");
    o += mzqMsg(14, 21, "      User Priority: %1$d\n", s.user_priority);
    o += mzqMsg(14, 22, "       user_sysprio: %1$d\n", s.user_sysprio);
    o += mzqMsg(14, 23, "      class_sysprio: %1$d\n", s.class_sysprio);
    o += mzqMsg(14, 24, "      group_sysprio: %1$d\n", s.group_sysprio);
    // With schedd() the three system priorities are labels without a value. They have catalog
    // numbers of their own because these texts take no argument, and mzqMsg() uses a catalog text
    // only when its arguments match the default's.
    if (schedd()) {
        o += mzqMsg(14, 607, "    System Priority:\n");
        o += mzqMsg(14, 608, "          q_sysprio: \n");
        o += mzqMsg(14, 650, " Previous q_sysprio: \n");
    } else {
        o += mzqMsg(14, 25, "    System Priority: %1$d\n", s.system_priority);
        o += mzqMsg(14, 318, "          q_sysprio: %1$d\n", s.q_sysprio);
        o += mzqMsg(14, 651, " Previous q_sysprio: %1$d\n", s.previous_q_sysprio);
    }
    // Indexed by the notification code, 0 for "Always" to 4 for "Complete"; the range test below
    // keeps any other code from reading outside the array and prints an empty value.
    static const char *notifications[] = {"Always", "Error", "Start", "Never", "Complete"};
    o += mzqMsg(14, 26, "      Notifications: %1$s\n",
                s.notification >= 0 && s.notification <= 4 ? notifications[s.notification] : "");
    string size;
    // The stored size is multiplied by 1024 for a formatter that takes bytes: 2048 becomes
    // 2097152, shown as "2 mb". A size whose product would overflow is replaced by INT64_MAX
    // before multiplying.
    AbbreviatedByteFormat2(size, s.image_size > INT64_MAX / 1024 ? INT64_MAX : s.image_size * 1024);
    o += mzqMsg(14, 28, " Virtual Image Size: %1$s\n", size.data());
    // Codes other than 1 and 2 show as "N".
    o += mzqMsg(14, 613, "         Large Page: %1$s\n",
                s.large_page == 1 ? "Y" : (s.large_page == 2 ? "M" : "N"));
    o += mzqMsg(14, 761, "         Coschedule: %1$s\n", c(yesNo(s.coschedule)));
    // Anything but 0 and 1 shows as "as_is".
    o += mzqMsg(14, 764, "       SMT required: %1$s\n",
                s.smt_required == 0 ? "no" : (s.smt_required == 1 ? "yes" : "as_is"));
    o += mzqMsg(14, 766, "    Quiescor Job: %1$s\n", c(yesNo(s.quiescor_job)));
    if (s.quiescor_job) o += mzqMsg(14, 767, "  Quiescor JobID: %1$d\n", s.quiescor_job_id);
    return o;
}

std::string MzqLongListing::checkpoint(const MzqStepRec &s) {
    std::string o;
    // Only codes 3 and 5 have a text of their own; the rest show as "no".
    o += mzqMsg(14, 443, "     Checkpointable: %1$s\n",
                s.checkpoint == 3 ? "yes" : (s.checkpoint == 5 ? "interval" : "no"));
    o += mzqMsg(14, 432, "    Ckpt Start Time: %1$s\n", c(date(s.ckpt_start_time)));
    o += mzqMsg(14, 433, "Good Ckpt Time/Date: %1$s\n", c(date(s.good_ckpt_time)));
    o += mzqMsg(14, 434, "   Ckpt Elapse Time: %1$d seconds\n", s.ckpt_elapse_time);
    o += mzqMsg(14, 435, "Fail Ckpt Time/Date: %1$s\n", c(date(s.fail_ckpt_time)));
    o += mzqMsg(14, 436, "    Ckpt Accum Time: %1$d seconds\n", s.ckpt_accum_time);
    // The directory is put before a file that is not a full path.
    std::string prefix;
    // "/ckpt" and "job.1" give "/ckpt/job.1", and a directory already ending in a slash gets no
    // second one. A file starting with a slash is printed alone. With no file name the directory
    // is still shown, as "/ckpt/".
    if (!s.ckpt_dir.empty() && (s.ckpt_file.empty() || s.ckpt_file[0] != '/')) {
        prefix = s.ckpt_dir;
        if (prefix.back() != '/') prefix += '/';
    }
    // Both branches print the same path; the label and message number differ for a quiescor job.
    if (s.quiescor_job)
        o += mzqMsg(14, 765, "  Checkpoint SubDir: %1$s%2$s\n", c(prefix), c(s.ckpt_file));
    else
        o += mzqMsg(14, 437, "    Checkpoint File: %1$s%2$s\n", c(prefix), c(s.ckpt_file));
    o += mzqMsg(14, 693, "   Ckpt Execute Dir: %1$s\n", c(s.ckpt_execute_dir));
    o += mzqMsg(14, 528, "  Restart From Ckpt: %1$s\n", c(yesNo(s.restart_from_ckpt)));
    o += mzqMsg(14, 438, " Restart Same Nodes: %1$s\n", c(yesNo(s.restart_same_nodes)));
    o += mzqMsg(14, 30, "            Restart: %1$s\n", c(yesNo(s.restart)));
    o += mzqMsg(14, 638, "        Preemptable: %1$s\n", c(yesNo(s.preemptable)));
    o += mzqMsg(14, 639, " Preempt Wait Count: %1$d\n", s.preempt_wait_count);
    o += mzqMsg(14, 31, "     Hold Job Until: %1$s\n", c(date(s.hold_until)));
    string held;
    FormatTimeLimit(held, s.user_hold_time);
    o += mzqMsg(14, 811, "     User Hold Time: %1$s\n", held.data());
    o += mzqMsg(14, 722, "               RSet: %1$s\n", c(s.rset));
    o += mzqMsg(14, 723, "Mcm Affinity Option: %1$s\n", c(s.mcm_affinity));
    o += mzqMsg(14, 800, "      Task Affinity: %1$s\n", c(s.task_affinity));
    o += mzqMsg(14, 801, "      Cpus Per Core:  %1$d\n", s.cpus_per_core);
    o += mzqMsg(14, 808, "   Parallel Threads:  %1$d\n", s.parallel_threads);
    return o;
}

std::string MzqLongListing::command(const MzqStepRec &s) {
    std::string o;
    const MzqTaskRec *t = firstTask(s);
    // Types 0 and 4 show their command here, taken from the first task. For type 1 nodes() prints
    // the executable under the master task.
    bool serial = s.job_type == 0 || s.job_type == 4;
    if (serial) {
        // A step without a task keeps both lines, with empty values.
        o += mzqMsg(14, 32, "                Cmd: %1$s\n", t ? c(t->executable) : "");
        o += mzqMsg(14, 33, "               Args: %1$s\n", t ? c(t->exec_args) : "");
    }
    // The environment is shown with schedd() alone; otherwise the line stays and its value is
    // empty.
    o += mzqMsg(14, 34, "                Env: %1$s\n", schedd() ? c(s.environment) : "");
    o += mzqMsg(14, 35, "                 In: %1$s\n", c(s.in));
    o += mzqMsg(14, 36, "                Out: %1$s\n", c(s.out));
    o += mzqMsg(14, 37, "                Err: %1$s\n", c(s.err));
    o += mzqMsg(14, 38, "Initial Working Dir: %1$s\n", c(s.initial_dir));
    o += mzqMsg(14, 39, "         Dependency: %1$s\n", c(s.dependency));
    o += mzqMsg(14, 40, "Data Stg Dependency: %1$s\n", c(s.data_stg_dependency));
    // Unlike its neighbours, this line is left out entirely when there is no geometry.
    if (!s.task_geometry.empty())
        o += mzqMsg(14, 372, "      Task_geometry: %1$s\n", c(s.task_geometry));
    o += mzqMsg(14, 373, "          Resources: %1$s\n", c(s.task_resources));
    o += mzqMsg(14, 788, "     Node Resources: %1$s\n", c(s.node_resources));
    return o;
}

std::string MzqLongListing::stepType(const MzqStepRec &s) {
    std::string o;
    bool serial = s.job_type == 0 || s.job_type == 4;
    if (serial) {
        // Requirements and preferences belong to a node, so types 0 and 4 take them from the first
        // one here, while types 1 and 2 have them printed for each node in nodes().
        const MzqNodeRec *n = s.nodes.empty() ? nullptr : &s.nodes[0];
        o += mzqMsg(14, 41, "       Requirements: %1$s\n", n ? c(n->requirements) : "");
        o += mzqMsg(14, 42, "        Preferences: %1$s\n", n ? c(n->preferences) : "");
    }
    std::string type;
    // A type without a case leaves the text empty, and the interactive mark below is still added
    // to it.
    switch (s.job_type) {
        case 0:
            type = "Serial";
            break;
        case 1:
            type = s.mpich ? "MPICH Parallel" : "General Parallel";
            break;
        case 2:
            type = "PVM3";
            break;
        case 4:
            type = "Zorbane";
            break;
    }
    if (s.flags & MzqStepRec::REC_INTERACTIVE) type += " (Interactive)";
    o += mzqMsg(14, 43, "          Step Type: %1$s\n", c(type));
    if (s.job_type == 0) {
        o += mzqMsg(14, 44, "     Min Processors: %1$s\n", "");
        o += mzqMsg(14, 45, "     Max Processors: %1$s\n", "");
    }
    // This block reads the core step and is skipped when the record has none. Requested values
    // come from its step variables and allocated ones from the step itself; a size of zero or less
    // prints as empty.
    if (s.job_type == 4 && s.step != nullptr) {
        const StepVars &v = s.step->stepVars();
        o += mzqMsg(14, 708, "     Size Requested: %1$s\n",
                    v.zb_size > 0 ? c(std::to_string(v.zb_size)) : "");
        const Step &core = *s.step;
        o += mzqMsg(14, 709, "     Size Allocated: %1$s\n",
                    core.zb_size_allocated > 0 ? c(std::to_string(core.zb_size_allocated)) : "");
        o += mzqMsg(14, 710, "    Shape Requested: %1$s\n", c(shape(v.zb_shape)));
        o += mzqMsg(14, 711, "    Shape Allocated: %1$s\n", "");
        o += mzqMsg(14, 712, "   Wiring Requested: %1$s\n",
                    c(connection(v.zb_connection, "Unknown")));
        o += mzqMsg(14, 713, "   Wiring Allocated: %1$s\n", "");
        // The conditional applies to the whole "or", so either the flag or the field is enough for
        // "True".
        o += mzqMsg(14, 715, "             Rotate: %1$s\n",
                    (v.flags & StepVars::FLAG_ZB_ROTATE) || v.zb_rotate ? "True" : "False");
        o += mzqMsg(14, 720, "   Zorbane Status: %1$s\n",
                    enum_to_string(static_cast<zb_job_state_t>(core.zb_job_state)));
        o += mzqMsg(14, 716, "   Zorbane Job Id: %1$s\n", "");
        o += mzqMsg(14, 719, "Partition Requested: %1$s\n", v.zb_partition.data());
        o += mzqMsg(14, 717, "Partition Allocated: %1$s\n", core.zb_partition_allocated.data());
        o += mzqMsg(14, 827, "  ZB Partition Type: %1$s\n", "");
        // The partition state is shown only with an allocated partition; without one the stored
        // code would be printed as if it described something.
        o += mzqMsg(
            14, 806, " ZB Partition State: %1$s\n",
            core.zb_partition_allocated.empty()
                ? ""
                : enum_to_string(static_cast<zb_partition_state_t>(core.zb_partition_state)));
        o += mzqMsg(14, 810, "Base Partition List: %1$s\n", "");
        o += mzqMsg(14, 809, "     IONodes Per BP: %1$s\n", "");
        o += mzqMsg(14, 762, "    ZB Requirements: %1$s\n", v.zb_requirements.data());
        o += mzqMsg(14, 718, "         Error Text: %1$s\n", "");
    }
    return o;
}

std::string MzqLongListing::hostsAndLimits(const MzqStepRec &s) {
    const MzqJobRec &j = *s.job;
    std::string o;
    // Types other than 0 get no host line here; types 1 and 2 list their hosts in nodes(). A
    // scale-across step is left out too when _main is set.
    if (s.job_type == 0 && !(isScaleAcross(s) && _main))
        o += mzqMsg(14, 46, "     Allocated Host: %1$s\n",
                    s.machines.empty() ? "" : c(s.machines[0].name));
    // Tested from the narrower case down, so a step with both flags shows "slice_not_shared".
    const char *usage = (s.flags & MzqStepRec::REC_SLICE_NOT_SHARED) ? "slice_not_shared"
                        : (s.flags & MzqStepRec::REC_NOT_SHARED)     ? "not_shared"
                                                                     : "shared";
    o += mzqMsg(14, 353, "         Node Usage: %1$s\n", usage);
    o += mzqMsg(14, 47, "    Submitting Host: %1$s\n", c(j.submit_host));
    o += mzqMsg(14, 667, "        Schedd Host: %1$s\n", c(j.host));
    // The key is padded with zeros to six digits, 42 as "000042", and is left empty without
    // schedd().
    o += mzqMsg(14, 681, "      Job Queue Key: %1$s\n",
                schedd() ? c(std_format("%06d", j.job_queue_key)) : "");
    o += mzqMsg(14, 48, "        Notify User: %1$s\n", c(s.notify_user));
    o += mzqMsg(14, 49, "              Shell: %1$s\n", c(s.shell));
    o += mzqMsg(14, 50, "  Mirozen Group: %1$s\n", c(s.group_name));
    o += mzqMsg(14, 51, "              Class: %1$s\n", c(s.class_name));
    // The order of the table is the order of the printed lines, and a new limit needs just a new
    // row.
    for (const LimitRow &r : kLimitRows) o += limitLine(r, s.limits, s.has_limits);
    return o;
}

std::string MzqLongListing::accounting(const MzqStepRec &s) {
    const MzqJobRec &j = *s.job;
    std::string o;
    o += mzqMsg(14, 84, "            Comment: %1$s\n", c(s.comment));
    o += mzqMsg(14, 85, "            Account: %1$s\n", c(s.account));
    o += mzqMsg(14, 86, "         Unix Group: %1$s\n", c(j.unix_group));
    if (s.job_type == 1 && schedd())
        o += mzqMsg(14, 87, " User Space Windows: %1$d\n", s.user_space_windows);
    // This format has no newline at its end, unlike the others here, so the line break has to come
    // with the message text.
    o += mzqMsg(14, 90, "Negotiator Messages: %1$s", c(GetNegotiatorMessage(s.step)));
    o += mzqMsg(14, 632, "      Bulk Transfer: %1$s\n", s.bulk_transfer > 0 ? "Yes" : "No");
    string mem;
    FormatByteLimit(mem, s.adapter_memory);
    o += mzqMsg(14, 513, "Step Adapter Memory: %1$s\n", mem.data());
    o += mzqMsg(14, 209, "Adapter Requirement: %1$s\n", c(FormatAdapterReqList(s.adapter_reqs)));
    // The message takes an int, so a count above INT32_MAX is shown as INT32_MAX instead of being
    // narrowed to some other number.
    o += mzqMsg(14, 428, "          Step Cpus: %1$d\n",
                int(s.consumable_cpus > INT32_MAX ? INT32_MAX : s.consumable_cpus));
    string vm, rm, lp;
    o += mzqMsg(14, 511, "Step Virtual Memory: %1$s\n",
                AbbreviatedByteFormat3(vm, s.consumable_vmemory).data());
    o += mzqMsg(14, 512, "   Step Real Memory: %1$s\n",
                AbbreviatedByteFormat3(rm, s.consumable_memory).data());
    o += mzqMsg(14, 815, "Step Large Page Mem: %1$s\n",
                AbbreviatedByteFormat3(lp, s.consumable_lpmemory).data());
    // The files copied to and from another cluster.
    if (Job *job = j.job) {
        // Local and remote names are paired by index. The local list sets the number of lines, and
        // a missing remote name prints as empty.
        for (int i = 0; i < job->cluster_input_local.size(); i++) {
            const char *remote =
                i < job->cluster_input_remote.size() ? job->cluster_input_remote[i].data() : "";
            o += mzqMsg(14, 694, " Cluster Input File: %1$s %2$s\n",
                        job->cluster_input_local[i].data(), remote);
        }
        for (int i = 0; i < job->cluster_output_local.size(); i++) {
            const char *remote =
                i < job->cluster_output_remote.size() ? job->cluster_output_remote[i].data() : "";
            o += mzqMsg(14, 695, "Cluster Output File: %1$s %2$s\n",
                        job->cluster_output_local[i].data(), remote);
        }
    }
    return o;
}

std::string MzqLongListing::detail(const MzqStepRec &s) {
    // Usage is shown only with schedd() and only when the record carries it; otherwise the whole
    // section is absent, not printed with empty values.
    if (!schedd() || !s.has_usage) return "";
    std::string o;
    o += mzqMsg(14, 91, "--------------- Detail for %s.%d.%d ---------------\n", c(s.host),
                s.job_number, s.step_number);
    o += mzqMsg(14, 92, "       Running Host: %1$s\n", c(s.usage.running_host));
    o += mzqMsg(14, 93, "      Machine Speed: %1$f\n", s.usage.machine_speed);
    o += DisplayRusage(s.usage.starter_rusage, true);
    o += DisplayRusage(s.usage.step_rusage, false);
    return o;
}

std::string MzqLongListing::machineLine(const MzqStepRec &s, const MzqMachRec &m, bool first) {
    std::string host = m.name;
    std::string state;
    std::string adapters;
    for (const std::string &a : m.adapters) adapters += (adapters.empty() ? "" : ",") + a;
    // "-1" fills the adapter field when there are none, and for types other than 1 even when the
    // machine has some.
    if (s.job_type != 1 || adapters.empty()) adapters = "-1";
    if (s.job_type == 1 && schedd() && s.quiescor_job && !m.virtual_ip.empty())
        host += "(VIP=" + m.virtual_ip + ")";
    // Without schedd() the state stays empty but its colons remain, so a host without adapters
    // prints as "node1::-1".
    if (schedd()) state = m.state == "SOME_RUNNING" ? "RUNNING" : m.state;
    // The first machine carries the label and the later ones a "+" under it, so the caller must
    // pass true exactly once for a node.
    if (first)
        return mzqMsg(14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", c(host), c(state),
                      c(adapters));
    return mzqMsg(14, 138, "                   + %1$s:%2$s:%3$s\n", c(host), c(state), c(adapters));
}

std::string MzqLongListing::nodes(const MzqStepRec &s) {
    std::string o;
    const std::string sep = mzqMsg(
        14, 377,
        "--------------------------------------------------------------------------------\n");
    // A step with no nodes ends after this separator, before the host tree is reached.
    o += sep;
    if (s.nodes.empty()) return o;
    bool blocking = !s.blocking.empty() && s.blocking != "UNSPECIFIED";
    bool scale = isScaleAcross(s);
    for (const MzqNodeRec &n : s.nodes) {
        o += mzqMsg(14, 129, "Node\n");
        o += mzqMsg(14, 130, "----\n");
        o += mzqMsg(15, 6, "%1$s\n", "");
        o += mzqMsg(14, 131, "   Name            : %1$s\n", c(n.name));
        o += mzqMsg(14, 132, "   Requirements    : %1$s\n", c(n.requirements));
        o += mzqMsg(14, 133, "   Preferences     : %1$s\n", c(n.preferences));
        // With blocking in use, node_max is printed as the total number of tasks, and the minimum
        // and maximum lines are left out.
        if (blocking) {
            o += mzqMsg(14, 374, "   Blocking        : %1$s\n", c(s.blocking));
            o += mzqMsg(14, 375, "   Total Tasks     : %1$d\n", n.node_max);
        } else {
            o += mzqMsg(14, 134, "   Node minimum    : %1$d\n", n.node_min);
            o += mzqMsg(14, 135, "   Node maximum    : %1$d\n", n.node_max);
        }
        o += mzqMsg(14, 136, "   Node actual     : %1$d\n", int(n.machines.size()));
        if (n.machines.empty()) o += mzqMsg(14, 139, "   Allocated Hosts :\n");
        for (size_t i = 0; i < n.machines.size(); i++) {
            o += machineLine(s, n.machines[i], i == 0);
            // Machines are gathered across all nodes, because the tree after the loop covers the
            // whole step. Without schedd() nothing is gathered and hostTree() returns an empty
            // text.
            if (s.job_type == 1 && schedd()) _tree.push_back(n.machines[i]);
        }
        // Ends this node's output but not the loop: the machines are already printed, and only the
        // task part is skipped, for types other than 1 and for scale-across steps.
        if (s.job_type != 1 || scale) continue;
        for (const MzqTaskRec &t : n.tasks) {
            o += mzqMsg(15, 6, "%1$s\n", "");
            bool master = t.task_type == 1;
            std::string vip;
            if (master && s.quiescor_job && !s.virtual_ip.empty()) vip = "VIP=" + s.virtual_ip;
            if (master) {
                o += mzqMsg(14, 319, "   Master Task\n");
                o += mzqMsg(14, 320, "   -----------\n");
                o += mzqMsg(15, 6, "%1$s\n", "");
                o += mzqMsg(14, 143, "      Executable   : %1$s\n", c(t.executable));
                o += mzqMsg(14, 144, "      Exec Args    : %1$s\n", c(t.exec_args));
            } else {
                o += mzqMsg(14, 140, "   Task\n");
                o += mzqMsg(14, 141, "   ----\n");
                o += mzqMsg(15, 6, "%1$s\n", "");
            }
            o += mzqMsg(14, 145, "      Num Task Inst: %1$s\n",
                        c(std::to_string(t.instances.size())));
            // The label is still printed once, with an empty value, for a task without instances.
            if (t.instances.empty()) o += mzqMsg(14, 146, "      Task Instance: %1$s\n", "");
            for (const MzqTaskInstRec &ti : t.instances) {
                std::string text = FormatTaskInstance(&ti);
                if (master && s.quiescor_job) text += vip + ",";
                o += mzqMsg(14, 146, "      Task Instance: %1$s\n", c(text));
            }
        }
    }
    if (s.job_type == 1) {
        o += sep;
        _fan_out = s.fanout;
        o += hostTree(_tree, _fan_out, nullptr);
        // _tree is a member, so without this the next step's tree would begin with the hosts of
        // this one.
        _tree.clear();
    }
    return o;
}

std::string MzqLongListing::hostTree(const std::vector<MzqMachRec> &machines, int fan_out,
                                     const char *cluster) {
    // A fan-out of zero or less has no tree to walk, and a negative one would turn into a huge
    // count in the size_t loop below. Returning here also leaves out the heading.
    if (fan_out <= 0 || machines.empty()) return "";
    std::string o;
    if (cluster != nullptr) {
        o += mzqMsg(14, 830, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n", cluster);
    } else {
        o += mzqMsg(14, 785, "Job Step Status on Allocated Hosts \n");
        o += mzqMsg(14, 786, "----------------------------------\n\n");
    }
    // Preorder: the children of position p visited with stride st are
    // p + k*st (k = 1..fan_out), each visited with stride fan_out*st.
    struct Visit {
        size_t position, stride;
    };
    // The walk starts at position 0 with stride 1. With 7 machines and a fan-out of 2, position 0
    // has children 1 and 2, 1 has 3 and 5, and 2 has 4 and 6, so the hosts print in the order 0,
    // 1, 3, 5, 2, 4, 6, each once.
    std::vector<Visit> stack{{0, 1}};
    while (!stack.empty()) {
        Visit v = stack.back();
        stack.pop_back();
        if (v.position >= machines.size()) continue;
        const MzqMachRec &m = machines[v.position];
        std::string state = m.state == "SOME_RUNNING" ? "RUNNING" : m.state;
        o += mzqMsg(14, 787, "    %1$s:%2$s\n", c(m.name), c(state));
        // Children pushed last-first so that they come out in order; a
        // stride past the list ends the descent.
        for (size_t k = size_t(fan_out); k >= 1; k--) {
            size_t child = v.position + k * v.stride;
            if (child < machines.size()) stack.push_back({child, v.stride * size_t(fan_out)});
        }
    }
    return o;
}

std::string MzqLongListing::step(const MzqStepRec *s) {
    // The sections below dereference the job without a test of their own, so a record that lacks
    // one gives an empty text here.
    if (s == nullptr || s->job == nullptr) return "";
    std::string o = header(*s) + checkpoint(*s) + command(*s) + stepType(*s) + hostsAndLimits(*s) +
                    accounting(*s) + detail(*s);
    o += mzqMsg(14, 812, "     Cluster Option: %1$s\n", c(s->cluster_option));
    bool scale = isScaleAcross(*s);
    if (scale && _main && s->step != nullptr) {
        // The clusters of a scale-across step, each followed by a blank;
        // the steps this command reads carry no cluster list of their own.
        o += mzqMsg(14, 822, "       Cluster List: %1$s\n", "");
        // Without schedd(), a scale-across step under _main ends here and gets no node section.
        if (!schedd()) return o;
    }
    // Types 0 and 4 have already shown their command and requirements above, so they get no node
    // section.
    if (s->job_type == 1 || s->job_type == 2) o += nodes(*s);
    return o;
}
