// Fair share through the negotiator program on loopback: this host's
// schedd comes up (its machine update), sends its usage table with the
// schedd's own transfer (153) and gets the interval; the query (154) and
// the orders (155) answer an administrator and refuse another user; SAVE
// writes only inside the save directory and never through a link; RESET
// reaches the schedd as order 155. Needs root (to be this host's schedd and
// to change uid); skipped otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cm/state/cmFairShare.h"
#include "coremz/model/FairShare.h"
#include "coremz/model/FairShareData.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/model/MzMachine.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzFairShareParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "schedd/history/ScheddFairShare.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const uid_t other_uid = 65534;  // nobody

struct QueryReply {
    int count = INT_MIN;
    int interval = -1;
    std::vector<std::string> names;
    std::vector<int> allocated, used;
    int ending = -1;
};

int read_ending(MzStream &s) {
    Element *e = nullptr;
    int v = -1;
    if (Element::route_decode(s, e) && e != nullptr) {
        e->to_int(v);
        Element::discard(e);
    }
    return v;
}

QueryReply query(int port, int flags, const std::vector<std::string> &users = {}) {
    QueryReply r;
    std::unique_ptr<MzStream> s = mztest::wait_for_session(port);
    if (s == nullptr) return r;
    QueryParms request(0);
    request.flags = flags;
    for (const std::string &u : users) request.users.insert(string(u.c_str()));
    s->encode();
    int code = 154;
    if (s->route(code) && request.route(*s) && s->endofrecord(TRUE)) {
        s->decode();
        int count = INT_MIN;
        if (s->skiprecord() && s->route(count)) {
            r.count = count;
            if (count < 0) {
                r.ending = read_ending(*s);
            } else {
                int now = 0, total = 0;
                Vector<string> names(0, 5);
                Vector<int> types(0, 5), allocated(0, 5), used(0, 5), zb(0, 5);
                if (s->route(now) && s->route(total) && s->route(r.interval) && names.route(*s) &&
                    types.route(*s) && allocated.route(*s) && used.route(*s) && zb.route(*s)) {
                    for (int i = 0; i < names.size(); i++) {
                        r.names.push_back(names[i].data());
                        r.allocated.push_back(allocated[i]);
                        r.used.push_back(used[i]);
                    }
                    r.ending = read_ending(*s);
                }
            }
        }
    }
    mztest::end_session(*s);
    return r;
}

int order(int port, int operation, const std::string &file = "") {
    std::unique_ptr<MzStream> s = mztest::wait_for_session(port);
    if (s == nullptr) return INT_MIN;
    MzFairShareParms p(0);
    p.operation = operation;
    p.savedir_given = 1;
    p.file_given = file.empty() ? 0 : 1;
    p.file_path = string(file.c_str());
    int answer = INT_MIN;
    s->encode();
    int code = 155;
    if (s->route(code) && p.route(*s) && s->endofrecord(TRUE)) {
        s->decode();
        int a = INT_MIN;
        if (s->skiprecord() && s->route(a)) answer = a;
    }
    mztest::end_session(*s);
    return answer;
}

// Runs f in a child process as other_uid; its int result, or INT_MIN.
template <class F>
int as_other_user(F f) {
    int p[2];
    if (pipe(p) != 0) return INT_MIN;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int out = INT_MIN;
        if (setresgid(other_uid, other_uid, other_uid) == 0 &&
            setresuid(other_uid, other_uid, other_uid) == 0)
            out = f();
        ssize_t w = write(p[1], &out, sizeof out);
        (void)w;
        _exit(0);
    }
    close(p[1]);
    int got = INT_MIN;
    if (pid > 0) {
        if (read(p[0], &got, sizeof got) != ssize_t(sizeof got)) got = INT_MIN;
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(p[0]);
    return got;
}

// The schedd's side on its port: every order's code, and the RESET and
// RESTORE orders (155) acknowledged with 0.
struct SchedSide {
    std::mutex m;
    std::vector<int> codes;
    std::vector<int> orders;
    void add(int code, int o) {
        std::lock_guard<std::mutex> l(m);
        codes.push_back(code);
        if (code == 155) orders.push_back(o);
    }
    bool has_order(int o) {
        std::lock_guard<std::mutex> l(m);
        for (int x : orders)
            if (x == o) return true;
        return false;
    }
    bool has_code(int c) {
        std::lock_guard<std::mutex> l(m);
        for (int x : codes)
            if (x == c) return true;
        return false;
    }
};

bool serve_schedd(MzStream &s, SchedSide &side) {
    for (;;) {
        s.decode();
        int code = 0;
        if (!s.skiprecord() || !s.route(code) || code == 0) return true;
        int o = -1;
        if (code == 155) {
            if (!s.route(o)) return true;
            if (o == FairShare::RESTORE) {
                string name;
                FairShareHashtable t("restored at the schedd");
                if (!s.route(name) || !t.routeFastPath(s, "test")) return true;
            }
            s.encode();
            int zero = 0;
            s.route(zero);
            s.endofrecord(TRUE);
        } else if (code == 25 || code == 181) {
            // The resend of all jobs: none, then the ending integer.
            s.encode();
            Element *end = Element::allocate_int(0);
            Element::route_encode(s, end);
            end->deallocate();
            s.endofrecord(TRUE);
        } else if (code == 131) {
            // The reservations' exchange: none, then the end marker.
            s.encode();
            Element *end = Element::allocate_int(-1);
            Element::route_encode(s, end);
            end->deallocate();
            s.endofrecord(TRUE);
        } else if (code == 118 || code == 182) {
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
        }
        side.add(code, o);
    }
}

class FairShareDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: sends as this host's schedd and asks as another uid";
        NegotiatorDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        savedir = cluster.dir() + "/fairshare";
        mkdir(savedir.c_str(), 0700);
        schedd = std::make_unique<mztest::FakePeer>(
            cluster.port("SCHEDD_PORT"),
            [this](MzStream &s, bool) { return serve_schedd(s, side); });
        ASSERT_TRUE(schedd->ok());
        ASSERT_NE(nullptr,
                  start_negotiator("NEGOTIATOR_DEBUG = D_FAIRSHARE D_FULLDEBUG\n"
                                   "SCHEDULER_TYPE = BACKFILL\nMIROZ_ADMIN = root\n"
                                   "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 5\n"
                                   "FAIR_SHARE_SAVEDIR = " +
                                       savedir + "\n",
                                   "default: type = user\n  fair_shares = 10\n"
                                   "default: type = group\ndefault: type = class\n"));
        port = cluster.port("NEGOTIATOR_PORT");
        collector = cluster.port("NEGOTIATOR_UPDATE_PORT");
        FairShare::fair_share_interval = 0;
        FairShare::isOn = false;
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        schedd.reset();
        FairShare::fair_share_interval = 0;
        FairShare::isOn = false;
        NegotiatorDaemonFixture::TearDown();
    }

    // The machine's startd (4 processors for fair share) and its schedd
    // report; the schedd's update is answered with the interval.
    void bring_up_machine() {
        MzMachine *m = new MzMachine(string(cluster.host().c_str()));
        m->get_ref("test");
        m->set_cpus(4);
        m->set_startd_state(string("Idle"));
        ASSERT_EQ(1, mztest::report_machine(collector, m, 20));
        ASSERT_TRUE(cluster.wait_for_log(
            log_file(), "Marking startd available in machine object for " + cluster.host(), 5000));
        m->schedd_state = MzMachine::SCHEDD_AVAIL;
        EXPECT_EQ(5, mztest::report_machine(collector, m, 19));
        m->rel_ref("test");
        ASSERT_TRUE(cluster.wait_for_log(log_file(),
                                         "Schedd on machine " + cluster.host() + " is up", 5000));
        // The reset asks the schedd to send its jobs again.
        EXPECT_TRUE(mztest::wait_for([&] { return side.has_code(25); }, 5000));
    }

    // The schedd's own transfer of a usage table (153).
    void send_usage(double cpu) {
        FairShareHashtable *t = new FairShareHashtable("globalScheddFairShareHashtable");
        t->insert(
            string("USER_ann"),
            new FairShareData(string("ann"), cpu, int64_t(time(nullptr)), FairShareData::USER),
            "test");
        auto *tx = new SendFairShareDataOutboundTransaction(t, -1, true);
        MachineQueue *q = new MachineQueue("localhost", port, MZ_SOCKET_STREAM);
        q->enQueue(tx, nullptr);
        // Its answer is handled when it ends: the interval becomes this
        // process's.
        EXPECT_TRUE(
            mztest::wait_for([] { return FairShare::fair_share_interval.load() == 5; }, 5000));
        q->rel_ref("test");
    }

    std::string savedir;
    SchedSide side;
    std::unique_ptr<mztest::FakePeer> schedd;
    int port = -1, collector = -1;
};

TEST_F(FairShareDaemonTest, TheScheddsUsageIsMergedAndAnsweredWithTheInterval) {
    bring_up_machine();
    send_usage(2500.0);
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Send ack=5 to " + cluster.host(), 5000));
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Add record for USER_ann", 5000));

    // 4 processors x 5 h x 1200 / 100 shares = 240 s a share: 2500 s is 10.
    QueryReply all = query(port, QueryParms::ALL);
    ASSERT_EQ(1, all.count);
    EXPECT_EQ(5, all.interval);
    EXPECT_EQ(std::vector<std::string>{"ann"}, all.names);
    EXPECT_EQ(std::vector<int>{10}, all.allocated);
    EXPECT_EQ(std::vector<int>{10}, all.used);
    EXPECT_EQ(1, all.ending);
    // A listed user without usage: 0 used, the default stanza's shares.
    QueryReply listed = query(port, QueryParms::BY_USER, {"zed"});
    ASSERT_EQ(1, listed.count);
    EXPECT_EQ(std::vector<int>{0}, listed.used);
    EXPECT_EQ(std::vector<int>{10}, listed.allocated);

    // Another user gets the refusal and the ending integer only.
    EXPECT_EQ(-41, as_other_user([&] { return query(port, QueryParms::ALL).count; }));
    EXPECT_EQ(-41, as_other_user([&] { return order(port, MzFairShareParms::SAVE, "x"); }));
    struct stat st;
    EXPECT_NE(0, stat((savedir + "/x").c_str(), &st));

    // RESET empties the table and reaches the schedd that sent usage.
    EXPECT_EQ(0, order(port, MzFairShareParms::RESET_OR_RESTORE));
    EXPECT_TRUE(mztest::wait_for([&] { return side.has_order(FairShare::RESET); }, 5000));
    EXPECT_EQ(0, query(port, QueryParms::ALL).count);
}

TEST_F(FairShareDaemonTest, SaveWritesOnlyInsideTheSaveDirectoryAndNeverThroughALink) {
    bring_up_machine();
    send_usage(100.0);
    ASSERT_TRUE(cluster.wait_for_log(log_file(), "Add record for USER_ann", 5000));

    EXPECT_EQ(0, order(port, MzFairShareParms::SAVE, "saved"));
    struct stat st;
    ASSERT_EQ(0, lstat((savedir + "/saved").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_GT(st.st_size, 0);
    // The same name as a path in the directory is the same file.
    EXPECT_EQ(0, order(port, MzFairShareParms::SAVE, savedir + "/saved"));

    // Outside the directory: refused, nothing written.
    std::string outside = cluster.dir() + "/outside";
    EXPECT_EQ(-43, order(port, MzFairShareParms::SAVE, outside));
    EXPECT_NE(0, lstat(outside.c_str(), &st));
    EXPECT_EQ(-43, order(port, MzFairShareParms::SAVE, savedir + "/../outside"));
    EXPECT_NE(0, lstat(outside.c_str(), &st));

    // A link inside the directory: refused, its target untouched.
    std::string target = cluster.dir() + "/target";
    mztest::TestCluster::write_file(target, "keep\n");
    ASSERT_EQ(0, symlink(target.c_str(), (savedir + "/link").c_str()));
    EXPECT_EQ(-43, order(port, MzFairShareParms::SAVE, "link"));
    EXPECT_EQ("keep\n", mztest::read_file(target));
    // RESTORE opens only a regular file of the directory.
    EXPECT_EQ(-42, order(port, MzFairShareParms::RESET_OR_RESTORE, "link"));
    EXPECT_EQ(-42, order(port, MzFairShareParms::RESET_OR_RESTORE, target));
    // An operation the negotiator does not know is refused.
    EXPECT_EQ(-6, order(port, 7));

    // A file whose save time is not past is refused; one saved earlier
    // replaces the table and reaches the schedd as RESTORE.
    auto scrambled = [](std::vector<std::string> lines) {
        std::string text;
        for (std::string l : lines) {
            for (char &c : l)
                c = char((static_cast<unsigned char>(c) + cmFairShareHashtable::SCRAMBLE_OFFSET) &
                         0xff);
            text += l + "\n";
        }
        return text;
    };
    mztest::TestCluster::write_file(savedir + "/later",
                                    scrambled({std::to_string(time(nullptr) + 1000), "bob 0 1 0"}));
    EXPECT_EQ(-42, order(port, MzFairShareParms::RESET_OR_RESTORE, "later"));
    std::string text =
        scrambled({std::to_string(time(nullptr) - 60), "bob 0 4800 0", "physics 1 10 0"});
    mztest::TestCluster::write_file(savedir + "/earlier", text);
    EXPECT_EQ(0, order(port, MzFairShareParms::RESET_OR_RESTORE, "earlier"));
    EXPECT_TRUE(mztest::wait_for([&] { return side.has_order(FairShare::RESTORE); }, 5000));
    QueryReply all = query(port, QueryParms::ALL);
    EXPECT_EQ(2, all.count);
    std::set<std::string> names(all.names.begin(), all.names.end());
    EXPECT_EQ((std::set<std::string>{"bob", "physics"}), names) << "ann's usage is gone";
}

}  // namespace
