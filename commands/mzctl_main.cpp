// mzctl: the administrators' command for the daemons. It starts the master
// on this machine, on a named machine (-h) or on every machine of the
// cluster (-g) through the remote shell program MZ_RSH_COMMAND, shows the
// masters' versions, and sends the control operations to the masters (or
// a purge to the schedds), reporting per host.
//
//   mzctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>
//
// Exit status 0; 1 when any host reported an error or the command was
// refused; 22 when the class check refuses the classes of a class drain or
// resume. Every message goes to standard output.
//
// Words forwarded to a remote shell are quoted for it one by one, so the
// remote side gets each word as it was typed; the caller's LANG is
// forwarded only when it is a plain locale name. The remote shell program
// trusts the hosts it reaches: choose MZ_RSH_COMMAND accordingly.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "coremz/api/ControlCommand.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/CtlParms.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
bool quiet = false;

void shortUsage(const char *program) {
    dprintfx(MSG, 8, 7, "%1$s: Usage: mzctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n",
             program);
}

void longUsage(const char *program) {
    if (quiet) return;
    dprintfx(MSG, 8, 16,
             "%1$s: Usage: mzctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\t\t        "
             "\n\t-H means \"display usage\"\n\t\t        \t-v means \"display command "
             "version\"\n\t\t        \t-q means \"display error messages only\"\n\t\t        \t-g "
             "means \"send command to all machines in the cluster\"\n\t\t        \t-h means "
             "\"send command to <hostname>\"\n\t\t        \n\tWhere <keyword> is one of\n\t\t     "
             "   \t\t\"version\"\n\t\t        \t\t\"start [drained]\"\n\t\t        "
             "\t\t\"stop\"\n\t\t        \t\t\"recycle\"\n\t\t        \t\t\"reconfig\"\n\t\t       "
             " \t\t\"dumplogs\"\n\t\t        \t\t\"flush\"\n\t\t        \t\t\"suspend\"\n\t\t    "
             "    \t\t\"drain [schedd | startd [<classlist> | allclasses]]\"\n\t\t        "
             "\t\t\"resume [schedd | startd [<classlist> | allclasses]]\"\n\t\t        "
             "\t\t\"purge <machinelist>\"\n\t\t        \t\t\"capture <eventname>\"\n",
             program);
}

void ignore(int) {}

// The name completed to the host's full name when the resolver knows it.
std::string fullHostname(const char *name) {
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res != nullptr) {
        std::string full = res->ai_canonname != nullptr ? res->ai_canonname : name;
        freeaddrinfo(res);
        return full;
    }
    return name;
}

// One word quoted for a POSIX shell: inside single quotes, a quote as '\''.
std::string shellQuoted(const std::string &w) {
    std::string q = "'";
    for (char c : w) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

bool plainLocale(const char *lang) {
    if (lang == nullptr || *lang == '\0') return false;
    for (const char *p = lang; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr("_.@-", *p) == nullptr) return false;
    return true;
}

// Runs the program with its arguments (no shell) and waits for it; -1 when
// it could not be started, else its wait status. With close_all the child
// closes descriptors 3 to 255 first.
int runAndWait(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        close(p[0]);
        for (int fd = 3; fd < 256; fd++)
            if (fd != p[1]) close(fd);
        execv(args[0], args.data());
        char failed = 1;
        if (write(p[1], &failed, 1) < 0) _exit(127);
        _exit(127);
    }
    close(p[1]);
    char failed = 0;
    bool exec_failed = read(p[0], &failed, 1) == 1;
    close(p[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return exec_failed ? -1 : st;
}

void pauseBetweenHosts() {
    struct timespec t = {0, 100000000};
    nanosleep(&t, nullptr);
}

// The target of -h or -g.
struct CtlOptions {
    std::string host;
    bool global = false, host_given = false;
};

// The -h, -g and -q options; the information options write their text
// and end the command, as a usage error does.
CtlOptions parseOptions(CmdFrontEnd &fe, const char *program, int argc, char **argv) {
    CtlOptions o;
    // -h and -g exclude each other: 2512-039, the short usage, status 1.
    auto incompatible = [&](const char *given, const char *other) {
        dprintfx(MSG, 1, 36,
                 "%1$s: 2512-039 The %2$s option is not compatible with any of the following "
                 "options: %3$s.\n",
                 program, given, other);
        shortUsage(program);
        fe.finish(1);
    };
    opterr = 0;
    quiet = false;
    int c;
    while ((c = getopt(argc, argv, "+h:avgqs?H")) != -1) {
        fe.helpOrVersionLetter(c, [program] { longUsage(program); });
        switch (c) {
            case 'h':
                if (o.global) incompatible("-h", "-g");
                o.host = optarg;
                o.host_given = true;
                break;
            case 'g':
                if (o.host_given) incompatible("-g", "-h");
                o.global = true;
                break;
            case 'q':
                quiet = true;
                break;
            case 'a':
            case 's':
                longUsage(program);
                fe.finish(1);
            default:
                shortUsage(program);
                fe.finish(1);
        }
    }
    return o;
}

// A configuration the command cannot act on ends it: no configuration,
// no administrators, or a caller who is not one of them (start goes on
// for such a caller).
void verifyConfigOrEnd(CmdFrontEnd &fe, const char *program, int vc, bool is_start) {
    if (vc != 0 && !(vc == -3 && is_start)) {
        if (vc == -1)
            dprintfx(MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", program);
        else if (vc == -2)
            dprintfx(MSG, 1, 8,
                     "%1$s: 2512-007 MIROZ_ADMIN not specified in configuration file!\nNo "
                     "administrator commands are permitted.\n",
                     program);
        else if (vc == -3)
            dprintfx(MSG, 1, 23,
                     "%1$s: 2512-025 Only the Mirozen administrator is permitted to issue this "
                     "command.\n",
                     program);
        fe.finish(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe("mzctl", CmdFrontEnd::OUTPUT | CmdFrontEnd::ERROR);
    const char *program = fe.program();
    fe.checkArguments(argc, argv);
    fe.usageOnQuestion(argc, argv, [program] { longUsage(program); });

    CtlOptions opts = parseOptions(fe, program, argc, argv);
    const std::string host = opts.host;
    const bool global = opts.global, host_given = opts.host_given;
    if (optind >= argc || strcmp(argv[optind], "-") == 0) {
        longUsage(program);
        fe.finish(1);
    }
    for (int i = optind; i < argc; i++)
        if (argv[i][0] == '-') {
            longUsage(program);
            fe.finish(1);
        }
    const std::string keyword = argv[optind];
    bool is_start = strcasecmp(keyword.c_str(), "start") == 0;

    if (is_start) fe.setDefault(CmdFrontEnd::ERROR);
    ControlCommand cmd(program);
    fe.setDefault(CmdFrontEnd::OUTPUT);

    verifyConfigOrEnd(fe, program, cmd.verifyConfig(), is_start);

    ApiProcess *process = cmd.process();
    const std::string local = process->hostName().data();
    std::string target = host_given ? fullHostname(host.c_str()) : local;

    CtlParms parms(0);
    int sc = parms.setCtlParms(argc, argv, optind);
    if (sc == CtlParms::BAD_KEYWORD || sc == CtlParms::NO_MACHINE_LIST ||
        sc == CtlParms::NO_EVENT) {
        if (sc == CtlParms::BAD_KEYWORD)
            dprintfx(MSG, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", program,
                     keyword.c_str());
        else if (sc == CtlParms::NO_MACHINE_LIST)
            dprintfx(MSG, 8, 8,
                     "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n",
                     program);
        else
            dprintfx(MSG, 8, 12,
                     "%1$s: 2512-185 No event name specified for capture. Command was not "
                     "sent.\n",
                     program);
        longUsage(program);
        fe.finish(1);
    }
    int op = parms.operation;

    if ((op == CtlParms::DRAIN_CLASS || op == CtlParms::RESUME_CLASS) && parms.classes.size() > 0 &&
        parms.classes[0] != "allclasses") {
        char *one[] = {const_cast<char *>(target.c_str()), nullptr};
        int rc = cmd.verifyClasses(parms, 0, global ? nullptr : one);
        if (rc <= 0) fe.finish(22);
    }
    if (op == CtlParms::RECONFIG) MzConfig::set_config_count(0);

    Vector<string> targets, spare1, spare2;
    if (global) {
        getClusterMachineNames(targets, spare1, spare2,
                               (op == CtlParms::START || op == CtlParms::START_DRAINED) ? 0 : 1);
        if (targets.size() == 0) getClusterMachineNames(targets, spare1, spare2, 0);
    } else {
        targets.insert(string(target.c_str()));
    }

    if (op != CtlParms::VERSION && op != CtlParms::PURGE && op != CtlParms::START_DRAINED) {
        struct sigaction sa = {};
        sa.sa_handler = ignore;
        sigfillset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
    }
    MzConfig *config = MzNetProcess::theConfig;
    std::string rsh_value =
        config != nullptr ? config->param_string("MZ_RSH_COMMAND", "default").data() : "default";
    std::string rsh = rsh_value == "default" ? "/usr/bin/rsh" : rsh_value;
    if (rsh_value != "default") {
        struct stat st;
        if (stat(rsh_value.c_str(), &st) != 0) {
            dprintfx(MSG, 26, 181,
                     "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, "
                     "\"%4$s\" is not found on the system.  Please verify that the full path name "
                     "of the executable is specified.\n",
                     program, "MZ_RSH_COMMAND", rsh_value.c_str(), rsh_value.c_str());
            fe.finish(1);
        }
    }
    if (targets.size() == 0) fe.finish(0);

    const std::string master = cmd.masterProgram().data();
    int errors = 0;
    for (int i = 0; i < targets.size(); i++) {
        std::string h = targets[i].data();
        bool here = h == local;
        // A request sent: 2512-183 and an error counted when it failed,
        // else (not quiet) the sent line.
        auto reportSent = [&](bool failed) {
            if (failed) {
                dprintfx(MSG, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n",
                         program, keyword.c_str(), h.c_str());
                errors++;
                cmd.status = 0;
            } else if (!quiet) {
                dprintfx(MSG, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", program,
                         keyword.c_str(), h.c_str());
            }
        };
        if (op == CtlParms::PURGE) {
            reportSent(!cmd.sendTransaction(parms, CTL_SCHEDD, h.c_str()) || cmd.status != 0);
        } else if (op == CtlParms::START || op == CtlParms::START_DRAINED) {
            if (here) {
                if (!quiet)
                    dprintfx(MSG, 8, 2, "%1$s: Attempting to start Mirozen on host %2$s\n", program,
                             h.c_str());
                std::vector<std::string> a{master};
                if (quiet) a.push_back("-q");
                if (op == CtlParms::START_DRAINED) a.push_back("-d");
                if (master.empty() || runAndWait(a) < 0)
                    dprintfx(MSG, 8, 6, "%s: Not starting Mirozen on %s.\n", program, h.c_str());
            } else {
                // The remote side runs this command again with the same words.
                std::string remote =
                    shellQuoted(std::string(cmd.programDirectory().data()) + "/mzctl");
                for (int k = 1; k < argc; k++)
                    if (strcmp(argv[k], "-g") != 0) remote += " " + shellQuoted(argv[k]);
                if (runAndWait({rsh, h, "-n", remote}) < 0)
                    dprintfx(MSG, 8, 6, "%s: Not starting Mirozen on %s.\n", program, h.c_str());
                pauseBetweenHosts();
            }
        } else if (op == CtlParms::VERSION) {
            if (here) {
                runAndWait({master, "-V"});
            } else {
                std::string remote;
                const char *lang = getenv("LANG");
                if (plainLocale(lang)) remote = std::string("LANG=") + lang + " ";
                remote += shellQuoted(master) + " -V";
                runAndWait({rsh, h, "-n", remote});
            }
        } else {
            int sent = cmd.sendTransaction(parms, CTL_MASTER, h.c_str());
            if (cmd.status == -3) {
                dprintfx(MSG, 1, 23,
                         "%1$s: 2512-025 Only the Mirozen administrator is permitted to issue this "
                         "command.\n",
                         program);
                errors++;
                cmd.status = 0;
            } else {
                reportSent(!sent || cmd.status != 0);
            }
            if (op == CtlParms::RECYCLE || op == CtlParms::RECONFIG) pauseBetweenHosts();
        }
    }
    fe.finish(errors != 0 ? 1 : 0);
}
