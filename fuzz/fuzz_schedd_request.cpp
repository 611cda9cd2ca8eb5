// The request of every transaction of the schedd's command table, read by
// its handler (see FuzzRequest.h for the input). The least schedd that lets
// the handlers run: the daemon object with a configuration in a private
// directory (this host is a machine of the cluster, so requests from it
// pass the daemons' checks; no central manager, so nothing is sent on), a
// job queue in its spool, no listener, timer or thread. Each input gets a
// new daemon object and an empty spool.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzRequest.h"
#include "coremz/config/MzConfig.h"
#include "coremz/net/Listener.h"
#include "coremz/spool/JobQueue.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/commands/ScheddCommands.h"

namespace {

struct Schedd {
    std::string dir;
    std::string spool;
    MzConfig config;
    CommandTable table;
    std::vector<int> codes;

    Schedd() {
        // A memory file system where there is one: the spool syncs its files.
        std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        tmpl += "/mzfuzzschedd.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        spool = dir + "/spool";
        if (mkdir(spool.c_str(), 0700) != 0) std::abort();
        write("admin", "localhost: type = machine\n");
        write("Miroz_config",
              "ADMIN_FILE = " + dir + "/admin\nSPOOL = " + spool + "\nLOGDIR = " + dir + "\n");
        if (config.config((dir + "/Miroz_config").c_str(), 0) != 0) std::abort();
        MzNetProcess::theConfig = &config;
        MzConfig::setCurrent(&config);
        registerScheddCommands(&table);
        fuzz_keep_alarm_for_fuzzer();
        codes = fuzz_served_codes(table);
        the_dir = dir;
        std::atexit(&Schedd::remove_files);
    }

    void write(const char *name, const std::string &text) {
        FILE *fp = std::fopen((dir + "/" + name).c_str(), "w");
        if (fp == nullptr) std::abort();
        std::fputs(text.c_str(), fp);
        std::fclose(fp);
    }

    // Everything a request left in the spool.
    void empty_spool() {
        DIR *d = opendir(spool.c_str());
        if (d == nullptr) return;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
                unlink((spool + "/" + e->d_name).c_str());
        closedir(d);
    }

    static std::string the_dir;
    static void remove_files() {
        if (!the_dir.empty()) std::system(("rm -rf " + the_dir).c_str());
    }
};
std::string Schedd::the_dir;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    static Schedd *s = new Schedd;
    QdDaemon *daemon = new QdDaemon();
    daemon->jobQueue =
        new JobQueue((s->spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
    Machine *peer = Listener::default_peer_machine("localhost");
    fuzz_serve(data, size, s->table, s->codes, peer, nullptr, int(geteuid()), int(getegid()));
    peer->rel_ref("Listener connection");
    // The daemon object leaves its records to whoever removes the jobs (as
    // the schedd does when it ends): the jobs a request entered go first.
    std::vector<QdJob *> jobs;
    BT_Path::List list(0, 5);
    for (void *r = daemon->registry.ScheddJobTreePath.locate_first(list); r != nullptr;
         r = daemon->registry.ScheddJobTreePath.locate_next(list)) {
        QdJob *job = static_cast<ScheddJob *>(r)->job();
        if (job == nullptr) continue;
        job->get_ref("fuzz");
        jobs.push_back(job);
    }
    for (QdJob *job : jobs) {
        daemon->deleteJob(job);
        job->rel_ref("fuzz");
    }
    delete daemon;
    s->empty_spool();
    return 0;
}
