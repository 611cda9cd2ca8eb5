// mzpreempt: preempts running job steps, or resumes (-r) steps preempted
// before, chosen by a job list or by users and hosts; one request to the
// central manager, which decides from the connection's identity whether
// the requester (an administrator) may.
//
//   mzpreempt -? | -H | -v | [-q] [-r | -m method]
//             { [-u userlist] [-h hostlist] | [joblist] }
#include <cstdlib>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "commands/ScaleAcrossRefusal.h"
#include "coremz/api/MzPreempt.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/AdminParms.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const program = "mzpreempt";
// Every refusal and failure of this command.
const int FAILED = 255;

void usage(const char *) {
    dprintfx(MSG, 39, 2,
             "Usage: mzpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] "
             "[-h hostlist] | [joblist] }\n");
}

void extended(const char *p) {
    usage(p);
    dprintfx(
        MSG, 39, 3,
        MZ_HELP_INFORMATION MZ_HELP_QUIET
        "\n\n\t-r  Resumes preempted job steps. Valid only for steps preempted with\n\t    the "
        "suspend method.\n\n\t-m method\n\t    The preempt method, one of: su  suspend (the "
        "default); vc  vacate;\n\t    rm  remove; sh  system hold; uh  user hold.\n\n\t-u "
        "userlist\n\t    Is a blank-delimited list of users. With -h only those users' jobs\n\t    "
        "on the machines in the hostlist are preempted; alone, only their\n\t    jobs on the "
        "machine that issues the command.\n\n\t-h hostlist\n\t    Is a blank-delimited list of "
        "machines. All jobs on them are\n\t    preempted, further selected by -u when it is given; "
        "with -h alone\n\t    only the jobs the invoking user submitted." MZ_HELP_JOBLIST);
}

[[noreturn]] void usageExit() {
    usage(program);
    CmdFrontEnd::fail(FAILED);
}

// The words of a -u or -h list; usage and exit when there are none.
char **takeList(MzGetOpt &opts, char **old) {
    char **cur = opts.listCursor();
    char **list = GetStrings(&cur);
    opts.resume(cur);
    free_list(old);
    if (list == nullptr || list[0] == nullptr) usageExit();
    return list;
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv, FAILED);
    // -? exits 1 for this command.
    fe.informationOptions(argc, argv, usage, extended, 1);
    fe.setDefault(CmdFrontEnd::QUIET);
    bool configured = fe.processObject();
    fe.setDefault(CmdFrontEnd::OUTPUT);
    if (!configured) CmdFrontEnd::fail(FAILED);
    refuseOnMainScaleAcross(program, FAILED);

    bool quiet = false;
    int selecting = 0;
    MzPreemptRecord record = {MZ_PREEMPT_REQUEST, MZ_PREEMPT_DEFAULT, nullptr, nullptr, nullptr};
    MzGetOpt opts(argc, argv, "qrm:h*u*");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'r':
                record.request_type = MZ_RESUME_REQUEST;
                selecting++;
                break;
            case 'm':
                selecting++;
                record.method = preemptMethodEnum(opts.value());
                if (record.method < 0) usageExit();
                break;
            case 'h':
                selecting++;
                record.hosts = takeList(opts, record.hosts);
                break;
            case 'u':
                selecting++;
                record.users = takeList(opts, record.users);
                break;
            default:
                usageExit();
        }
    }
    if (!opts.operands().empty()) {
        selecting++;
        std::vector<char *> words(opts.operands());
        words.push_back(nullptr);
        char **cur = words.data();
        record.jobs = GetStrings(&cur);
    }
    if (selecting == 0) usageExit();

    MzPreemptRecord *records[] = {&record, nullptr};
    MzError *err = nullptr;
    // What the library logs while it asks is not for the user: the error
    // object carries what went wrong.
    fe.setDefault(CmdFrontEnd::QUIET);
    int rc = mz_preempt_jobs(340, &err, records);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    free_list(record.users);
    free_list(record.hosts);
    free_list(record.jobs);
    if (rc != 0) {
        free(mz_error(&err, 1));
        if (!quiet) dprintfx(MSG, 1, 79, "%1$s: request has not been sent to Mirozen.\n", program);
        // Any failure, whatever its code, exits non-zero.
        fe.finish(FAILED);
    }
    delete err;
    if (!quiet) dprintfx(MSG, 1, 78, "%1$s: request has been sent to Mirozen.\n", program);
    fe.finish(0);
}
