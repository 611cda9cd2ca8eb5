// mzmodify against a central manager played on loopback: the local checks
// and their messages (nothing is sent), the request each option and
// keyword builds, and the answers: taken, refused with reasons, no answer.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/wire/Element.h"
#include "coremz/wire/MzModifyParms.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

// Plays the central manager inside the test process and runs the real mzmodify against it. A
// FakePeer hands each connection to serve, which decodes the request, records it in a shared Got
// under its mutex and then answers in the way the test chose. The fixture starts munge and writes
// the configuration first; a test then calls listen, runs commands and reads Got. What the user
// sees is judged from output and status, what was sent from Got.
const std::string mzmodify_path = MIROZ_BINARY_DIR "/commands/mzmodify";

// What the central manager got: the request's type and values as texts.
struct Got {
    // Guards the fields below. serve writes them and the tests read them, both while holding it.
    std::mutex m;
    int requests = 0;
    // Starts true and is and-ed with each request, so a single unauthenticated one leaves it false
    // for the rest of the test.
    bool authenticated = true;
    int type = 0;
    // Holds the latest request only, with numbers written in decimal, so one expected list serves
    // both number and text values.
    std::vector<std::string> values;
    std::string step;
};

// TAKE acknowledges with 0, REFUSE with -1 followed by a second record of reasons, and HANG_UP
// returns without writing anything.
enum Answer { TAKE, REFUSE, HANG_UP };

// A record with another code than 35, or one that does not decode, returns early and leaves got as
// it was, so requests counts only modify requests that were read completely.
bool serve(MzStream &s, bool authenticated, Got &got, Answer answer) {
    s.decode();
    int code = 0;
    if (!s.skiprecord() || !s.route(code) || code != 35) return true;
    MzModifyParms p(0);
    if (!p.route(s)) return true;
    {
        // The lock ends with this block, before the answer is written, so a slow connection cannot
        // hold up a test that asks for the count. Recording before answering also means the data
        // is in place by the time the command learns the result.
        std::lock_guard<std::mutex> l(got.m);
        got.requests++;
        got.authenticated = got.authenticated && authenticated;
        // -1 stands for a request that carried no type at all, which no expected row contains.
        got.type = p.types.size() > 0 ? p.types[0] : -1;
        got.values.clear();
        for (Element *e : p.values) {
            long v = 0;
            string t;
            if (e->type() == MZ_StringElement) {
                e->to_string(t);
                got.values.push_back(t.data());
            } else {
                // Numbers of either width go through 64 bits, so 5000000000 is recorded whole just
                // as 4 is.
                e->to_int64(v);
                got.values.push_back(std::to_string(v));
            }
        }
        got.step = p.step_ids.size() > 0 ? p.step_ids[0].data() : "";
    }
    if (answer == HANG_UP) return true;
    s.encode();
    // Both answers begin with this one number in a record of its own; the reasons of a refusal
    // follow in another record.
    int ack = answer == TAKE ? 0 : -1;
    if (!s.route(ack) || !s.endofrecord(TRUE)) return true;
    if (answer == REFUSE) {
        Element *codes = Element::allocate_array(std::vector<int>{-13});
        Element *ids = Element::allocate_array(std::vector<string>{string("sched1.17.0")});
        Element *msgs = Element::allocate_array(std::vector<string>{string("extra reason\n")});
        // The chain stops at the first array that fails to go out, and the record is closed only
        // after all three. The arrays are discarded afterwards in either case.
        Element::route_encode(s, codes) && Element::route_encode(s, ids) &&
            Element::route_encode(s, msgs) && s.endofrecord(TRUE);
        Element::discard(codes);
        Element::discard(ids);
        Element::discard(msgs);
    }
    return true;
}

// The local time the start date of the case below stands for.
long start_2030() {
    // tm_year counts from 1900 and tm_mon from 0, so 130 and 0 mean January 2030. With tm_isdst at
    // -1, mktime works out daylight saving itself. The result depends on the time zone of the test
    // process, so the command must run in the same zone to send the same number.
    struct tm t = {};
    t.tm_year = 130;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 10;
    t.tm_isdst = -1;
    return long(mktime(&t));
}

class MzmodifyDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps GoogleTest from running the test body, while TearDown still
        // runs.
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config();
    }
    void TearDown() override {
        // Ends the peer before the rest is taken down, since its callback uses this fixture.
        cm.reset();
        // The setting belongs to the class, not to this fixture, so it would otherwise carry over
        // into the next test.
        MzIdentity::setSocket(nullptr);
    }
    void listen(Answer answer) {
        // The callback captures this and a copy of answer, so the peer keeps one way of answering
        // for its whole life. To change it, a test makes a new peer.
        cm = std::make_unique<mztest::FakePeer>(
            cluster.port("NEGOTIATOR_PORT"),
            [this, answer](MzStream &s, bool a) { return serve(s, a, got, answer); });
        ASSERT_TRUE(cm->ok());
    }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(mzmodify_path, args, cluster.config_file());
    }
    int requests() {
        std::lock_guard<std::mutex> l(got.m);
        return got.requests;
    }

    // Members are destroyed in reverse order, so cm, declared last, goes before the got and
    // cluster its callback relies on.
    mztest::TestCluster cluster;
    Got got;
    std::unique_ptr<mztest::FakePeer> cm;
};

const std::string kSent = "mzmodify: request has been sent to Mirozen.\n";
const std::string kNotSent = "mzmodify: request has not been sent to Mirozen.\n";

// Local checks: the message, the exit status, and nothing reaches the
// central manager.
TEST_F(MzmodifyDaemonTest, LocalChecksRefuseWithoutSending) {
    // A peer that would accept anything is listening on purpose: a request that slipped past the
    // local checks would be counted, not lost on a closed port.
    listen(TAKE);
    // Only the beginning of the usage line, because the cases below look for their text anywhere
    // in the output.
    const std::string usage = "Usage: mzmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] {";
    // Joins the message and the "not sent" line without a gap, so a match also proves that the
    // second directly follows the first.
    auto invalid = [](const std::string &v, const std::string &name) {
        return "2512-040 Invalid input specified: \"" + v + "\" is not valid for \"" + name +
               "\".\n" + kNotSent;
    };
    // out is a fragment, not the full output. The row with "(Memory > 1)) || (1" guards the way
    // the value is parsed: wrapped in parentheses it would become the well-formed "((Memory > 1))
    // || (1)", so it has to be refused as it stands.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-c", "4", "-m", "100", "s.1.0"},
         1,
         "2512-039 The -m option is not compatible with any of the following options: -x, -c, "
         "-m, -W, -C, -a, -s, -p.\n" +
             usage},
        {{"-c", "4x", "s.1.0"}, 1, invalid("4x", "ConsumableCpus")},
        {{"-k", "consumableCpus=4x", "s.1.0"}, 1, invalid("4x", "consumableCpus")},
        {{"-m", "", "s.1.0"}, 1, invalid("", "ConsumableMemory")},
        {{"-k", "wclimit_add=1x", "s.1.0"}, 1, invalid("1x", "wclimit_add")},
        {{"-s", "+5", "s.1.0"}, 1, invalid("+5", "q_sysprio")},
        {{"-s", "9999999999", "s.1.0"}, 1, invalid("9999999999", "q_sysprio")},
        {{"-k", "consumableMemory=9999999999", "s.1.0"},
         1,
         invalid("9999999999", "consumableMemory")},
        {{"-k", "startdate=13/45/2030", "s.1.0"}, 1, "The start date \"13/45/2030\" is not valid"},
        {{"-k", "wall_clock_limit=soon", "s.1.0"}, 1, "The wall clock limit \"soon\" is not valid"},
        {{"-p", "maybe", "s.1.0"}, 1, invalid("maybe", "Preemptable")},
        {{"-k", "Resources=ConsumableCpus(1)", "s.1.0"},
         1,
         "mzmodify: Resources=ConsumableCpus(1) is not a valid keyword assignment.\n" + kNotSent},
        {{"-k", "novalue", "s.1.0"},
         1,
         "mzmodify: novalue is not a valid keyword assignment.\n" + usage},
        {{"-k", "zb_shape=1x2", "s.1.0"}, 1, invalid("1x2", "zb_shape")},
        {{"-k", "zb_connection=ring", "s.1.0"}, 1, invalid("ring", "zb_connection")},
        {{"-k", "preemptable=maybe", "s.1.0"}, 1, invalid("maybe", "preemptable")},
        {{"-k", "zb_requirements=(Disk > 3)", "s.1.0"},
         1,
         invalid("(Disk > 3)", "zb_requirements")},
        {{"-k", "zb_requirements=Memory + 1", "s.1.0"},
         1,
         invalid("Memory + 1", "zb_requirements")},
        {{"-k", "zb_requirements=(Memory > 1)) || (1", "s.1.0"},
         1,
         invalid("(Memory > 1)) || (1", "zb_requirements")},
        {{"-X", "any", "-c", "1", "s.1.0"},
         1,
         "The reserved word \"any\" is not a valid value for -X for this command.\n" + usage},
        {{"-X", "c1", "-c", "1", "s.1.0"}, 1, "mzmodify: No multicluster environment found.\n"},
        {{"-c", "1"}, 1, usage},
        {{"-c", "1", "s.1.0", "s.1.1"}, 1, usage},
        {{"s.1.0"}, 1, usage},
        {{"-z", "s.1.0"}, 1, usage},
        {{"-?"}, 0, usage},
        {{"-H"}, 0, "     Allows an arbitrary JCF keyword to be changed."},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " " + a;
        mztest::Outcome r = run(c.args);
        EXPECT_EQ(c.status, r.status) << shown << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << shown << "\n" << r.out;
    }
    // Checked once for the whole table, since the count never goes back and one stray request from
    // any row would show here.
    EXPECT_EQ(0, requests());
}

// Each option and keyword builds its request: the type code and the values
// the central manager reads.
TEST_F(MzmodifyDaemonTest, RequestsCarryTheirTypeAndValue) {
    listen(TAKE);
    // The values are what the peer decoded, not what was typed. A wall clock limit of
    // 1:00:00,50:00 arrives as two numbers, 3600 and 3000 seconds, and "sysprio= +5" arrives as 5.
    struct Case {
        std::vector<std::string> args;
        int type;
        std::vector<std::string> values;
    } cases[] = {
        {{"-c", "4"}, 1, {"4"}},
        {{"-m", "5000000000"}, 2, {"5000000000"}},
        {{"-W", "1x"}, 3, {"1"}},
        {{"-C", "long"}, 4, {"long"}},
        {{"-a", "proj7"}, 5, {"proj7"}},
        {{"-s", "-5"}, 7, {"-5"}},
        {{"-k", "sysprio= +5"}, 7, {"5"}},
        {{"-p", "NoPreempt"}, 6, {"0"}},
        {{"-k", "preemptable=YES"}, 6, {"1"}},
        {{"-k", "CLASS=x"}, 4, {"x"}},
        {{"-k", "consumableMemory=64"}, 2, {"64"}},
        {{"-k", "startdate=01/02/2030 10:00"}, 20, {std::to_string(start_2030())}},
        {{"-k", "zb_shape=1x2x3"}, 9, {"1x2x3"}},
        {{"-k", "zb_connection=Prefer_Torus"}, 10, {"3"}},
        {{"-k", "zb_partition_type=htc_vn"}, 18, {"3"}},
        {{"-k", "zb_rotate=false"}, 12, {"0"}},
        {{"-k", "zb_requirements=(Memory >= 1024)"}, 13, {"(Memory >= 1024)"}},
        {{"-k", "resources=ConsumableCpus(2)"}, 14, {"ConsumableCpus(2)"}},
        {{"-k", "node_resources=ConsumableMemory(1 gb)"}, 15, {"ConsumableMemory(1 gb)"}},
        {{"-k", "cluster_option=none"}, 16, {"none"}},
        {{"-k", "wall_clock_limit=1:00:00,50:00"}, 21, {"3600", "3000"}},
    };
    int sent = 0;
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("sched1.17.0");
        std::string shown;
        for (const std::string &a : args) shown += " " + a;
        mztest::Outcome r = run(args);
        EXPECT_EQ(0, r.status) << shown << "\n" << r.out;
        EXPECT_EQ(kSent, r.out) << shown;
        // ASSERT, because if the count did not advance, the comparisons below would look at the
        // request of an earlier row.
        ASSERT_TRUE(mztest::wait_for([&] { return requests() == sent + 1; }, 5000)) << shown;
        sent++;
        // Held to the end of the iteration. requests() takes the same mutex, which is not
        // recursive, so it must not be called from here on.
        std::lock_guard<std::mutex> l(got.m);
        EXPECT_EQ(c.type, got.type) << shown;
        EXPECT_EQ(c.values, got.values) << shown;
        EXPECT_EQ("sched1.17.0", got.step) << shown;
        EXPECT_TRUE(got.authenticated) << shown;
    }
    // -q: nothing printed.
    mztest::Outcome q = run({"-q", "-c", "2", "sched1.17.0"});
    EXPECT_EQ(0, q.status) << q.out;
    EXPECT_EQ("", q.out);
}

// A refusal is reported as sent (also with -q) with its reasons, and the
// command fails; a central
// manager that hangs up, or none at all, means the request was not sent.
TEST_F(MzmodifyDaemonTest, RefusalsAndFailures) {
    // Runs before listen, so no peer has been started for the command to reach.
    mztest::Outcome none = run({"-c", "4", "sched1.17.0"});
    EXPECT_EQ(1, none.status) << none.out;
    EXPECT_NE(std::string::npos, none.out.find("Cannot connect to the central manager"))
        << none.out;
    EXPECT_NE(std::string::npos, none.out.find(kNotSent)) << none.out;

    listen(REFUSE);
    for (bool quiet : {false, true}) {
        std::vector<std::string> args{"-s", "10", "sched1.17.0"};
        if (quiet) args.insert(args.begin(), "-q");
        mztest::Outcome r = run(args);
        EXPECT_EQ(1, r.status) << r.out;
        // Position 0, so the "sent" line must open the output, with -q as well as without.
        EXPECT_EQ(0u, r.out.find(kSent)) << r.out;
        // The peer sent only the number -13 and the step name; the sentence around them is made on
        // the command's side. Only "extra reason" is text from the peer.
        EXPECT_NE(std::string::npos,
                  r.out.find("sched1.17.0: only an administrator may change this (-13).\n"))
            << r.out;
        EXPECT_NE(std::string::npos, r.out.find("extra reason\n")) << r.out;
    }
    // The old peer has to go first: listen builds the new one before the assignment would destroy
    // the old, and both use the same port.
    cm.reset();
    listen(HANG_UP);
    mztest::Outcome h = run({"-c", "4", "sched1.17.0"});
    EXPECT_EQ(1, h.status) << h.out;
    // The request did reach the peer, but without an acknowledgement the command must report it as
    // not sent.
    EXPECT_NE(std::string::npos, h.out.find(kNotSent)) << h.out;
    EXPECT_EQ(std::string::npos, h.out.find(kSent)) << h.out;
}

}  // namespace
