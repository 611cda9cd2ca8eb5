/*
 * Turns the parse result of a job command file into a Job with its steps, and keeps the submitted
 * standard input in a temporary file. buildFile loads and parses a file and hands the result to
 * build, which first gathers the facts shared by the steps in one StepDefaults and then runs the
 * fill and add helpers once per step. The helpers depend on that order: fill_settings and add_node
 * read the job type and priority that fill_step stored. A failure at any stage comes back as a
 * null job with a JcfError. The small functions at the top read process facts, paths and variable
 * lists, and mostly answer with an empty text or zero instead of an error.
 */
#include "coremz/jcf/JcfJobBuilder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coremz/config/ConfigStanza.h"
#include "coremz/model/Credential.h"
#include "coremz/config/MzConfig.h"
#include "coremz/jcf/JobCommandFile.h"
#include "coremz/jcf/JcfReader.h"
#include "coremz/runtime/RefHolder.h"

// POSIX leaves the declaration of environ to the program; build falls back to it when the caller
// gives no environment.
extern char **environ;

namespace {

// ---- process facts ------------------------------------------------------

string host_name() {
    // gethostname may cut a long name without ending it, so the last byte is set to zero before
    // the buffer is read as a text. On failure the host name is empty.
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return string();
    buf[sizeof buf - 1] = '\0';
    return string(buf);
}

// Starts with 4096 bytes and doubles while getcwd says the buffer is too small (ERANGE), giving up
// once 1 MiB was not enough. Another error, such as a removed directory, gives an empty text at
// once; absolute_path then leaves relative paths as they are.
string working_dir() {
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE || buf.size() >= (1u << 20)) return string();
        buf.resize(buf.size() * 2);
    }
    return string(buf.data());
}

// The shell field of the user's passwd entry, or an empty text. sysconf answers -1 when the system
// names no size, hence the 16384 bytes. getpwuid_r returns 0 with a null result for a user without
// an entry, so both the status and pwp are tested before pw is read.
string login_shell(uid_t uid) {
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
    struct passwd pw;
    struct passwd *pwp = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr ||
        pw.pw_shell == nullptr)
        return string();
    return string(pw.pw_shell);
}

// The file mode mask of the process, in octal. umask() only answers by
// setting, so the mask is put back at once.
string process_umask() {
    // The result has at least three octal digits: a mask of binary 000010010 is kept as "022".
    mode_t m = umask(022);
    umask(m);
    return string::format("%03o", static_cast<unsigned>(m));
}

// ---- paths ----------------------------------------------------------------

string absolute_path(const string &path, const string &dir) {
    // An absolute path, an empty one, or an unknown directory leaves the path unchanged. The slash
    // test keeps "/" from giving a double slash: "a" in "/" is "/a", and "a" in "/home" is
    // "/home/a".
    if (path.empty() || path[0] == '/' || dir.empty()) return path;
    string full = dir;
    if (full[full.length() - 1] != '/') full += "/";
    return full + path;
}

// Together with dir_name this splits a path at its last slash: "/usr/bin/x" gives "x" and
// "/usr/bin", while "x" alone gives "x" and ".". A path ending in a slash has an empty base name.
string base_name(const string &path) {
    int slash = path.rfind('/');
    return slash < 0 ? path : path.substr(slash + 1);
}

// The root needs its own case: cutting "/x" at the slash would leave an empty text instead of "/".
string dir_name(const string &path) {
    int slash = path.rfind('/');
    if (slash < 0) return string(".");
    if (slash == 0) return string("/");
    return path.substr(0, slash);
}

// Size in bytes of a regular file, following symbolic links. A missing file, a directory or a
// device counts as 0, so a step whose program is not found on the submitting machine is still
// built.
int64_t file_size(const string &path) {
    struct stat st;
    if (path.empty() || stat(path.data(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
}

// ---- texts ----------------------------------------------------------------

// The words of a text, split at blanks, tabs and commas.
Vector<string> words(const string &text) {
    // Runs of separators are skipped as one, so no empty word results: "a, b,,c" gives a, b and c,
    // and a text of blanks gives an empty list.
    Vector<string> out;
    const char *p = text.data();
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        if (*p == '\0') break;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
        out.insert(string(start, static_cast<int>(p - start)));
    }
    return out;
}

// Compares against ASCII ranges and not with isalpha, so the answer does not change with the
// locale. A digit is accepted after the first character only: "A1" passes, "1A" does not.
bool valid_variable_name(const string &name) {
    if (name.empty()) return false;
    for (int i = 0; i < name.length(); i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// The name part of "NAME=value" (the whole entry when it has no "=").
string entry_name(const string &entry) {
    int eq = entry.find('=');
    return eq < 0 ? entry : entry.substr(0, eq);
}

int find_variable(const Vector<string> &env, const string &name) {
    for (int i = 0; i < env.size(); i++)
        if (entry_name(env[i]) == name) return i;
    return -1;
}

// Keeps one entry per name. A later setting replaces the earlier one in its place in the list,
// which is how later entries of an environment statement win.
void set_variable(Vector<string> &env, const string &entry) {
    int at = find_variable(env, entry_name(entry));
    if (at >= 0)
        env[at] = entry;
    else
        env.insert(entry);
}

// Removing the first match is enough because set_variable lets no name in twice. An unknown name
// changes nothing, so "!NAME" for a variable that was not copied is no error.
void drop_variable(Vector<string> &env, const string &name) {
    int at = find_variable(env, name);
    if (at < 0) return;
    Vector<string> kept;
    for (int i = 0; i < env.size(); i++)
        if (i != at) kept.insert(env[i]);
    env = kept;
}

// ---- values ---------------------------------------------------------------

int64_t limit_value(long long v) {
    // The parser's two markers are translated before the plain conversion; passed through as
    // numbers they would be taken for real limits.
    if (v == JCF_LIMIT_UNSET) return MzLimit::UNSET;
    if (v == JCF_LIMIT_UNLIMITED) return MzLimit::UNLIMITED;
    return static_cast<int64_t>(v);
}

// A limit the file does not give is left as the settings object already has it, so callers may
// apply this to each limit without testing first.
void set_limit(MzLimit &limit, const JcfLimit &from) {
    if (!from.set) return;
    limit._hard = limit_value(from.hard);
    limit._soft = limit_value(from.soft);
}

// Zorbane connection: the file's words (1 torus, 2 mesh, 3 prefer torus)
// to the settings' numbers.
int zb_connection(int parsed) {
    // Mesh (2) and a connection that was not given both fall to the default, 0.
    switch (parsed) {
        case 1:
            return 1;
        case 3:
            return 3;
        default:
            return 0;
    }
}

// Large pages: the file's words (1 yes, 2 mandatory, 3 no) to the
// settings' numbers.
int large_page(int parsed) {
    // The word for no (3) and a statement that was not given both end as 0.
    switch (parsed) {
        case 1:
            return 1;
        case 2:
            return 2;
        default:
            return 0;
    }
}

// Makes one adapter requirement from a network statement. Values left out or out of range get a
// usable one: the instance count is at least 1, receive context blocks at least 0, and an unset
// level becomes AVERAGE. Sharing and subsystem are two-way choices, so anything but
// JCF_NET_NOT_SHARED is shared and anything but JCF_NET_US is IP.
AdapterReq *adapter_req(const JcfNetwork &net) {
    AdapterReq *a = static_cast<AdapterReq *>(Context::allocate_context(MZ_AdapterReq));
    a->name = net.type;
    a->comm = net.protocol;
    a->sharing = net.usage == JCF_NET_NOT_SHARED ? AdapterReq::NOT_SHARED : AdapterReq::SHARED;
    a->subsystem = net.mode == JCF_NET_US ? AdapterReq::US : AdapterReq::IP;
    a->comm_level = net.level == JCF_NET_LEVEL_UNSET ? AdapterReq::AVERAGE : net.level;
    a->instances = net.instances > 0 ? net.instances : 1;
    a->instances_max = net.instancesMax ? 1 : 0;
    a->rcxt_blocks = net.rcxtblocks > 0 ? net.rcxtblocks : 0;
    return a;
}

void add_resources(ContextList<ResourceReq> &list, const std::vector<JcfResource> &from) {
    for (const JcfResource &r : from)
        list.insert_last(new ResourceReq(r.name, static_cast<int64_t>(r.amount)));
}

// Sets (or adds) one resource of a list.
void put_resource(ContextList<ResourceReq> &list, const char *name, long long amount) {
    // next moves cur along the list, so cur has to start as null and stay untouched by the loop.
    // Changing the amount in place avoids a second entry with the same name, which would leave two
    // amounts for one resource.
    UiLink<ResourceReq> *cur = nullptr;
    for (int i = 0, n = list.count(); i < n; i++) {
        ResourceReq *r = list._list.next(cur);
        if (r && r->name == name) {
            r->amount = amount;
            return;
        }
    }
    list.insert_last(new ResourceReq(name, static_cast<int64_t>(amount)));
}

// What a step without a class or group statement gets: the owner's user
// stanza's default_class and default_group (its type's "default" stanza
// when the user has none; "default" and "Unix_Group" without any). The
// group "Unix_Group" stands for the owner's primary Unix group.
void user_defaults(const Credential &owner, string &job_class, string &group) {
    // The built-in names are set first, so a missing configuration, a missing stanza or an empty
    // value each leaves them standing.
    job_class = "default";
    group = "Unix_Group";
    MzConfig *c = MzConfig::installed();
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
        c ? c->find_stanza(owner.user_name.data(), STANZA_USER) : nullptr, "user_defaults");
    if (s) {
        string v = s->get_string("default_class");
        if (!v.empty()) job_class = v;
        v = s->get_string("default_group");
        if (!v.empty()) group = v;
    }
    // Comes last so that it covers both the built-in "Unix_Group" and the same word written in a
    // stanza. If the owner's group name is unknown, the word itself stays.
    if (group == "Unix_Group" && !owner.unix_group.empty()) group = owner.unix_group;
}

Task *new_task(int index, int type, int count) {
    Task *t = static_cast<Task *>(Context::allocate_context(MZ_Task));
    t->index = index;
    t->parallel_type = type;
    t->num_tasks = count;
    return t;
}

}  // namespace

// ---- the builder ------------------------------------------------------------

JcfJobBuilder::JcfJobBuilder() {}

// Reads the statement from left to right, one entry per ";", so the order of entries matters:
// "COPY_ALL; !HOME; A=1" copies the process's variables, drops HOME and then sets A, whereas
// "!HOME; COPY_ALL" keeps HOME. The split knows no quoting, so a value cannot contain ";". The
// result is collected in out and handed over at the end; after a refused entry env is unchanged
// and why says which entry it was.
bool JcfJobBuilder::buildEnvironment(const string &statement, char **from, Vector<string> &env,
                                     string &why) {
    Vector<string> out;
    int start = 0;
    for (;;) {
        int semi = statement.find(';', start);
        string entry = semi < 0 ? statement.substr(start) : statement.substr(start, semi - start);
        entry.strip();
        if (entry.empty()) {
            // nothing between two separators
        } else if (entry.caseCompare("COPY_ALL") == 0) {
            // Variables whose names do not pass valid_variable_name are skipped silently here,
            // while the same name written in the statement is refused. The user did not choose
            // these names, so they are no reason to reject the job.
            for (char **e = from; e && *e; ++e) {
                string var(*e);
                if (var.find('=') > 0 && valid_variable_name(entry_name(var)))
                    set_variable(out, var);
            }
        } else if (entry[0] == '$' || entry[0] == '!') {
            // Blanks after the sign are allowed: "$ HOME" means the same as "$HOME". Something
            // like "$A=1" is refused, since "A=1" is no valid name.
            string name = entry.substr(1);
            name.strip();
            if (!valid_variable_name(name)) {
                why = string::format("\"%s\" does not name a variable", entry.data());
                return false;
            }
            if (entry[0] == '!') {
                drop_variable(out, name);
            } else {
                // The first match in the process's environment is taken whole, as "NAME=value". A
                // variable the process does not have adds nothing, and an earlier setting stays:
                // "A=1; $A" leaves A=1 when the process has no A.
                const char *value = nullptr;
                for (char **e = from; e && *e && value == nullptr; ++e)
                    if (entry_name(string(*e)) == name) value = *e;
                if (value) set_variable(out, string(value));
            }
        } else {
            // Splits at the first "=", so the value may hold more of them. Blanks are removed
            // around the name but kept after the sign: "A = b=c" becomes "A= b=c". "A=" sets an
            // empty value, and "=b" is refused for its empty name.
            int eq = entry.find('=');
            string name = eq < 0 ? entry : entry.substr(0, eq);
            name.strip();
            if (eq < 0 || !valid_variable_name(name)) {
                why = string::format(
                    "\"%s\" is not a setting of the form NAME=value, $NAME, !NAME or COPY_ALL",
                    entry.data());
                return false;
            }
            set_variable(out, name + "=" + entry.substr(eq + 1));
        }
        if (semi < 0) break;
        start = semi + 1;
    }
    env = out;
    return true;
}

namespace {

// What every step of one submission starts from.
struct StepDefaults {
    // One clock reading serves the whole submission: it is the job's submit time and the base from
    // which each step's start date is computed, so the steps cannot disagree about the current
    // moment.
    time_t when;
    string cwd;
    string shell;
    string mask;
    string job_class;
    string group;
    bool quiescor;
};

// The step's own fields (its settings are StepVars).
void fill_step(Step *step, const ParsedStep &ps, const ParsedJob &pj, const StepDefaults &d) {
    // The parser's negative values mean "not given", so a test for >= 0 keeps an explicit zero:
    // priority 0 stays 0, while -1 becomes 50. An NQS file overrides the mode of each of its steps
    // with 3. This must run before fill_settings and add_node, which read job_type and
    // user_priority back from the step.
    step->number = ps.index;
    step->name = ps.name;
    step->job_type = pj.fileType == JCF_FILE_NQS ? 3 : ps.stepMode();
    step->dependency = ps.dependency;
    step->user_priority = ps.userPriority >= 0 ? ps.userPriority : 50;
    step->sysprio = ps.sysprio != -1 ? ps.sysprio : 0;
    step->sharing = ps.sharing >= 0 ? ps.sharing : 0;
    step->node_usage = step->sharing;
    step->hold_type = ps.hold;
    // Hold 3 is both kinds at once, so it sets both flags; 1 sets the user's and 2 the system's.
    if (ps.hold == 1 || ps.hold == 3) step->flags |= Step::FLAG_USER_HOLD;
    if (ps.hold == 2 || ps.hold == 3) step->flags |= Step::FLAG_SYSTEM_HOLD;
    if (ps.bulkxfer == 1) step->flags |= Step::FLAG_BULKXFER;
    step->preemptable = ps.preemptable >= 0 ? ps.preemptable : 1;
    step->jcf_number = ps.number;
    step->umask = d.mask;
    step->task_geometry = ps.taskGeometryGiven ? ps.taskGeometryText : string();
    // An explicit total wins over the count from the task geometry; 0 means that neither was
    // given.
    step->total_tasks = ps.totalTasks > 0      ? ps.totalTasks
                        : ps.taskGeometryGiven ? ps.taskGeometry.taskCount
                                               : 0;
    for (const JcfNetwork &net : ps.networks) step->adapters.insert_last(adapter_req(net));
    if (!ps.dstgResources.empty()) add_resources(step->dstg_resources.get(), ps.dstgResources);
}

// Each step a dependency names learns of this one (made: the steps so far,
// this one last).
void link_dependencies(Step *step, const ParsedStep &ps, const std::vector<Step *> &made) {
    for (const JcfDependencyTerm &t : ps.dependencyTerms) {
        // Stops short of the last element, which is this step, so a step cannot become its own
        // successor. Steps are looked for among those already made, so a name that is defined
        // further down the file gets no link here.
        for (size_t i = 0; i + 1 < made.size(); i++) {
            JobStep *before = dynamic_cast<JobStep *>(made[i]);
            if (before && before->name == t.step) {
                // A dependency can name the same step in several terms, for example a == 0 || a ==
                // 4. Walking the successors first keeps this step from being added twice.
                bool known = false;
                UiLink<Step> *cur = nullptr;
                while (Step *s = before->nextSucc(cur)) known = known || s == step;
                if (!known) before->addSucc(step);
            }
        }
    }
}

// The step settings but its limits, its Zorbane values and its
// environment; false (err set) when its start date is no time.
bool fill_settings(Step *step, const ParsedStep &ps, const ParsedJob &pj, const StepDefaults &d,
                   JcfError &err) {
    // Empty texts mean the statement was absent and take the submission's default. Settings that
    // have no default here, such as the account or the comment, are passed on as the parser left
    // them.
    StepVars &v = step->editStepVars();
    v.step_class = ps.jobClass.empty() ? d.job_class : ps.jobClass;
    v.checkpoint = ps.checkpoint;
    v.group = ps.group.empty() ? d.group : ps.group;
    v.account = ps.account;
    v.hold = ps.hold;
    v.comment = ps.comment;
    step->requested_reservation_id = ps.reservationId;
    v.shell = ps.shell.empty() ? d.shell : ps.shell;
    v.initial_dir = ps.initialdir.empty() ? d.cwd : ps.initialdir;
    v.input = ps.input.empty() ? string("/dev/null") : ps.input;
    v.output = ps.output.empty() ? string("/dev/null") : ps.output;
    v.error = ps.error.empty() ? string("/dev/null") : ps.error;
    if (ps.startDateGiven) {
        // toTime is given the submission time as its reference. The result -1 is the usual time_t
        // mark for failure and must be caught here, or it would be stored as a start date.
        time_t t = ps.startDate.toTime(d.when);
        if (t == static_cast<time_t>(-1)) {
            err =
                JcfError(pj.file, 0, "startdate",
                         string::format("the start date of step \"%s\" is not a representable time",
                                        ps.name.data()));
            return false;
        }
        v.start_date = static_cast<int64_t>(t);
    }
    v.machine_order = ps.machineOrder >= 0 ? ps.machineOrder : 0;
    v.ckpt_dir = ps.ckptDir;
    v.ckpt_file = ps.ckptFile;
    v.execute_dir = ps.ckptExecuteDir;
    v.execute_dir_source =
        ps.ckptExecuteDir.empty() ? StepVars::EXEC_DIR_NOT_SET : StepVars::EXEC_DIR_FROM_JOB;
    v.notify_user = ps.notifyUser;
    // 2 stands for leaving SMT as it is, so it must differ from the explicit values 0 and 1 a file
    // can give.
    v.smt = ps.smt >= 0 ? ps.smt : 2;
    v.notification = ps.notification;
    v.cluster_option = ps.clusterOption == 1   ? string("scale_across")
                       : ps.clusterOption == 0 ? string("none")
                                               : string();
    v.image_size = ps.imageSize >= 0 ? static_cast<int64_t>(ps.imageSize) : 0;
    v.user_priority = step->user_priority;
    v.large_page = large_page(ps.largePage);
    v.blocking_type = ps.blocking.type;
    // The factor has a meaning for blocking type 2 alone; for the others it is cleared.
    v.blocking_factor = ps.blocking.type == 2 ? ps.blocking.factor : 0;
    v.env_copy = ps.envCopy;
    v.rset = ps.rset;
    v.mcm_mem_option = ps.mcm.mem;
    v.mcm_sni_option = ps.mcm.sni;
    v.mcm_task_option = ps.mcm.task;
    v.parallel_path = ps.parallelPath;
    if (ps.restart == 1) v.flags |= StepVars::FLAG_RESTART;
    if (ps.restartFromCkpt == 1) v.flags |= StepVars::FLAG_RESTART_FROM_CKPT;
    if (ps.restartOnSameNodes == 1) v.flags |= StepVars::FLAG_RESTART_ON_SAME_NODES;
    if (ps.coschedule == 1) v.flags |= StepVars::FLAG_COSCHEDULE;
    if (ps.jobType == JCF_JOB_MPICH) v.flags |= StepVars::FLAG_MPICH;
    // An MPICH step also has job type 1, so it has to be excluded by its own test. The checkpoint
    // is read from v, which was filled above.
    if (d.quiescor && step->job_type == 1 && ps.jobType != JCF_JOB_MPICH &&
        v.checkpoint != StepVars::CHECKPOINT_NO)
        v.flags |= StepVars::FLAG_QUIESCOR_CKPT;
    // Recorded in two flag words, flags and sv_flags, which must be kept in step with each other.
    if (ps.clusterOption == 1) {
        v.flags |= StepVars::FLAG_SCALE_ACROSS;
        v.sv_flags |= StepVars::SV_SCALE_ACROSS;
    }
    return true;
}

// Limits; the process limits are also kept as first submitted. False (err
// set) when wclimit_add has no wall clock limit to extend.
bool fill_limits(StepVars &v, const ParsedStep &ps, const ParsedJob &pj, JcfError &err) {
    set_limit(v.ckpt_time_limit, ps.ckptTimeLimit);
    set_limit(v.core_proc_limit(), ps.coreLimit);
    set_limit(v.cpu_proc_limit(), ps.cpuLimit);
    set_limit(v.data_proc_limit(), ps.dataLimit);
    set_limit(v.as_proc_limit(), ps.asLimit);
    set_limit(v.nproc_proc_limit(), ps.nprocLimit);
    set_limit(v.memlock_proc_limit(), ps.memlockLimit);
    set_limit(v.locks_proc_limit(), ps.locksLimit);
    set_limit(v.nofile_proc_limit(), ps.nofileLimit);
    set_limit(v.file_proc_limit(), ps.fileLimit);
    set_limit(v.rss_proc_limit(), ps.rssLimit);
    set_limit(v.stack_proc_limit(), ps.stackLimit);
    set_limit(v.job_cpu_limit, ps.jobCpuLimit);
    // The saved limits are filled from the same parsed values as the ones above, for the six
    // limits that have a saved counterpart. A change to how one of these is read belongs in both
    // places.
    set_limit(v.saved_core_limit(), ps.coreLimit);
    set_limit(v.saved_cpu_limit(), ps.cpuLimit);
    set_limit(v.saved_data_limit(), ps.dataLimit);
    set_limit(v.saved_file_limit(), ps.fileLimit);
    set_limit(v.saved_rss_limit(), ps.rssLimit);
    set_limit(v.saved_stack_limit(), ps.stackLimit);
    // Has to come before the extension below, which adds to whatever limit is in force by then.
    if (ps.wallClockLimit.set)
        v.setWallClockLimit(limit_value(ps.wallClockLimit.hard),
                            limit_value(ps.wallClockLimit.soft));
    if (ps.wclimitAdd > 0) {
        // Extends the limit in force; the limit first given stays.
        MzLimit &w = v.wall_clock_limit;
        // Negative means unset. The step is refused only when both values are unset; with one of
        // them set, that one is extended and the other stays unset.
        if (w._hard < 0 && w._soft < 0) {
            err = JcfError(
                pj.file, 0, "wclimit_add",
                string::format("step \"%s\" has no wall clock limit to extend", ps.name.data()));
            return false;
        }
        // The addition is multiplied by 60 before it is applied: wclimit_add 30 adds 1800, so a
        // hard limit of 3600 becomes 5400.
        int64_t add = static_cast<int64_t>(ps.wclimitAdd) * 60;
        // An unlimited value is left alone, and a sum that reaches MzLimit::UNLIMITED is held
        // there, so an extended limit does not pass the marker. The soft value below follows the
        // same rule.
        if (w._hard >= 0 && !w.isUnlimited())
            w._hard = w._hard + add < MzLimit::UNLIMITED ? w._hard + add : MzLimit::UNLIMITED;
        if (w._soft >= 0 && w._soft < MzLimit::UNLIMITED)
            w._soft = w._soft + add < MzLimit::UNLIMITED ? w._soft + add : MzLimit::UNLIMITED;
    }
    return true;
}

// Copies the Zorbane values for each step, whatever its type. The partition type is the exception
// that is written only when given, so that otherwise the settings keep their own initial value.
void fill_zorbane(StepVars &v, const ParsedStep &ps) {
    v.zb_size = ps.zbSize > 0 ? ps.zbSize : 0;
    v.zb_shape.x = ps.zbShape[0];
    v.zb_shape.y = ps.zbShape[1];
    v.zb_shape.z = ps.zbShape[2];
    v.zb_connection = zb_connection(ps.zbConnection);
    v.zb_rotate = ps.zbRotate;
    if (ps.zbRotate == 1) v.flags |= StepVars::FLAG_ZB_ROTATE;
    v.zb_partition = ps.zbPartition;
    v.zb_requirements = ps.zbRequirements;
    if (ps.zbPartitionType >= 0) v.zb_partition_type = ps.zbPartitionType;
    v.zb_user_list = words(ps.zbUserList);
}

// The step's node and its tasks, each running exec (at exec_path).
void add_node(Step *step, const ParsedStep &ps, const string &exec, const string &exec_path) {
    Node *node = static_cast<Node *>(Context::allocate_context(MZ_Node));
    node->index = 0;
    node->requirements = ps.requirements;
    node->preferences = ps.preferences;
    if (ps.taskGeometryGiven) {
        // Task geometry fixes the number of nodes exactly, one per group of tasks, so the smallest
        // and largest count are equal. Without it a missing minimum is 1 and a missing maximum
        // equals the minimum: a minimum of 2 alone gives 2 and 2.
        node->min_instances = node->max_instances = static_cast<int>(ps.taskGeometry.nodes.size());
    } else {
        node->min_instances = ps.node.min > 0 ? ps.node.min : 1;
        node->max_instances = ps.node.max > 0 ? ps.node.max : node->min_instances;
    }
    add_resources(node->resources, ps.nodeResources);
    step->addNode(node);

    std::vector<Task *> tasks;
    // A parallel step gets a single master task and a second Task object that stands for all
    // parallel tasks of a node through its count; other steps have one task.
    if (step->job_type == 1) {
        tasks.push_back(new_task(0, Task::MASTER, 1));
        tasks.push_back(new_task(1, Task::PARALLEL, ps.tasksPerNode > 0 ? ps.tasksPerNode : 1));
    } else {
        tasks.push_back(new_task(0, Task::UNSPECIFIED, 1));
    }
    for (Task *t : tasks) {
        TaskVars &tv = t->vars();
        tv.executable = exec;
        tv.exec_args = ps.arguments;
        // For exec "bin/a" submitted from /home/u, exec_path is "/home/u/bin/a": the base is "a",
        // the path "/home/u/bin", while executable keeps "bin/a" as written.
        tv.exec_base = base_name(exec_path);
        tv.exec_path = dir_name(exec_path);
        tv.exec_size = file_size(exec_path);
        tv.task_executable = exec;
        tv.task_exec_args = ps.arguments;
        tv.task_exec_base = tv.exec_base;
        tv.task_exec_path = tv.exec_path;
        // The master task asks for no resources, so what the step requests is not counted for it
        // as well. The two consumable statements are applied after the resource list and replace
        // an amount given there: ConsumableCpus 2 in the list and consumableCpus 4 end as 4. Zero
        // counts as given.
        if (t->parallel_type != Task::MASTER) {
            add_resources(t->resources, ps.resources);
            if (ps.consumableCpus >= 0)
                put_resource(t->resources, "ConsumableCpus", ps.consumableCpus);
            if (ps.consumableMemory >= 0)
                put_resource(t->resources, "ConsumableMemory", ps.consumableMemory);
        }
        node->addTask(t);
    }
}

// Files copied to and from another cluster.
void add_cluster_files(Job *job, const ParsedStep &ps) {
    // The local and remote lists belong together by position, so both must receive an entry for
    // each file. They are kept on the job, and the files of all steps gather in the same lists.
    for (const JcfClusterFile &f : ps.clusterInputFiles) {
        job->cluster_input_local.insert(f.local);
        job->cluster_input_remote.insert(f.remote);
    }
    for (const JcfClusterFile &f : ps.clusterOutputFiles) {
        job->cluster_output_local.insert(f.local);
        job->cluster_output_remote.insert(f.remote);
    }
}

}  // namespace

// Creates the job first, then its steps in file order, which link_dependencies relies on to find
// earlier steps. The builder's own fields are only read here, so one builder can build several
// jobs.
Job *JcfJobBuilder::build(const ParsedJob &pj, JcfError &err) {
    if (pj.steps.empty()) {
        err = JcfError(pj.file, 0, "queue", "the file defines no step");
        return nullptr;
    }
    StepDefaults d;
    d.when = now ? now : time(nullptr);
    d.quiescor = quiescor;
    string host = submit_host.empty() ? host_name() : submit_host;
    d.cwd = submit_dir.empty() ? working_dir() : submit_dir;
    char **env_from = environment ? environment : environ;

    // The holder keeps the job's reference until detach at the end, so each early return gives the
    // job up without cleanup code of its own.
    RefHolder<Job> job(static_cast<Job *>(Context::allocate_context(MZ_Job)), __PRETTY_FUNCTION__);
    auto fail = [&](const JcfError &e) -> Job * {
        err = e;
        return nullptr;
    };

    // The owner: this process, whatever the file says.
    string why;
    // The credential comes before the shell and the default class and group, since those are
    // looked up with its user id and names.
    if (!job->credential()->setFromProcess(why))
        return fail(JcfError(pj.file, 0, "", "the submitting user cannot be determined: " + why));
    d.shell = login_shell(static_cast<uid_t>(job->credential()->uid));
    d.mask = process_umask();
    user_defaults(*job->credential(), d.job_class, d.group);

    job->name = pj.jobName;
    job->number = number;
    job->queue_key = number;
    job->schedd_host = schedd_host;
    job->submitting_schedd_host = schedd_host;
    job->submit_host = host;
    job->submit_time = static_cast<int64_t>(d.when);
    job->queue_date = static_cast<int64_t>(d.when);
    job->job_type = Job::BATCH;
    job->submit_dir = d.cwd;
    job->jcf_text = jcf_text;
    job->monitor_program = monitor_program;
    job->monitor_arg = monitor_arg;
    job->requested_clusters = words(pj.clusterList);

    std::vector<Step *> made;
    for (const ParsedStep &ps : pj.steps) {
        Step *step = static_cast<Step *>(Context::allocate_context(MZ_Step));
        // Added to the job before it is filled, so that a step whose settings turn out wrong
        // already belongs to the job and goes with it on failure.
        job->addStep(step);
        made.push_back(step);
        fill_step(step, ps, pj, d);
        link_dependencies(step, ps, made);
        if (!fill_settings(step, ps, pj, d, err)) return nullptr;
        StepVars &v = step->editStepVars();
        if (!fill_limits(v, ps, pj, err)) return nullptr;
        fill_zorbane(v, ps);

        // The environment.
        Vector<string> env;
        if (!buildEnvironment(ps.environment, env_from, env, why))
            return fail(JcfError(pj.file, 0, "environment",
                                 string::format("step \"%s\": %s", ps.name.data(), why.data())));
        // The environment is stored with the job and the step refers to it by index and by
        // pointer. Both are set together so that they name the same one.
        v.env_ref._index = job->addEnvironment(env);
        v.env_ref._env = job->environment(v.env_ref._index);

        // The executable: the file itself when it names none.
        string exec = ps.executable.empty() ? pj.file : ps.executable;
        // Relative names are resolved against the submit directory, which need not be the current
        // directory of this process when the caller set submit_dir.
        string exec_path = absolute_path(exec, d.cwd);
        job->executables.insert(exec_path);
        add_node(step, ps, exec, exec_path);
        add_cluster_files(job.get(), ps);
    }
    // The caller gives this reference back (rel_ref with this label).
    return job.detach();
}

Job *JcfJobBuilder::buildFile(const char *path, JcfError &err, ParsedJob *parsed) {
    JcfSource src;
    if (!JcfReader::loadFile(path, src, err)) return nullptr;
    ParsedJob pj;
    if (!JobCommandFile::parseSource(src, pj, err)) return nullptr;
    // build takes the file's text from the jcf_text member, so the text is lent to it for the one
    // call and the caller's value is put back whether or not the build succeeds. The returns above
    // happen before the swap and need no restoring.
    string saved = jcf_text;
    jcf_text = src.text;
    Job *job = build(pj, err);
    jcf_text = saved;
    // *parsed is written on success only; after a failure it still holds what the caller had in
    // it.
    if (job && parsed) *parsed = pj;
    return job;
}

// ---- temporary job command files ------------------------------------------

char *write_stdin() {
    // A relative TMPDIR is ignored in favour of /tmp, because the returned name would otherwise
    // depend on the working directory at the time it is used.
    const char *dir = getenv("TMPDIR");
    string name = string(dir && *dir == '/' ? dir : "/tmp") + "/mzsubmit.XXXXXX";
    // mkstemp writes the final name over the X characters, so it needs a writable copy; that copy
    // is also what the caller receives and frees.
    char *path = strdupx(name.data());
    if (path == nullptr) return nullptr;
    // mkstemp creates the file exclusively, readable and writable by the
    // owner only.
    int fd = mkstemp(path);
    if (fd < 0) {
        free(path);
        return nullptr;
    }
    // Sets the mode explicitly instead of relying on mkstemp and the process's mask. If it fails,
    // nothing is read and the file is removed below.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    char buf[8192];
    while (ok) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the input and leaves ok true; a negative count is a read error and
        // turns the whole copy into a failure. An interrupted read was already retried above.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than asked, so the rest is offered again from off. A result
        // of zero counts as failure, which keeps the loop from running forever.
        for (ssize_t off = 0; ok && off < n;) {
            ssize_t w = write(fd, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            off += w > 0 ? w : 0;
        }
    }
    // Some file systems report a failed write only at close, so its result decides too; a partly
    // written file must not be handed on as a job.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(path);
        free(path);
        return nullptr;
    }
    return path;
}

int rm_temp_file(const char *name) {
    // Null and empty names are turned away before unlink, so a caller may pass on the null of a
    // failed write_stdin. Only the file is removed; the memory of the name remains the caller's to
    // free.
    if (name == nullptr || *name == '\0') return -1;
    return unlink(name) == 0 ? 0 : -1;
}
