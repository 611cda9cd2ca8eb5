// What the job-control commands (mzcancel, mzhold, mzprio, mzfavorjob,
// mzfavoruser) share on their command lines: the job list as step and job
// ids, the -X word, the invoking user as a default user list, and where a
// word stands on the command line.
#ifndef COMMANDS_JOBCONTROLARGS_H
#define COMMANDS_JOBCONTROLARGS_H

#include <vector>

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
    // With -X the typed host list replaces the completed one.
    void useTypedHosts();
    // Empty lists count as absent.
    void dropEmpty();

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
