// Builds the job objects from a parsed job command file: the Job with its
// credential and environments, one JobStep per queue statement with its
// settings, limits, adapter requirements, nodes and tasks. Every value of
// the ParsedJob lands in a field; what the file does not give takes the
// defaults below.
//
// The job's owner is always the submitting process (its real user and
// group ids, looked up in the system databases); no statement of the file
// can change it.
//
// Defaults: input, output and error "/dev/null"; initial directory the
// submit directory; shell the user's login shell; user priority 50;
// notification, checkpoint and restart as the parser leaves them; machine
// order by machine priority; SMT as it is. A limit the file does not give
// stays unset (-1); "unlimited" becomes MzLimit::UNLIMITED.
//
// Numbering where the file's words and the step settings differ: the job
// type becomes the step mode (0 serial, 1 parallel and MPICH, 3 NQS,
// 4 Zorbane; MPICH also sets StepVars::FLAG_MPICH); the Zorbane connection
// becomes 0 mesh, 1 torus, 3 prefer torus; large pages 0 no, 1 yes,
// 2 mandatory.
//
// Environment statement: entries separated by ";", each "NAME=value" (set),
// "$NAME" (copy the variable from the submitting process), "!NAME" (drop
// it) or "COPY_ALL" (copy every variable of the submitting process); later
// entries win. Any other entry is refused.
#ifndef COREMZ_JCFJOBBUILDER_H
#define COREMZ_JCFJOBBUILDER_H

#include <ctime>

#include "coremz/jcf/JcfError.h"
#include "coremz/jcf/JcfParsedJob.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/string.h"

class JcfJobBuilder {
  public:
    JcfJobBuilder();

    // What the submitting side knows that the file does not say. Empty
    // texts and a zero time are filled from the process when building.
    string submit_host;      // default: the host name
    string submit_dir;       // default: the working directory
    string schedd_host;      // the schedd that numbered the job, if known
                             // (also the submitting schedd)
    int number = 0;          // the job number, if known (also the queue key)
    string jcf_text;         // the file as read
    string monitor_program;  // the program the schedd runs as steps end
    string monitor_arg;
    time_t now = 0;  // submission time; default: the clock
    // The environment COPY_ALL and "$NAME" read; default: the process's.
    char **environment = nullptr;
    // Whether the cluster checkpoints through the Quiescor product
    // (QUIESCOR_ENABLEMENT): a parallel step that is not MPICH and whose
    // checkpoint is yes or interval is then marked for it
    // (StepVars::FLAG_QUIESCOR_CKPT), and takes virtual addresses when it
    // starts.
    bool quiescor = false;

    // A new job holding one reference for the caller, or null with err
    // set (nothing is left allocated then).
    Job *build(const ParsedJob &parsed, JcfError &err);

    // Reads and parses the file, then builds the job from it; jcf_text is
    // the file's text. The parse result is copied to *parsed when given.
    Job *buildFile(const char *path, JcfError &err, ParsedJob *parsed = nullptr);

    // The environment of one step from its statement (see above).
    static bool buildEnvironment(const string &statement, char **from, Vector<string> &env,
                                 string &why);
};

// Copies the standard input into a new temporary job command file (mode
// 0600, created exclusively). Returns its name, allocated with malloc, or
// null on failure (nothing is left behind then).
char *write_stdin();

// Removes a file that write_stdin made. 0 on success, -1 otherwise.
int rm_temp_file(const char *name);

#endif
