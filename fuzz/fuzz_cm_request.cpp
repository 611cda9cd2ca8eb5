// The request of every transaction of the negotiator's command table, read
// by its handler (see FuzzRequest.h for the input). The least negotiator
// that lets the handlers run: the daemon object with a configuration in a
// private directory (one schedd machine of the cluster, the peer of every
// request), its command table, no listener and no negotiate thread. Each
// input gets a new daemon object, so that what one request leaves in the
// negotiator's records does not change how the next is read.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzRequest.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/Thread.h"

namespace {

struct Negotiator {
    std::string dir;
    MzConfig *config = nullptr;
    cm *table_owner = nullptr;
    std::vector<int> codes;
    cmMachine *schedd = nullptr;

    Negotiator() {
        char tmpl[] = "/tmp/mzfuzzcm.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir = tmpl;
        write("admin",
              "sched1: type = machine\n"
              "node1: type = machine\n"
              "default: type = class\n"
              "small: type = class\n"
              "  maxjobs = 5\n"
              "default: type = user\n"
              "ann: type = user\n"
              "default: type = group\n");
        write("Miroz_config", "ADMIN_FILE = " + dir + "/admin\nLOGDIR = " + dir + "\n");
        setenv("MIROZ_CONFIG", (dir + "/Miroz_config").c_str(), 1);
        config = new MzConfig;
        if (config->config((dir + "/Miroz_config").c_str(), 0) != 0) std::abort();
        MzConfig::setCurrent(config);
        table_owner = new cm;
        char prog[] = "Miroz_negotiator";
        char *argv[] = {prog, nullptr};
        if (table_owner->initialize(1, argv) != 0) std::abort();
        codes = fuzz_served_codes(*table_owner->commandTable());
        schedd = new cmMachine("sched1");
        fuzz_keep_alarm_for_fuzzer();
        Machine::add_machine(schedd);
        std::atexit(&Negotiator::remove_files);
        the_dir = dir;
    }

    void write(const char *name, const std::string &text) {
        FILE *fp = std::fopen((dir + "/" + name).c_str(), "w");
        if (fp == nullptr) std::abort();
        std::fputs(text.c_str(), fp);
        std::fclose(fp);
    }

    static std::string the_dir;
    static void remove_files() {
        if (!the_dir.empty()) std::system(("rm -rf " + the_dir).c_str());
    }
};
std::string Negotiator::the_dir;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    static Negotiator *n = new Negotiator;
    cm *negotiator = new cm;
    negotiator->cm_config = n->config;
    const int threads_before = Thread::active_thread_list.count();
    fuzz_serve(data, size, *n->table_owner->commandTable(), n->codes, n->schedd, nullptr,
               int(geteuid()), int(getegid()));
    // What the request handed to a thread of its own (a machine update on
    // the machine's local queue, a server-path move) works on this daemon
    // object: it ends before the object goes, as the daemon's own object
    // outlives its threads.
    for (int i = 0; i < 5000 && Thread::active_thread_list.count() > threads_before; i++)
        usleep(1000);
    for (int i = 0; i < negotiator->new_jobs_list.size(); i++)
        negotiator->new_jobs_list[i]->rel_ref("fuzz");
    negotiator->new_jobs_list.clear();
    delete negotiator;
    return 0;
}
