// mzsubmit: submits one job command file (or a job command file typed on
// standard input, "-") through the core library's submit call and reports
// the job's identifier.
//
//   mzsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]
//
// The caller's MZ_CLUSTER_LIST and MZ_CLUSTER_OPTION are cleared before the
// call; -S sets MZ_CLUSTER_OPTION to scale_across; -X hands the clusters
// named to the call as MZ_CLUSTER_LIST where this machine's cluster belongs
// to a multicluster environment, and is refused with a message elsewhere.
// A job for another cluster is followed until it has reached it: the
// submit call returns once the outbound schedd's last answer has come; the
// answers before it are shown (not with -q) ahead of the job's line, a
// failure as the reason the job was not submitted.
//
// Exit status: 0 when the job was submitted; 3 when the submit call could
// not confirm it (the job may be queued, or on its way to another cluster
// when its last answer did not come); 1 for a usage error or a refused
// option; else the low eight bits of the failed result, and 1 where those
// are 0, so that a failure never exits 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "commands/CmdFrontEnd.h"
#include "commands/JobDump.h"
#include "commands/StepWaiter.h"
#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/jcf/JcfJobBuilder.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;

void usage(const char *program) {
    dprintfx(MSG, 2, 19,
             "%1$s: Usage: mzsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] "
             "[<cmdfile> | -]\n",
             program);
}

void extended(const char *program) {
    dprintfx(MSG, 2, 144,
             "%1$s: Usage: mzsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] "
             "[<cmdfile> | -]\n\n\t        Options:\n\n\t        -H  Provides extended help "
             "information.\n\n\t        -?  Provides a short usage message.\n\n\t        -v  "
             "Outputs the name of the command, release number, service level,\n\t        service "
             "level date, and operating system used to build the command.\n\n\t        -q  "
             "Specifies quiet mode: print no messages other than error messages.\n\n\t        -S  "
             "Specifies that the job is a scale-across job and should be scheduled to \n\t        "
             "run on a set of resources from multiple clusters.\n\n\t        -s  Specifies that "
             "the mzsubmit command will not exit until all steps of the \n\t        job have "
             "completed.\n\n\t        -X  Specifies a blank-delimited list of cluster names or "
             "\n\t        the reserved word, any.\n\t        where:\n\t        - a single cluster "
             "name indicates that the job is \n\t        to be submitted to that cluster.\n\t     "
             "   - a list of multiple cluster names indicates that the\n\t        job is be "
             "submitted to one of the clusters specified\n\t        with the installation exit "
             "CLUSTER_METRIC\n\t        choosing from the list.\n\t        - the reserved word, "
             "any, indicates that the job\n\t        is to be submitted to any cluster defined by "
             "the\n\t        installation exit CLUSTER_METRIC.\n\n\t        cmdfile\n\n\t        "
             "Is the name of the job command file containing Mirozen commands.\n\n\t        -   "
             "Specifies that Mirozen commands that would normally be in the\n\t        job command "
             "file are read from stdin. When entry is complete, press\n\t        Ctrl-D to end the "
             "input.\n\n\t        mzsubmit submits a job to Mirozen to be dispatched based upon "
             "job\n\t        requirements in the job command file.\n\n\t        You can submit "
             "both Mirozen jobs and NQS jobs. To submit NQS jobs,\n\t        the job command file "
             "must contain the shell script to be submitted to\n\t        the NQS node.\n\n",
             program);
}

// "-" alone, or "-" followed by a blank or a newline: read standard input.
// Whether this machine's cluster belongs to a multicluster environment.
bool has_multicluster() {
    ApiProcess *process = ApiProcess::create(0);
    try {
        ApiProcess::reconfig(process, 0);
    } catch (const MzError &) {
        return false;
    }
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, "has_multicluster");
    if (!cl || !cl->multicluster) return false;
    return bool(RefHolder<MzMCluster>::adopt(cl->getMCluster(), "has_multicluster"));
}

bool isStdinWord(const char *w) {
    return w[0] == '-' && (w[1] == '\0' || w[1] == ' ' || w[1] == '\n');
}

// A failed result as an exit status that is never 0.
int failureStatus(int rc) {
    int low = rc & 0xff;
    return low != 0 ? low : 1;
}

// The information options (-v, -H, -?) are read first, before the
// argument count: each writes its text and ends the command.
void informationOptions(CmdFrontEnd &fe, const char *program, int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (w[0] != '-') continue;
        if (w[1] == 'v') {
            fe.setDefault(CmdFrontEnd::OUTPUT);
            CmdFrontEnd::versionLine(program);
            fe.finish(0);
        }
        if (w[1] == 'H') {
            extended(program);
            fe.finish(0);
        }
        if (w[1] == '?') {
            usage(program);
            fe.finish(0);
        }
        if (w[1] == 'p' && w[2] == '\0') i++;
    }
}

// What the command line asks for.
struct SubmitArgs {
    const char *file = nullptr;
    bool read_stdin = false, quiet = false, dump = false, wait = false, scale = false;
    bool cluster_given = false;
    string cluster_list;
    int cluster_count = 0;
};

// The options and the job command file; a usage error ends the command.
SubmitArgs parseArgs(CmdFrontEnd &fe, const char *program, int argc, char **argv) {
    SubmitArgs a;
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (w[0] != '-') {
            if (a.file != nullptr) {
                usage(program);
                fe.finish(1);
            }
            a.file = w;
            continue;
        }
        if (isStdinWord(w)) {
            a.read_stdin = true;
            continue;
        }
        switch (w[1]) {
            case 'P':
                a.dump = true;
                continue;
            case 'S':
                a.scale = true;
                continue;
            case 'q':
                a.quiet = true;
                continue;
            case 's':
                a.wait = true;
                continue;
            case 'X':
                break;
            default:
                usage(program);
                fe.finish(1);
        }
        // -X: the names that follow, up to the job command file (the last
        // word) or a word that ends them ("-", -q, -P). It ends the parse.
        a.cluster_given = true;
        if (a.file != nullptr || i + 1 >= argc) {
            usage(program);
            fe.finish(1);
        }
        for (int j = i + 1; j < argc; j++) {
            const char *name = argv[j];
            if (name[0] == '-') {
                if (isStdinWord(name))
                    a.read_stdin = true;
                else if (name[1] == 'q')
                    a.quiet = true;
                else if (name[1] == 'P')
                    a.dump = true;
                else {
                    usage(program);
                    fe.finish(1);
                }
                break;
            }
            if (j + 1 >= argc) {
                a.file = name;
                break;
            }
            a.cluster_list += name;
            a.cluster_list += " ";
            a.cluster_count++;
        }
        break;
    }
    // A -X that names no cluster is a usage error, not the local cluster.
    if (a.cluster_given && a.cluster_count == 0) {
        usage(program);
        fe.finish(1);
    }
    if (a.file == nullptr && !a.read_stdin) {
        usage(program);
        fe.finish(1);
    }
    return a;
}

// The clusters of -X: put in the environment for the submit call, or a
// refusal where the installation has no multicluster environment.
void clusterOption(CmdFrontEnd &fe, const char *program, SubmitArgs &a) {
    static string cluster_env;
    if (a.cluster_given && has_multicluster()) {
        // The submit call reads the clusters asked for from the
        // environment, in place of the file's cluster_list.
        a.cluster_list.strip();
        cluster_env = string("MZ_CLUSTER_LIST=") + a.cluster_list;
        putenv(const_cast<char *>(cluster_env.data()));
    } else if (a.cluster_given) {
        dprintfx(MSG, 2, 230,
                 "%1$s: Submitting to another cluster (-X %2$s) needs a multicluster "
                 "environment, which this installation does not have.\n",
                 program, a.cluster_list.data());
        dprintfx(MSG, 2, 20, "%1$s: 2512-051 This job has not been submitted to Mirozen.\n",
                 program);
        fe.finish(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe("mzsubmit", CmdFrontEnd::OUTPUT | CmdFrontEnd::ERROR);
    fe.setDefault(CmdFrontEnd::ERROR);
    const char *program = fe.program();

    informationOptions(fe, program, argc, argv);
    if (argc < 2 || argc > 10) {
        usage(program);
        fe.finish(1);
    }

    // The caller's cluster variables are never used.
    static char clear_list[] = "MZ_CLUSTER_LIST=";
    static char clear_option[] = "MZ_CLUSTER_OPTION=";
    putenv(clear_list);
    putenv(clear_option);

    SubmitArgs a = parseArgs(fe, program, argc, argv);
    clusterOption(fe, program, a);
    const char *file = a.file;
    const bool read_stdin = a.read_stdin, quiet = a.quiet, dump = a.dump, wait = a.wait,
               scale = a.scale;

    char *temp = nullptr;
    if (read_stdin) {
        temp = write_stdin();
        if (temp == nullptr) fe.finish(255);
        if (!quiet) {
            fe.setDefault(CmdFrontEnd::OUTPUT);
            dprintfx(MSG, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", program,
                     temp);
            fe.setDefault(CmdFrontEnd::ERROR);
        }
        file = temp;
    }

    int rc = 0;
    static char scale_option[] = "MZ_CLUSTER_OPTION=scale_across";
    if (scale && putenv(scale_option) != 0) {
        dprintfx(MSG, 2, 229, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", program,
                 "MZ_CLUSTER_OPTION");
        rc = -1;
    }

    // Wait mode: the listening socket is open before the submit call, so a
    // step that ends at once is not missed.
    StepWaiter waiter;
    string notifier;
    if (wait && rc == 0) {
        if (!waiter.open(program)) rc = -1;
        notifier = StepWaiter::notifierProgram();
    }

    JobManagement *jm = nullptr;
    Job *job = nullptr;
    MzError *err = nullptr;
    if (rc == 0)
        rc = mz_submit_xtnd(const_cast<char *>(file), &jm, &job,
                            wait ? const_cast<char *>(notifier.data()) : nullptr,
                            wait ? const_cast<char *>(waiter.endpoint.data()) : nullptr, 10,
                            nullptr, &err, 1);

    if (err != nullptr) {
        if (!quiet) {
            fe.setDefault(CmdFrontEnd::OUTPUT);
            err->explain(0, 1);
        }
        fe.setDefault(CmdFrontEnd::ERROR);
        err->explain(1, 1);
        delete err;
    }
    fe.setDefault(CmdFrontEnd::ERROR);

    int status = 0;
    if (rc == MZ_SUBMIT_UNCONFIRMED) {
        dprintfx(MSG, 2, 233,
                 "%1$s: The submission of this job could not be confirmed; it may have been "
                 "queued.\n",
                 program);
        status = MZ_SUBMIT_UNCONFIRMED;
    } else if (rc != 0 || job == nullptr) {
        dprintfx(MSG, 2, 20, "%1$s: 2512-051 This job has not been submitted to Mirozen.\n",
                 program);
        status = failureStatus(rc != 0 ? rc : -1);
    } else {
        // The dump comes before the message and is not silenced by -q.
        if (dump) {
            jobdump::printJob(std::cout, *job);
            std::cout.flush();
        }
    }
    if (status == 0 && rc == 0 && job != nullptr && !quiet) {
        int steps = job->stepCount();
        fe.setDefault(CmdFrontEnd::OUTPUT);
        if (steps < 2)
            dprintfx(MSG, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", program,
                     job->schedd_host.data(), job->number);
        else
            dprintfx(MSG, 2, 3,
                     "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n",
                     program, job->schedd_host.data(), job->number, steps);
    }

    int steps = (status == 0 && rc == 0 && job != nullptr) ? job->stepCount() : 0;
    delete jm;
    if (temp != nullptr) {
        rm_temp_file(temp);
        free(temp);
    }
    if (wait && status == 0 && rc == 0 && !waiter.waitFor(steps, program)) status = 255;
    fe.finish(status);
}
