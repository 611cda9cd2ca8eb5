// What the job-control commands (mzcancel, mzhold, mzprio, mzfavorjob,
// mzfavoruser) share on their command lines: the job list as step and job
// ids, the -X word, the invoking user as a default user list, and where a
// word stands on the command line.
#ifndef COMMANDS_JOBCONTROLARGS_H
#define COMMANDS_JOBCONTROLARGS_H

#include <vector>

class CmdFrontEnd;
class CmdParms;
class JobControlCommand;
class MzGetOpt;

namespace jobctl {

// The user and host selection of mzcancel and mzhold: the lists of -u,
// -h (and mzcancel's -f), where the first of them stood, and the job-list
// words.
class Selection {
  public:
    Selection(int argc, char **argv) : _argc(argc), _argv(argv), names_at(argc) {}
    ~Selection();
    Selection(const Selection &) = delete;
    Selection &operator=(const Selection &) = delete;

    // At a -u option of opts: its words become the user list.
    void takeUsers(MzGetOpt &opts);
    // At a -h (or -f) option: its words, completed, become the host list;
    // with keep_typed also the host list as typed.
    void takeHosts(MzGetOpt &opts, bool keep_typed);
    // True when a job-list word stands after the first -u, -h or -f.
    bool idsAfterNames(const std::vector<char *> &operands) const;
    // The job list as step and job ids; exits 1 after 2512-019 for a job
    // id after the names, or after 2512-232 for a word that is no id.
    void jobIds(const std::vector<char *> &operands, const char *program, char **&steps,
                char **&jobs) const;
    // After the options of mzcancel and mzhold: the job list as step and
    // job ids (as jobIds does), with -X (remote) the typed host list, empty
    // lists dropped. A user list without a host list for another cluster
    // prints remote_needs_hosts; without a job list, neither names nor ids
    // prints 2512-282; both then print the usage and exit 1. Without a job
    // list the user list defaults to the invoking user (with
    // users_need_hosts only when a host list was given, else the usage and
    // exit 1) and the host list to official, this machine.
    struct Defaults {
        const char *remote_needs_hosts;
        bool users_need_hosts;
    };
    void complete(const std::vector<char *> &operands, const char *program, bool remote,
                  const char *cluster, const char *official, void (*usage)(const char *),
                  const Defaults &defaults, char **&steps, char **&jobs);
    // With -X the typed host list replaces the completed one.
    void useTypedHosts();
    // Empty lists count as absent.
    void dropEmpty();

    // The next option of opts that is the command's own (MzGetOpt::END
    // after the last), taking on the way the ones mzcancel and mzhold
    // share: -h, -u and -X (its value into cluster, remote set). A cluster
    // word refused or a value missing prints the usage and exits 1.
    int nextOwnOption(MzGetOpt &opts, const char *program, const char *&cluster, bool &remote,
                      void (*usage)(const char *));

    bool names_given = false;
    char **users = nullptr, **hosts = nullptr, **typed_hosts = nullptr;

  private:
    void noteAt(char **cursor);
    int _argc;
    char **_argv;
    int names_at;  // the first word of the first -u, -h or -f
};

// The words as the step ids (host.job.step) and the job ids (host.job);
// false after 2512-232 for a word that is neither. The lists are freed with
// free_list.
bool toStepsAndJobs(const std::vector<char *> &words, char **&steps, char **&jobs);

// A -X value: false after 2512-284 (none) or the reserved-word message
// ("all", "any"); the caller then prints its usage and exits 1.
bool clusterWord(const char *program, const char *word);

// The start of every job-control command: the argument check, no
// argument (the short usage, exit 1), and -?, -H, -v (exit 0).
void start(CmdFrontEnd &fe, int argc, char **argv, void (*usage)(const char *),
           void (*extended)(const char *));
// The options of mzfavorjob and mzfavoruser: -q (quiet) and -u (take the
// favour back); false at any other letter (the command prints its usage and
// exits 1).
bool favourOptions(MzGetOpt &opts, bool &quiet, bool &unfavour);

// 2512-023 and exit 1 when the command object found no configuration.
void requireConfiguration(const JobControlCommand &cmd, const char *program);
// 2512-025 and exit 1 for a user the configuration does not name as an
// administrator (advisory: the central manager decides from the identity).
void requireAdministrator(const JobControlCommand &cmd, const char *program);

// What a command says about its send: its catalog set, the sent and not
// sent messages (numbers and default texts), and whether a refusal means
// the requester is no administrator (else: neither owner nor
// administrator).
// The line after a sent message: the central manager answers a job-control
// request before it looks at the steps.
extern const char *const kNotConfirmed;

struct Report {
    int set;
    int sent_number;
    const char *sent_text;
    int not_sent_number;
    const char *not_sent_text;
    bool administrators_only;
};

// Sends parms to the central manager (of cluster, when given), with what
// the library logs meanwhile kept from the user, and reports the result:
// exit 0 when it was taken, 1 otherwise. -q silences only the sent and
// not-sent messages.
[[noreturn]] void sendAndReport(CmdFrontEnd &fe, JobControlCommand &cmd, CmdParms &parms,
                                const char *program, const char *cluster, bool quiet,
                                const Report &report);

// The message for a -X cluster that cannot be reached (no multicluster
// environment).
void noCluster(const char *program, const char *cluster);

// The invoking user's login name as a one-name list; null after 2512-230.
char **invokingUser(const char *program);

// A list that is null or whose first entry is the end.
inline bool absent(char **list) { return list == nullptr || list[0] == nullptr; }

// The position of word (a pointer into argv) on the command line; -1 when
// it is not one of argv's words.
int indexOf(int argc, char **argv, const char *word);

}  // namespace jobctl

#endif
