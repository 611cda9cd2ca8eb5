// The main cluster's cycle over idle scale-across steps beside its floor
// (bench/scaleacross/run.sh; docs/benchmarks.md, "The scale-across cycle").
//
// Three negotiators on loopback as the scale-across daemon tests run them
// (cm/testing/ScaleAcrossSites.h): east the main, west and north its
// locals, each local with MACHINES emulated machines (reported as their
// startds would; the start orders go to the schedd stand-ins). Each round
// runs two phases on fresh daemons:
//
//   floor: the locals alone, each given its share of the steps as
//          ordinary one-node steps of its own; the cycles that place them
//          are timed by the negotiator (its "Do_hard_dispatching_time");
//   main:  the same locals started again, east started, STEPS one-node
//          scale-across steps sent to east and their copies to both
//          locals; once east knows every step reached both, the locals'
//          machines are reported between two of east's cycles, and the
//          east cycle that divides and starts them is timed the same way.
//          Then null meta commands (an empty list, acknowledged) are sent
//          to each local over a link as east proves itself, one
//          connection each, as the main sends its orders.
//
// The floor of the main's cycle is the slower local's placement time plus
// the round trips its exchanges need: one for the dispatch cycle, then two
// per step (the step's synchronisation and the schedule order); each round
// trip is an order to the locals and a response back, two meta commands.
// A round whose timed cycle did not start every step (a cycle began while
// the machines were being reported) is said so and left out.
//
// Output: "round N sent: KIND COUNT ..." (the meta messages east logged as
// sent inside the timed cycle), "round N floor_place_s X rtt_ms Y
// main_cycle_s Z floor_s F ratio R" lines and a last "median ..." line. Environment: ROUNDS (3),
// STEPS (200), MACHINES (100 per local), NULL_COMMANDS (40).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cm/inbound/MetaTransaction.h"
#include "cm/testing/ScaleAcrossSites.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

// One cycle of a negotiator's log: its time and how often a text came
// inside it.
struct Cycle {
    double seconds = 0;
    int hits = 0;
    size_t begin = 0, end = 0;  // its lines in the log
};

// The cycles of log from offset on, each with the count of needle.
std::vector<Cycle> cycles_of(const std::string &log, size_t from, const std::string &needle) {
    std::vector<Cycle> out;
    static const std::string enter = "MZ: Enter Hard::do_dispatching()";
    static const std::string took = "MZ: Do_hard_dispatching_time = ";
    size_t at = log.find(enter, from);
    while (at != std::string::npos) {
        const size_t end = log.find(took, at);
        if (end == std::string::npos) break;
        Cycle c;
        c.seconds = atof(log.c_str() + end + took.size());
        c.begin = at;
        c.end = end;
        for (size_t p = log.find(needle, at); p != std::string::npos && p < end;
             p = log.find(needle, p + needle.size()))
            c.hits++;
        out.push_back(c);
        at = log.find(enter, end);
    }
    return out;
}

// The meta commands east sent in its timed cycle, by kind ("MetaOrder..."
// once per command and message), as one "kind count" list.
std::string sent_by_kind(const std::string &log, const Cycle &c) {
    static const std::string sent = "SA: MetaOutboundTransaction: sent ";
    std::map<std::string, int> kinds;
    for (size_t p = log.find(sent, c.begin); p != std::string::npos && p < c.end;
         p = log.find(sent, p + sent.size())) {
        const size_t from = p + sent.size();
        kinds[log.substr(from, log.find(' ', from) - from)]++;
    }
    std::string out;
    for (const auto &k : kinds) out += " " + k.first + " " + std::to_string(k.second);
    return out;
}

// An empty meta command: the receiver decodes the list, checks the link's
// cluster and acknowledges, and applies nothing.
class NullMeta : public MetaOutboundTransaction {
  public:
    explicit NullMeta(std::atomic<int> *done) : _done(done) {}
    void dequeued() override {
        _ok = _result;
        _done->store(_ok ? 1 : -1);
        MetaOutboundTransaction::dequeued();
    }

  private:
    std::atomic<int> *_done;
    int _ok = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<double> floors, rtts, cycles, ratios;
int rounds_run = 0;

class ScaleAcrossCycleBench : public mztest::ScaleAcrossSites {
  protected:
    int clusters() const override { return 3; }

    void SetUp() override {
        // East's cycles come seldom enough that the machines are all
        // reported between two of them; no top dog is made meanwhile.
        main_extra = "MAX_TOP_DOGS = 0\nMin_CM_cycle_delay = 8\nMax_CM_cycle_delay = 8\n";
        mztest::ScaleAcrossSites::SetUp();
    }

    // The names of local i's emulated machines (run.sh puts them in the
    // hosts file of its mount namespace).
    std::string machine(int i, int m) const {
        char name[32];
        snprintf(name, sizeof name, "sa%d-m%03d", i, m);
        return name;
    }
    // The locals' machines are machines of their clusters.
    std::string admin_extra(int i) const override {
        std::string stanzas;
        if (i > 0)
            for (int m = 0; m < env_int("MACHINES", 100); m++)
                stanzas += machine(i, m) + ": type = machine\n\tclass = small(1)\n";
        return stanzas;
    }
    // Its address, as run.sh writes it.
    static std::string address(int i, int m) {
        return "127." + std::to_string(i + 1) + "." + std::to_string(m / 250) + "." +
               std::to_string(m % 250 + 1);
    }

    // Local i's machines, idle, one initiator of class small each, each
    // reported from its own address as its startd would; true once the
    // negotiator took every one.
    bool report_machines(int i, int count, size_t from) {
        const int port = sites[i].cluster->port("NEGOTIATOR_UPDATE_PORT");
        for (int m = 0; m < count; m++) {
            MzMachine *mm = new MzMachine(string(machine(i, m).c_str()));
            mm->get_ref("bench");
            mm->set_cpus(2);
            mm->set_startd_state(string("Idle"));
            mm->set_startd_configtime(1000);
            datum block{nullptr, 0};
            {
                MzStream out(&block, 0);
                Element::route_encode(out, mm);
                out.endofrecord(1);
            }
            mm->rel_ref("bench");
            bool sent = false;
            std::unique_ptr<MzStream> s = mztest::open_session(port, address(i, m));
            if (s) {
                s->encode();
                int code = 20;
                datum copy = block;
                sent = s->route(code) && s->route(copy) && s->endofrecord(TRUE);
                if (sent) mztest::end_session(*s);
            }
            free(block.dptr);
            if (!sent) {
                fprintf(stderr, "no update from %s\n", machine(i, m).c_str());
                return false;
            }
        }
        return mztest::wait_for(
            [&] {
                return mztest::count_of(sites[i].log().substr(from),
                                        "Marking startd available in machine object for sa") >=
                       count;
            },
            120000);
    }

    // How long one null meta command to local i takes, as a median of n,
    // each on a connection of its own; negative when one failed.
    double null_command_ms(int i, int n) {
        std::string why;
        std::shared_ptr<ClusterKeys> keys = ClusterKeys::load(sites[0].security(), why);
        if (!keys) {
            fprintf(stderr, "east's key material: %s\n", why.c_str());
            return -1;
        }
        MachineQueue *q = new MachineQueue(sites[i].cluster->host().c_str(), sites[i].secure_port,
                                           MZ_SOCKET_STREAM);
        const std::string to = names[i];
        q->setLinkOpener([keys, to](int fd, int timeoutMs, std::string &w) -> FileDesc * {
            return ClusterLink::connect(fd, *keys, to, timeoutMs, w);
        });
        std::vector<double> ms;
        for (int k = 0; k < n; k++) {
            std::atomic<int> done{0};
            const auto t0 = std::chrono::steady_clock::now();
            q->enQueue(new NullMeta(&done), nullptr);
            if (!mztest::wait_for([&] { return done.load() != 0; }, 30000) || done.load() < 0) {
                q->rel_ref("bench");
                return -1;
            }
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
        q->rel_ref("bench");
        return median(ms);
    }

    // Jobs first..first+count-1 of east's schedd for site i's negotiator:
    // scale-across (their copies for a local when distributed) or ordinary
    // one-node steps of an hour.
    int send_jobs(int i, int first, int count, bool scale_across, bool distributed) {
        std::vector<Job *> jobs;
        for (int n = first; n < first + count; n++)
            jobs.push_back(scale_across ? scale_across_job(n, 1, distributed) : plain_job(n, 3600));
        return mztest::send_jobs_to(sites[i].cluster->port("NEGOTIATOR_PORT"), std::move(jobs));
    }
};

TEST_F(ScaleAcrossCycleBench, MainCycleAgainstTheLocalsPlacementAndRoundTrips) {
    const int round = ++rounds_run;
    const int steps = env_int("STEPS", 200);
    const int machines = env_int("MACHINES", 100);
    const int nulls = env_int("NULL_COMMANDS", 40);
    const char *const assigned = " assigned to step ";

    // ---- floor: each local places its share as steps of its own.
    ASSERT_TRUE(start(1) && start(2)) << logs();
    const int share[3] = {0, (steps + 1) / 2, steps / 2};
    size_t from[3] = {0, 0, 0};
    for (int i = 1; i <= 2; i++) {
        from[i] = sites[i].log().size();
        ASSERT_EQ(1, send_jobs(i, 1, share[i], false, false)) << logs();
    }
    for (int i = 1; i <= 2; i++) ASSERT_TRUE(report_machines(i, machines, from[i])) << logs();
    double floor_place = 0;
    for (int i = 1; i <= 2; i++) {
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                int placed = 0;
                for (const Cycle &c : cycles_of(sites[i].log(), from[i], assigned))
                    placed += c.hits;
                return placed >= share[i];
            },
            300000))
            << logs();
        double own = 0;
        for (const Cycle &c : cycles_of(sites[i].log(), from[i], assigned))
            if (c.hits > 0) own += c.seconds;
        floor_place = std::max(floor_place, own);
    }

    // ---- main: the locals fresh again, east started.
    for (int i = 1; i <= 2; i++) {
        sites[i].negotiator->stop(30000);
        ASSERT_TRUE(start(i)) << logs();
    }
    ASSERT_TRUE(start(0)) << logs();
    ASSERT_TRUE(says(0, "Cluster west is marked UP") && says(0, "Cluster north is marked UP"))
        << logs();
    ASSERT_EQ(1, send_jobs(0, 1, steps, true, false)) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) >= 1; }, 120000))
        << logs();
    for (int i = 1; i <= 2; i++) ASSERT_EQ(1, send_jobs(i, 1, steps, true, true)) << logs();
    ASSERT_TRUE(mztest::wait_for(
        [&] { return count(0, "receive MetaResponseStepArrived for step") >= 2 * steps; }, 300000))
        << logs();
    // Between two of east's cycles: the machines.
    const int ended = count(0, "MZ: Do_hard_dispatching_time = ");
    ASSERT_TRUE(mztest::wait_for(
        [&] { return count(0, "MZ: Do_hard_dispatching_time = ") > ended; }, 120000))
        << logs();
    const size_t east_from = sites[0].log().size();
    for (int i = 1; i <= 2; i++) {
        from[i] = sites[i].log().size();
        ASSERT_TRUE(report_machines(i, machines, from[i])) << logs();
    }
    const char *const solved = "SA: Solution found for step";
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            for (const Cycle &c : cycles_of(sites[0].log(), east_from, solved))
                if (c.hits > 0) return true;
            return false;
        },
        300000))
        << logs();
    Cycle main_cycle;
    for (const Cycle &c : cycles_of(sites[0].log(), east_from, solved))
        if (c.hits > 0) {
            main_cycle = c;
            break;
        }
    const double rtt_west = null_command_ms(1, nulls);
    const double rtt_north = null_command_ms(2, nulls);
    ASSERT_GT(rtt_west, 0) << logs();
    ASSERT_GT(rtt_north, 0) << logs();
    const double rtt = 2 * std::max(rtt_west, rtt_north);
    const double floor = floor_place + (1 + 2.0 * steps) * rtt / 1000.0;
    if (main_cycle.hits != steps) {
        printf("round %d left out: the timed cycle started %d steps of %d\n", round,
               main_cycle.hits, steps);
        return;
    }
    const double ratio = main_cycle.seconds / floor;
    printf("round %d sent:%s\n", round, sent_by_kind(sites[0].log(), main_cycle).c_str());
    printf("round %d floor_place_s %.3f rtt_ms %.3f main_cycle_s %.3f floor_s %.3f ratio %.2f\n",
           round, floor_place, rtt, main_cycle.seconds, floor, ratio);
    fflush(stdout);
    floors.push_back(floor_place);
    rtts.push_back(rtt);
    cycles.push_back(main_cycle.seconds);
    ratios.push_back(ratio);
}

class Summary : public ::testing::Environment {
  public:
    void TearDown() override {
        if (ratios.empty()) return;
        printf("median floor_place_s %.3f rtt_ms %.3f main_cycle_s %.3f ratio %.2f rounds %zu\n",
               median(floors), median(rtts), median(cycles), median(ratios), ratios.size());
    }
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Summary);
    return RUN_ALL_TESTS();
}
