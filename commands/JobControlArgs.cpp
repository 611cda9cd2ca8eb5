/*
 * Turns the operands and options of job control commands into step, job, user and host lists,
 * sends the request and reports the outcome. favour::run shows the order: start, the configuration
 * and administrator checks, the options, then sendAndReport. Commands that select by user or host
 * collect their lists in a Selection through nextOwnOption, and complete then checks them against
 * the operands and fills in defaults. Failures that end the command go through CmdFrontEnd::fail
 * with status 1.
 */
#include "commands/JobControlArgs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "coremz/api/JobControlCommand.h"
#include "coremz/runtime/debug.h"

namespace jobctl {

namespace {
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
}

const char *const kNotConfirmed =
    "The central manager decides which steps you may change and does not confirm what it did; "
    "mzq shows the outcome.";

// No operands is a success with both lists null. A refused identifier gives false, also with both
// null, after GetProcs has printed its message.
bool toStepsAndJobs(const std::vector<char *> &words, char **&steps, char **&jobs) {
    steps = jobs = nullptr;
    if (words.empty()) return true;
    std::vector<char *> cursor_words(words);
    // GetProcs walks until a null word, which the operand vector lacks, so a copy of the pointers
    // gets one.
    cursor_words.push_back(nullptr);
    char **cursor = cursor_words.data();
    PROC_ID *ids = nullptr;
    if (!GetProcs(&cursor, &ids)) return false;
    CreateSteplistJoblist(&steps, &jobs, ids);
    // Only the record array is freed; the host texts it points at are kept by the process.
    free(ids);
    return true;
}

bool clusterWord(const char *program, const char *word) {
    // A word that begins with '-' is taken as the next option, so "-X -u" counts as a missing
    // cluster.
    if (word == nullptr || *word == '\0' || *word == '-') {
        dprintfx(MSG, 5, 6,
                 "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", program);
        return false;
    }
    // The whole word is compared, case included, so only exactly "all" or "any" is refused here.
    // Ending the command is left to the caller.
    if (strcmp(word, "all") == 0 || strcmp(word, "any") == 0) {
        dprintfx(MSG, 1, 141,
                 "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 program, word);
        return false;
    }
    return true;
}

void start(CmdFrontEnd &fe, int argc, char **argv, void (*usage)(const char *),
           void (*extended)(const char *)) {
    fe.checkArguments(argc, argv);
    // Only the program name was typed. This ends the command before the information options are
    // looked at.
    if (argc < 2) {
        usage(fe.program());
        CmdFrontEnd::fail(1);
    }
    fe.informationOptions(argc, argv, usage, extended);
}

void requireConfiguration(const JobControlCommand &cmd, const char *program) {
    if (cmd.configured()) return;
    dprintfx(MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", program);
    CmdFrontEnd::fail(1);
}

void requireAdministrator(const JobControlCommand &cmd, const char *program) {
    if (user_is_mz_administrator(cmd.process())) return;
    dprintfx(MSG, 1, 23,
             "%1$s: 2512-025 Only the Mirozen administrator is permitted to issue this command.\n",
             program);
    CmdFrontEnd::fail(1);
}

void sendAndReport(CmdFrontEnd &fe, JobControlCommand &cmd, CmdParms &parms, const char *program,
                   const char *cluster, bool quiet, const Report &report) {
    // QUIET applies only around the send; OUTPUT is back before anything is reported.
    fe.setDefault(CmdFrontEnd::QUIET);
    int rc =
        cluster != nullptr ? cmd.sendRemoteCommand(parms, cluster) : cmd.sendTransaction(parms);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    // Only an answer from another cluster is handled here; the local cluster by name and
    // NO_CLUSTER take the ordinary path below. Each message gets a newline unless it already ends
    // in one. With quiet, just the report's own not-sent text is left out.
    if (cluster != nullptr && !JobControlCommand::isThisMyLocalCluster(cluster) &&
        rc != JobControlCommand::NO_CLUSTER) {
        // The target cluster's answer: its messages, as they came.
        for (const std::string &m : cmd.remoteMessages())
            dprintfx(D_ALWAYS | D_NOHEADER, "%s%s", m.c_str(),
                     !m.empty() && m.back() == '\n' ? "" : "\n");
        // What follows is the failure path, so finish must not return.
        if (rc == JobControlCommand::SENT) fe.finish(0);
        if (rc == JobControlCommand::NOT_SENT)
            dprintfx(MSG, 60, 61,
                     "%1$s: The request for cluster %2$s was not taken by a schedd of this "
                     "cluster, or no answer came.\n",
                     program, cluster);
        if (!quiet)
            dprintfx(MSG, report.set, report.not_sent_number, report.not_sent_text, program);
        CmdFrontEnd::fail(1);
    }
    if (rc == JobControlCommand::SENT) {
        // The central manager takes the request before it looks at the
        // steps; it tells the command nothing of what it then did.
        if (!quiet) {
            dprintfx(MSG, report.set, report.sent_number, report.sent_text, program);
            dprintfx(D_ALWAYS | D_NOHEADER, "%1$s: %2$s\n", program, kNotConfirmed);
        }
        fe.finish(0);
    }
    // This and the refusal messages below are printed even with quiet. Control then runs on to the
    // not-sent text and status 1.
    if (rc == JobControlCommand::NO_CLUSTER) noCluster(program, cluster);
    if (rc == JobControlCommand::REFUSED) {
        if (report.administrators_only)
            dprintfx(MSG, 1, 23,
                     "%1$s: 2512-025 Only the Mirozen administrator is permitted to issue this "
                     "command.\n",
                     program);
        else
            dprintfx(MSG, 1, 43,
                     "%1$s: You are not authorized to issue this command. Only the owner of the "
                     "job or the Mirozen administrator may issue the %2$s command.\n",
                     program, program);
    }
    if (!quiet) dprintfx(MSG, report.set, report.not_sent_number, report.not_sent_text, program);
    CmdFrontEnd::fail(1);
}

void noCluster(const char *program, const char *cluster) {
    // cluster may be null, which must not reach a %s conversion, so an empty text stands in for
    // it.
    dprintfx(MSG, 60, 60,
             "%1$s: The cluster %2$s cannot be reached: this installation has no multicluster "
             "environment.\n",
             program, cluster != nullptr ? cluster : "");
}

char **invokingUser(const char *program) {
    struct passwd pw, *found = nullptr;
    char buf[1024];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both values are
    // tested.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
        dprintfx(MSG, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", program,
                 static_cast<int>(getuid()));
        return nullptr;
    }
    // The name lies in the local buffer, so it has to be copied into a list before the function
    // returns.
    return create_new_list(found->pw_name);
}

Selection::~Selection() {
    free_list(users);
    free_list(hosts);
    free_list(typed_hosts);
}

// Keeps the lowest argument index at which a name list began: cursors at 2 and then 4 leave 2. The
// cursor must point into _argv, and names_at must start above every index. names_given is set even
// when no name follows, so a bare option still counts as a selection.
void Selection::noteAt(char **cursor) {
    int at = int(cursor - _argv);
    if (at < names_at) names_at = at;
    names_given = true;
}

// The flags are only ever set, so the caller initialises them. Any other code, a missing value
// included, gives false.
bool favourOptions(MzGetOpt &opts, bool &quiet, bool &unfavour) {
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        if (c == 'q')
            quiet = true;
        else if (c == 'u')
            unfavour = true;
        else
            return false;
    }
    return true;
}

// Consumes -h, -u and -X itself and keeps reading, so the caller sees only its other options or
// END.
int Selection::nextOwnOption(MzGetOpt &opts, const char *program, const char *&cluster,
                             bool &remote, void (*usage)(const char *)) {
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        switch (c) {
            case 'h':
                takeHosts(opts, true);
                break;
            case 'u':
                takeUsers(opts);
                break;
            case 'X':
                cluster = opts.value();
                if (!clusterWord(program, cluster)) {
                    usage(program);
                    CmdFrontEnd::fail(1);
                }
                remote = true;
                break;
            case MzGetOpt::MISSING:
                // Called only for its message about the missing cluster; the result does not
                // matter because the command ends.
                if (opts.letter() == 'X') clusterWord(program, nullptr);
                usage(program);
                CmdFrontEnd::fail(1);
            default:
                return c;
        }
    }
    return MzGetOpt::END;
}

void Selection::takeUsers(MzGetOpt &opts) {
    char **cur = opts.listCursor();
    noteAt(cur);
    // Without a name after the option an earlier list stays; with one, the new list replaces it.
    if (*cur != nullptr && (*cur)[0] != '-') {
        free_list(users);
        users = GetStrings(&cur);
    }
    // Hands back the cursor past the names taken, so that reading goes on after them.
    opts.resume(cur);
}

void Selection::takeHosts(MzGetOpt &opts, bool keep_typed) {
    char **cur = opts.listCursor();
    noteAt(cur);
    if (*cur != nullptr && (*cur)[0] != '-') {
        // GetHosts moves the cursor, so the start is saved to read the same words twice: once with
        // adjust 1 and once as they were typed, for a request to another cluster.
        char **again = cur;
        free_list(hosts);
        hosts = GetHosts(&cur, 1);
        if (keep_typed) {
            free_list(typed_hosts);
            typed_hosts = GetHosts(&again, 0);
        }
    }
    opts.resume(cur);
}

// Compares positions in the argument vector. With names_at 2, an identifier at index 4 is refused,
// while one at index 1, before the names, is allowed.
bool Selection::idsAfterNames(const std::vector<char *> &operands) const {
    for (char *w : operands)
        if (indexOf(_argc, _argv, w) > names_at) return true;
    return false;
}

void Selection::jobIds(const std::vector<char *> &operands, const char *program, char **&steps,
                       char **&jobs) const {
    if (idsAfterNames(operands)) {
        dprintfx(MSG, 1, 18,
                 "%1$s: 2512-019 Job ids must not be specified when host or user names are also "
                 "specified.\n",
                 program);
        CmdFrontEnd::fail(1);
    }
    if (!toStepsAndJobs(operands, steps, jobs)) CmdFrontEnd::fail(1);
}

void Selection::complete(const std::vector<char *> &operands, const char *program, bool remote,
                         const char *cluster, const char *official, void (*usage)(const char *),
                         const Defaults &defaults, char **&steps, char **&jobs) {
    jobIds(operands, program, steps, jobs);
    // The typed hosts are swapped in before empty lists are dropped, so that the null tests below
    // see the final lists.
    if (remote) useTypedHosts();
    dropEmpty();
    // Without this check the official name would be filled in below as the host of a request meant
    // for another cluster.
    if (remote && users != nullptr && hosts == nullptr &&
        !JobControlCommand::isThisMyLocalCluster(cluster)) {
        dprintfx(D_ALWAYS | D_NOHEADER, defaults.remote_needs_hosts, program);
        usage(program);
        CmdFrontEnd::fail(1);
    }
    // Identifiers are a complete selection, so no default user or host is added to them.
    if (!operands.empty()) return;
    if (!names_given) {
        dprintfx(MSG, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n",
                 program);
        usage(program);
        CmdFrontEnd::fail(1);
    }
    // Hosts alone select the invoking user on those hosts, and users alone select the official
    // host. A bare option with neither gets both defaults, unless users_need_hosts refuses it.
    if (users == nullptr) {
        if (defaults.users_need_hosts && hosts == nullptr) {
            usage(program);
            CmdFrontEnd::fail(1);
        }
        users = invokingUser(program);
        if (users == nullptr) CmdFrontEnd::fail(1);
    }
    if (hosts == nullptr) hosts = create_new_list(official);
}

void Selection::useTypedHosts() {
    free_list(hosts);
    hosts = typed_hosts;
    // Ownership has moved to hosts; without this the destructor would free the list twice.
    typed_hosts = nullptr;
}

void Selection::dropEmpty() {
    if (absent(hosts)) {
        free_list(hosts);
        hosts = nullptr;
    }
    if (absent(users)) {
        free_list(users);
        users = nullptr;
    }
}

// Compares pointers, not texts, so the same word typed twice gives two different positions. The
// word must be one of argv's own pointers, otherwise the result is -1.
int indexOf(int argc, char **argv, const char *word) {
    for (int i = 0; i < argc; i++)
        if (argv[i] == word) return i;
    return -1;
}

}  // namespace jobctl
