// A supervising thread that cannot be started: the master stops the daemons
// it started before and ends with status 1.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/Thread.h"
#include "master/daemon/Master.h"
#include "testing/MzTestCluster.h"

namespace {

// Whether a process whose command line names text still runs.
bool running_with(const std::string &text) {
    bool found = false;
    if (DIR *d = opendir("/proc")) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::string dir = std::string("/proc/") + e->d_name;
            std::string cmd = mztest::read_file(dir + "/cmdline");
            for (char &c : cmd)
                if (c == '\0') c = ' ';
            std::string stat = mztest::read_file(dir + "/stat");
            size_t p = stat.rfind(')');
            bool zombie = p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
            if (!zombie && cmd.find(text) != std::string::npos) found = true;
        }
        closedir(d);
    }
    return found;
}

// Starts every thread but the schedd's supervisor, which fails once the
// negotiator (the slot before it) runs.
class NoScheddThread : public Thread {
  public:
    explicit NoScheddThread(const std::string &comm) : Thread(0, "origin", 0), _comm(comm) {}
    int startThread(ThreadAttrs &attrs, void (*routine)(void *), void *arg, int flags,
                    const char *name) override {
        if (name && strcmp(name, "Miroz_schedd") == 0) {
            mztest::wait_for([&] { return running_with(_comm); }, 5000);
            return -11;
        }
        return Thread::startThread(attrs, routine, arg, flags, name);
    }

  private:
    std::string _comm;
};

TEST(MasterStartFailureDeathTest, TheDaemonsStartedBeforeAreStoppedAndTheMasterEndsWithOne) {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    mztest::TempDir dir("mzmaster");
    const std::string fake = MIROZ_BINARY_DIR "/master/mz_fake_daemon";
    std::string comm = dir.path() + "/comm";
    std::ofstream(dir.path() + "/admin") << "";
    std::ofstream(dir.path() + "/Miroz_config")
        << "ADMIN_FILE = " << dir.path() << "/admin\n"
        << "LOGDIR = " << dir.path() << "\n"
        << "MAIL_DROP_DIR = " << dir.path() << "\n"
        << "MASTER = " << fake << "\nMASTER_LOG = " << dir.path() << "/MasterLog\n"
        << "MIROZ_USER = nobody\nCOMM = " << comm << "\n"
        << "NEGOTIATOR = " << fake << "\nSCHEDD = " << fake << "\n"
        << "Startd_runs_here = false\nDAEMON_STOP_TIMEOUT = 2\n";
    setenv("MIROZ_CONFIG", (dir.path() + "/Miroz_config").c_str(), 1);
    EXPECT_EXIT(
        {
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
            static NoScheddThread origin(comm);
            Thread::origin_thread = &origin;
            Master *m = new Master;
            m->config();
            m->moveDaemons();
            for (;;) pause();
        },
        ::testing::ExitedWithCode(1),
        // The negotiator's thread logs its start, before or after the
        // refusal.
        "(Miroz_negotiator started, pid = [0-9]+(.|\n)*Cannot start new Miroz_schedd thread. rc = "
        "-11)|(Cannot start new Miroz_schedd thread. rc = -11(.|\n)*Miroz_negotiator started, pid "
        "= [0-9]+)");
    unsetenv("MIROZ_CONFIG");
    // The negotiator was stopped before the master ended.
    EXPECT_FALSE(running_with(comm));
}

}  // namespace
