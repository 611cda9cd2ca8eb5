/*
 * Fills the builder's step records from a job command file or an NQS file. build_restore gets the
 * file as a flat list of keyword and value pairs and gives each pair to handle, which calls a
 * setter from plain_keywords or one of the set_ functions for the current step, BuilderProcs. A
 * queue statement ends a step, and another one is added only if more statements follow.
 * Requirements are split into single fields, and whatever does not split is kept as an expression.
 * The script text is read from the file in a second pass and stored in First_Proc.
 */
#include "miroz_monitor/builder_reader.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "coremz/jcf/JcfKeywords.h"
#include "coremz/jcf/JcfReader.h"
#include "miroz_monitor/builder_network.h"
#include "miroz_monitor/builder_nodes.h"
#include "miroz_monitor/builder_options.h"
#include "miroz_monitor/builder_resources.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

// The cast to unsigned char is needed because tolower is undefined for the negative values that a
// char outside ASCII can have.
std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The position of value among the words (any case), or -1.
int choice(const std::string &value, std::initializer_list<const char *> words) {
    // The result is the code that callers store, so the order of the words in a call is part of
    // its meaning: with {"no", "yes"}, "YES" gives 1.
    int i = 0;
    for (const char *w : words) {
        if (strcasecmp(value.c_str(), w) == 0) return i;
        ++i;
    }
    return -1;
}

// value is the only argument passed on, so a text may use %1$s but no further placeholder.
void refuse(int number, const char *text, const std::string &value) {
    xmiroz_dprintf_nls(MSG_NLS, 33, number, text, value.c_str());
}

// Only blanks are cut, tabs stay. A string of nothing but blanks gives the empty string, which
// needs its own case because both searches then return npos.
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The top-level parts of an expression joined by "&&".
std::vector<std::string> and_parts(const std::string &e) {
    // "(A == 1) && (B == 2 && C == 3)" gives two parts, since the second "&&" lies at depth 1. An
    // expression without "&&" comes back as one part, and an empty one as a single empty part, so
    // the result is never an empty list.
    std::vector<std::string> parts;
    int depth = 0;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        char c = e[i];
        // Brackets and "&&" inside quotes are text and must not change the depth or split the
        // expression. The closing quote turns the flag off and then falls through, matching none
        // of the tests below.
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '(' || c == '{') ++depth;
        if (c == ')' || c == '}') --depth;
        if (depth == 0 && c == '&' && i + 1 < e.size() && e[i + 1] == '&') {
            parts.push_back(trim(e.substr(start, i - start)));
            start = i + 2;
            // The loop's own step passes the first "&" and this one passes the second, so that it
            // cannot begin another match.
            ++i;
        }
    }
    parts.push_back(trim(e.substr(start)));
    return parts;
}

bool unquote(const std::string &v, std::string &out) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        out = v.substr(1, v.size() - 2);
        // A quote left inside means that the text was not one quoted word. The value cut from
        // (Arch == "a") || (Arch == "b") begins and ends with a quote too, and this test keeps it
        // from being taken as a name. out is already written by then, so callers may use it only
        // when the result is true.
        return out.find('"') == std::string::npos;
    }
    return false;
}

// "(Name op value)" into name, op and value.
bool comparison(const std::string &part, std::string &name, std::string &op, std::string &value) {
    // "(Memory >= 64)" gives "Memory", ">=" and "64". A blank must follow the name, so
    // "(Memory>=64)" is no comparison here. The outputs may be partly written when the result is
    // false.
    if (part.size() < 2 || part.front() != '(' || part.back() != ')') return false;
    std::string in = trim(part.substr(1, part.size() - 2));
    size_t sp = in.find(' ');
    if (sp == std::string::npos) return false;
    name = in.substr(0, sp);
    std::string rest = trim(in.substr(sp));
    if (rest.size() < 3) return false;
    // The operator is taken as exactly two characters. For "(Disk > 5)" op becomes "> ", which
    // matches no operator the callers ask for, so such a part ends up in the free expression
    // instead of a field.
    op = rest.substr(0, 2);
    value = trim(rest.substr(2));
    return !value.empty();
}

// Used for the node counts, which are accepted under each scheduler. With MZ_DEFAULT the model
// falls back to 0, plain nodes, because scheduler_allows refuses the task keywords that the other
// models need.
void set_node_model_for(int model) {
    if (strcasecmp(config_info.scheduler_type.c_str(), "MZ_DEFAULT") == 0) model = 0;
    cmdSetNodeModel(model);
}

// blocking and task_geometry need BACKFILL or GANG by name, while the other task keywords are
// refused only for MZ_DEFAULT. An empty scheduler_type therefore refuses the first two and accepts
// the rest. The caller must skip the keyword on false; the message has been written already.
bool scheduler_allows(int kind, const std::string &keyword) {
    const std::string &s = config_info.scheduler_type;
    bool ok = (kind == JCF_BLOCKING || kind == JCF_TASK_GEOMETRY)
                  ? strcasecmp(s.c_str(), "BACKFILL") == 0 || strcasecmp(s.c_str(), "GANG") == 0
                  : strcasecmp(s.c_str(), "MZ_DEFAULT") != 0;
    if (!ok)
        xmiroz_dprintf_nls(MSG_NLS, 33, 234,
                           "2539-155  The %1$s keyword from your input file is not supported by "
                           "the %2$s scheduler.  It is ignored.\n",
                           keyword.c_str(), s.c_str());
    return ok;
}

// What has to be remembered between statements. first_step turns false at the first queue
// statement and stays so, while total_tasks_seen starts again with each step.
struct ReadState {
    bool first_step = true;
    bool total_tasks_seen = false;
    std::string path;
};

// The keywords whose value goes to the step as it is.
struct PlainKeyword {
    int kind;
    void (*set)(const char *value);
};
// handle looks here before its switch, so a kind listed in this table never reaches a case there.
// The lambdas must not capture anything, because set is a plain function pointer.
const PlainKeyword plain_keywords[] = {
    {JCF_EXECUTABLE, cmdSetExecutable},
    {JCF_ARGUMENTS, cmdSetParameters},
    {JCF_INPUT, cmdSetStdin},
    {JCF_OUTPUT, cmdSetStdout},
    {JCF_ERROR, cmdSetStderr},
    {JCF_INITIALDIR, [](const char *v) { set_string(BuilderProcs->initialdir, v); }},
    {JCF_NOTIFY_USER, cmdSetNotifyUser},
    {JCF_ENVIRONMENT, cmdSetEnvironment},
    {JCF_SHELL, cmdSetShell},
    {JCF_USER_PRIORITY, cmdSetPriority},
    {JCF_CLASS, cmdSetClass},
    {JCF_IMAGE_SIZE, cmdSetImageSize},
    {JCF_CPU_LIMIT, cmdSetCpuLimit},
    {JCF_DATA_LIMIT, cmdSetDataLimit},
    {JCF_CORE_LIMIT, cmdSetCoreLimit},
    {JCF_FILE_LIMIT, cmdSetFileLimit},
    {JCF_STACK_LIMIT, cmdSetStackLimit},
    {JCF_RSS_LIMIT, cmdSetRssLimit},
    {JCF_AS_LIMIT, cmdSetAsLimit},
    {JCF_NPROC_LIMIT, cmdSetNprocLimit},
    {JCF_MEMLOCK_LIMIT, cmdSetMemlockLimit},
    {JCF_LOCKS_LIMIT, cmdSetLocksLimit},
    {JCF_NOFILE_LIMIT, cmdSetNofileLimit},
    {JCF_ACCOUNT_NO, cmdSetAccountNo},
    {JCF_COMMENT, cmdSetComment},
    {JCF_STEP_NAME, cmdSetStepName},
    {JCF_DEPENDENCY, cmdSetDependency},
    {JCF_PARALLEL_PATH, cmdSetParPath},
    {JCF_JOB_CPU_LIMIT, cmdSetJobCPULimit},
    {JCF_NUMBER, [](const char *v) { BuilderProcs->number = atoi(v); }},
    {JCF_WALL_CLOCK_LIMIT, cmdSetWallClockLimit},
    {JCF_CKPT_DIR, cmdSetCkptDir},
    {JCF_CKPT_FILE, cmdSetCkptFile},
    {JCF_CKPT_TIME_LIMIT, cmdSetCkptLimit},
    {JCF_CKPT_EXECUTE_DIR, cmdSetCkptExecDir},
    {JCF_RSET, cmdSetRset},
    {JCF_GROUP, cmdSetGroup},
    {JCF_NODE_USAGE, cmdSetNodeUsage},
    {JCF_BULKXFER, cmdSetBulkXfer},
    {JCF_ENV_COPY, cmdSetCopyEnv},
    {JCF_REQUIREMENTS, [](const char *v) { build_parse_requirements(v, false); }},
    {JCF_PREFERENCES, [](const char *v) { build_parse_requirements(v, true); }},
    {JCF_ZB_SIZE,
     [](const char *v) {
         // The size and its request are written directly, because cmdSetZBSize drops the value
         // unless the step is already Zorbane with request 1. In a file zb_size may stand before
         // job_type.
         BuilderProcs->zb_size = atoi(v);
         BuilderProcs->zb_request = 1;
     }},
    {JCF_ZB_PARTITION,
     [](const char *v) {
         // The request is set along with the name for the same reason as for the size. If a step
         // has several of the zb_size, zb_shape and zb_partition keywords, the last one decides
         // the request.
         set_string(BuilderProcs->zb_partition, v);
         BuilderProcs->zb_request = 3;
     }},
};

// Null means that the keyword needs more than a plain setter, and handle then goes on to its
// switch.
const PlainKeyword *plain_keyword(int kind) {
    for (const PlainKeyword &k : plain_keywords)
        if (k.kind == kind) return &k;
    return nullptr;
}

// The list follows the codes of the notification field, 0 for always to 4 for start. An unknown
// word is reported and falls back to 1, complete.
void set_notification(const std::string &value) {
    int n = choice(value, {"always", "complete", "error", "never", "start"});
    if (n < 0) {
        refuse(211, "2539-132  %1$s is not a valid notification option. It is ignored.\n", value);
        n = 1;
    }
    cmdSetNotification(n);
}

void set_checkpoint(const std::string &value) {
    const char *v = value.c_str();
    int n = choice(value, {"no", "yes", "interval"});
    // choice has returned -1 for the two translated words as well, so they must be tested before n
    // < 0, which would report them as not valid.
    if (strcasecmp(v, "user_initiated") == 0) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 281, "checkpoint = user_initiated is translated to yes.\n");
        n = 1;
    } else if (strcasecmp(v, "system_initiated") == 0) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 282,
                           "checkpoint = system_initiated is translated to interval.\n");
        n = 2;
    } else if (n < 0) {
        refuse(212, "2539-133  %1$s is not a valid checkpoint option. It is ignored.\n", value);
        n = 0;
    }
    BuilderProcs->checkpoint = n;
}

// restart, restart_from_ckpt, restart_on_same_nodes and coschedule: yes
// or no.
void set_yes_no(int kind, const std::string &value) {
    // An unknown word is reported with the text of its own keyword and then counts as no.
    int n = choice(value, {"no", "yes"});
    if (n < 0) {
        static const struct {
            int kind, number;
            const char *text;
        } refusals[] = {
            {JCF_RESTART, 213, "2539-134  %1$s is not a valid Restart option. It is ignored.\n"},
            {JCF_RESTART_FROM_CKPT, 283,
             "2539-196  %1$s is not a valid Start From Ckpt option. It is ignored.\n"},
            {JCF_RESTART_ON_SAME_NODES, 284,
             "2539-197  %1$s is not a valid Same Nodes option. It is ignored.\n"},
            {JCF_COSCHEDULE, 333,
             "2539-197  %1$s is not a valid coschedule option. It is ignored.\n"},
        };
        for (const auto &r : refusals)
            if (r.kind == kind) refuse(r.number, r.text, value);
        n = 0;
    }
    if (kind == JCF_RESTART) cmdSetRestart(n);
    if (kind == JCF_RESTART_FROM_CKPT) BuilderProcs->restart_from_ckpt = n ? "yes" : "no";
    if (kind == JCF_RESTART_ON_SAME_NODES) cmdSetSameNodes(n);
    if (kind == JCF_COSCHEDULE) cmdSetCoschedule(n);
}

// The codes do not follow the order of the tests: 1 is yes, 2 mandatory and 3 no. An empty value
// goes back to 0, not set, while an unknown word leaves the field alone.
void set_large_page(const std::string &value) {
    std::string l = lower(value);
    if (l.empty())
        cmdSetLargePage(0);
    else if (l == "n" || l == "no")
        cmdSetLargePage(3);
    else if (l == "y" || l == "yes")
        cmdSetLargePage(1);
    else if (l == "m" || l == "mandatory")
        cmdSetLargePage(2);
    else
        refuse(300, "2539-106 Large Page, %1$s, is not valid.  It is ignored.\n", value);
}

// The keywords whose value is one of a few words.
void set_choice(int kind, const std::string &value) {
    switch (kind) {
        case JCF_NOTIFICATION:
            set_notification(value);
            break;
        case JCF_CHECKPOINT:
            set_checkpoint(value);
            break;
        case JCF_RESTART:
        case JCF_RESTART_FROM_CKPT:
        case JCF_RESTART_ON_SAME_NODES:
        case JCF_COSCHEDULE:
            set_yes_no(kind, value);
            break;
        case JCF_JOB_TYPE: {
            // The position is the job_type_code, so "Zorbane" must stay third to give 2, the code
            // that the Zorbane setters test for. An unknown word leaves the job type as it is.
            int n = choice(value, {"serial", "parallel", "Zorbane", "MPICH"});
            if (n < 0)
                refuse(218, "2539-139  %1$s is not a valid job type option. It is ignored.\n",
                       value);
            else
                cmdSetJobType(n);
            break;
        }
        case JCF_ZB_CONNECTION: {
            int n = choice(value, {"Torus", "Mesh", "Prefer_Torus"});
            if (n < 0)
                refuse(323, "2539-113 %1$s is not a valid zb_connection option. It is ignored.\n",
                       value);
            // The record counts from 1 and uses 0 for not set: "Torus" is at position 0 and gives
            // 1, "Prefer_Torus" gives 3. For a refused word -1 + 1 gives 0.
            BuilderProcs->zb_connection = n + 1;
            break;
        }
        case JCF_ZB_ROTATE: {
            int n = choice(value, {"True", "False"});
            if (n < 0)
                refuse(324, "2539-114 %1$s is not a valid zb_rotate option. It is ignored.\n",
                       value);
            BuilderProcs->zb_rotate = n + 1;
            break;
        }
        case JCF_HOLD:
            // The word is stored in lower case however the file wrote it: "UserSys" becomes
            // "usersys".
            if (choice(value, {"user", "system", "usersys"}) >= 0)
                cmdSetHold(lower(value).c_str());
            else
                refuse(207, "2539-099 Hold, %1$s, is not valid.  It is ignored.\n", value);
            break;
        case JCF_LARGE_PAGE:
            set_large_page(value);
            break;
        case JCF_SMT:
            if (choice(value, {"yes", "no", "as_is"}) >= 0)
                BuilderProcs->smt = lower(value);
            else
                refuse(337, "2539-024 %1$s is not a valid smt option. It is ignored.\n", value);
            break;
    }
}

// The keywords of the nodes and tasks, and the node model they choose.
void set_nodes(ReadState &st, int kind, const std::string &keyword, const std::string &value) {
    // Each accepted keyword also sets the node model, so the order of the statements matters, and
    // the special cases below keep one keyword from undoing the choice of another.
    const char *v = value.c_str();
    switch (kind) {
        case JCF_MIN_NODES:
            cmdSetMinNode(v);
            // A total_tasks seen earlier in this step keeps its model, 2; without it the node
            // count leads to model 1.
            set_node_model_for(st.total_tasks_seen ? 2 : 1);
            break;
        case JCF_MAX_NODES:
            cmdSetMaxNode(v);
            set_node_model_for(1);
            break;
        case JCF_NODE: {
            // "node = 2,4" is handled as min_nodes 2 and then max_nodes 4, so the model is the one
            // that max_nodes sets. "node = 4" has no comma, and substr with npos takes the whole
            // value as the minimum. An empty side, as in ",8", is left out.
            size_t comma = value.find(',');
            std::string min = trim(value.substr(0, comma));
            std::string max = comma == std::string::npos ? "" : trim(value.substr(comma + 1));
            if (!min.empty()) set_nodes(st, JCF_MIN_NODES, keyword, min);
            if (!max.empty()) set_nodes(st, JCF_MAX_NODES, keyword, max);
            break;
        }
        case JCF_TASKS_PER_NODE:
        case JCF_TASKS_PER_MACHINE:
            if (!scheduler_allows(kind, keyword)) break;
            cmdSetTasksPerNode(v);
            cmdSetNodeModel(1);
            break;
        case JCF_TOTAL_TASKS:
            if (!scheduler_allows(kind, keyword)) break;
            set_string(BuilderProcs->total_tasks, v);
            st.total_tasks_seen = true;
            // Blocking is used together with total_tasks, so model 3 must survive. In this way
            // both orders of the two keywords end at 3: blocking sets it last, or total_tasks
            // leaves it alone.
            if (BuilderProcs->node_model != 3) cmdSetNodeModel(2);
            break;
        case JCF_BLOCKING:
            if (!scheduler_allows(kind, keyword)) break;
            // An empty value is no problem for value[0], which is then the terminating null
            // character and no digit, so it gets refused below. Just the first character is
            // tested; the text is stored as written.
            if (isdigit(static_cast<unsigned char>(value[0]))) {
                BuilderProcs->blocking_mode = 2;
                BuilderProcs->blocking = value;
            } else if (strcasecmp(v, "unlimited") == 0) {
                BuilderProcs->blocking_mode = 3;
            } else {
                refuse(260, "2539-180 Blocking, %1$s, is not valid.  It is ignored.\n", value);
                // Leaves the switch before cmdSetNodeModel, so a refused value changes neither the
                // blocking fields nor the model.
                break;
            }
            cmdSetNodeModel(3);
            break;
        case JCF_TASK_GEOMETRY:
            if (!scheduler_allows(kind, keyword)) break;
            // The geometry is checked before it is stored, and a result other than 0 means not
            // valid. The step then keeps its former geometry and model.
            if (build_check_geometry(value, 1) != 0) {
                refuse(259, "2539-179  task_geometry, %1$s, is not valid.  It is ignored.\n",
                       value);
                break;
            }
            cmdSetTaskGeometry(v);
            cmdSetNodeModel(4);
            break;
    }
}

// "(Memory >= m) &&  (r)", either part alone.
void set_zb_requirements(const std::string &value) {
    // "(Memory >= 64) &&  (r)" gives zb_req_memory "64" and zb_req_expression "r", without its
    // outer brackets. The fields are written directly, because cmdSetZBReqMemory and
    // cmdSetZBRequirement ignore their value while the job type is not yet Zorbane.
    auto parts = and_parts(value);
    std::string name, op, val;
    BuilderProcs->zb_req_memory.clear();
    BuilderProcs->zb_req_expression.clear();
    for (const auto &part : parts) {
        if (comparison(part, name, op, val) && name == "Memory" && op == ">=" &&
            BuilderProcs->zb_req_memory.empty())
            BuilderProcs->zb_req_memory = val;
        else if (part.size() >= 2 && part.front() == '(' && part.back() == ')')
            BuilderProcs->zb_req_expression = part.substr(1, part.size() - 2);
        else
            BuilderProcs->zb_req_expression = part;
    }
}

void set_network(int kind, const std::string &value) {
    const char *v = value.c_str();
    // The MPI_VOLI flag is kept even when the statement is refused.
    if (kind == JCF_NETWORK_MPI_VOLI) cmdSetNetMPI_VOLI(1);
    if (conv_adapter) {
        refuse(237,
               "2539-158  The network statement in your input file is ignored because an "
               "Adapter Requirement was converted to a network statement.\n",
               value);
        return;
    }
    // The first argument is 1 for the VOLI statement and 0 for both the MPI and the MPI_VOLI
    // statement; the latter two differ only by the flag set above.
    build_set_network(kind == JCF_NETWORK_VOLI ? 1 : 0, v, "file", network_shown ? 1 : 0);
}

void set_resources(const std::string &value) {
    const char *v = value.c_str();
    // The rows are filled on first use. If they are still empty afterwards, there is no resource
    // that the statement could name, and it is refused as a whole.
    if (Resources_array.empty()) resources_rows_init();
    if (Resources_array.empty()) {
        refuse(268, "2539-188 The consumable resource %1$s is not defined.  It is ignored.\n",
               value);
        return;
    }
    // The rows are shared by the steps, so amounts left from an earlier statement must go before
    // this one is restored.
    clear_Resources_array();
    std::string text, error;
    if (build_restore_resources(v) != 0) {
        // A statement that fails may have filled some rows before its error, so they are emptied
        // again.
        clear_Resources_array();
        xmiroz_dprintf_nls(MSG_NLS, 33, 263,
                           "2539-183 The resources statement is not valid.  It is "
                           "ignored.\n");
        return;
    }
    // The statement as the rows give it back.
    if (resources_text_of_rows(text, error))
        cmdSetResources(text.c_str());
    else
        xmiroz_dprintf(MSG_TEXT, "%s\n", error.c_str());
}

void add_cluster_file(int kind, const std::string &value) {
    // The count, not the size of the list, says how many entries are in use, because freeProc
    // keeps emptied slots and sets the count to 0.
    BuilderProc &p = *BuilderProcs;
    bool in = kind == JCF_CLUSTER_INPUT_FILE;
    auto &list = in ? p.cluster_input_file : p.cluster_output_file;
    int &count = in ? p.cluster_input_file_count : p.cluster_output_file_count;
    // Grows in steps of five: the first file of a new record makes 5 slots, and the sixth, with
    // count 5, makes 10. Slots kept from before are used up first.
    if (static_cast<int>(list.size()) <= count) list.resize(count + 5);
    list[count++] = value;
}

// The MCM affinity options, one of each group.
void set_mcm_affinity(const std::string &value) {
    static const char *const names[] = {"mcm_mem_req",    "mcm_mem_pref",  "mcm_mem_none",
                                        "mcm_sni_req",    "mcm_sni_pref",  "mcm_sni_none",
                                        "mcm_distribute", "mcm_accumulate"};
    // The first option of a group wins. "mcm_mem_req mcm_mem_pref" stores 0 and reports the second
    // word as ignored. The index in names is also the code in the record: 0 to 2 for memory, 3 to
    // 5 for sni, 6 and 7 for tasks, so the names must keep their order. A word that matches no
    // name is passed over without a message.
    int chosen[3] = {-1, -1, -1};
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        size_t j = value.find(' ', i);
        // For the last word j is npos, and substr then takes all that is left.
        std::string w = value.substr(i, j == std::string::npos ? j : j - i);
        i = j == std::string::npos ? value.size() : j;
        for (int n = 0; n < 8; ++n) {
            if (strcasecmp(w.c_str(), names[n]) != 0) continue;
            int group = n < 3 ? 0 : n < 6 ? 1 : 2;
            if (chosen[group] >= 0) {
                xmiroz_dprintf_nls(MSG_NLS, 33, 316,
                                   "The mcm affinity option %1$s is ignored because it "
                                   "cannot be used with the option %2$s.\n",
                                   w.c_str(), names[chosen[group]]);
            } else {
                chosen[group] = n;
                cmdSetMcm(n);
            }
        }
    }
}

void set_zb_shape(const std::string &value) {
    const char *v = value.c_str();
    int x = 0, y = 0, z = 0;
    // The x between the numbers must be there but is not counted, so "2x2x4" returns 3. "2x2"
    // returns 2 and leaves the stored shape alone, though the request still becomes shape.
    if (sscanf(v, "%d%*[xX]%d%*[xX]%d", &x, &y, &z) == 3) {
        BuilderProcs->zb_shape[0] = x;
        BuilderProcs->zb_shape[1] = y;
        BuilderProcs->zb_shape[2] = z;
    }
    BuilderProcs->zb_request = 2;
}

// The order of the lookups matters: plain setters first, then the keywords that need a check,
// several fields or the reading state.
void handle(ReadState &st, int kind, const std::string &keyword, const std::string &value) {
    const char *v = value.c_str();
    if (const PlainKeyword *k = plain_keyword(kind)) {
        k->set(v);
        return;
    }
    switch (kind) {
        case JCF_JOB_NAME:
            // The job name belongs to the whole job, so one given after the first queue statement
            // is dropped without a message. cluster_list below follows the same rule.
            if (st.first_step) cmdSetJobName(v);
            break;
        case JCF_NOTIFICATION:
        case JCF_CHECKPOINT:
        case JCF_RESTART:
        case JCF_RESTART_FROM_CKPT:
        case JCF_RESTART_ON_SAME_NODES:
        case JCF_COSCHEDULE:
        case JCF_JOB_TYPE:
        case JCF_ZB_CONNECTION:
        case JCF_ZB_ROTATE:
        case JCF_HOLD:
        case JCF_LARGE_PAGE:
        case JCF_SMT:
            set_choice(kind, value);
            break;
        case JCF_STARTDATE: {
            size_t sp = value.find(' ');
            // Both a date and a time are needed; a value of one word sets nothing.
            if (sp == std::string::npos) break;
            std::string a = value.substr(0, sp), b = trim(value.substr(sp + 1));
            // The two may come in either order. The part with a colon is taken for the time, so if
            // it stands first they change places.
            if (a.find(':') != std::string::npos) std::swap(a, b);
            cmdSetStartDate(a.c_str());
            cmdSetStartTime(b.c_str());
            break;
        }
        case JCF_MIN_NODES:
        case JCF_MAX_NODES:
        case JCF_NODE:
        case JCF_TASKS_PER_NODE:
        case JCF_TASKS_PER_MACHINE:
        case JCF_TOTAL_TASKS:
        case JCF_BLOCKING:
        case JCF_TASK_GEOMETRY:
            set_nodes(st, kind, keyword, value);
            break;
        case JCF_ZB_REQUIREMENTS:
            set_zb_requirements(value);
            break;
        case JCF_NETWORK_VOLI:
        case JCF_NETWORK_MPI:
        case JCF_NETWORK_MPI_VOLI:
            set_network(kind, value);
            break;
        case JCF_RESOURCES:
            set_resources(value);
            break;
        case JCF_CLUSTER_LIST:
            if (st.first_step) set_string(First_Proc->cluster_list, v);
            break;
        case JCF_CLUSTER_INPUT_FILE:
        case JCF_CLUSTER_OUTPUT_FILE:
            add_cluster_file(kind, value);
            break;
        case JCF_MCM_AFFINITY_OPTIONS:
            set_mcm_affinity(value);
            break;
        case JCF_ZB_SHAPE:
            set_zb_shape(value);
            break;
        case JCF_PVM:
            xmiroz_dprintf_nls(MSG_NLS, 26, 148,
                               "%1$s: 2512-618 Version %2$s of Mirozen does not support %3$s.\n",
                               "build_restore", "1", "PVM3");
            break;
        // Accepted without an effect; the case is here so that the keyword does not get the
        // message of the default case.
        case JCF_MACHINE_ORDER:
            break;
        default:
            xmiroz_dprintf_nls(MSG_NLS, 33, 222,
                               "2539-143 The \"%1$s\" keyword in %2$s is not supported by the job "
                               "builder.\n",
                               keyword.c_str(), st.path.c_str());
            break;
    }
}

// The script: the lines after the last queue statement, less the two
// empty lines the writer puts before it.
bool read_script(const std::string &path) {
    // The file is loaded again, because the statement list made by build_restore holds keywords
    // and values but not the lines of the script.
    JcfSource src;
    JcfError err;
    if (!JcfReader::loadFile(path.c_str(), src, err)) return false;
    // Each queue statement overwrites the index, so the last one counts and the queue lines
    // between steps do not start the script. If there is none, -1 + 1 = 0 makes the script begin
    // at the first line.
    int last_queue = -1;
    for (size_t i = 0; i < src.lines.size(); ++i) {
        string k, v;
        bool eq = false;
        if (JcfReader::parseStatementLine(src.lines[i], k, v, eq) && strcasecmp(k, "queue") == 0)
            last_queue = static_cast<int>(i);
    }
    std::vector<std::string> lines;
    size_t i = static_cast<size_t>(last_queue + 1);
    // At most two empty lines are skipped, so a third one is part of the user's script and is
    // kept.
    for (int skipped = 0; skipped < 2 && i < src.lines.size() && src.lines[i][0] == '\0'; ++skipped)
        ++i;
    // Each line but the last surely had a line end. For the last one the raw text tells, so that a
    // file without a final newline does not gain one.
    bool ends_in_newline = !src.text.empty() && src.text.data()[src.text.length() - 1] == '\n';
    for (; i < src.lines.size(); ++i) {
        std::string line = src.lines[i].data();
        if (i + 1 < src.lines.size() || ends_in_newline) line += "\n";
        lines.push_back(line);
    }
    First_Proc->script_lines = lines;
    return true;
}

}  // namespace

void build_parse_requirements(const std::string &expression, bool pref) {
    BuilderProc &p = *BuilderProcs;
    // The code below uses these fields by number, such as 2 for Disk and 11 for the free
    // expression. A field added in the middle would shift all numbers after it.
    std::string *f[] = {pref ? &p.prf_arch : &p.req_arch,
                        pref ? &p.prf_opsys : &p.req_opsys,
                        pref ? &p.prf_disk : &p.req_disk,
                        pref ? &p.prf_memory : &p.req_memory,
                        pref ? &p.prf_large_page_memory : &p.req_large_page_memory,
                        pref ? &p.prf_total_memory : &p.req_total_memory,
                        pref ? &p.prf_machine : &p.req_machine,
                        pref ? &p.prf_feature : &p.req_feature,
                        pref ? &p.prf_pool : &p.req_pool,
                        pref ? &p.prf_mz_version : &p.req_mz_version,
                        pref ? &p.prf_connectivity : &p.req_connectivity,
                        pref ? &p.prf_expression : &p.req_expression};
    // A new statement replaces the former one completely. This comes before the adapter checks, so
    // a refused line leaves the fields empty.
    for (auto *x : f) x->clear();
    int adapters = 0;
    // Adapters are counted in a pass of their own, so that a refused line returns before any field
    // is filled and before build_adapter_to_network is called.
    for (const std::string &part : and_parts(trim(expression))) {
        std::string name, op, value;
        if (comparison(part, name, op, value) && strcasecmp(name.c_str(), "Adapter") == 0)
            ++adapters;
    }
    if (pref && adapters > 0) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 216,
                           "2539-137  The \"Preference\" line in %1$s is ignored because Adapter "
                           "Preferences are not valid.\n",
                           expression.c_str());
        return;
    }
    if (!pref && adapters >= 2) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 215,
                           "2539-136  Adapter can only occur once in a valid Requirements line.  "
                           "The Requirements line is ignored.\n");
        return;
    }
    std::string rest;
    // Collects the parts that fit no field, joined again with "&&" so that their meaning stays the
    // same.
    auto keep = [&](const std::string &part) { rest += (rest.empty() ? "" : " && ") + part; };
    auto add_word = [](std::string &field, const std::string &w) {
        field += (field.empty() ? "" : " ") + w;
    };
    for (const std::string &part : and_parts(trim(expression))) {
        std::string name, op, value, word;
        if (!comparison(part, name, op, value)) {
            keep(part);
            continue;
        }
        // The numeric fields hold one value each, hence the empty() tests. "(Memory >= 64) &&
        // (Memory >= 128)" puts 64 in the field and keeps the second part in the expression. Arch,
        // OpSys, Feature, Pool and Machine collect words instead, separated by blanks. The names
        // must match in case, so "(memory >= 64)" stays in the expression.
        bool numeric = value.find_first_not_of("0123456789") == std::string::npos;
        if (op == ">=" && numeric && name == "Disk" && f[2]->empty())
            *f[2] = value;
        else if (op == ">=" && numeric && name == "Memory" && f[3]->empty())
            *f[3] = value;
        else if (op == ">=" && numeric && name == "LargePageMemory" && f[4]->empty())
            *f[4] = value;
        else if (op == ">=" && numeric && name == "TotalMemory" && f[5]->empty())
            *f[5] = value;
        else if (op == ">=" && numeric && name == "Connectivity" && f[10]->empty())
            *f[10] = value;
        else if (op == "==" && name == "Arch" && unquote(value, word))
            add_word(*f[0], word);
        else if (op == "==" && name == "OpSys" && unquote(value, word))
            add_word(*f[1], word);
        else if (op == "==" && name == "Feature" && unquote(value, word))
            add_word(*f[7], word);
        else if (op == "==" && name == "Pool" && numeric)
            add_word(*f[8], value);
        else if (op == (pref ? "==" : ">=") && name == "MZ_Version" && unquote(value, word) &&
                 f[9]->empty())
            *f[9] = word;
        else if (op == "==" && name == "Machine" && unquote(value, word))
            add_word(*f[6], word);
        else if (!pref && op == "==" && name == "Adapter" && unquote(value, word))
            build_adapter_to_network(word.c_str());
        else if (op == "==" && name == "Machine" && value.front() == '{' &&
                 value.find('}') != std::string::npos) {
            // For {"a" "b"} inner is "a" "b" with its quotes, and the field receives the words a
            // b.
            std::string inner = value.substr(1, value.find('}') - 1);
            size_t i = 0;
            bool ok = true;
            std::string words;
            while (ok && (i = inner.find_first_not_of(' ', i)) != std::string::npos) {
                size_t j = inner.find(' ', i);
                std::string w = inner.substr(i, j == std::string::npos ? j : j - i);
                // One word without proper quotes ends the loop, and the whole part is then kept as
                // it was. words is separate from the field so that no half of a list is stored.
                ok = unquote(w, word);
                if (ok) words += (words.empty() ? "" : " ") + word;
                i = j == std::string::npos ? inner.size() : j;
            }
            if (ok)
                add_word(*f[6], words);
            else
                keep(part);
        } else {
            keep(part);
        }
    }
    // What does not split stays whole, so that nothing is lost; the writer
    // puts it back in parentheses.
    if (!rest.empty()) {
        // A single part such as "(X == 1)" loses its outer brackets. "(A) && (B)" also begins and
        // ends with brackets, but they are not a pair, so and_parts must find just one part before
        // they are cut.
        if (rest.size() >= 2 && rest.front() == '(' && rest.back() == ')' &&
            and_parts(rest).size() == 1)
            rest = rest.substr(1, rest.size() - 2);
        *f[11] = rest;
    }
}

// Returns 1 when the fields are filled and 0 when the file cannot be read. With defaults set, only
// the statements before the first queue are used, the script is not read and no step is added or
// changed to.
int build_restore(const std::string &path, int defaults) {
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 210,
                           "2539-131 Cannot open file %s errno=%d.  Using built-in defaults.\n",
                           path.c_str(), errno);
        return 0;
    }
    xmiroz_dprintf_nls(MSG_NLS, 33, 116, "Setting Job Builder fields from %1$s.\n", path.c_str());
    // The fields' checks do not show their dialogs again while the file
    // fills them.
    once_flags.xemsg089 = once_flags.xemsg103 = once_flags.xemsg117 = once_flags.xemsg181 =
        once_flags.xemsg182 = once_flags.xemsg192 = once_flags.xinfo125 = true;
    // Lines with characters outside ASCII are reported (the parser skips
    // nothing for them).
    char *line = nullptr;
    // getline allocates line and makes it longer as needed; the one buffer serves the whole loop
    // and is freed once after it.
    size_t cap = 0;
    while (getline(&line, &cap, fp) > 0) {
        if (ckcommentln(line)) continue;
        for (const char *c = line; *c; ++c) {
            if (static_cast<unsigned char>(*c) > 127) {
                xmiroz_dprintf_nls(MSG_NLS, 33, 238,
                                   "2539-159 The input file contains non-ASCII characters,\n "
                                   "%1$s\nThis line will be ignored.\n",
                                   line);
                break;
            }
        }
    }
    free(line);
    // The check above has read to the end of the file, and the same stream is now used to find its
    // type.
    rewind(fp);
    int type = type_of_input_file(fp);
    // The list holds keyword and value in turn and ends with a null pointer. It belongs to this
    // function, which must release it with free_statement_list; the loop below copies its strings
    // before using them.
    char **list = type == JCF_FILE_NQS ? read_nqs_file(fp, 0) : read_tressik_file(fp, type, 0);
    fclose(fp);
    if (!list) return 0;
    ReadState st;
    st.path = path;
    // These are globals, so what an earlier file left in them must not affect this one.
    // set_network, for instance, refuses network statements while conv_adapter is set.
    found_adapter = conv_zvs_user = conv_adapter = 0;
    for (char **p = list; p[0] && p[1]; p += 2) {
        std::string keyword = p[0], value = trim(p[1]);
        int kind = type == JCF_FILE_NQS ? nqs_keyword_kind(p[0]) : jcf_keyword_kind(p[0]);
        if (kind == JCF_QUEUE) {
            if (defaults) break;
            st.first_step = false;
            // The next step has its own task count, so its min_nodes must not pick model 2 because
            // of this step's total_tasks.
            st.total_tasks_seen = false;
            // p[2] is the next keyword. If it is null, this queue statement ends the list, and
            // adding a step would leave an empty one at the end of the job.
            if (p[2]) builder_add_step();
            continue;
        }
        handle(st, kind, keyword, value);
    }
    free_statement_list(list);
    // An adapter requirement of zvs_user is converted as the user says.
    if (conv_zvs_user && found_adapter == 1) {
        // This waits until the list is done, because a network statement may stand after the
        // requirement. If the network_mpi_set hook is installed, its answer replaces that of the
        // first step's record.
        bool net = !First_Proc->network_mpi.empty() || !First_Proc->network_voli.empty();
        if (network_mpi_set) net = network_mpi_set();
        if (net)
            xmiroz_dprintf_nls(MSG_NLS, 33, 229,
                               "XEMSG150  The Adapter %1$s in the \"Requirements\" line is ignored "
                               "because there is already a network keyword in the job cmd file.\n",
                               "zvs_user");
        else if (build_confirm_zvs_user)
            build_confirm_zvs_user();
    }
    if (!defaults) {
        // The loop leaves the last step current, so the first one is selected again before
        // anything more is set.
        builder_goto_step(1);
        if (type != JCF_FILE_NQS && !read_script(path)) {
            xmiroz_dprintf_nls(MSG_NLS, 33, 6,
                               "%1$s: 2512-005 Open failed for file %2$s, errno = %3$d.\n",
                               "xmiroz", path.c_str(), errno);
            return 0;
        }
        // An NQS file has no script lines copied; the file itself becomes the executable.
        if (type == JCF_FILE_NQS) cmdSetExecutable(path.c_str());
    }
    // The flags were set before the loop to hold back the dialogs; from here on the user's own
    // entries can show them again.
    clear_once_flags();
    return 1;
}

bool read_input_file(const std::string &path) {
    // This runs before the file is opened, so a failed read does not bring the former steps back.
    fresh_procs();
    if (build_restore(path, 0)) return true;
    builder_error_dialog(ON_BUILDER, "Error reading input file, " + path + ".");
    return false;
}
