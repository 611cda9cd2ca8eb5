// The reservation commands against a central manager (and a schedd) that
// take the connection, read the request and never answer: each command
// gives up after REQUEST_TIMEOUT, says the request may still have been
// granted, names the command to check with, and exits 1.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

// Takes each connection, reads the request and writes nothing back until
// the test lets it go (once the command it serves has ended).
struct Silent {
    // Guards let_go, which the peer's handler waits on and the test sets.
    std::mutex m;
    std::condition_variable cv;
    bool let_go = false;
    // The request is consumed before the wait, so the command gets as far as waiting for its
    // answer. Returning is what ends the silence, and nothing has been written by then.
    bool hold(MzStream &s) {
        s.decode();
        s.skiprecord();
        std::unique_lock<std::mutex> l(m);
        // The predicate covers a release that came before the wait began, which would otherwise be
        // missed, and also spurious wakeups.
        cv.wait(l, [&] { return let_go; });
        // Taking the flag back makes the next connection wait again. The central manager's side
        // needs this, as it serves three commands one after another.
        let_go = false;
        return true;
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        let_go = true;
        cv.notify_all();
    }
};

// The output without the connection queue's own log lines (they begin with
// the date and time).
std::string without_log_lines(const std::string &out) {
    // A line is matched whole with its newline, which the dot does not cover; the newline is
    // optional for a last line that has none. "01/02 10:00:00 text" is dropped, while a line
    // starting with "mzbind:" stays.
    static const std::regex logged("^\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d .*\n?");
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(at, end - at);
        if (!std::regex_match(line, logged)) kept += line;
        at = end;
    }
    return kept;
}

// Runs the real command programs against two FakePeer objects that listen on the configured
// central manager and schedd ports and share the Silent behaviour.
class ReservationNoAnswerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        // This setting outlives the fixture object, so TearDown sets it back to null.
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        // The timeout decides how long each command waits for its silent peer, so a small value
        // keeps the test short.
        cluster.write_config("REQUEST_TIMEOUT = 2\n");
        cm = std::make_unique<mztest::FakePeer>(
            cluster.port("NEGOTIATOR_PORT"), [this](MzStream &s, bool) { return cm_side.hold(s); });
        schedd = std::make_unique<mztest::FakePeer>(
            cluster.port("SCHEDD_PORT"), [this](MzStream &s, bool) { return schedd_side.hold(s); });
        ASSERT_TRUE(cm->ok());
        ASSERT_TRUE(schedd->ok());
    }
    // The sides are released before the peers are destroyed, so that a handler still waiting in
    // hold, for instance after a failed assertion, can return.
    void TearDown() override {
        cm_side.release();
        schedd_side.release();
        cm.reset();
        schedd.reset();
        MzIdentity::setSocket(nullptr);
    }
    mztest::Outcome run(const std::string &program, const std::vector<std::string> &args) {
        return mztest::run_command(MIROZ_BINARY_DIR "/commands/" + program, args,
                                   cluster.config_file());
    }

    // Members are destroyed in reverse order, so the peers, whose handlers use the two Silent
    // objects, go before those objects and the cluster.
    mztest::TestCluster cluster;
    Silent cm_side, schedd_side;
    std::unique_ptr<mztest::FakePeer> cm;
    std::unique_ptr<mztest::FakePeer> schedd;
};

TEST_F(ReservationNoAnswerTest, EachCommandNamesWhereToCheck) {
    const std::string host = cluster.host();
    const std::string cm_port = std::to_string(cluster.port("NEGOTIATOR_PORT"));
    const std::string schedd_port = std::to_string(cluster.port("SCHEDD_PORT"));
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string out;
    };
    // The expected output names the peer each command talks to: mzmkres the schedd, the other
    // three the central manager. mzbind alone points to mzq, since its effect is on a job step and
    // not on the reservation itself.
    const std::vector<Case> cases = {
        {"mzmkres",
         {"-t", "01/02/2031 10:00", "-d", "60", "-n", "1"},
         "mzmkres: The schedd on " + host + " (port " + schedd_port + ") did not answer.\n" +
             "mzmkres: 2512-874 mz_make_reservation() returns RESERVATION_CONFIG_ERR. Please use "
             "mzqres to check whether the request has been granted.\n"},
        {"mzchres",
         {"-R", host + ".1.r", "-d", "30"},
         "mzchres: The central manager on " + host + " (port " + cm_port + ") did not answer.\n" +
             "mzchres: 2512-874 mz_change_reservation() returns RESERVATION_CONFIG_ERR. Please "
             "use mzqres to check whether the request has been granted.\n"},
        {"mzrmres",
         {"-R", host + ".1.r"},
         "mzrmres: The central manager on " + host + " (port " + cm_port + ") did not answer.\n" +
             "mzrmres: 2512-874 mz_remove_reservation() returns RESERVATION_CONFIG_ERR. Please "
             "use mzqres to check whether the request has been granted.\n"},
        {"mzbind",
         {"-R", host + ".1.r", host + ".1.0"},
         "mzbind: The central manager on " + host + " (port " + cm_port + ") did not answer.\n" +
             "mzbind: 2512-874 mz_bind() returns RESERVATION_CONFIG_ERR. Please use mzq to check "
             "whether the request has been granted.\n"},
    };
    for (const Case &c : cases) {
        // The command has to end by its own timeout while the peer is still silent; the release
        // afterwards frees the handler for the next case. Releasing earlier would end the silence
        // under test.
        mztest::Outcome o = run(c.program, c.args);
        (c.program == "mzmkres" ? schedd_side : cm_side).release();
        EXPECT_EQ(c.out, without_log_lines(o.out)) << c.program;
        EXPECT_EQ(1, o.status) << c.program;
    }
}

}  // namespace
