/*
 * Turns the text of a job command file or an NQS script into a ParsedJob, one statement at a time.
 * JcfReader splits the source into statements, Parser::run() walks through them, and statement()
 * stores each value in the step being built until a queue statement pushes that step onto the job.
 * Checks that need the whole list of steps, such as unique names and dependencies, wait for
 * finish(). A helper that fails leaves its error in err_ and returns false, and run() copies the
 * error out to the caller.
 */
#include "coremz/jcf/JobCommandFile.h"

#include "coremz/jcf/JcfKeywords.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// Lines of the statements that later checks point back to.
struct StepLines {
    // Zero means that the step has not given the statement. finish() reads a line from here only
    // where the step did give it: the name line if nameGiven is set, the dependency line if there
    // are dependency terms.
    int stepName = 0;
    int dependency = 0;
    // Kept as the user spelled them, so that an error found in finish() quotes the file and not
    // the keyword table.
    string stepNameKeyword, dependencyKeyword;
};

// Holds the state of one parse. It keeps references to the source and the job, so both must
// outlive it, and it writes into the job as it goes. After a failure that job is half filled,
// which is why parseSource() hands in a scratch one.
class Parser {
  public:
    Parser(const JcfSource &src, ParsedJob &job) : src_(src), job_(job) {}

    bool run(JcfError &err);

  private:
    // Returns false so that a check can end with "return fail(...)". A second call replaces the
    // stored error; statement() relies on that to put its own message over the one from integer().
    bool fail(const JcfStatement &st, const string &message) {
        err_ = JcfError(src_.name, st.line, st.keyword, message);
        return false;
    }
    // A note does not stop the parse. It goes into the job being built, so if a later statement
    // fails, the notes are dropped together with that job.
    void note(const JcfStatement &st, const string &message) {
        job_.notes.push_back(JcfError(src_.name, st.line, st.keyword, message));
    }
    void notes(const JcfStatement &st, const std::vector<string> &msgs) {
        for (const string &m : msgs) note(st, m);
    }

    // The caller looks up the kind, since job command files and NQS scripts use different lookups.
    // From here on both share the same dispatch.
    bool statement(const JcfStatement &st, int kind, ParsedStep &step, StepLines &lines);
    bool limit(const JcfStatement &st, JcfLimitKind lk, JcfLimit &out);
    bool choice(const JcfStatement &st, const JcfChoice *choices, int &out);
    bool integer(const JcfStatement &st, long long min, long long max, long long &out);
    bool expression(const JcfStatement &st, string &out);
    bool clusterFile(const JcfStatement &st, std::vector<JcfClusterFile> &list);
    bool network(const JcfStatement &st, const char *protocol, std::vector<JcfNetwork> &networks);
    bool finish(std::vector<StepLines> &lines);

    const JcfSource &src_;
    ParsedJob &job_;
    JcfError err_;
};

// The first character that is not white space settles the answer, by handing the whole line to
// ckcommentln(). A line without such a character, the empty line included, counts as blank.
bool blankOrComment(const string &line) {
    for (const char *p = line; *p; ++p)
        if (!isspace(static_cast<unsigned char>(*p))) return ckcommentln(line) != 0;
    return true;
}

// "run.1" passes, while "a-b" and the empty name do not. A name of digits alone, such as "2",
// passes too and can therefore meet a default name given by finish().
bool validStepName(const string &name) {
    if (name.empty()) return false;
    for (const char *p = name; *p; ++p) {
        // isalnum() is defined for unsigned char values and EOF only, so a plain char with the
        // high bit set must not reach it as a negative number.
        unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '_' && c != '.') return false;
    }
    return true;
}

// Starts from a fresh ParsedStep and copies the inherited fields by name, so a field added to
// ParsedStep is not inherited until it is listed here. Since each step is built from the one
// before it, a value given in step 0 reaches step 3 unless a step between changes it.
ParsedStep nextStep(const ParsedStep &prev) {
    ParsedStep s;
    s.index = prev.index + 1;
    s.notification = prev.notification;
    s.checkpoint = prev.checkpoint;
    s.coschedule = prev.coschedule;
    s.jobType = prev.jobType;
    s.restart = prev.restart;
    s.restartFromCkpt = prev.restartFromCkpt;
    s.restartOnSameNodes = prev.restartOnSameNodes;
    return s;
}

// The keywords that only store their value in one field of the step, by
// the kind of value they take.

// Texts, kept as written; an empty value leaves the keyword unset.
struct TextKeyword {
    int kind;
    // A pointer to member, which lets one loop in statement() store the value of any row through
    // step.*field. A keyword that only stores a text needs a row here and no case in the switch.
    string ParsedStep::*field;
};
const TextKeyword textKeywords[] = {
    {JCF_EXECUTABLE, &ParsedStep::executable},
    {JCF_ARGUMENTS, &ParsedStep::arguments},
    {JCF_INPUT, &ParsedStep::input},
    {JCF_OUTPUT, &ParsedStep::output},
    {JCF_ERROR, &ParsedStep::error},
    {JCF_INITIALDIR, &ParsedStep::initialdir},
    {JCF_NOTIFY_USER, &ParsedStep::notifyUser},
    {JCF_ENVIRONMENT, &ParsedStep::environment},
    {JCF_SHELL, &ParsedStep::shell},
    {JCF_CLASS, &ParsedStep::jobClass},
    {JCF_ACCOUNT_NO, &ParsedStep::account},
    {JCF_COMMENT, &ParsedStep::comment},
    {JCF_RESERVATION_ID, &ParsedStep::reservationId},
    {JCF_GROUP, &ParsedStep::group},
    {JCF_PARALLEL_PATH, &ParsedStep::parallelPath},
    {JCF_CKPT_DIR, &ParsedStep::ckptDir},
    {JCF_CKPT_FILE, &ParsedStep::ckptFile},
    {JCF_CKPT_EXECUTE_DIR, &ParsedStep::ckptExecuteDir},
    {JCF_RSET, &ParsedStep::rset},
    {JCF_ZB_PARTITION, &ParsedStep::zbPartition},
    {JCF_ZB_USER_LIST, &ParsedStep::zbUserList},
};

// One of a keyword's named values.
struct ChoiceKeyword {
    int kind;
    // The accepted names with their numbers. Keywords may share a list, as the yes/no ones do.
    const JcfChoice *choices;
    int ParsedStep::*field;
};
// checkpoint and large_page take named values as well but have no row, because each needs more
// than a plain store. The switch in statement() handles them.
const ChoiceKeyword choiceKeywords[] = {
    {JCF_NOTIFICATION, jcfNotificationChoices, &ParsedStep::notification},
    {JCF_RESTART, jcfYesNoChoices, &ParsedStep::restart},
    {JCF_RESTART_FROM_CKPT, jcfYesNoChoices, &ParsedStep::restartFromCkpt},
    {JCF_RESTART_ON_SAME_NODES, jcfYesNoChoices, &ParsedStep::restartOnSameNodes},
    {JCF_COSCHEDULE, jcfYesNoChoices, &ParsedStep::coschedule},
    {JCF_BULKXFER, jcfYesNoChoices, &ParsedStep::bulkxfer},
    {JCF_PREEMPTABLE, jcfYesNoChoices, &ParsedStep::preemptable},
    {JCF_JOB_TYPE, jcfJobTypeChoices, &ParsedStep::jobType},
    {JCF_HOLD, jcfHoldChoices, &ParsedStep::hold},
    {JCF_NODE_USAGE, jcfNodeUsageChoices, &ParsedStep::sharing},
    {JCF_ENV_COPY, jcfEnvCopyChoices, &ParsedStep::envCopy},
    {JCF_SMT, jcfSmtChoices, &ParsedStep::smt},
    {JCF_ZB_CONNECTION, jcfZbConnectionChoices, &ParsedStep::zbConnection},
    {JCF_ZB_ROTATE, jcfZbRotateChoices, &ParsedStep::zbRotate},
    {JCF_ZB_PARTITION_TYPE, jcfZbPartitionTypeChoices, &ParsedStep::zbPartitionType},
    {JCF_MACHINE_ORDER, jcfMachineOrderChoices, &ParsedStep::machineOrder},
    {JCF_CLUSTER_OPTION, jcfClusterOptionChoices, &ParsedStep::clusterOption},
};

struct LimitKeyword {
    int kind;
    // Tells jcfParseLimit() how to read the text: as a time, as a size, or as a count, for which a
    // unit is an error.
    JcfLimitKind limitKind;
    JcfLimit ParsedStep::*field;
};
const LimitKeyword limitKeywords[] = {
    {JCF_CPU_LIMIT, JCF_LIMIT_TIME, &ParsedStep::cpuLimit},
    {JCF_JOB_CPU_LIMIT, JCF_LIMIT_TIME, &ParsedStep::jobCpuLimit},
    {JCF_WALL_CLOCK_LIMIT, JCF_LIMIT_TIME, &ParsedStep::wallClockLimit},
    {JCF_CKPT_TIME_LIMIT, JCF_LIMIT_TIME, &ParsedStep::ckptTimeLimit},
    {JCF_CORE_LIMIT, JCF_LIMIT_SIZE, &ParsedStep::coreLimit},
    {JCF_DATA_LIMIT, JCF_LIMIT_SIZE, &ParsedStep::dataLimit},
    {JCF_AS_LIMIT, JCF_LIMIT_SIZE, &ParsedStep::asLimit},
    {JCF_MEMLOCK_LIMIT, JCF_LIMIT_SIZE, &ParsedStep::memlockLimit},
    {JCF_FILE_LIMIT, JCF_LIMIT_SIZE, &ParsedStep::fileLimit},
    {JCF_STACK_LIMIT, JCF_LIMIT_SIZE, &ParsedStep::stackLimit},
    {JCF_RSS_LIMIT, JCF_LIMIT_SIZE, &ParsedStep::rssLimit},
    {JCF_NPROC_LIMIT, JCF_LIMIT_COUNT, &ParsedStep::nprocLimit},
    {JCF_LOCKS_LIMIT, JCF_LIMIT_COUNT, &ParsedStep::locksLimit},
    {JCF_NOFILE_LIMIT, JCF_LIMIT_COUNT, &ParsedStep::nofileLimit},
};

// Expression texts, checked and kept as written.
struct ExpressionKeyword {
    int kind;
    string ParsedStep::*field;
};
const ExpressionKeyword expressionKeywords[] = {
    {JCF_REQUIREMENTS, &ParsedStep::requirements},
    {JCF_PREFERENCES, &ParsedStep::preferences},
    {JCF_ZB_REQUIREMENTS, &ParsedStep::zbRequirements},
};

// Whole numbers within a range.
struct IntegerKeyword {
    int kind;
    // Both bounds have to stay within the range of int, because statement() narrows the checked
    // value to an int field without a further test.
    long long min, max;
    int ParsedStep::*field;
};
// tasks_per_node and tasks_per_machine write the same field, so if a step gives both, the later
// statement wins.
const IntegerKeyword integerKeywords[] = {
    {JCF_NUMBER, 0, INT_MAX, &ParsedStep::number},
    {JCF_SYSPRIO, INT_MIN, INT_MAX, &ParsedStep::sysprio},
    {JCF_TASKS_PER_NODE, 1, INT_MAX, &ParsedStep::tasksPerNode},
    {JCF_TASKS_PER_MACHINE, 1, INT_MAX, &ParsedStep::tasksPerNode},
    {JCF_TOTAL_TASKS, 1, INT_MAX, &ParsedStep::totalTasks},
    {JCF_ZB_SIZE, 1, INT_MAX, &ParsedStep::zbSize},
};

}  // namespace

// Joins a value reader to fail(): the reader says in why what is wrong with the text, and fail()
// adds the file, the line and the keyword. choice(), integer() and expression() follow the same
// pattern.
bool Parser::limit(const JcfStatement &st, JcfLimitKind lk, JcfLimit &out) {
    string why;
    if (!jcfParseLimit(st.value, lk, out, why)) return fail(st, why);
    return true;
}

bool Parser::choice(const JcfStatement &st, const JcfChoice *choices, int &out) {
    string why;
    if (!jcfParseChoice(st.value, choices, out, why)) return fail(st, why);
    return true;
}

// The result stays a long long so that a caller can accept a wide range first and lower the value
// afterwards, as user_priority does.
bool Parser::integer(const JcfStatement &st, long long min, long long max, long long &out) {
    string why;
    if (!jcfParseInt(st.value, min, max, out, why)) return fail(st, why);
    return true;
}

bool Parser::expression(const JcfStatement &st, string &out) {
    string why;
    if (!jcfCheckExpressionText(st.value, why)) return fail(st, why);
    out = st.value;
    return true;
}

// Splits at the first comma, so the remote path may contain commas and the local one may not:
// "/a,/b,c" gives "/a" and "/b,c". The statements add up, each one appending a pair to the list.
bool Parser::clusterFile(const JcfStatement &st, std::vector<JcfClusterFile> &list) {
    int comma = st.value.find(',');
    JcfClusterFile f;
    if (comma >= 0) {
        f.local = st.value.substr(0, comma);
        f.remote = st.value.substr(comma + 1);
        f.local.strip();
        f.remote.strip();
    }
    // One message covers a missing comma and a missing path on either side, as in "/a,".
    if (comma < 0 || f.local.empty() || f.remote.empty())
        return fail(st, "the value must be a local path and a remote path joined by a comma");
    list.push_back(f);
    return true;
}

// A network statement replaces an earlier one of its protocol.
bool Parser::network(const JcfStatement &st, const char *protocol,
                     std::vector<JcfNetwork> &networks) {
    string why;
    JcfNetwork net;
    if (!jcfParseNetwork(st.value, protocol, net, why)) return fail(st, why);
    // Keeps the list at one entry per protocol. The new entry takes the place of the old one, so
    // the list stays in the order in which the protocols first appeared.
    for (JcfNetwork &old : networks) {
        if (old.protocol == net.protocol) {
            old = net;
            return true;
        }
    }
    networks.push_back(net);
    return true;
}

// Tries the keyword tables first and then the switch, which holds the keywords that need more than
// one store. The first match returns, so a kind must not be listed in two places. Within a step, a
// repeated keyword from the tables overwrites its earlier value.
bool Parser::statement(const JcfStatement &st, int kind, ParsedStep &step, StepLines &lines) {
    for (const TextKeyword &k : textKeywords) {
        if (k.kind != kind) continue;
        step.*k.field = st.value;
        return true;
    }
    for (const ChoiceKeyword &k : choiceKeywords)
        if (k.kind == kind) return choice(st, k.choices, step.*k.field);
    for (const LimitKeyword &k : limitKeywords)
        if (k.kind == kind) return limit(st, k.limitKind, step.*k.field);
    for (const ExpressionKeyword &k : expressionKeywords)
        if (k.kind == kind) return expression(st, step.*k.field);
    for (const IntegerKeyword &k : integerKeywords) {
        if (k.kind != kind) continue;
        long long value;
        if (!integer(st, k.min, k.max, value)) return false;
        step.*k.field = static_cast<int>(value);
        return true;
    }

    const string &v = st.value;
    string why;
    long long n;

    switch (kind) {
        case JCF_JOB_NAME:
        case JCF_CLUSTER_LIST:
            // The index grows with each queue statement, so zero means that the first step is
            // still being built. An NQS script has a single step, and its job name is therefore
            // stored.
            if (step.index > 0) {
                note(st,
                     "This statement applies to the whole job and is taken from the first step "
                     "only. It is ignored.");
                return true;
            }
            (kind == JCF_JOB_NAME ? job_.jobName : job_.clusterList) = v;
            return true;

        case JCF_STEP_NAME:
            if (!validStepName(v))
                return fail(st, string::format("\"%s\" is not a valid step name (letters, digits, "
                                               "\"_\" and \".\")",
                                               v.data()));
            step.name = v;
            step.nameGiven = true;
            // Whether the name is unique cannot be known until all steps are read, so the place is
            // kept for finish() to report.
            lines.stepName = st.line;
            lines.stepNameKeyword = st.keyword;
            return true;

        case JCF_DEPENDENCY: {
            // Only the grammar is checked here. Whether the named steps exist and come earlier is
            // left to finish(), when the steps without a name have got theirs; that is why a
            // dependency can use a default name such as "0".
            std::vector<JcfDependencyTerm> terms;
            if (!jcfParseDependency(v, terms, why)) return fail(st, why);
            step.dependency = v;
            step.dependencyTerms = terms;
            lines.dependency = st.line;
            lines.dependencyKeyword = st.keyword;
            return true;
        }

        case JCF_USER_PRIORITY:
            // The wide upper bound lets a value above 100 be read and then lowered with a note
            // instead of refused: 250 becomes 100. A negative value is still an error.
            if (!integer(st, 0, LLONG_MAX, n)) return false;
            if (n > 100) {
                note(st, string::format(
                             "The maximum value for user priority, 100, is used instead of %s.",
                             v.data()));
                n = 100;
            }
            step.userPriority = static_cast<int>(n);
            return true;
        case JCF_WCLIMIT_ADD:
            // Two tests share one message. If integer() fails it has already stored an error of
            // its own, and this fail() replaces it.
            if (!IsStringOfDigits(v) || !integer(st, 1, INT_MAX, n))
                return fail(st, string::format("\"%s\" is not a number of minutes of at least 1",
                                               v.data()));
            step.wclimitAdd = static_cast<int>(n);
            return true;
        case JCF_CONSUMABLE_CPUS:
        case JCF_CONSUMABLE_MEMORY:
            // Zero is accepted here, unlike for wclimit_add.
            if (!IsStringOfDigits(v) || !integer(st, 0, LLONG_MAX, n))
                return fail(st, string::format("\"%s\" is not an unsigned whole number", v.data()));
            (kind == JCF_CONSUMABLE_CPUS ? step.consumableCpus : step.consumableMemory) = n;
            return true;

        case JCF_IMAGE_SIZE: {
            long long bytes;
            if (!jcfParseBytes(v, 1024, bytes, why)) return fail(st, why);
            // Rounds up to whole units of 1024 bytes: 2048 bytes give 2, and 2049 give 2 + 1 = 3.
            // Testing the remainder avoids the overflow that adding 1023 first could cause near
            // the top of the range.
            step.imageSize = bytes / 1024 + (bytes % 1024 ? 1 : 0);
            return true;
        }

        case JCF_STARTDATE: {
            // Read into a local and copied after the check, as the other structured values are, so
            // that the step's value and its given flag change together.
            JcfStartDate d;
            if (!jcfParseStartDate(v, d, why)) return fail(st, why);
            step.startDate = d;
            step.startDateGiven = true;
            return true;
        }

        case JCF_CHECKPOINT:
            if (!choice(st, jcfCheckpointChoices, step.checkpoint)) return false;
            // choice() has already stored the number by now, and user_initiated has the same one
            // as yes. The step no longer shows which word was written, so the text itself is
            // compared to decide on a note.
            if (strcasecmp(v, "user_initiated") == 0)
                note(st, "checkpoint = user_initiated is translated to yes.");
            else if (strcasecmp(v, "system_initiated") == 0)
                note(st, "checkpoint = system_initiated is translated to interval.");
            return true;
        case JCF_LARGE_PAGE:
            // An empty value is stored as 0 and not skipped, so it also undoes an earlier
            // large_page of the same step.
            if (v.empty()) {
                step.largePage = 0;
                return true;
            }
            return choice(st, jcfLargePageChoices, step.largePage);

        case JCF_NODE: {
            JcfNodeRange r;
            if (!jcfParseNode(v, r, why)) return fail(st, why);
            step.node = r;
            return true;
        }
        case JCF_MIN_NODES:
        case JCF_MAX_NODES: {
            if (!integer(st, 1, INT_MAX, n)) return false;
            // Changes one end of the range and keeps the other, so min_nodes and max_nodes combine
            // with each other and with an earlier node statement. After max_nodes = 2, min_nodes =
            // 4 makes the copy 4 to 2, which is refused.
            JcfNodeRange r = step.node;
            (kind == JCF_MIN_NODES ? r.min : r.max) = static_cast<int>(n);
            // An end that is not above zero counts as not given, so the two statements may come in
            // either order.
            if (r.min > 0 && r.max > 0 && r.min > r.max)
                return fail(st,
                            string::format("the minimum %d is above the maximum %d", r.min, r.max));
            step.node = r;
            return true;
        }
        case JCF_BLOCKING: {
            JcfBlocking b;
            if (!jcfParseBlocking(v, b, why)) return fail(st, why);
            step.blocking = b;
            return true;
        }
        case JCF_TASK_GEOMETRY: {
            JcfTaskGeometry g;
            if (!jcfParseTaskGeometry(v, g, why)) return fail(st, why);
            step.taskGeometry = g;
            step.taskGeometryText = v;
            step.taskGeometryGiven = true;
            return true;
        }
        case JCF_NETWORK_MPI:
            return network(st, "MPI", step.networks);
        case JCF_NETWORK_VOLI:
            return network(st, "VOLI", step.networks);
        case JCF_NETWORK_MPI_VOLI:
            return network(st, "MPI_VOLI", step.networks);

        case JCF_RESOURCES:
        case JCF_NODE_RESOURCES:
        case JCF_DSTG_RESOURCES: {
            std::vector<JcfResource> res;
            std::vector<string> msgs;
            if (!jcfParseResources(v, res, msgs, why)) return fail(st, why);
            // Messages from a successful read are notes, not errors: "ConsumableCpus(1)
            // ConsumableCpus(4)" keeps the amount 1 and leaves a note.
            notes(st, msgs);
            (kind == JCF_RESOURCES        ? step.resources
             : kind == JCF_NODE_RESOURCES ? step.nodeResources
                                          : step.dstgResources) = res;
            return true;
        }

        case JCF_ZB_SHAPE: {
            int x, y, z;
            if (!jcfParseZbShape(v, x, y, z, why)) return fail(st, why);
            step.zbShape[0] = x;
            step.zbShape[1] = y;
            step.zbShape[2] = z;
            return true;
        }
        case JCF_MCM_AFFINITY_OPTIONS: {
            JcfMcmOptions m;
            std::vector<string> msgs;
            if (!jcfParseMcmOptions(v, m, msgs, why)) return fail(st, why);
            notes(st, msgs);
            step.mcm = m;
            return true;
        }

        case JCF_CLUSTER_INPUT_FILE:
            return clusterFile(st, step.clusterInputFiles);
        case JCF_CLUSTER_OUTPUT_FILE:
            return clusterFile(st, step.clusterOutputFiles);

        case JCF_PVM:
            return fail(st, "This version of Mirozen does not support PVM3.");
    }
    // Reached by a kind with neither a table row nor a case, so a keyword that only the keyword
    // table knows is refused and not silently dropped.
    return fail(st, "the keyword is not handled");
}

// lines runs parallel to job_.steps, lines[i] belonging to steps[i]. The order of the loops
// matters: default names are filled in before names are compared, and names are known to be unique
// before dependencies look them up.
bool Parser::finish(std::vector<StepLines> &lines) {
    std::vector<ParsedStep> &steps = job_.steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        // The index becomes the name as text, so an unnamed third step is called "2".
        if (!steps[i].nameGiven) steps[i].name = string(static_cast<int>(i));
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (steps[i].name == steps[j].name) {
                // Two default names are different numbers and cannot clash, so at least one of the
                // pair was written in the file. If an earlier step is named "2" and the third has
                // no name, the error points to the earlier step_name.
                int line = steps[i].nameGiven ? lines[i].stepName : lines[j].stepName;
                string kw =
                    steps[i].nameGiven ? lines[i].stepNameKeyword : lines[j].stepNameKeyword;
                err_ = JcfError(src_.name, line, kw,
                                string::format("the step name \"%s\" is used by two steps",
                                               steps[i].name.data()));
                return false;
            }
        }
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        // Either an executable or a script is enough. A missing executable has no statement to
        // point to, so the error uses the line of the step's queue.
        if (steps[i].executable.empty() && !job_.hasScript) {
            err_ =
                JcfError(src_.name, steps[i].queueLine, "executable",
                         string::format("step \"%s\" has no executable and the file has no script",
                                        steps[i].name.data()));
            return false;
        }
        for (const JcfDependencyTerm &t : steps[i].dependencyTerms) {
            int found = -1;
            for (size_t j = 0; j < steps.size(); ++j)
                if (steps[j].name == t.step) found = static_cast<int>(j);
            // found equal to i is a step that names itself, refused like a reference to a later
            // step. As references can only point backwards, dependencies cannot form a cycle.
            if (found < 0 || found >= static_cast<int>(i)) {
                err_ = JcfError(src_.name, lines[i].dependency, lines[i].dependencyKeyword,
                                found < 0 ? string::format("the dependency names the step \"%s\", "
                                                           "which does not exist",
                                                           t.step.data())
                                          : string::format("the dependency names the step \"%s\", "
                                                           "which does not come before this step",
                                                           t.step.data()));
                return false;
            }
        }
    }
    return true;
}

// An NQS script becomes one step that runs the script itself. In a job command file, step and sl
// gather statements until a queue statement pushes them and starts the next pair.
bool Parser::run(JcfError &err) {
    job_.file = src_.name;
    job_.fileType = JcfReader::typeOf(src_);
    std::vector<JcfStatement> sts;
    std::vector<StepLines> lines;
    if (job_.fileType == JCF_FILE_NQS) {
        JcfReader::nqsStatements(src_, sts);
        ParsedStep step;
        step.jobType = JCF_JOB_NQS;
        StepLines sl;
        for (const JcfStatement &st : sts) {
            int kind = nqs_keyword_kind(st.keyword);
            if (kind == JCF_UNKNOWN_KIND) {
                fail(st, "the option is not an NQS option that Mirozen knows");
                err = err_;
                return false;
            }
            if (!statement(st, kind, step, sl)) {
                err = err_;
                return false;
            }
        }
        // Set after the statements have been read, so the script is what runs whatever they
        // stored.
        step.executable = src_.name;
        job_.steps.push_back(step);
        job_.script = src_.text;
        job_.hasScript = true;
        return true;
    }

    JcfReader::statements(src_, sts);
    ParsedStep step;
    StepLines sl;
    int lastQueue = 0;                      // line of the last queue statement
    // Points into sts, which must not change while the loop runs.
    const JcfStatement *pending = nullptr;  // first statement since that queue
    for (const JcfStatement &st : sts) {
        int kind = jcf_keyword_kind(st.keyword);
        bool ok = true;
        // The order of these tests decides which message appears. The keyword is judged before its
        // form, and queue comes before the "=" test because it is written without one.
        if (kind == JCF_UNKNOWN_KIND) {
            ok = fail(st, "this is not a job command file keyword");
        } else if (jcf_is_attribute_kind(kind)) {
            ok = fail(st,
                      "this is a machine attribute of requirements and preferences, not a keyword "
                      "of its own");
        } else if (kind == JCF_QUEUE) {
            if (!st.value.empty()) {
                ok = fail(st, "the queue statement takes no value");
            } else {
                step.queueLine = st.line;
                // The step and its lines are pushed as a pair, which is what lets finish() use one
                // index for both.
                job_.steps.push_back(step);
                lines.push_back(sl);
                step = nextStep(step);
                sl = StepLines();
                lastQueue = st.line;
                pending = nullptr;
            }
        } else if (!st.hasEquals) {
            ok = fail(st, "the statement has no \"=\" and value");
        } else {
            if (!pending) pending = &st;
            ok = statement(st, kind, step, sl);
        }
        if (!ok) {
            err = err_;
            return false;
        }
    }
    // Tested before pending, which is also set when a file has statements but no queue; the
    // missing queue is the more useful message.
    if (job_.steps.empty()) {
        err = JcfError(src_.name, 0, "queue",
                       "the file has no queue statement, so it defines no step");
        return false;
    }
    if (pending) {
        err = JcfError(src_.name, pending->line, pending->keyword,
                       "the statement follows the last queue statement and belongs to no step");
        return false;
    }
    if (lastQueue < static_cast<int>(src_.lines.size())) {
        long off = src_.offsets[lastQueue];
        job_.script = src_.text.substr(static_cast<int>(off));
        // The script text is kept with its blank lines and comments, but it counts as a script
        // only if some line is neither.
        for (size_t i = lastQueue; i < src_.lines.size(); ++i)
            if (!blankOrComment(src_.lines[i])) job_.hasScript = true;
    }
    // Comes last because finish() reads hasScript.
    if (!finish(lines)) {
        err = err_;
        return false;
    }
    return true;
}

bool JobCommandFile::parseSource(const JcfSource &src, ParsedJob &job, JcfError &err) {
    ParsedJob parsed;
    Parser p(src, parsed);
    if (!p.run(err)) return false;
    // Replaces the whole job, so steps and notes left from an earlier parse do not mix with the
    // new ones.
    job = parsed;
    return true;
}

bool JobCommandFile::parseFile(const char *path, ParsedJob &job, JcfError &err) {
    JcfSource src;
    if (!JcfReader::loadFile(path, src, err)) return false;
    return parseSource(src, job, err);
}

// Leaves the stream open; closing it is up to the caller, as in parseText().
bool JobCommandFile::parseStream(FILE *fp, const char *name, ParsedJob &job, JcfError &err) {
    JcfSource src;
    if (!JcfReader::load(fp, name, src, err)) return false;
    return parseSource(src, job, err);
}

bool JobCommandFile::parseText(const char *text, const char *name, ParsedJob &job, JcfError &err) {
    size_t len = strlen(text);
    // fmemopen() may refuse a length of zero, so an empty text bypasses the stream and reaches the
    // parser as a source that has a name and no lines.
    if (len == 0) {
        JcfSource src;
        src.name = name;
        return parseSource(src, job, err);
    }
    // Opened for reading only, so nothing is written to the const text through the cast pointer.
    FILE *fp = fmemopen(const_cast<char *>(text), len, "r");
    if (fp == nullptr) {
        err = JcfError(name, 0, "", "the text cannot be read");
        return false;
    }
    bool ok = parseStream(fp, name, job, err);
    fclose(fp);
    return ok;
}
