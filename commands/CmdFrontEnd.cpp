/*
 * Runs the common start and end of a command: it makes the printers, answers the information
 * options, creates the process object and exits. The object owns its three printers, while the
 * default printer is shared by the whole process and has to be moved off them before they are
 * deleted. processObject also sets OfficialHostname, which ConvertToProcId uses for job
 * identifiers without a host, so it has to run before such operands are parsed. A command ends
 * through finish, which deletes the printers, or through fail, which leaves them.
 */
#include "commands/CmdFrontEnd.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/CmdSupport.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/frame/StartupCheck.h"
#include "coremz/model/ContextFactory.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzClusterAttribute.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/Version.h"

const char *const CmdFrontEnd::RELEASE = MIROZ_RELEASE;
const char *const CmdFrontEnd::BUILD_NAME = MIROZ_BUILD_NAME;
const char *const CmdFrontEnd::RELEASE_DATE = MIROZ_RELEASE_DATE;
const char *const CmdFrontEnd::BUILD_OS = MIROZ_BUILD_OS;
const int CmdFrontEnd::BUILD_NUMBER = 1;

namespace {
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
}

// Compares the login name of the real user id, not the effective one, with the configured list and
// stops at the first match. A null process, a missing cluster or a user without a password entry
// gives 0.
int user_is_mz_administrator(ApiProcess *process) {
    MzConfig *config = process != nullptr ? MzNetProcess::theConfig : nullptr;
    RefHolder<MzCluster> cluster = RefHolder<MzCluster>::adopt(
        config != nullptr ? config->this_cluster() : nullptr, "user_is_mz_administrator");
    if (!cluster) return 0;
    struct passwd pw, *found = nullptr;
    // getpwuid_r puts the strings in buf and pw_name points into it, so buf has to outlive the
    // loop below.
    char buf[4096];
    int admin = 0;
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        for (int i = 0; i < cluster->admin_list.size() && !admin; i++)
            admin = cluster->admin_list[i] == found->pw_name ? 1 : 0;
    return admin;
}

CmdFrontEnd::CmdFrontEnd(const char *program, int printers) : _program(program) {
    dprintf_set_command(program);
    // The output printer is made whatever bits are set, because setDefault falls back on it; the
    // other two stay null unless asked for.
    _output = new Printer(new PrinterToStdout(), D_ALWAYS);
    _output->catalog("miroz.cat", program, 0);
    if (printers & QUIET) {
        FILE *null = fopen("/dev/null", "a");
        _quiet = new Printer(null ? new PrinterToFile(null, "/dev/null", 1) : nullptr, D_ALWAYS);
        _quiet->catalog("miroz.cat", program, 0);
    }
    if (printers & ERROR) {
        _error = new Printer(new PrinterToStderr(), D_ALWAYS);
        _error->catalog("miroz.cat", program, 0);
    }
    Printer::setDefPrinter(_output);
}

CmdFrontEnd::~CmdFrontEnd() {
    // A default printer set by other code is left alone. One of these three is taken out before
    // the deletes, so the default does not point at freed memory.
    if (Printer::defPrinter() == _output || Printer::defPrinter() == _quiet ||
        Printer::defPrinter() == _error)
        Printer::setDefPrinter(nullptr);
    delete _error;
    delete _quiet;
    delete _output;
}

void CmdFrontEnd::checkArguments(int argc, char **argv, int status) {
    if (NLS_CommandLineCheck(argc, argv, program()) == 0) return;
    dprintfx(MSG, 15, 89,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII "
             "character set. Exiting.\n",
             program());
    fail(status);
}

void CmdFrontEnd::versionLine(const char *program) {
    // The name is padded on the right to 16 columns: "mzhold" gets ten blanks.
    dprintfx(MSG, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program, RELEASE, BUILD_NAME,
             RELEASE_DATE, BUILD_OS, BUILD_NUMBER);
}

void CmdFrontEnd::informationOptions(int argc, char **argv, UsageFn usage, UsageFn extended,
                                     int question_status) {
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        const char *w = argv[i];
        if (strcmp(w, "--") == 0) return;
        if (w[0] != '-') continue;
        // finish does not return, so the first matching letter wins: "-qv" passes over q and
        // prints the version, and "-vH" prints the version without the help. A lone "-" has no
        // letters and is passed over.
        for (const char *c = w + 1; *c; c++) {
            if (*c == '?') {
                if (usage) usage(program());
                finish(question_status);
            }
            if (*c == 'H') {
                if (extended) extended(program());
                finish(0);
            }
            if (*c == 'v') {
                versionLine(program());
                finish(0);
            }
        }
    }
}

void CmdFrontEnd::openWithConfiguration(int argc, char **argv, UsageFn usage, UsageFn extended) {
    // The information options come before the process object, so that help and version work where
    // no configuration can be read.
    checkArguments(argc, argv);
    informationOptions(argc, argv, usage, extended);
    if (!processObject()) fail(1);
}

// Unlike informationOptions, this calls usage and extended without a null test, so both have to be
// given.
void CmdFrontEnd::informationLetter(int c, UsageFn usage, UsageFn extended) {
    if (c == '?') usage(program());
    if (c == 'H') extended(program());
    if (c == 'v') versionLine(program());
    if (c == '?' || c == 'H' || c == 'v') finish(0);
}

bool CmdFrontEnd::questionAsked(int argc, char **argv, int from) {
    // The match is on the first two characters: "-?x" counts, "-x?" does not. The words from
    // argv[from] up to argc must not be null.
    for (int i = from; i < argc; i++)
        if (strncmp(argv[i], "-?", 2) == 0) return true;
    return false;
}

bool CmdFrontEnd::processObject() {
    // What the library prints while it starts goes to the quiet printer
    // when the command has one.
    if (_quiet != nullptr) Printer::setDefPrinter(_quiet);
    _process = ApiProcess::create(1);
    // Switched back before the test below, so that the 2512-023 message goes to the output printer
    // and not to the quiet one.
    Printer::setDefPrinter(_output);
    if (MzNetProcess::theConfig != nullptr) {
        // The old value is released with free, so whatever sets OfficialHostname has to use
        // malloc'ed memory.
        free(OfficialHostname);
        OfficialHostname = strdup(_process->hostName().data());
        return true;
    }
    dprintfx(MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", program());
    return false;
}

void CmdFrontEnd::startupCheck(int status) {
    // Falls back to the process-wide object when processObject has not been run. Without a process
    // or a check the command simply goes on, as it does for a result of 0 or more.
    ApiProcess *p = _process != nullptr ? _process : ApiProcess::theApiProcess;
    StartupCheck *check = p != nullptr ? p->startupCheck() : nullptr;
    if (check != nullptr && check->check() < 0) finish(status);
}

bool CmdFrontEnd::oneCluster(const char *name) {
    // A word starting with '-' is taken as the next option, which means that the name after -X was
    // left out.
    if (name == nullptr || *name == '\0' || *name == '-') {
        dprintfx(MSG, 5, 6,
                 "%1$s: 2512-284 The cluster must be provided for -X for this command.\n",
                 program());
        return false;
    }
    string word(name);
    word.strip();
    if (word == "all" || word == "any") {
        dprintfx(MSG, 1, 141,
                 "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 program(), word.data());
        return false;
    }
    return true;
}

bool CmdFrontEnd::clusterList(char ***cursor, SimpleVector<string> &clusters) {
    MzConfig *config = MzNetProcess::theConfig;
    bool multi = false;
    {
        RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(
            config != nullptr ? config->this_cluster() : nullptr, "CmdFrontEnd::clusterList");
        // The flag is copied out because the cluster holder ends with this block. GetClusters runs
        // before the flag is tested, so the cursor has moved past the names even when the result
        // is false.
        multi = local && local->multicluster != 0;
        GetClusters(cursor, local.get(), clusters);
    }
    if (!multi) {
        dprintfx(MSG, 15, 137, "%1$s: No multicluster environment found.\n", program());
        return false;
    }
    return true;
}

void CmdFrontEnd::registerAllocators() {
    context_factory()->add_context_allocator(MZ_ClusterAttribute, MzClusterAttribute::createNew);
}

void CmdFrontEnd::setDefault(int printer) {
    Printer *p = printer == QUIET ? _quiet : printer == ERROR ? _error : _output;
    // A printer that was not made is replaced by the output printer.
    Printer::setDefPrinter(p != nullptr ? p : _output);
}

void CmdFrontEnd::finish(int status) {
    // exit does not destroy automatic objects, so the printers are released here. The default is
    // cleared first, and the members are set to null so that the destructor of a static front end
    // deletes nothing twice.
    Printer::setDefPrinter(nullptr);
    delete _error;
    delete _quiet;
    delete _output;
    _error = _quiet = _output = nullptr;
    fflush(stdout);
    exit(status);
}

void CmdFrontEnd::fail(int status) {
    fflush(stdout);
    fflush(stderr);
    exit(status);
}
