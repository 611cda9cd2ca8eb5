// mzcancel, mzhold, mzprio, mzfavorjob and mzfavoruser against a central
// manager played on loopback: the request each command line builds (code
// and block as the central manager reads them), the sent, refused and not
// sent reports, and the command-line refusals that send nothing.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands/JobControlArgs.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/JobControlParms.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

std::string joined(const Vector<string> &v) {
    std::string out;
    for (int i = 0; i < v.size(); i++) out += (i ? " " : "") + std::string(v[i].data());
    return out;
}

// What the central manager read: the code and the block's fields as text.
struct Request {
    int code = 0;
    std::string fields;
};

struct Seen {
    std::mutex m;
    std::vector<Request> requests;
    bool authenticated = true;
    int count() {
        std::lock_guard<std::mutex> l(m);
        return int(requests.size());
    }
    Request last() {
        std::lock_guard<std::mutex> l(m);
        return requests.empty() ? Request() : requests.back();
    }
};

std::string describe(int code, MzStream &s, bool &ok) {
    ok = false;
    switch (code) {
        case 39: {
            MzCancelParms p(0);
            if (!(ok = p.route(s))) break;
            return "users[" + joined(p.users) + "] hosts[" + joined(p.hosts) + "] steps[" +
                   joined(p.steps) + "] jobs[" + joined(p.jobs) + "]";
        }
        case 40: {
            MzHoldParms p(0);
            if (!(ok = p.route(s))) break;
            return "type " + std::to_string(p.hold_type) + " users[" + joined(p.users) +
                   "] hosts[" + joined(p.hosts) + "] steps[" + joined(p.steps) + "] jobs[" +
                   joined(p.jobs) + "]";
        }
        case 38: {
            MzPrioParms p(0);
            if (!(ok = p.route(s))) break;
            return "type " + std::to_string(p.prio_type) + " value " + std::to_string(p.value) +
                   " steps[" + joined(p.steps) + "] jobs[" + joined(p.jobs) + "]";
        }
        case 42: {
            MzFavorjobParms p(0);
            if (!(ok = p.route(s))) break;
            return "type " + std::to_string(p.favor_type) + " steps[" + joined(p.steps) +
                   "] jobs[" + joined(p.jobs) + "]";
        }
        case 41: {
            MzFavoruserParms p(0);
            if (!(ok = p.route(s))) break;
            return "type " + std::to_string(p.favor_type) + " users[" + joined(p.users) + "]";
        }
        case 21: {
            Element *e = nullptr;
            if (!(ok = Element::route_decode(s, e) && e != nullptr)) break;
            SimpleVector<string> names;
            e->to_vector(names);
            Element::discard(e);
            std::string out = "hosts[";
            for (int i = 0; i < names.size(); i++)
                out += (i ? " " : "") + std::string(names[i].data());
            return out + "]";
        }
    }
    return "";
}

bool serve(MzStream &s, bool authenticated, Seen &seen, int answer) {
    s.decode();
    int code = 0;
    if (!s.skiprecord() || !s.route(code)) return true;
    bool ok = false;
    std::string fields = describe(code, s, ok);
    {
        std::lock_guard<std::mutex> l(seen.m);
        seen.requests.push_back({code, ok ? fields : "<unreadable>"});
        seen.authenticated = seen.authenticated && authenticated;
    }
    if (code == 21 || !ok) return true;  // the clean-machine request has no answer
    s.encode();
    s.route(answer) && s.endofrecord(TRUE);
    return true;
}

class JobControlDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config();
    }
    void TearDown() override {
        cm.reset();
        MzIdentity::setSocket(nullptr);
    }
    void listen(int answer) {
        cm.reset();
        cm = std::make_unique<mztest::FakePeer>(
            cluster.port("NEGOTIATOR_PORT"),
            [this, answer](MzStream &s, bool a) { return serve(s, a, seen, answer); });
        ASSERT_TRUE(cm->ok());
    }
    mztest::Outcome run(const std::string &program, const std::vector<std::string> &args) {
        return mztest::run_command(MIROZ_BINARY_DIR "/commands/" + program, args,
                                   cluster.config_file());
    }
    std::string host() const { return cluster.host(); }

    mztest::TestCluster cluster;
    Seen seen;
    std::unique_ptr<mztest::FakePeer> cm;
};

// Each command line sends one request with the lists it names.
TEST_F(JobControlDaemonTest, RequestsCarryWhatTheCommandLineNames) {
    listen(0);
    const std::string h = host();
    const std::string me = "root";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int code;
        std::string fields, out;
    } cases[] = {
        {"mzcancel",
         {"s1.5.0", "s1.6"},
         39,
         "users[] hosts[] steps[s1.5.0] jobs[s1.6]",
         "mzcancel: Cancel command has been sent to the central manager.\n"
         "mzcancel: " +
             std::string(jobctl::kNotConfirmed) + "\n"},
        // Only -u: the users' jobs on this machine; only -h: the invoker's jobs there.
        {"mzcancel",
         {"-u", "ann", "bob"},
         39,
         "users[ann bob] hosts[" + h + "] steps[] jobs[]",
         ""},
        {"mzcancel", {"-h", h}, 39, "users[" + me + "] hosts[" + h + "] steps[] jobs[]", ""},
        {"mzhold",
         {"s1.5.0"},
         40,
         "type 0 users[] hosts[] steps[s1.5.0] jobs[]",
         "mzhold: Hold command has been sent to the central manager.\n"
         "mzhold: " +
             std::string(jobctl::kNotConfirmed) + "\n"},
        // The later of -s and -r wins.
        {"mzhold", {"-s", "-r", "s1.5"}, 40, "type 2 users[] hosts[] steps[] jobs[s1.5]", ""},
        {"mzhold", {"-r", "-s", "s1.5"}, 40, "type 1 users[] hosts[] steps[] jobs[s1.5]", ""},
        {"mzhold", {"-u", "ann"}, 40, "type 0 users[ann] hosts[" + h + "] steps[] jobs[]", ""},
        {"mzprio",
         {"-p", "70", "s1.5.0"},
         38,
         "type 0 value 70 steps[s1.5.0] jobs[]",
         "mzprio: Priority command has been sent to the central manager.\n"
         "mzprio: " +
             std::string(jobctl::kNotConfirmed) + "\n"},
        {"mzprio", {"+5", "s1.5"}, 38, "type 1 value 5 steps[] jobs[s1.5]", ""},
        {"mzprio",
         {"-q", "-12", "s1.5", "s1.6.1"},
         38,
         "type 1 value -12 steps[s1.6.1] jobs[s1.5]",
         ""},
        {"mzfavorjob",
         {"s1.5.0"},
         42,
         "type 0 steps[s1.5.0] jobs[]",
         "mzfavorjob: Favorjob command has been sent to the central manager.\n"
         "mzfavorjob: " +
             std::string(jobctl::kNotConfirmed) + "\n"},
        {"mzfavorjob", {"-u", "s1.5"}, 42, "type 1 steps[] jobs[s1.5]", ""},
        {"mzfavoruser",
         {"ann", "bob"},
         41,
         "type 0 users[ann bob]",
         "mzfavoruser: Favoruser command has been sent to the central manager.\n"
         "mzfavoruser: " +
             std::string(jobctl::kNotConfirmed) + "\n"},
        {"mzfavoruser", {"-u", "ann"}, 41, "type 1 users[ann]", ""},
        {"mzcancel",
         {"-f", "node7", "node8"},
         21,
         "hosts[node7 node8]",
         "mzcancel -f: Cancel command has been sent to the central manager.\n"
         "mzcancel -f: " +
             std::string(jobctl::kNotConfirmed) + "\n"},
    };
    for (const Case &c : cases) {
        std::string shown = c.program;
        for (const std::string &a : c.args) shown += " " + a;
        int before = seen.count();
        mztest::Outcome r = run(c.program, c.args);
        EXPECT_EQ(0, r.status) << shown << "\n" << r.out;
        if (!c.out.empty()) {
            EXPECT_EQ(c.out, r.out) << shown;
        }
        ASSERT_TRUE(mztest::wait_for([&] { return seen.count() == before + 1; }, 5000)) << shown;
        Request got = seen.last();
        EXPECT_EQ(c.code, got.code) << shown;
        EXPECT_EQ(c.fields, got.fields) << shown;
    }
    EXPECT_TRUE(seen.authenticated);
}

// A refusal of the central manager, and a central manager that is not there.
TEST_F(JobControlDaemonTest, RefusedAndNotSent) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string refused, not_sent;
    } cases[] = {
        {"mzcancel",
         {"s1.5"},
         "Only the owner of the job or the Mirozen administrator may issue the mzcancel command.",
         "2512-283 Cancel command has not been sent"},
        {"mzhold",
         {"s1.5"},
         "may issue the mzhold command.",
         "2512-231 Hold command has not been sent"},
        {"mzprio",
         {"+1", "s1.5"},
         "may issue the mzprio command.",
         "2512-243 Priority command has not been sent"},
        {"mzfavorjob", {"s1.5"}, "2512-025", "2512-220 Favorjob command has not been sent"},
        {"mzfavoruser", {"ann"}, "2512-025", "2512-225 Favoruser command has not been sent"},
    };
    for (const Case &c : cases) {
        cm.reset();
        mztest::Outcome none = run(c.program, c.args);
        EXPECT_EQ(1, none.status) << c.program << "\n" << none.out;
        EXPECT_NE(std::string::npos, none.out.find(c.not_sent)) << c.program << "\n" << none.out;
        // -q: a failed send that was no refusal prints nothing at all.
        std::vector<std::string> quiet{"-q"};
        quiet.insert(quiet.end(), c.args.begin(), c.args.end());
        mztest::Outcome q = run(c.program, quiet);
        EXPECT_EQ(1, q.status) << c.program;
        EXPECT_EQ("", q.out) << c.program;

        listen(-1);
        mztest::Outcome refused = run(c.program, c.args);
        EXPECT_EQ(1, refused.status) << c.program << "\n" << refused.out;
        EXPECT_NE(std::string::npos, refused.out.find(c.refused)) << c.program << "\n"
                                                                  << refused.out;
        EXPECT_NE(std::string::npos, refused.out.find(c.not_sent)) << c.program << "\n"
                                                                   << refused.out;
    }
}

// Refusals of the command line: the message, the status, nothing sent.
TEST_F(JobControlDaemonTest, CommandLineRefusalsSendNothing) {
    listen(0);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"mzcancel", {}, 1, "Usage: mzcancel"},
        {"mzcancel", {"-?"}, 0, "Usage: mzcancel"},
        {"mzcancel", {"-H"}, 0, "Forces all jobs running on the machines"},
        {"mzcancel", {"-o", "x", "s1.5"}, 1, "Usage: mzcancel"},
        {"mzcancel", {"-X"}, 1, "2512-284"},
        {"mzcancel", {"-X", "all", "s1.5"}, 1, "The reserved word \"all\""},
        {"mzcancel", {"-X", "any", "s1.5"}, 1, "The reserved word \"any\""},
        {"mzcancel", {"-X", "east", "s1.5"}, 1, "no multicluster environment"},
        {"mzcancel", {"-u", "ann", "-q", "s1.5"}, 1, "2512-019"},
        {"mzcancel", {"-q"}, 1, "2512-282"},
        {"mzcancel", {"bad.id.x"}, 1, "2512-232"},
        {"mzcancel",
         {"-X", "east", "-u", "ann"},
         1,
         "The hostlist must be specified when the cluster name and the userlist are specified."},
        {"mzhold", {"-h", "node1", "-q", "s1.5"}, 1, "2512-019"},
        {"mzhold", {"x.y"}, 1, "2512-232"},
        {"mzhold", {"-o", "v"}, 1, "Usage: mzhold"},
        {"mzhold", {"-X", "any", "s1.5"}, 1, "The reserved word \"any\""},
        {"mzprio", {"-p", "5", "+1", "s1.5"}, 1, "Usage: mzprio"},
        {"mzprio", {"-3", "-4", "s1.5"}, 1, "Usage: mzprio"},
        {"mzprio", {"-", "5", "s1.5"}, 1, "2512-244"},
        {"mzprio", {"+", "5", "s1.5"}, 1, "2512-244"},
        {"mzprio", {"-p", "x5", "s1.5"}, 1, "Usage: mzprio"},
        {"mzprio", {"-p", "99999999999", "s1.5"}, 1, "Usage: mzprio"},
        {"mzprio", {"s1.5"}, 1, "Usage: mzprio"},
        {"mzprio", {"+3"}, 1, "Usage: mzprio"},
        {"mzprio", {"+3", "s1.5", "-q"}, 1, "2512-232"},
        {"mzprio", {"-X", "all", "+3", "s1.5"}, 1, "The reserved word \"all\""},
        {"mzprio", {"-o", "v", "+3", "s1.5"}, 1, "Usage: mzprio"},
        {"mzfavorjob", {"s1"}, 1, "2512-232"},
        {"mzfavorjob", {"-x", "s1.5"}, 1, "Usage: mzfavorjob"},
        {"mzfavoruser", {"-u"}, 1, "Usage: mzfavoruser"},
    };
    for (const Case &c : cases) {
        std::string shown = c.program;
        for (const std::string &a : c.args) shown += " " + a;
        mztest::Outcome r = run(c.program, c.args);
        EXPECT_EQ(c.status, r.status) << shown << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << shown << "\n" << r.out;
    }
    EXPECT_EQ(0, seen.count());
}

// A user who is not an administrator: mzhold -s and mzcancel -f stop with
// their messages; the favour commands too.
TEST_F(JobControlDaemonTest, AdministratorOptionsRefusedToOthers) {
    cluster.write_config("MIROZ_ADMIN = someone_else\n");
    listen(0);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"mzhold",
         {"-s", "s1.5"},
         "2512-229 Only a Mirozen administrator is permitted to use the -s option"},
        {"mzcancel",
         {"-f", "node1"},
         "mzcancel -f: 2512-025 Only the Mirozen administrator is permitted to issue this "
         "command."},
        {"mzfavorjob",
         {"s1.5"},
         "mzfavorjob: 2512-025 Only the Mirozen administrator is permitted to issue this command."},
        {"mzfavoruser",
         {"ann"},
         "mzfavoruser: 2512-025 Only the Mirozen administrator is permitted to issue this "
         "command."},
    };
    for (const Case &c : cases) {
        mztest::Outcome r = run(c.program, c.args);
        EXPECT_EQ(1, r.status) << c.program << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << c.program << "\n" << r.out;
    }
    EXPECT_EQ(0, seen.count());
    // Cancel itself is left to the central manager.
    mztest::Outcome cancel = run("mzcancel", {"s1.5"});
    EXPECT_EQ(0, cancel.status) << cancel.out;
    EXPECT_EQ(1, seen.count());
}

}  // namespace
