// mzctl against masters and a schedd played on loopback, a stub master
// program and a stand-in remote shell: the option errors, starting the
// master here and elsewhere, the version listing, and the control requests
// with their per-host messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "coremz/wire/CtlParms.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

const std::string mzctl_path = MIROZ_BINARY_DIR "/commands/mzctl";

// What the played daemons received, added up over all peers of one test. m guards it, since a peer
// may still be serving while the test reads. authenticated starts true and one unauthenticated
// request turns it false for good.
struct Seen {
    std::mutex m;
    std::vector<int> operations;
    std::vector<std::string> machines;
    bool authenticated = true;
};

// Reads one control request and answers it with answer.
bool serve(MzStream &s, bool authenticated, Seen &seen, int answer) {
    s.decode();
    int code = 0;
    // Anything but a readable request with code 71 is left unanswered and unrecorded.
    if (!s.skiprecord() || !s.route(code) || code != 71) return true;
    CtlParms p(0);
    if (!p.route(s)) return true;
    {
        // The request is recorded before the answer goes out, so a test that has seen mzctl finish
        // finds it in seen. The block gives up the lock before the write to the stream.
        std::lock_guard<std::mutex> l(seen.m);
        seen.operations.push_back(p.operation);
        for (int i = 0; i < p.machines.size(); i++) seen.machines.push_back(p.machines[i].data());
        seen.authenticated = seen.authenticated && authenticated;
    }
    s.encode();
    s.route(answer) && s.endofrecord(TRUE);
    return true;
}

// Each test writes a configuration with config(), starts the peers it needs with listen(), and
// runs the real mzctl with run(). What mzctl sends over the network ends up in seen; what it
// starts as a program ends up in the record file, read by recorded().
class MzctlDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        // The blank in the directory name makes a start fail if the path is not quoted in the
        // remote command line.
        bin = cluster.dir() + "/bin with blank";
        mkdir(bin.c_str(), 0755);
        record = cluster.dir() + "/record";
        // Programs that record their words, one a line, and LANG.
        std::string recorder =
            "#!/bin/sh\n{ echo \"$(basename \"$0\") LANG=$LANG\"; for w in "
            "\"$@\"; do echo \"[$w]\"; done; } >> '" +
            record + "'\n";
        // The stub writes its name and LANG on one line and then each argument in brackets: called
        // with -q -d it leaves "Miroz_master LANG=", "[-q]" and "[-d]". The brackets show where a
        // word begins and ends.
        master = bin + "/Miroz_master";
        mztest::TestCluster::write_file(master, recorder);
        chmod(master.c_str(), 0755);
        mztest::TestCluster::write_file(bin + "/mzctl", recorder);
        chmod((bin + "/mzctl").c_str(), 0755);
        // The remote shell runs the remote command line here, as a shell would there.
        rsh = cluster.dir() + "/rsh";
        // $1 is the host, $2 the -n option and $3 the command line. env -i empties the
        // environment, so a LANG in the record can only come from the command line itself.
        mztest::TestCluster::write_file(rsh, "#!/bin/sh\necho \"rsh [$1] [$2]\" >> '" + record +
                                                 "'\nexec env -i /bin/sh -c \"$3\"\n");
        chmod(rsh.c_str(), 0755);
    }
    void TearDown() override {
        // The peers' handlers use this fixture and its seen, so they go first, while both still
        // exist.
        masters.clear();
        MzIdentity::setSocket(nullptr);
    }
    void config(const std::string &extra = "", const std::string &admin = "") {
        cluster.write_config(
            "MASTER = " + master + "\nBIN = " + bin + "\nMZ_RSH_COMMAND = " + rsh + "\n" + extra,
            admin);
    }
    // port_keyword picks the daemon to play, and answer is sent back for each request that serve
    // can read.
    void listen(const std::string &port_keyword, int answer) {
        masters.push_back(std::make_unique<mztest::FakePeer>(
            cluster.port(port_keyword),
            [this, answer](MzStream &s, bool a) { return serve(s, a, seen, answer); }));
        ASSERT_TRUE(masters.back()->ok());
    }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(mzctl_path, args, cluster.config_file());
    }
    std::string recorded() { return mztest::read_file(record); }

    mztest::TestCluster cluster;
    std::string bin, record, master, rsh;
    Seen seen;
    // Declared after seen, so that it is also destroyed before it.
    std::vector<std::unique_ptr<mztest::FakePeer>> masters;
};

const std::string kUsage = "Usage: mzctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>";

// Each case must end with its own message and status before any request is sent.
TEST_F(MzctlDaemonTest, OptionAndKeywordErrors) {
    config();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // expected in the output ("" for none at all)
    } cases[] = {
        {{"-g", "-h", "x", "stop"},
         1,
         "2512-039 The -h option is not compatible with any of the following options: -g."},
        {{"-h", "x", "-g", "stop"},
         1,
         "2512-039 The -g option is not compatible with any of the following options: -h."},
        {{}, 1, "display usage"},
        {{"-"}, 1, "display usage"},
        {{"drain", "-x"}, 1, "display usage"},
        {{"-z", "stop"}, 1, kUsage + "\n"},
        {{"-a", "stop"}, 1, "display usage"},
        {{"-q", "-H"}, 0, ""},
        {{"-q", "-?"}, 0, "display usage"},
        {{"fly"}, 1, "2512-182 The keyword fly is not valid."},
        {{"stop", "now"}, 1, "2512-182 The keyword stop is not valid."},
        {{"purge"}, 1, "2512-181 No machinelist specified for purge. Command was not sent."},
        {{"capture"}, 1, "2512-185 No event name specified for capture. Command was not sent."},
        {{"drain", "startd", "nosuchclass"}, 22, "nosuchclass"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " " + a;
        mztest::Outcome r = run(c.args);
        EXPECT_EQ(c.status, r.status) << shown << "\n" << r.out;
        // An empty expectation means no output at all. It needs its own branch, because find("")
        // succeeds on any text.
        if (c.out.empty())
            EXPECT_EQ("", r.out) << shown;
        else
            EXPECT_NE(std::string::npos, r.out.find(c.out)) << shown << "\n" << r.out;
    }
    EXPECT_TRUE(seen.operations.empty());
    // A remote shell that is not there ends every operation.
    cluster.write_config("MASTER = " + master + "\nMZ_RSH_COMMAND = /no/such/rsh\n");
    mztest::Outcome r = run({"version"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("2512-629 The configuration keyword MZ_RSH_COMMAND "
                                            "is set to \"/no/such/rsh\"."))
        << r.out;
}

// start: the master here from its argv; on another machine this command
// again through the remote shell, every word intact; version likewise.
TEST_F(MzctlDaemonTest, StartAndVersionHereAndElsewhere) {
    config("", "node2.example: type = machine\n");
    // The word drained reaches the master as -d, and -q is passed on to it.
    mztest::Outcome here = run({"-q", "start", "drained"});
    EXPECT_EQ(0, here.status) << here.out;
    EXPECT_EQ("", here.out);
    EXPECT_EQ("Miroz_master LANG=\n[-q]\n[-d]\n", recorded());
    // The scripts append to the record, so it is removed after each step; otherwise the next
    // comparison would also see the old lines.
    unlink(record.c_str());

    mztest::Outcome all = run({"-g", "start"});
    EXPECT_EQ(0, all.status) << all.out;
    EXPECT_NE(std::string::npos,
              all.out.find("mzctl: Attempting to start Mirozen on host " + cluster.host()))
        << all.out;
    // The machines in the configuration's order; each started once.
    std::string got = recorded();
    EXPECT_NE(std::string::npos, got.find("Miroz_master LANG=\n")) << got;
    EXPECT_NE(std::string::npos, got.find("rsh [node2.example] [-n]\nmzctl LANG=\n[start]\n"))
        << got;
    // The two searches above allow either order of the hosts. Equal length then shows that nothing
    // else was recorded, such as a second start of one of them.
    EXPECT_EQ(got.size(), std::string("Miroz_master LANG=\nrsh [node2.example] [-n]\nmzctl "
                                      "LANG=\n[start]\n")
                              .size())
        << got;
    unlink(record.c_str());

    // The caller's LANG goes along only when it is a plain locale name.
    for (const char *lang : {"C.UTF-8", "x;touch /tmp/mzctl-hit"}) {
        // Started by hand instead of through run(), because the environment must hold exactly the
        // configuration path and the LANG under test.
        pid_t pid = fork();
        if (pid == 0) {
            std::string cfg = "MIROZ_CONFIG=" + cluster.config_file();
            std::string l = std::string("LANG=") + lang;
            char *envp[] = {cfg.data(), l.data(), nullptr};
            char *argv[] = {const_cast<char *>(mzctl_path.c_str()), const_cast<char *>("-h"),
                            const_cast<char *>("node2.example"), const_cast<char *>("version"),
                            nullptr};
            execve(argv[0], argv, envp);
            // Reached only if execve fails. _exit ends the child at once, so that it does not
            // carry on as a second copy of the test program.
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        // For C.UTF-8 the stub must see LANG=C.UTF-8; for the value with the semicolon it must see
        // an empty LANG. Unlike start, version runs the remote master itself, with -V, and not
        // mzctl.
        std::string want = std::string("rsh [node2.example] [-n]\nMiroz_master LANG=") +
                           (lang[0] == 'C' ? lang : "") + "\n[-V]\n";
        EXPECT_EQ(want, recorded()) << lang;
        unlink(record.c_str());
    }
}

// Control requests: one per host, the per-host message, a refusal counted.
TEST_F(MzctlDaemonTest, RequestsGoToEachMasterAndRefusalsAreCounted) {
    config();
    listen("MASTER_PORT", 0);
    mztest::Outcome stop = run({"stop"});
    EXPECT_EQ(0, stop.status) << stop.out;
    EXPECT_EQ("mzctl: Sent stop command to host " + cluster.host() + "\n", stop.out);
    mztest::Outcome drain = run({"-q", "drain", "startd", "allclasses"});
    EXPECT_EQ(0, drain.status) << drain.out;
    EXPECT_EQ("", drain.out);
    {
        std::lock_guard<std::mutex> l(seen.m);
        // Both runs are in the list, since seen is not reset between them. Draining startd with
        // allclasses travels as DRAIN_CLASS.
        EXPECT_EQ((std::vector<int>{CtlParms::STOP, CtlParms::DRAIN_CLASS}), seen.operations);
        EXPECT_TRUE(seen.authenticated);
    }
    // Ends the peer that answers 0, so that the next one can take the same port with another
    // answer.
    masters.clear();

    // A master that refuses the requester.
    listen("MASTER_PORT", -1);
    // The answer -1 is what mzctl turns into the message about the administrator and status 1.
    mztest::Outcome refused = run({"flush"});
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_NE(std::string::npos,
              refused.out.find(
                  "2512-025 Only the Mirozen administrator is permitted to issue this command."))
        << refused.out;
    masters.clear();

    // No master at all.
    mztest::Outcome none = run({"recycle"});
    EXPECT_EQ(1, none.status) << none.out;
    EXPECT_NE(std::string::npos,
              none.out.find("2512-183 Error occurred sending recycle command to " + cluster.host()))
        << none.out;

    // Purge goes to the schedd with the machine list.
    listen("SCHEDD_PORT", 1);
    // The answer 1 from the schedd counts as success here, whereas the master's success above was
    // 0.
    mztest::Outcome purge = run({"purge", "node7", "node8"});
    EXPECT_EQ(0, purge.status) << purge.out;
    std::lock_guard<std::mutex> l(seen.m);
    // The last entry is checked, because the earlier requests of this test are still in the list.
    // machines is compared whole, so it also shows that those requests named no machines.
    EXPECT_EQ(CtlParms::PURGE, seen.operations.back());
    EXPECT_EQ((std::vector<std::string>{"node7", "node8"}), seen.machines);
}

// A user who is not an administrator may start the master, nothing else.
TEST_F(MzctlDaemonTest, OnlyStartIsLeftToOtherUsers) {
    // Makes the user who runs the test a non-administrator.
    config("MIROZ_ADMIN = someone_else\n");
    // This master would accept a request, so the refusal below has to come from mzctl itself; the
    // empty list at the end confirms that nothing was sent.
    listen("MASTER_PORT", 0);
    mztest::Outcome stop = run({"stop"});
    EXPECT_EQ(1, stop.status) << stop.out;
    EXPECT_NE(std::string::npos, stop.out.find("2512-025")) << stop.out;
    mztest::Outcome start = run({"-q", "start"});
    EXPECT_EQ(0, start.status) << start.out;
    // start runs the master program directly and needs no request, which is why it still works for
    // this user.
    EXPECT_EQ("Miroz_master LANG=\n[-q]\n", recorded());
    std::lock_guard<std::mutex> l(seen.m);
    EXPECT_TRUE(seen.operations.empty());
}

}  // namespace
