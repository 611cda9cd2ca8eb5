// The clusters of the scale-across daemon tests on loopback: east, the main
// cluster, and its locals (west, then north), each a negotiator of its own
// with a schedd stand-in that records its orders and an inbound schedd that
// answers the negotiators' first contact, all under one munged and linked
// over TLS. A test starts the negotiators it needs, plays the schedds' part
// with the jobs it sends, and reads the logs.
#ifndef CM_TESTING_SCALEACROSSSITES_H
#define CM_TESTING_SCALEACROSSSITES_H

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/runtime/MzError.h"
#include "testing/ContactAnswerer.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace mztest {

class ScaleAcrossSites : public ::testing::Test {
  protected:
    static constexpr const char *names[] = {"east", "west", "north"};
    static constexpr int kTimeout = 8;  // SCALE_ACROSS_TIMEOUT

    struct Site {
        std::unique_ptr<TestCluster> cluster;
        std::unique_ptr<FakeScheddPort> schedd;
        // The cluster's inbound schedd as far as the negotiators' first
        // contact goes (the stand-in above answers no contact order).
        std::unique_ptr<ContactAnswerer> inbound;
        int secure_port = 0;
        Child *negotiator = nullptr;
        std::string log_file() const { return cluster->dir() + "/log/CMLog"; }
        std::string log() const { return read_file(log_file()); }
        std::string security() const { return cluster->dir() + "/security"; }
    };

    // How many clusters: east, the main, and its locals.
    virtual int clusters() const { return 2; }

    void SetUp() override {
        namespace fs = std::filesystem;
        const int n = clusters();
        sites.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            sites[i].cluster = std::make_unique<TestCluster>();
            sites[i].secure_port = free_loopback_port();
            MzError *err = nullptr;
            ASSERT_EQ(0, mz_cluster_auth_in(sites[i].security(), names[i], &err));
            delete err;
        }
        ASSERT_TRUE(sites[0].cluster->start_munge());
        MzIdentity::setSocket(sites[0].cluster->munge_socket().c_str());
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                if (j != i)
                    fs::copy_file(sites[j].security() + "/cluster_key.pub",
                                  sites[i].security() + "/authorized_keys/" + names[j] + ".pub");
        for (int i = 0; i < n; i++) {
            sites[i].schedd = std::make_unique<FakeScheddPort>(
                sites[i].cluster->port("SCHEDD_PORT"), distribute_answer);
            ASSERT_TRUE(sites[i].schedd->ok());
            known.push_back(std::make_unique<KnownCluster>(names[i], sites[i].cluster->host()));
            sites[i].inbound = std::make_unique<ContactAnswerer>();
            ASSERT_TRUE(sites[i].inbound->start(sites[i].security(), names[i],
                                                sites[i].cluster->host(), sites[i].secure_port));
        }
        for (int i = 0; i < n; i++) write_config(i);
    }
    void TearDown() override {
        // A stopped negotiator is let go on before it is stopped; it is
        // still this process's unreaped child when running() says so.
        for (Site &site : sites)
            if (site.negotiator != nullptr && site.negotiator->running())
                kill(site.negotiator->pid(), SIGCONT);
        MzIdentity::setSocket(nullptr);
    }

    void write_config(int i) {
        std::string admin =
            "  class = small(1)\n"
            "default: type = class\nsmall: type = class\n";
        for (int j = 0; j < clusters(); j++) {
            const TestCluster &c = *sites[j].cluster;
            admin += std::string(names[j]) + ": type = cluster\n";
            if (i == j) admin += "\tlocal = true\n";
            admin += "\tcentral_managers = " + c.host() + "\n";
            admin += "\tnegotiator_port = " + std::to_string(c.port("NEGOTIATOR_PORT")) + "\n";
            admin += "\tsecure_negotiator_port = " + std::to_string(sites[j].secure_port) + "\n";
            // The inbound schedd answers the negotiators' contact orders,
            // which alone make a cluster's contact known.
            admin += "\tinbound_hosts = " + c.host() + "\n";
            admin += "\tsecure_schedd_port = " + std::to_string(sites[j].inbound->port()) + "\n";
            admin += j == 0 ? "\tmain_scale_across_cluster = true\n"
                            : "\tallow_scale_across_jobs = true\n";
        }
        admin += admin_extra(i);
        sites[i].cluster->write_config(
            "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_DEBUG = D_NEGOTIATE D_FULLDEBUG D_MUSTER\n"
            "LOCAL_CM_POLLING_INTERVAL = 1\n"
            "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 3\n"
            "SCALE_ACROSS_TIMEOUT = " +
                std::to_string(kTimeout) + "\nMUNGE_SOCKET = " + sites[0].cluster->munge_socket() +
                "\n" + (i == 0 ? main_extra : std::string()),
            admin);
    }

    bool start(int i) {
        Site &s = sites[i];
        s.negotiator = s.cluster->start(MIROZ_BINARY_DIR "/cm/Miroz_negotiator", {"-f"});
        return s.negotiator != nullptr &&
               s.cluster->wait_for_log(s.log_file(), "serves other clusters on port", 30000);
    }

    bool says(int i, const std::string &text, int timeout_ms = 60000) {
        return sites[i].cluster->wait_for_log(sites[i].log_file(), text, timeout_ms);
    }
    int count(int i, const std::string &text) const { return count_of(sites[i].log(), text); }
    // Whether site i's log says text once more than it has so far (within
    // timeout_ms): what a cycle after the ones logged says again.
    bool says_again(int i, const std::string &text, int timeout_ms = 60000) {
        const int seen = count(i, text);
        return wait_for([&] { return count(i, text) > seen; }, timeout_ms);
    }

    // This host's startd as the cluster's one idle machine, 1 initiator of
    // class small.
    bool idle_startd(int i) {
        MzMachine *m = new MzMachine(string(sites[i].cluster->host().c_str()));
        m->get_ref("test");
        m->set_cpus(2);
        m->set_startd_state(string("Idle"));
        m->set_startd_configtime(1000);
        int answer = report_machine(sites[i].cluster->port("NEGOTIATOR_UPDATE_PORT"), m);
        m->rel_ref("test");
        return answer == 1 && says(i, "Marking startd available in machine object for " +
                                          sites[i].cluster->host());
    }

    // The main (east) and its locals, each local up at east, a machine in
    // each.
    bool start_all() {
        for (int i = 1; i < clusters(); i++)
            if (!start(i)) return false;
        if (!start(0)) return false;
        for (int i = 1; i < clusters(); i++)
            if (!says(0, std::string("Cluster ") + names[i] + " is marked UP")) return false;
        for (int i = 0; i < clusters(); i++)
            if (!idle_startd(i)) return false;
        return true;
    }

    std::string logs() const {
        std::string all;
        for (int i = 0; i < clusters(); i++)
            all += std::string(names[i]) + ":\n" + sites[static_cast<size_t>(i)].log() + "\n";
        return all;
    }

    // A scale-across job of bob's from east's schedd (all sites share one
    // host): one step of one node of the given instances, one task each, in
    // class small. The copy a schedd hands to a local is marked distributed.
    Job *scale_across_job(int number, int instances = 1, bool distributed = false) const {
        JobShape shape;
        shape.instances = instances;
        shape.wall_clock = 3600;
        shape.scale_across = true;
        shape.distributed = distributed;
        return make_job(sites[0].cluster->host(), number, shape);
    }
    // An ordinary job of one step of one node for the given seconds.
    Job *plain_job(int number, int seconds) const {
        JobShape shape;
        shape.wall_clock = seconds;
        return make_job(sites[0].cluster->host(), number, shape);
    }
    // The job to site i's negotiator (send_jobs_to).
    int send_job(int i, Job *job) {
        return send_jobs_to(sites[i].cluster->port("NEGOTIATOR_PORT"), {job});
    }

    // More of the main's configuration.
    std::string main_extra;
    // More of site i's administration file (its machines' stanzas).
    virtual std::string admin_extra(int) const { return std::string(); }
    // The clusters the contact answerers check their askers against.
    std::vector<std::unique_ptr<KnownCluster>> known;
    std::vector<Site> sites;
    // What the schedds answer to a distribution: by default they take it.
    int distribute_answer = 0;
};

}  // namespace mztest

#endif
