/*
 * Turns the chain of step records into the text of a job command file and writes it to a path the
 * user chose or to a new temporary file for submitting. cmdSaveJob and make_submit_file open the
 * file and hand the descriptor to write_job_to, which gets the text from builder_job_text, writes
 * it and closes the descriptor. The text is built step by step, each step's requirement and
 * preference expressions being rebuilt from their parts just before its statements are written.
 * Problems go through replaceable hooks that work without a display, and found_errors carries them
 * over to the next save that is not quiet, which may then ask first.
 */
#include "miroz_monitor/builder_writer.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "miroz_monitor/appdata.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

void log_error(int, const std::string &text) { xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str()); }
// Without a display there is nobody to ask, so the question counts as answered yes and the action
// runs at once.
void answer_yes(const std::string &, const std::string &, void (*yes)(const std::string &),
                const std::string &arg) {
    yes(arg);
}

// Fills message templates with numbered places, each replaced once at most. The 4 is the length of
// a place such as %1$s. Numbers are passed as text, so %2$d and %2$s are handled alike.
std::string format(const char *fmt, const std::string &a, const std::string &b = "") {
    std::string text = fmt;
    size_t at;
    if ((at = text.find("%1$s")) != std::string::npos) text.replace(at, 4, a);
    if ((at = text.find("%2$d")) != std::string::npos) text.replace(at, 4, b);
    if ((at = text.find("%2$s")) != std::string::npos) text.replace(at, 4, b);
    return text;
}

// Splits at blanks only; a tab stays part of its word. Leading, trailing and repeated blanks give
// no empty words, so "  a  b " yields a and b, and a blank value yields an empty list.
std::vector<std::string> words(const std::string &value) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        size_t j = i;
        while (j < value.size() && value[j] != ' ') ++j;
        if (j > i) out.push_back(value.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string one_word(const char *name, const std::string &w, bool quoted) {
    std::string q = quoted ? "\"" : "";
    return std::string("(") + name + " == " + q + w + q + ")";
}

std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts) {
        if (!out.empty()) out += " && ";
        out += p;
    }
    return out;
}

// The twelve parts of an expression in their order; pref picks the
// preference spacing.
std::string expression(const std::string *f, bool pref) {
    // Requirements carry an extra blank before most parts and preferences do not. Arch X with Disk
    // 500 gives (Arch == "X") &&  (Disk >= 500) with two blanks after the && as a requirement, and
    // with one as a preference.
    const char *lead = pref ? "(" : " (";
    std::vector<std::string> parts;
    // The raw field is tested, not the built part: for an empty Disk the part would still read
    // "(Disk >= )" and end up in the expression.
    auto add = [&](const std::string &v, const std::string &part) {
        if (!v.empty()) parts.push_back(part);
    };
    add(f[0], cmdStringToSet(f[0], "Arch"));
    add(f[1], cmdStringToSet(f[1], "OpSys"));
    add(f[2], lead + std::string("Disk >= ") + f[2] + ")");
    add(f[3], lead + std::string("Memory >= ") + f[3] + ")");
    add(f[4], lead + std::string("LargePageMemory >= ") + f[4] + ")");
    add(f[5], lead + std::string("TotalMemory >= ") + f[5] + ")");
    add(f[6], cmdStringToSet(f[6], "Machine"));
    add(f[7], cmdStringToSet(f[7], "Feature"));
    add(f[8], cmdStringToReqPref(f[8], "Pool"));
    // The version is a lower bound in requirements but an exact match in preferences.
    add(f[9], std::string(" (MZ_Version ") + (pref ? "== " : ">= ") + "\"" + f[9] + "\")");
    add(f[10], " (Connectivity >= " + f[10] + ")");
    add(f[11], lead + f[11] + ")");
    return joined(parts);
}

// Collects the job text. An empty value writes no line at all, which is how a field left unset
// stays out of the file.
struct Out {
    std::string text;
    void line(const std::string &s) { text += s + "\n"; }
    void kw(const char *keyword, const std::string &v) {
        if (!v.empty()) line(std::string("# @ ") + keyword + " = " + v);
    }
};

bool is_us(const std::string &mode) { return strcasecmp(mode.c_str(), "US") == 0; }

// Builds the comma list after the network type, where position gives the meaning: usage, mode,
// level, then the named items. Slots before a named item are kept even when empty, so usage
// shared, mode IP and instances 2 give ",shared,IP,,instances=2". Without named items, trailing
// empty slots are dropped, and shared with IP gives ",shared,IP".
std::string network_tail(const std::string &U, const std::string &M, const std::string &L,
                         const std::string &I, const std::string &R) {
    auto item = [](const std::string &x) { return "," + x; };
    // The level is written only for mode US; for other modes its slot stays but is left empty.
    std::string level = (is_us(M) && !L.empty()) ? "," + L : ",";
    if (!R.empty())
        return item(U) + item(M) + level + (I.empty() ? "," : ",instances=" + I) +
               ",rcxtblocks=" + R;
    if (!I.empty()) return item(U) + item(M) + level + ",instances=" + I;
    if (is_us(M) && !L.empty()) return item(U) + item(M) + "," + L;
    if (!M.empty()) return item(U) + "," + M;
    if (!U.empty()) return "," + U;
    return "";
}

// A negative bound means unset. Bounds 2 and 4 give "2,4", the minimum alone "2", the maximum
// alone ",4", and with neither there is no statement.
void node_statement(Out &o, const BuilderProc &p) {
    if (p.node_min >= 0) {
        o.text += "# @ node = " + std::to_string(p.node_min);
        if (p.node_max >= 0) o.text += "," + std::to_string(p.node_max);
        o.text += "\n";
    } else if (p.node_max >= 0) {
        o.text += "# @ node = ," + std::to_string(p.node_max) + "\n";
    }
}

// With network_mpi_voli set, one MPI_VOLI statement stands for both protocols, and the separate
// VOLI statement is held back so that VOLI is not stated twice.
void network_statements(Out &o, const BuilderProc &p) {
    if (strcasecmp(p.network_mpi.c_str(), "MPI") == 0) {
        o.text += std::string("# @ network.") + (p.network_mpi_voli ? "MPI_VOLI" : "MPI") + " = " +
                  p.network_mpi_type +
                  network_tail(p.network_mpi_usage, p.network_mpi_mode, p.network_mpi_level,
                               p.network_mpi_instances, p.network_mpi_rcxtblocks) +
                  "\n";
    }
    if (p.network_voli == "VOLI" && p.network_mpi_voli == 0) {
        o.text += "# @ network.VOLI = " + p.network_voli_type +
                  network_tail(p.network_voli_usage, p.network_voli_mode, p.network_voli_level,
                               p.network_voli_instances, p.network_voli_rcxtblocks) +
                  "\n";
    }
}

// The scheduler decides what may be written: MZ_DEFAULT gets no task counts and no network
// statements, and only BACKFILL and GANG get blocking and task_geometry. What is left out stays in
// the step record, so it comes back if the text is built for another scheduler.
void nodes_and_tasks(Out &o, const BuilderProc &p, const std::string &scheduler) {
    bool tasks = strcasecmp(scheduler.c_str(), "MZ_DEFAULT") != 0;
    bool backfill = strcasecmp(scheduler.c_str(), "BACKFILL") == 0 ||
                    strcasecmp(scheduler.c_str(), "GANG") == 0;
    switch (p.node_model) {
        case 1:
            node_statement(o, p);
            if (tasks) o.kw("tasks_per_node", p.tasks_per_node);
            break;
        case 2:
            // Here only the minimum is written, as a single node count beside total_tasks; a
            // stored maximum is ignored in this model.
            if (p.node_min >= 0) o.line("# @ node = " + std::to_string(p.node_min));
            if (tasks) o.kw("total_tasks", p.total_tasks);
            break;
        case 3:
            if (backfill && p.blocking_mode == 2) o.kw("blocking", p.blocking);
            if (backfill && p.blocking_mode == 3) o.line("# @ blocking = unlimited");
            if (tasks) o.kw("total_tasks", p.total_tasks);
            break;
        case 4:
            if (backfill) o.kw("task_geometry", p.task_geometry);
            break;
        default:
            node_statement(o, p);
            break;
    }
    if (tasks) network_statements(o, p);
}

// Only the fields of the chosen request kind are written: 1 size, 2 shape, 3 partition. Values of
// the other kinds may remain in the record without reaching the file. The step is not const
// because its zb_requirements text is rebuilt first.
void zorbane_statements(Out &o, BuilderProc &p) {
    set_zb_proc(p);
    if (p.zb_request == 2) {
        if (p.zb_shape[0] != 0)
            o.line("# @ zb_shape = " + std::to_string(p.zb_shape[0]) + "x" +
                   std::to_string(p.zb_shape[1]) + "x" + std::to_string(p.zb_shape[2]));
        if (p.zb_rotate == 2) o.line("# @ zb_rotate = false");
        if (p.zb_rotate == 1) o.line("# @ zb_rotate = true");
    } else if (p.zb_request == 3) {
        o.kw("zb_partition", p.zb_partition);
    } else if (p.zb_request == 1) {
        if (p.zb_size >= 0) o.line("# @ zb_size = " + std::to_string(p.zb_size));
        // A size of 0 is reported but its line is still written. The flag is raised while the text
        // is being built, after cmdSaveJob has looked at it, so it affects the next save and not
        // this one.
        if (p.zb_size == 0) {
            builder_error_dialog(ON_ZORBANE,
                                 format("2539-118 The Zorbane Size, %1$s, is not valid.", "0"));
            found_errors = 1;
        }
    }
    if (p.zb_request == 1 || p.zb_request == 2) {
        static const char *const conn[] = {"", "torus", "mesh", "prefer_torus"};
        if (p.zb_connection >= 1 && p.zb_connection <= 3)
            o.line(std::string("# @ zb_connection = ") + conn[p.zb_connection]);
    }
    o.kw("zb_requirements", p.zb_requirements);
}

void mcm_line(Out &o, const BuilderProc &p) {
    if (strcasecmp(p.rset.c_str(), "rset_mcm_affinity") != 0) return;
    // Without this check a step with no option chosen would get a statement with nothing after the
    // equals sign.
    if (p.mcm_mem_option == -1 && p.mcm_sni_option == -1 && p.mcm_task_option == -1) return;
    // The stored options index this one table directly, each within its own range: 0 to 2 memory,
    // 3 to 5 adapter, 6 and 7 task. Options 0, 4 and 7 give "mcm_mem_req mcm_sni_pref
    // mcm_accumulate". The order must stay in line with the numbers cmdSetMcm takes.
    static const char *const names[] = {"mcm_mem_req",    "mcm_mem_pref",  "mcm_mem_none",
                                        "mcm_sni_req",    "mcm_sni_pref",  "mcm_sni_none",
                                        "mcm_distribute", "mcm_accumulate"};
    std::string line = "# @ mcm_affinity_options =";
    if (p.mcm_mem_option >= 0 && p.mcm_mem_option <= 2)
        line += std::string(" ") + names[p.mcm_mem_option];
    if (p.mcm_sni_option >= 3 && p.mcm_sni_option <= 5)
        line += std::string(" ") + names[p.mcm_sni_option];
    if (p.mcm_task_option >= 6 && p.mcm_task_option <= 7)
        line += std::string(" ") + names[p.mcm_task_option];
    o.line(line);
}

// Appends one step's statements, without the closing queue line, and returns whether a checkpoint
// file, directory or time limit line was among them; write_job_to uses that for the file mode.
bool step_statements(Out &o, BuilderProc &p, const std::string &scheduler) {
    bool ckpt_block = false;
    o.kw("job_type", p.job_type);
    o.kw("executable", p.executable);
    o.kw("arguments", p.arguments);
    o.kw("input", p.input);
    o.kw("output", p.output);
    o.kw("error", p.error);
    // Bounded by both the stored count and the vector's real size, so a count that is too large
    // cannot read past the end.
    for (int i = 0; i < p.cluster_output_file_count && i < (int)p.cluster_output_file.size(); ++i) {
        const std::string &e = p.cluster_output_file[i];
        if (!e.empty() && e != " ") o.line("# @ cluster_output_file = " + e);
    }
    for (int i = 0; i < p.cluster_input_file_count && i < (int)p.cluster_input_file.size(); ++i)
        o.line("# @ cluster_input_file = " + p.cluster_input_file[i]);
    o.kw("initialdir", p.initialdir);
    o.kw("notify_user", p.notify_user);
    // Date and time share one statement, and either is enough to write it.
    if (!p.start_date.empty() || !p.start_time.empty()) {
        std::string l = "# @ startdate =";
        if (!p.start_date.empty()) l += " " + p.start_date;
        if (!p.start_time.empty()) l += " " + p.start_time;
        o.line(l);
    }
    // 0 is a valid priority and -1 means unset, hence the test for zero or more.
    if (p.user_priority >= 0) o.line("# @ user_priority = " + std::to_string(p.user_priority));
    o.kw("image_size", p.image_size);
    o.kw("class", p.job_class);
    o.kw("hold", p.hold);
    o.kw("account_no", p.account_info.account_no);
    o.kw("environment", p.environment);
    o.kw("env_copy", p.env_copy);
    o.kw("shell", p.shell);
    o.kw("group", p.group);
    o.kw("step_name", p.step_name);
    o.kw("dependency", p.dependency);
    if (p.number != 0) o.line("# @ number = " + std::to_string(p.number));
    o.kw("comment", p.comment);
    static const char *const notify[] = {"always", "complete", "error", "never", "start"};
    if (p.notification >= 0 && p.notification <= 4)
        o.line(std::string("# @ notification = ") + notify[p.notification]);
    bool zorbane = p.job_type_code == 2;
    if (!zorbane) {
        static const char *const ckpt[] = {"no", "yes", "interval"};
        if (p.checkpoint >= 0 && p.checkpoint <= 2)
            o.line(std::string("# @ checkpoint = ") + ckpt[p.checkpoint]);
        o.kw("restart_from_ckpt", p.restart_from_ckpt);
    }
    o.kw("restart", p.restart);
    o.kw("restart_on_same_nodes", p.restart_on_same_nodes);
    o.line(p.coschedule ? "# @ coschedule = yes " : "# @ coschedule = no ");
    o.kw("requirements", p.requirements);
    o.kw("preferences", p.preferences);
    o.kw("Cpu_Limit", p.cpu_limit);
    o.kw("Core_Limit", p.core_limit);
    o.kw("Data_Limit", p.data_limit);
    o.kw("As_Limit", p.as_limit);
    o.kw("Nproc_Limit", p.nproc_limit);
    o.kw("Memlock_Limit", p.memlock_limit);
    o.kw("Locks_Limit", p.locks_limit);
    o.kw("Nofile_Limit", p.nofile_limit);
    o.kw("File_Limit", p.file_limit);
    o.kw("Stack_Limit", p.stack_limit);
    o.kw("Rss_Limit", p.rss_limit);
    o.kw("job_cpu_limit", p.job_cpu_limit);
    o.kw("wall_clock_limit", p.wall_clock_limit);
    o.kw("node_usage", p.node_usage);
    o.kw("resources", p.resources);
    if (p.job_type_code == 1 || p.job_type_code == 3) nodes_and_tasks(o, p, scheduler);
    if (zorbane) zorbane_statements(o, p);
    // Any checkpoint value other than 0 opens this block, and so does restarting from a checkpoint
    // while checkpointing itself is off.
    if (!zorbane && (p.checkpoint != 0 || strcasecmp(p.restart_from_ckpt.c_str(), "yes") == 0)) {
        size_t before = o.text.size();
        o.kw("ckpt_file", p.ckpt_file);
        o.kw("ckpt_dir", p.ckpt_dir);
        o.kw("ckpt_execute_dir", p.ckpt_execute_dir);
        o.kw("ckpt_time_limit", p.ckpt_time_limit);
        // A grown text means at least one of the four fields was not empty.
        ckpt_block = o.text.size() != before;
    }
    static const char *const large[] = {"", "Y", "M", "N"};
    if (p.large_page >= 1 && p.large_page <= 3)
        o.line(std::string("# @ large_page = ") + large[p.large_page]);
    o.kw("bulkxfer", p.bulkxfer);
    if (!p.rset.empty()) {
        o.kw("rset", p.rset);
        mcm_line(o, p);
    }
    o.kw("smt", p.smt);
    return ckpt_block;
}

// Writes all of text to fd; false on any failure.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // write may take only part of the data or be interrupted by a signal; both are continued
        // from the bytes already done. A result of 0 counts as failure, since retrying it could
        // loop forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The answer yes to the save question. cmdSaveJob has cleared found_errors before asking, so this
// second call goes on to write and does not ask again.
void really_save(const std::string &path) { cmdSaveJob(path, 0); }

}  // namespace

void (*builder_error_dialog)(int place, const std::string &text) = log_error;
void (*builder_question)(const std::string &, const std::string &, void (*)(const std::string &),
                         const std::string &) = answer_yes;

// One word gives a plain comparison. Several words give a set for Machine, so "a b" becomes
// (Machine == {"a" "b"} ), while for other names they become comparisons that must all hold:
// (Feature == "a") && (Feature == "b").
std::string cmdStringToSet(const std::string &value, const char *name) {
    auto w = words(value);
    if (w.empty()) return "";
    if (w.size() == 1) return one_word(name, w[0], true);
    if (strcasecmp(name, "Machine") == 0) {
        std::string s = std::string("(") + name + " == {";
        for (size_t i = 0; i < w.size(); ++i) s += (i ? " \"" : "\"") + w[i] + "\"";
        return s + "} )";
    }
    std::vector<std::string> parts;
    for (const auto &x : w) parts.push_back(one_word(name, x, true));
    return joined(parts);
}

// Like cmdStringToSet, but the words stay unquoted and are joined by && for every name: Pool "1 2"
// gives (Pool == 1) && (Pool == 2).
std::string cmdStringToReqPref(const std::string &value, const char *name) {
    std::vector<std::string> parts;
    for (const auto &x : words(value)) parts.push_back(one_word(name, x, false));
    return joined(parts);
}

// expression picks the parts by index, so both lists must keep exactly this order; swapping two
// entries would write a value under the wrong name without any error.
void rebuild_expressions(BuilderProc &p) {
    const std::string req[] = {
        p.req_arch,         p.req_opsys,     p.req_disk,    p.req_memory, p.req_large_page_memory,
        p.req_total_memory, p.req_machine,   p.req_feature, p.req_pool,   p.req_mz_version,
        p.req_connectivity, p.req_expression};
    const std::string prf[] = {
        p.prf_arch,         p.prf_opsys,     p.prf_disk,    p.prf_memory, p.prf_large_page_memory,
        p.prf_total_memory, p.prf_machine,   p.prf_feature, p.prf_pool,   p.prf_mz_version,
        p.prf_connectivity, p.prf_expression};
    p.requirements = expression(req, false);
    p.preferences = expression(prf, true);
}

void set_zb_proc(BuilderProc &p) {
    std::string r;
    if (!p.zb_req_memory.empty()) r = "(Memory >= " + p.zb_req_memory + ")";
    if (!p.zb_req_expression.empty()) {
        if (!r.empty()) r += " && ";
        r += " (" + p.zb_req_expression + ")";
    }
    p.zb_requirements = r;
}

// Building the text also changes the steps, whose expression fields are overwritten from their
// parts. Errors found on the way are reported and flagged but do not stop it, so a text is
// returned even then; a null first gives just the frame lines.
std::string builder_job_text(BuilderProc *first, const std::string &scheduler, bool *ckpt_block) {
    Out o;
    bool ckpt = false;
    if (first && first->job_type_code != 2 &&
        strcasecmp(first->restart_from_ckpt.c_str(), "yes") == 0 && first->ckpt_file.empty()) {
        builder_error_dialog(ON_CHECKPOINT,
                             "2539-182 When Restart From Ckpt is specified, Ckpt File must also "
                             "be specified.");
        found_errors = 1;
    }
    o.line("#!/bin/ksh");
    if (first) {
        o.kw("job_name", first->job_name);
        o.kw("cluster_list", first->cluster_list);
    }
    // Only logged; the job text does not depend on the user being found.
    if (!getpwuid(getuid())) xmiroz_dprintf(MSG_TEXT, "Cannot find your userid in /etc/passwd.\n");
    for (BuilderProc *p = first; p; p = p->next_step) {
        // The expressions are rebuilt from their parts in every case, so
        // that nothing stale is written.
        rebuild_expressions(*p);
        if (step_statements(o, *p, scheduler)) ckpt = true;
        o.line("# @ queue");
        o.line("");
    }
    o.line("");
    // Script lines carry their own newlines and are added unchanged after the last step's queue
    // statement.
    if (first)
        for (const auto &l : first->script_lines) o.text += l;
    if (ckpt_block) *ckpt_block = ckpt;
    return o.text;
}

// Takes over the descriptor and closes it on success and failure alike, so callers must not use or
// close it afterwards. A negative mask leaves the file mode alone.
bool write_job_to(int fd, const std::string &path, int mask) {
    BuilderProc *remembered = BuilderProcs;
    bool ckpt = false;
    std::string text = builder_job_text(First_Proc, config_info.scheduler_type, &ckpt);
    BuilderProcs = remembered;
    bool ok = write_all(fd, text);
    // A job with checkpoint lines is made executable as far as the umask allows: with mask 022 the
    // mode becomes 0755.
    if (ok && ckpt && mask >= 0) ok = fchmod(fd, 0777 & ~static_cast<mode_t>(mask)) == 0;
    // Some file systems report a failed write only at close, so its result counts too.
    if (close(fd) != 0) ok = false;
    if (!ok)
        builder_error_dialog(ON_BUILDER, format("2539-102 Unable to write to file %1$s.", path));
    return ok;
}

// Returns the name of the written file, or an empty string on failure. The file is left in place
// on success, so removing it falls to the caller.
std::string make_submit_file() {
    // Made here and now, never a name found free and opened later: no one
    // can put a link in its place.
    for (int n = 0; n < 10000; ++n) {
        std::string name = "/tmp/CON" + std::to_string(getpid()) + "." + std::to_string(n) + ".cmd";
        // O_EXCL makes open fail if the name exists in any form, links included, and the loop then
        // tries the next number. Mode 0600 keeps the job text readable by its owner only.
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The descriptor is already closed here even after a failure, so only the partly
            // written file is left to remove.
            if (!write_job_to(fd, name, -1)) {
                unlink(name.c_str());
                return "";
            }
            return name;
        }
        if (errno != EEXIST) {
            // Kept at once, because the string building and the dialog call may change errno.
            int e = errno;
            builder_error_dialog(ON_BUILDER,
                                 format("2539-101 Open failed for file %1$s, errno = %2$d.", name,
                                        std::to_string(e)));
            return "";
        }
    }
    return "";
}

// Writes the job to path. A quiet save skips the question and the closing message, but failures
// are still reported, and found_errors is left as it was.
bool cmdSaveJob(const std::string &path, int quiet) {
    if (!quiet && found_errors) {
        found_errors = 0;
        if (app_data.prompt) {
            builder_question("Continue Save",
                             "Errors occurred during creation of cmd file.  Do you really want "
                             "to save it?",
                             really_save, path);
            // Says only that this call itself wrote nothing; on a yes, the file is written by the
            // call that really_save makes.
            return false;
        }
    }
    // The umask can only be read by setting it, so it is put back straight away; it applies to the
    // whole process.
    mode_t mask = umask(0);
    umask(mask);
    // The path the user chose, opened directly: no shell, no other file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        int e = errno;
        builder_error_dialog(ON_BUILDER, format("2539-101 Open failed for file %1$s, errno = %2$d.",
                                                path, std::to_string(e)));
        return false;
    }
    if (!write_job_to(fd, path, mask)) return false;
    if (!quiet) xmiroz_dprintf_nls(MSG_NLS, 33, 102, "File %s was written.\n", path.c_str());
    return true;
}
