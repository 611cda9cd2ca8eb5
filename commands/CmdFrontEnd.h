// The skeleton every command runs around its own work: its printers and the
// catalog, the character check of the arguments, the information options,
// the process object with its configuration, the -X cluster option and the
// end.
//
//     CmdFrontEnd fe("mzhold", CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
//     fe.checkArguments(argc, argv);                  // 2512-297, exit 1
//     fe.informationOptions(argc, argv, usage, help); // -?, -H, -v: exit 0
//     if (!fe.processObject()) fe.fail(1);            // after 2512-023
//     ...
//     fe.finish(rc);
//
// Refusals and failures write their message and exit at once; finish
// releases the printers first. Checks made here (an administrator check
// included) are for the messages only: the daemons decide from the
// connection's identity.
#ifndef COMMANDS_CMDFRONTEND_H
#define COMMANDS_CMDFRONTEND_H

#include "coremz/runtime/string.h"
#include "util/SimpleVector.h"

// The paragraphs the commands' extended help texts share, to be joined with
// each command's own into the one catalog message it prints: -?, -H and -v;
// -q; -X; the job list.
#define MZ_HELP_INFORMATION                                                                      \
    "\n\t-?  Provides a short usage message.\n\n\t-H  Provides extended help "                   \
    "information.\n\n\t-v  Outputs the name of the command, release number, service level,\n\t " \
    "   service level date, and operating system used to build the command."
#define MZ_HELP_QUIET "\n\n\t-q  Specifies quiet mode: print no messages other than error messages."
#define MZ_HELP_CLUSTER \
    "\n\n\t-X cluster_name\n\t    The request is performed in the named remote cluster."
#define MZ_HELP_JOBLIST                                                                          \
    "\n\n\tjoblist\n\t    Is a blank-delimited list of jobs of the form host.jobid.stepid.\n\t " \
    "   host defaults to the local machine, jobid is required, stepid\n\t    defaults to all "   \
    "steps of the job.\n"

class ApiProcess;
class Printer;

// Whether the invoking user is in the cluster's administrator list of the
// configuration the process read (0 without one). Advisory only: it lets a
// command say early that a request will be refused; the daemons decide from
// the connection's MUNGE identity.
int user_is_mz_administrator(ApiProcess *process);

class CmdFrontEnd {
  public:
    // Printers a command makes.
    enum { OUTPUT = 1, QUIET = 2, ERROR = 4 };
    // The version line's fixed values.
    static const char *const RELEASE;
    static const char *const BUILD_NAME;
    static const char *const RELEASE_DATE;
    static const char *const BUILD_OS;
    static const int BUILD_NUMBER;

    // Sets the program name, makes the printers, opens "miroz.cat" on each
    // and makes the output printer the default.
    CmdFrontEnd(const char *program, int printers);
    ~CmdFrontEnd();
    const char *program() const { return _program.data(); }

    // Refuses an argument vector holding a character outside ASCII
    // (2512-297); exits with status.
    void checkArguments(int argc, char **argv, int status = 1);

    typedef void (*UsageFn)(const char *program);
    // Answers the first of -?, -H and -v on the command line (each may
    // stand in a group of letters; other words are passed over): the short
    // usage, the extended usage or the version line, then exit status 0
    // (question_status for -?).
    void informationOptions(int argc, char **argv, UsageFn usage, UsageFn extended,
                            int question_status = 0);
    static void versionLine(const char *program);
    // At option letter c of a command's own parsing: '?', 'H' and 'v' print
    // the short usage, the extended usage or the version line and exit with
    // status 0; any other letter returns.
    void informationLetter(int c, UsageFn usage, UsageFn extended);
    // The same for the commands that answer -? before their own parsing
    // (usageOnQuestion), where getopt's '?' is an unknown option: 'H'
    // prints extended() and 'v' the version line, each then exit status 0;
    // any other letter returns.
    template <class Extended>
    void helpOrVersionLetter(int c, Extended extended) {
        if (c == 'H') {
            extended();
            finish(0);
        }
        if (c == 'v') {
            versionLine(program());
            finish(0);
        }
    }
    // For the commands that answer -? before their own option parsing: a
    // word from argv[from] on that begins with "-?" prints usage() and exits
    // with status 0.
    template <class Usage>
    void usageOnQuestion(int argc, char **argv, Usage usage, int from = 0) {
        if (questionAsked(argc, argv, from)) {
            usage();
            finish(0);
        }
    }
    static bool questionAsked(int argc, char **argv, int from);

    // The opening of a command that needs its configuration from the start:
    // checkArguments, informationOptions, then processObject (exit 1 when
    // there is no configuration).
    void openWithConfiguration(int argc, char **argv, UsageFn usage, UsageFn extended);

    // Makes the process object, which reads the configuration (with the
    // quiet printer as the default while it does, when there is one; the
    // output printer is the default afterwards). False (after 2512-023)
    // when no configuration could be read.
    bool processObject();
    ApiProcess *process() const { return _process; }
    // The process object's start-up check, when it holds one: a negative
    // result ends the command with status (the check has said why).
    void startupCheck(int status = 1);

    // -X in its one-cluster form: false after 2512-284 (no name) or the
    // reserved-word message ("all", "any"); the caller prints the usage and
    // exits 1.
    bool oneCluster(const char *name);
    // -X in its list form: the names from the cursor into clusters, through
    // GetClusters. False after "No multicluster environment found." when
    // the local cluster has none (the caller exits 0).
    bool clusterList(char ***cursor, SimpleVector<string> &clusters);

    // Registers the allocators of the objects a command decodes: the
    // cluster attribute (type 76), whose machine set looks machines up.
    static void registerAllocators();

    void setDefault(int printer);
    // Makes no printer the default, releases the printers and exits.
    [[noreturn]] void finish(int status);
    // Exits at once, printers as they are.
    [[noreturn]] static void fail(int status);

  private:
    string _program;
    Printer *_output = nullptr;
    Printer *_quiet = nullptr;
    Printer *_error = nullptr;
    ApiProcess *_process = nullptr;
};

#endif
