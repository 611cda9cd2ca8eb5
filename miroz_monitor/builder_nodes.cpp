/*
 * Checks and stores the node counts, task counts, blocking and task geometry of the current step.
 * The setters turn text into numbers, compare them with the related fields and write to
 * BuilderProcs. Related values are read through the dialog's hook when one is installed, so a
 * check sees what the dialog holds and not just what is stored. Most cross-checks only report: the
 * new value is kept even when it conflicts, and found_errors tells the caller that something was
 * wrong. Dialogs guarded by once_flags appear once until clear_once_flags runs, so that has to be
 * called around each commit pass.
 */
#include "miroz_monitor/builder_nodes.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <set>

#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/xldprintf.h"

OnceFlags once_flags;
std::string (*builder_node_field)(const char *name) = nullptr;

namespace {

// The hook wins when installed; otherwise the stored value is turned into text. A negative node
// count means unset and gives "", whereas a stored 0 gives "0". An unknown name also gives "".
std::string field(const char *name) {
    if (builder_node_field) return builder_node_field(name);
    const BuilderProc &p = *BuilderProcs;
    std::string n = name;
    if (n == "min_nodes") return p.node_min >= 0 ? std::to_string(p.node_min) : "";
    if (n == "max_nodes") return p.node_max >= 0 ? std::to_string(p.node_max) : "";
    if (n == "total_tasks") return p.total_tasks;
    if (n == "blocking") return p.blocking;
    return "";
}

// Null and "" both count as a blank field.
bool empty(const char *t) { return !t || !*t; }
// strtol reads the leading number and ignores the rest: "4x" gives 4, and a text without a leading
// number gives 0.
long value(const std::string &t) { return strtol(t.c_str(), nullptr, 10); }

// An error dialog on the Nodes dialog, once per pass through its flag.
void once(bool &flag, const std::string &text) {
    // Set before the flag is tested, so a repeated fault still counts as an error although its
    // dialog is not shown again.
    found_errors = 1;
    if (flag) return;
    flag = true;
    builder_error_dialog(ON_NODES, text);
}

// Puts a and b into a catalog text, accepting the s and d forms of each placeholder. Both forms
// are four characters long, hence the fixed length in replace. With "4" and "3", "(%1$d) exceeds
// (%2$s)" becomes "(4) exceeds (3)".
std::string fill(std::string text, const std::string &a, const std::string &b = "") {
    size_t at;
    for (const char *k : {"%1$s", "%1$d"})
        if ((at = text.find(k)) != std::string::npos) text.replace(at, 4, a);
    for (const char *k : {"%2$s", "%2$d"})
        if ((at = text.find(k)) != std::string::npos) text.replace(at, 4, b);
    return text;
}

const char *const blocking_needs_total =
    "2539-182 When Blocking is specified, Total Tasks must also be specified.";

}  // namespace

void clear_once_flags() { once_flags = OnceFlags(); }

namespace {
// Reads a node count for slot into n: a blank field unsets it (-1), one
// below 1 is reported with message (catalog number) and ignored, but for 0,
// which is kept. True for a count the caller goes on to check.
bool node_count(const char *text, int &slot, int number, const char *message, long &n) {
    if (empty(text)) {
        slot = -1;
        return false;
    }
    n = value(text);
    if (n >= 1) return true;
    xmiroz_dprintf_nls(MSG_NLS, 33, number, message, text);
    // A negative count leaves the earlier value in the slot. A stored 0 is skipped by the
    // comparison of minimum and maximum in the two setters below.
    if (n == 0) slot = 0;
    found_errors = 1;
    return false;
}
}  // namespace

void cmdSetMinNode(const char *text) {
    BuilderProc &p = *BuilderProcs;
    long n = 0;
    if (!node_count(text, p.node_min, 199,
                    "2539-091 Minimum number of nodes, %1$s, is not valid.  It is ignored.\n", n))
        return;
    std::string max = field("max_nodes");
    // Applies to node model 1 only. The stored maximum and the one in the field must both be below
    // n. With 2 stored but 8 already typed in the dialog, a minimum of 4 raises nothing, because
    // the 8 is about to replace the 2. A blank maximum field also passes.
    if (p.node_model == 1 && p.node_max != 0 && p.node_max < n && !max.empty() && value(max) < n)
        once(once_flags.xemsg089, "2539-089 Min # of Nodes must be less than Max # of Nodes.");
    // Stored even when the dialog was raised. The slot is an int, so a larger number is cut to
    // INT_MAX before the cast.
    p.node_min = static_cast<int>(std::min<long>(n, INT_MAX));
}

void cmdSetMaxNode(const char *text) {
    BuilderProc &p = *BuilderProcs;
    long n = 0;
    if (!node_count(text, p.node_max, 200,
                    "2539-092 Maximum number of nodes, %1$s, is not valid.  It is ignored.\n", n))
        return;
    std::string min = field("min_nodes");
    // The mirror of the check in cmdSetMinNode. It shares that setter's flag, so one conflicting
    // pair gives one dialog per pass even though both setters run into it.
    if (p.node_model == 1 && p.node_min != 0 && n < p.node_min && !min.empty() && value(min) > n)
        once(once_flags.xemsg089, "2539-089 Min # of Nodes must be less than Max # of Nodes.");
    p.node_max = static_cast<int>(std::min<long>(n, INT_MAX));
}

// The count is kept as the typed text, not as a number. A blank clears it, a negative number
// leaves the earlier text in place, and "0" is reported but still stored.
void cmdSetTasksPerNode(const char *text) {
    BuilderProc &p = *BuilderProcs;
    if (empty(text)) {
        p.tasks_per_node.clear();
        return;
    }
    long n = value(text);
    if (n < 1) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 201,
                           "2539-093 Tasks Per Node, %1$s, is not valid.  It is ignored.\n", text);
        if (n == 0) p.tasks_per_node = text;
        found_errors = 1;
        return;
    }
    p.tasks_per_node = text;
}

void cmdSetTotalTasks(const char *text) {
    BuilderProc &p = *BuilderProcs;
    if (empty(text)) {
        p.total_tasks.clear();
        // Node model 3 uses blocking, which needs a total, so clearing the total is reported
        // there; with other models a blank is accepted silently.
        if (p.node_model == 3) once(once_flags.xemsg182, blocking_needs_total);
        return;
    }
    long n = value(text);
    if (n < 1) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 202,
                           "2539-094 Total Tasks, %1$s, is not valid.  It is ignored.\n", text);
        if (n == 0) p.total_tasks = text;
        found_errors = 1;
        return;
    }
    // Stored before the cross-checks, which only report and never undo it.
    p.total_tasks = text;
    // With blocking in use the total is compared with the blocking value alone; the return skips
    // the node count check below.
    if (p.node_model == 3) {
        std::string b = field("blocking");
        if (!b.empty() && value(b) > n)
            once(once_flags.xemsg181,
                 fill("2539-181 The value for blocking (%1$d) exceeds the number of tasks (%2$s).",
                      std::to_string(value(b)), text));
        return;
    }
    std::string max = field("max_nodes"), min = field("min_nodes");
    // -1 stands for no node count given and can never exceed n, which is at least 1 here. With a
    // minimum of 2 and a maximum of 16, nodes becomes 16, so a total of 8 is reported. The minimum
    // is used alone when the maximum is blank.
    long nodes = -1;
    if (!max.empty())
        nodes = std::max(value(max), min.empty() ? 1L : value(min));
    else if (!min.empty())
        nodes = value(min);
    if (nodes > n) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 206,
                           "2539-098 The number of nodes (%1$d) exceeds the number of tasks "
                           "(%2$s).\n",
                           static_cast<int>(nodes), text);
        found_errors = 1;
    }
}

// A value is stored even when the total is absent or too small, since those checks only report. A
// blank clears the stored value, and is an error only in blocking mode 2, which requires a number.
void cmdSetBlockingInteger(const char *text) {
    BuilderProc &p = *BuilderProcs;
    std::string total = field("total_tasks");
    if (!empty(text)) {
        if (total.empty())
            once(once_flags.xemsg182, blocking_needs_total);
        else if (value(total) < value(text))
            once(once_flags.xemsg181,
                 fill("2539-181 The value for blocking (%1$d) exceeds the number of tasks (%2$s).",
                      std::to_string(value(text)), total));
        p.blocking = text;
        return;
    }
    if (p.blocking_mode == 2)
        once(once_flags.xemsg192, "2539-192 A value is required for Blocking Integer.");
    p.blocking.clear();
}

// Mode 2 stored here is what makes cmdSetBlockingInteger demand a value.
void cmdSetBlocking(int kind) {
    if (kind == 1)
        BuilderProcs->blocking_mode = 0;
    else if (kind == 2 || kind == 3)
        BuilderProcs->blocking_mode = kind;
}

// Null is treated as "", which the check accepts, so either one clears the stored geometry. A
// faulty text is shown in a dialog and the earlier geometry stays.
void cmdSetTaskGeometry(const char *text) {
    std::string t = text ? text : "";
    if (build_check_geometry(t, 0) == 0) set_string(BuilderProcs->task_geometry, t.c_str());
}

// Works in two passes. The first looks only at braces and parentheses and counts groups and task
// IDs; the second reads each ID. The order of the checks decides which fault is reported, as the
// first one found ends the call. The count makes the range check possible: with as many distinct
// IDs as tasks, each below that count, no ID from 0 upwards can be missing.
int build_check_geometry(const std::string &text, int quiet, std::string *message) {
    // Common exit for all faults: hands the text to the caller if wanted, and shows it only when
    // not quiet.
    auto fail = [&](const std::string &m) {
        if (message) *message = m;
        if (!quiet) {
            builder_error_dialog(ON_NODES, m);
            found_errors = 1;
        }
        return -1;
    };
    // An empty text means no geometry and is valid, but one made only of blanks is a fault.
    if (text.empty()) return 0;
    size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos)
        return fail("2539-166 For Task Geometry, task ID(s) have to be specified.");
    if (text[i] != '{')
        return fail("2539-167 For Task Geometry, the expression must start with a \"{\".");
    // The first closing brace counts; since only blanks may follow it, a second one is refused.
    size_t close = text.find('}', i);
    if (close == std::string::npos)
        return fail("2539-168 For Task Geometry, the expression must end with a \"}\".");
    if (text.find_first_not_of(' ', close + 1) != std::string::npos)
        return fail("2539-169 For Task Geometry, extra character(s) are found after \"}\".");
    std::string inner = text.substr(i + 1, close - i - 1);
    int depth = 0, groups = 0;
    long tasks = 0;
    for (char c : inner) {
        if (c == '(') {
            if (depth == 1)
                return fail("2539-170 For Task Geometry, left parenthesis cannot be nested.");
            depth = 1;
            ++groups;
        } else if (c == ')' || c == ',') {
            // A comma is legal only inside a group, so "{(0,1),(2,3)}" fails at the comma between
            // the groups.
            if (depth == 0)
                return fail(
                    "2539-171 For Task Geometry, expected \"(\", but another character is "
                    "encountered.");
            // Each comma or closing parenthesis ends one ID: "(0,1) (2,3)" gives 2 groups and 4
            // tasks.
            ++tasks;
            if (c == ')') depth = 0;
        }
    }
    if (depth == 1)
        return fail(
            "2539-172 For Task Geometry, \"(\" is encountered without a corresponding \")\".");
    const char *none =
        "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses.";
    if (groups == 0 || tasks == 0) return fail(none);
    std::set<long> seen;
    long largest = 0;
    size_t k = 0;
    auto blanks = [&] {
        while (k < inner.size() && inner[k] == ' ') ++k;
    };
    for (int g = 0; g < groups; ++g) {
        blanks();
        // Anything but blanks before a group fails here, as in "{x (0)}"; text after the last
        // group is caught at the end instead.
        if (k >= inner.size() || inner[k] != '(') return fail(none);
        ++k;
        for (;;) {
            blanks();
            size_t start = k;
            while (k < inner.size() && inner[k] != ')' && inner[k] != ',' && inner[k] != ' ') ++k;
            std::string token = inner.substr(start, k - start);
            blanks();
            char next = k < inner.size() ? inner[k] : '\0';
            // Blanks around an ID are skipped, so the next character must be a separator. "(0 1)"
            // fails because a 1 follows the 0, and "(0,,1)" because the second token is empty.
            if (token.empty() || (next != ',' && next != ')'))
                return fail(
                    "2539-174 For Task Geometry, the specification of task ID(s) within the "
                    "parentheses is not valid.");
            if (token.find_first_not_of("0123456789") != std::string::npos)
                return fail("2539-175 For Task Geometry, a task ID has to be an unsigned integer.");
            // Up to 18 digits fit a 64-bit long. A longer token becomes LONG_MAX, which the range
            // check then refuses.
            long id = token.size() > 18 ? LONG_MAX : strtol(token.c_str(), nullptr, 10);
            // In "{(0,1) (3)}" there are 3 tasks, so the highest legal ID is 2 and the 3 is
            // refused. The message names the range up to the largest ID met, here 0 - 3.
            if (id >= tasks)
                return fail(fill(
                    "2539-176 For Task Geometry, the range of task IDs (0 - %1$d) is not complete.",
                    std::to_string(std::max(largest, id))));
            largest = std::max(largest, id);
            if (!seen.insert(id).second)
                return fail("2539-177 For Task Geometry, duplicate task IDs are specified.");
            ++k;
            if (next == ')') break;
        }
    }
    blanks();
    if (k < inner.size())
        return fail(
            "2539-178 For Task Geometry, a non-blank character is found between \")\" and \"}\".");
    return 0;
}

// Each element is one node's text, with IDs separated by blanks or commas. {"0 1", "2"} gives
// "{(0,1)(2)}".
std::string assemble_geometry(const std::vector<std::string> &nodes, std::string *message) {
    std::set<long> seen;
    long largest = -1;
    std::string expr = "{";
    for (size_t n = 0; n < nodes.size(); ++n) {
        const std::string &t = nodes[n];
        std::string node = std::to_string(n + 1);
        // Nodes are numbered from 1 in messages, although the vector counts from 0.
        if (t.find_first_of("0123456789") == std::string::npos) {
            *message = fill("2539-163 A task ID is needed for Node %1$d.", node);
            return "";
        }
        expr += "(";
        bool first = true;
        size_t i = 0;
        while (i < t.size()) {
            while (i < t.size() && (t[i] == ' ' || t[i] == ',')) ++i;
            size_t j = i;
            while (j < t.size() && t[j] != ' ' && t[j] != ',') ++j;
            if (j > i) {
                long id = strtol(t.substr(i, j - i).c_str(), nullptr, 10);
                // The set spans all nodes, so an ID repeated on another node is a duplicate too.
                if (!seen.insert(id).second) {
                    *message = fill("2539-164 Task ID %1$d on Node %2$d is a duplicate.",
                                    std::to_string(id), node);
                    return "";
                }
                largest = std::max(largest, id);
                // Written from the number and not the typed text, so "01" comes out as 1.
                expr += (first ? "" : ",") + std::to_string(id);
                first = false;
            }
            i = j;
        }
        expr += ")";
    }
    expr += "}";
    // Distinct IDs from 0 to largest number largest + 1. For 0, 1 and 3 that is 4 against a set of
    // 3, and the loop below lists 2 as missing.
    if (largest + 1 != static_cast<long>(seen.size())) {
        std::string missing;
        for (long id = 0; id <= largest; ++id)
            if (!seen.count(id)) missing += std::to_string(id) + " ";
        *message =
            fill("2539-165 These task IDs are missing from the specified range: %1$s", missing);
        return "";
    }
    return expr;
}
