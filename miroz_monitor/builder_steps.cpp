/*
 * Keeps the steps of a job as a doubly linked list, with functions that move through it, change
 * its length and set the fields of the current step. First_Proc, BuilderProcs, Step_Num and
 * Total_Num_Steps describe one state and have to change together. Apart from cmdSetJobName the
 * setters write to the current step, so builder_steps_init must run before them. The job name,
 * script lines and cluster list are kept in the first step and move when another step takes that
 * place. Refused input is mostly logged or passed to a hook, and some refusals also set
 * found_errors.
 */
#include "miroz_monitor/builder_steps.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "miroz_monitor/xldprintf.h"

// Head of the list; the steps are heap objects released by unlink_and_free.
BuilderProc *First_Proc = nullptr;
// The step being edited. Step_Num is its position, counted from 1.
BuilderProc *BuilderProcs = nullptr;
int Step_Num = 1;
int Total_Num_Steps = 1;
// Set to 1 by some refusals and not reset by the functions here.
int found_errors = 0;
// Optional hook, tested for null before the call in cmdSetRset.
void (*builder_mcm_sensitive)(bool on) = nullptr;
// When null, bldManageCkpt logs its text instead.
void (*builder_information)(const std::string &text) = nullptr;

namespace {
void log_requirement_error(int, const std::string &text) {
    xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str());
}
}  // namespace
// Called without a null test, so it must point to a function at all times; the default writes to
// the log. which is 0 for a requirement and 1 for a preference.
void (*builder_requirement_error)(int which, const std::string &text) = log_requirement_error;
// When null, cmdSetRequirement looks at the step's own network fields instead.
bool (*network_protocol_chosen)() = nullptr;

namespace {

// Needs BuilderProcs to be set; there is no test for null.
BuilderProc &cur() { return *BuilderProcs; }

std::string lowered(const char *v) {
    std::string s = v ? v : "";
    for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Stores one of the words (after lower-casing), clears for an empty value,
// else logs the refusal; true when refused.
bool set_word(std::string &field, const char *v, const char *const *words, int number,
              const char *message) {
    std::string s = lowered(v);
    if (s.empty()) {
        field.clear();
        return false;
    }
    // The words must be in lower case and end with a null pointer. A refused text leaves the field
    // as it was.
    for (const char *const *w = words; *w; ++w) {
        if (s == *w) {
            field = s;
            return false;
        }
    }
    xmiroz_dprintf_nls(MSG_NLS, 33, number, message, s.c_str());
    return true;
}

// Repairs only the neighbours' links. The caller must first move First_Proc and BuilderProcs off
// this step, and adjusts the counters itself.
void unlink_and_free(BuilderProc *p) {
    if (p->prev_step) p->prev_step->next_step = p->next_step;
    if (p->next_step) p->next_step->prev_step = p->prev_step;
    delete p;
}

}  // namespace

// Creates the first step when there is none; an existing list is kept and recounted. With three
// steps the count starts at 1 and the two that follow make it 3.
void builder_steps_init() {
    if (!First_Proc) {
        First_Proc = new BuilderProc();
        Init_Proc(*First_Proc);
    }
    BuilderProcs = First_Proc;
    Step_Num = 1;
    Total_Num_Steps = 1;
    for (BuilderProc *p = First_Proc->next_step; p; p = p->next_step) ++Total_Num_Steps;
}

void fresh_procs() {
    if (!First_Proc) builder_steps_init();
    // Steps are freed from the tail back, so the previous step is read before its successor is
    // deleted. The first step is not deleted but emptied and set up again.
    BuilderProc *last = First_Proc;
    while (last->next_step) last = last->next_step;
    while (last != First_Proc) {
        BuilderProc *prev = last->prev_step;
        unlink_and_free(last);
        last = prev;
    }
    // Saved before freeProc and Init_Proc, because the job type is meant to outlast the reset.
    int type = First_Proc->job_type_code;
    First_Proc->next_step = First_Proc->prev_step = nullptr;
    freeProc(*First_Proc);
    Init_Proc(*First_Proc);
    Step_Num = Total_Num_Steps = 1;
    // Must come before cmdSetJobType, which writes to the current step.
    BuilderProcs = First_Proc;
    cmdSetJobType(type);
}

// Inserts behind the current step and makes the new one current: with step 2 of 3 current, the new
// step is 3 and the old third becomes 4. The new step's prev_step is not set here and has to come
// from create_next_proc.
void builder_add_step() {
    BuilderProc *p = create_next_proc(BuilderProcs);
    // The old successor is taken over before the current step's link is overwritten below;
    // otherwise the rest of the list would be lost.
    p->next_step = BuilderProcs->next_step;
    if (p->next_step) p->next_step->prev_step = p;
    BuilderProcs->next_step = p;
    BuilderProcs = p;
    ++Step_Num;
    ++Total_Num_Steps;
}

void builder_add_first_step() {
    BuilderProc *old = First_Proc;
    BuilderProc *p = create_next_proc(old);
    p->prev_step = nullptr;
    p->next_step = old;
    old->prev_step = p;
    // The job-wide values follow the first place. The explicit clear is needed because a string or
    // vector that was moved from has no specified content.
    p->job_name = std::move(old->job_name);
    old->job_name.clear();
    p->script_lines = std::move(old->script_lines);
    old->script_lines.clear();
    p->cluster_list = std::move(old->cluster_list);
    old->cluster_list.clear();
    First_Proc = p;
    BuilderProcs = p;
    Step_Num = 1;
    ++Total_Num_Steps;
}

void builder_delete_step() {
    // The list is never left empty: deleting the sole step resets it instead.
    if (Total_Num_Steps <= 1) {
        fresh_procs();
        return;
    }
    BuilderProc *gone = BuilderProcs;
    // The successor becomes the first step and takes over the job-wide values before the old one
    // is freed. Step_Num is already 1.
    if (gone == First_Proc) {
        BuilderProc *next = gone->next_step;
        next->job_name = std::move(gone->job_name);
        next->script_lines = std::move(gone->script_lines);
        next->cluster_list = std::move(gone->cluster_list);
        First_Proc = next;
        BuilderProcs = next;
    } else if (gone->next_step) {
        // The following step inherits the number, so Step_Num stays: deleting step 2 of 3 shows
        // the former third step as step 2. Deleting the last step goes back one instead.
        BuilderProcs = gone->next_step;
    } else {
        BuilderProcs = gone->prev_step;
        --Step_Num;
    }
    // Freed only now, when neither global pointer refers to it any more.
    unlink_and_free(gone);
    --Total_Num_Steps;
}

bool builder_goto_step(int n) {
    if (n < 1 || n > Total_Num_Steps) return false;
    BuilderProc *p = First_Proc;
    // The walk makes n - 1 moves and does not test for the end of the list, so it relies on
    // Total_Num_Steps matching the real length.
    for (int i = 1; i < n; ++i) p = p->next_step;
    BuilderProcs = p;
    Step_Num = n;
    return true;
}

// Each use defines one setter for the current step. field is pasted behind cur(), so a nested
// member such as account_info.account_no works too.
#define STRING_SETTER(name, field) \
    void name(const char *v) { set_string(cur().field, v); }
STRING_SETTER(cmdSetExecutable, executable)
STRING_SETTER(cmdSetParameters, arguments)
STRING_SETTER(cmdSetStdin, input)
STRING_SETTER(cmdSetStdout, output)
STRING_SETTER(cmdSetStderr, error)
STRING_SETTER(cmdSetEnvironment, environment)
STRING_SETTER(cmdSetShell, shell)
STRING_SETTER(cmdSetGroup, group)
STRING_SETTER(cmdSetStepName, step_name)
STRING_SETTER(cmdSetDependency, dependency)
STRING_SETTER(cmdSetComment, comment)
STRING_SETTER(cmdSetClass, job_class)
STRING_SETTER(cmdSetHold, hold)
STRING_SETTER(cmdSetNotifyUser, notify_user)
STRING_SETTER(cmdSetStartDate, start_date)
STRING_SETTER(cmdSetStartTime, start_time)
STRING_SETTER(cmdSetAccountNo, account_info.account_no)
STRING_SETTER(cmdSetParPath, parallel_path)
STRING_SETTER(cmdSetResources, resources)
STRING_SETTER(cmdSetCkptLimit, ckpt_time_limit)
STRING_SETTER(cmdSetCkptExecDir, ckpt_execute_dir)
STRING_SETTER(cmdSetCpuLimit, cpu_limit)
STRING_SETTER(cmdSetFileLimit, file_limit)
STRING_SETTER(cmdSetStackLimit, stack_limit)
STRING_SETTER(cmdSetRssLimit, rss_limit)
STRING_SETTER(cmdSetDataLimit, data_limit)
STRING_SETTER(cmdSetAsLimit, as_limit)
STRING_SETTER(cmdSetNprocLimit, nproc_limit)
STRING_SETTER(cmdSetMemlockLimit, memlock_limit)
STRING_SETTER(cmdSetLocksLimit, locks_limit)
STRING_SETTER(cmdSetNofileLimit, nofile_limit)
STRING_SETTER(cmdSetCoreLimit, core_limit)
STRING_SETTER(cmdSetJobCPULimit, job_cpu_limit)
STRING_SETTER(cmdSetWallClockLimit, wall_clock_limit)
#undef STRING_SETTER

#define PART_SETTER(name, field) \
    void name(const char *v) { cur().field = v ? v : ""; }
PART_SETTER(cmdSetReqArchitecture, req_arch)
PART_SETTER(cmdSetReqOpSys, req_opsys)
PART_SETTER(cmdSetReqDisk, req_disk)
PART_SETTER(cmdSetReqMemory, req_memory)
PART_SETTER(cmdSetReqLargeMemory, req_large_page_memory)
PART_SETTER(cmdSetReqTotalMemory, req_total_memory)
PART_SETTER(cmdSetReqMachine, req_machine)
PART_SETTER(cmdSetReqFeature, req_feature)
PART_SETTER(cmdSetReqPool, req_pool)
PART_SETTER(cmdSetReqMZ_Version, req_mz_version)
PART_SETTER(cmdSetReqConnectivity, req_connectivity)
PART_SETTER(cmdSetPrfArchitecture, prf_arch)
PART_SETTER(cmdSetPrfOpSys, prf_opsys)
PART_SETTER(cmdSetPrfDisk, prf_disk)
PART_SETTER(cmdSetPrfMemory, prf_memory)
PART_SETTER(cmdSetPrfLargeMemory, prf_large_page_memory)
PART_SETTER(cmdSetPrfTotalMemory, prf_total_memory)
PART_SETTER(cmdSetPrfMachine, prf_machine)
PART_SETTER(cmdSetPrfFeature, prf_feature)
PART_SETTER(cmdSetPrfPool, prf_pool)
PART_SETTER(cmdSetPrfMZ_Version, prf_mz_version)
PART_SETTER(cmdSetPrfConnectivity, prf_connectivity)
#undef PART_SETTER

// The cluster file fields of the main dialog edit the first entry; an
// empty text (or a single blank) removes it, the later entries moving one
// place forward.
namespace {
void set_cluster_file(std::vector<std::string> &list, int &count, const char *v) {
    if (list.empty()) list.resize(10);
    set_string(list[0], v);
    // Counting an empty list as one entry first lets the removal below end in a plain decrement: a
    // blank text on an empty list takes the count from 0 to 1 and back to 0.
    if (count == 0) count = 1;
    if (v && *v && strcmp(v, " ") != 0) return;
    // Only the entries below the count move.
    for (int i = 1; i < count && i < static_cast<int>(list.size()); ++i) {
        list[i - 1] = std::move(list[i]);
        list[i].clear();
    }
    --count;
}
}  // namespace

void cmdSetClusterIn(const char *v) {
    auto &p = cur();
    set_cluster_file(p.cluster_input_file, p.cluster_input_file_count, v);
}

void cmdSetClusterOut(const char *v) {
    auto &p = cur();
    set_cluster_file(p.cluster_output_file, p.cluster_output_file_count, v);
}

void cmdSetImageSize(const char *v) {
    // An empty text keeps the previous size rather than clearing it.
    if (!v || !*v) return;
    set_string(cur().image_size, v);
}

// Written to the first step whichever step is current. The old name only decides which message is
// logged.
void cmdSetJobName(const char *v) {
    if (!First_Proc) return;
    if (!First_Proc->job_name.empty())
        xmiroz_dprintf_nls(MSG_NLS, 33, 100, "Resetting Job Name to %1$s\n", v ? v : "");
    else
        xmiroz_dprintf_nls(MSG_NLS, 33, 101, "Setting Job Name to %1$s\n", v ? v : "");
    set_string(First_Proc->job_name, v);
}

void cmdSetRset(const char *v) {
    set_string(cur().rset, v);
    // The hook is told at each change, with true only for "rset_mcm_affinity" in any case; null or
    // other text switches it off.
    if (builder_mcm_sensitive) builder_mcm_sensitive(v && strcasecmp(v, "rset_mcm_affinity") == 0);
}

// Unlike the two setters below, a refusal here also sets found_errors.
void cmdSetNodeUsage(const char *v) {
    static const char *const words[] = {"shared", "not_shared", "slice_not_shared", nullptr};
    if (set_word(cur().node_usage, v, words, 205,
                 "2539-097 Node Usage, %1$s, is not valid.  It is ignored.\n"))
        found_errors = 1;
}

void cmdSetCopyEnv(const char *v) {
    static const char *const words[] = {"all", "master", nullptr};
    set_word(cur().env_copy, v, words, 310,
             "2539-126 %1$s is not a valid Copy Environment option. It is ignored.\n");
}

void cmdSetBulkXfer(const char *v) {
    static const char *const words[] = {"yes", "no", nullptr};
    set_word(cur().bulkxfer, v, words, 309,
             "2539-125 %1$s is not a valid Bulk Transfer option. It is ignored.\n");
}

void cmdSetPriority(const char *v) {
    if (!v || !*v) return;
    long value = strtol(v, nullptr, 10);
    bool refused = false;
    // Too large a value is lowered, not refused: "150" stores 100.
    if (value > 100) {
        xmiroz_dprintf_nls(
            MSG_NLS, 33, 177,
            "2539-069 The maximum value for user priority, 100, is used instead of %1$s\n", v);
        cur().user_priority = 100;
        return;
    }
    if (value >= 1) {
        cur().user_priority = static_cast<int>(value);
        return;
    }
    if (value == 0) {
        // strtol also gives 0 for text without a number. "0", "+0" and " 00" consist only of the
        // listed characters and are taken as 0, while "abc" is refused.
        refused = strspn(v, " +-0") != strlen(v);
        if (!refused) {
            cur().user_priority = 0;
            return;
        }
    }
    // A negative value, or 0 read from anything but blanks, signs and 0s.
    xmiroz_dprintf_nls(MSG_NLS, 33, 175,
                       "2539-067 User priority, %1$s, is not valid.  It is ignored.\n", v);
    // A negative stored priority means that none was set. Only then does the refusal set
    // found_errors, since otherwise the earlier value still serves.
    if (cur().user_priority >= 0)
        xmiroz_dprintf_nls(MSG_NLS, 33, 176,
                           "2539-068 Previously set user priority value, %1$ld, is used.\n",
                           static_cast<long>(cur().user_priority));
    else
        found_errors = 1;
}

int cmdSetWorkdir(const char *v) {
    std::string path = v ? v : "";
    // Resolved before chdir below, because a relative path depends on the current directory. From
    // /a, the path "b" is stored as "/a/b"; a second "b" would then be looked up under /a/b. If
    // realpath fails, the text is stored as given.
    char *real = path.empty() ? nullptr : realpath(path.c_str(), nullptr);
    if (real) {
        set_string(cur().initialdir, real);
        free(real);
    } else {
        set_string(cur().initialdir, path.c_str());
    }
    if (path.empty()) return 0;
    // Changes the directory of the whole process. On -1 the step's initialdir has been set all the
    // same.
    return chdir(path.c_str()) == 0 ? 0 : -1;
}

void cmdSetNotification(int v) {
    if (v >= 0 && v <= 4) cur().notification = v;
}
void cmdSetLargePage(int v) { cur().large_page = v; }
void cmdSetNodeModel(int v) { cur().node_model = v; }
void cmdSetCoschedule(int v) { cur().coschedule = v; }
void cmdSetRestart(int v) { cur().restart = v == 0 ? "no" : "yes"; }
// -1 means no choice and empties the field, which is distinct from "no".
void cmdSetSameNodes(int v) {
    if (v == -1)
        cur().restart_on_same_nodes.clear();
    else
        cur().restart_on_same_nodes = v == 0 ? "no" : "yes";
}
void cmdSetJobType(int v) {
    static const char *const names[] = {"serial", "parallel", "Zorbane", "MPICH"};
    // Guards the index into names, so an unknown code leaves both the type's name and its code
    // unchanged.
    if (v < 0 || v > 3) return;
    cur().job_type = names[v];
    cur().job_type_code = v;
}

// Runs after each accepted checkpoint change and after cmdSetRestartCkpt; cmdSetRestart does not
// run it. Only an explicit "no" conflicts, an empty restart does not, and job type code 2 is
// exempt.
void bldManageCkpt() {
    auto &p = cur();
    if (p.checkpoint != 0 && p.job_type_code != 2 && strcasecmp(p.restart.c_str(), "no") == 0) {
        cmdSetRestart(1);
        const char *text =
            "Because the values yes or interval for Checkpoint and no for Restart conflict, "
            "Restart has been reset to yes.";
        if (builder_information)
            builder_information(text);
        else
            xmiroz_dprintf(MSG_TEXT, "%s\n", text);
    }
}

void cmdSetCheckpoint(int v) {
    if (v < 0 || v > 2) return;
    cur().checkpoint = v;
    bldManageCkpt();
}

void cmdSetRestartCkpt(int v) {
    if (v == -1)
        cur().restart_from_ckpt.clear();
    else
        cur().restart_from_ckpt = v == 0 ? "no" : "yes";
    bldManageCkpt();
}

// Three independent options share one range of numbers, and the number itself selects the field.
// Values are stored unshifted, so mcm_sni_option holds 3 to 5, not 0 to 2; others are ignored.
void cmdSetMcm(int v) {
    if (v >= 0 && v <= 2)
        cur().mcm_mem_option = v;
    else if (v >= 3 && v <= 5)
        cur().mcm_sni_option = v;
    else if (v == 6 || v == 7)
        cur().mcm_task_option = v;
}

namespace {

// How often the word "adapter" (any case) stands in the text, split at
// blanks and parentheses.
int adapter_words(const char *text) {
    std::string word;
    int count = 0;
    for (const char *c = text ? text : "";; ++c) {
        // The end of the text also closes a word, so an "adapter" in last place is counted before
        // the loop stops. '(Adapter == "x")' gives 1.
        if (*c == '\0' || *c == ' ' || *c == '(' || *c == ')') {
            if (lowered(word.c_str()) == "adapter") ++count;
            word.clear();
            if (*c == '\0') break;
        } else {
            word += *c;
        }
    }
    return count;
}

}  // namespace

void cmdSetRequirement(const char *v) {
    BuilderProc &p = cur();
    // Cleared before the checks, so a refused text leaves the requirement empty and does not bring
    // back the old one.
    p.req_expression.clear();
    int adapters = adapter_words(v);
    if (adapters >= 2) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 215,
                           "2539-136  Adapter can only occur once in a valid Requirements line.  "
                           "The Requirements line is ignored.\n");
        return;
    }
    // The hook's answer wins when one is set; otherwise either of the step's two network fields
    // being filled counts as a network.
    bool network = network_protocol_chosen ? network_protocol_chosen()
                                           : !p.network_mpi.empty() || !p.network_voli.empty();
    if (adapters == 1 && network) {
        builder_requirement_error(0, "2539-154  Cannot set both Adapter Requirement and Network.");
        return;
    }
    p.req_expression = v ? v : "";
}

void cmdSetPreference(const char *v) {
    BuilderProc &p = cur();
    p.prf_expression.clear();
    // Even one "adapter" is refused here, whereas a requirement may have one if no network is
    // chosen.
    if (adapter_words(v) > 0) {
        builder_requirement_error(1,
                                  "2539-130 Adapter preference is not supported.  It is ignored.");
        return;
    }
    p.prf_expression = v ? v : "";
}
