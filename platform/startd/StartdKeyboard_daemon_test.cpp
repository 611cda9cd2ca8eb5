// The keyboard daemon's notice reaching the startd program: the startd
// listens on <COMM>/startd_unix_dgram, and an XEvent (28) datagram from
// root there brings the KeyboardIdle of its next machine report (read by a
// collector of the test's own) back to 0 from the seconds since its start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/MzMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "startd/testing/MachineReports.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const std::string startd_path = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";

// The KeyboardIdle of every machine report, in order.
struct Reports {
    std::mutex m;
    std::vector<int> idle;
    void add(int v) {
        std::lock_guard<std::mutex> l(m);
        idle.push_back(v);
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> l(m);
        return idle;
    }
};

class XEventOut : public OutboundTransAction {
  public:
    XEventOut() : OutboundTransAction(MZ_CMD_X_EVENT, MZ_SOCKET_DGRAM) {}
    void do_command() override { _result = _stream->endofrecord(TRUE) ? 1 : 0; }
};

TEST(StartdKeyboardTest, AnXEventDatagramBringsKeyboardIdleBackToZero) {
    if (geteuid() != 0) GTEST_SKIP() << "the startd runs as root";
    mztest::TestCluster cluster;
    ASSERT_TRUE(cluster.start_munge());
    MzIdentity::setSocket(cluster.munge_socket().c_str());
    Reports seen;
    mztest::FakePeer collector(cluster.port("NEGOTIATOR_UPDATE_PORT"), [&](MzStream &s, bool) {
        return startdtest::collectMachineReports(s,
                                                 [&](MzMachine &m) { seen.add(m.keyboard_idle); });
    });
    ASSERT_TRUE(collector.ok());
    cluster.write_config("STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 1\nMIROZ_STARTD_PORT = " +
                         std::to_string(mztest::free_loopback_port()) + "\n");
    const std::string comm = cluster.dir() + "/comm";
    mztest::Child *d = cluster.start(startd_path, {"-f", "-c", comm});
    ASSERT_NE(nullptr, d);
    const std::string path = comm + "/" + StartdUnixDgramFileName;
    // Idle since its start: the reports count up.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> v = seen.get();
            return !v.empty() && v.back() >= 2;
        },
        30000))
        << mztest::read_file(cluster.dir() + "/log/StartLog");
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    size_t before = seen.get().size();
    MachineQueue *q = new MachineQueue(path.c_str(), MZ_SOCKET_DGRAM);
    q->enQueue(new XEventOut(), nullptr);
    EXPECT_TRUE(q->waitIdle(10000));
    q->rel_ref("test");
    // A report after the notice says the keyboard was used just now.
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> v = seen.get();
            for (size_t i = before; i < v.size(); i++)
                if (v[i] <= 1) return true;
            return false;
        },
        30000))
        << mztest::read_file(cluster.dir() + "/log/StartLog");
    kill(d->pid(), SIGTERM);
    EXPECT_TRUE(d->wait_exit(10000));
    MzIdentity::setSocket(nullptr);
}

}  // namespace
