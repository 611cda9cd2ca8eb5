// A negotiator of N execute machines serving its real queries on loopback,
// for the machine status benchmark (bench/status/run.sh).
//
//   mz_status_server <directory> <machines>
//
// The machines are made as the scheduling benchmark makes them
// (bench/sched/SchedWorkload.h: the machine stanza's run policy, starters
// and consumables, then a routed startd update). The negotiator's command
// table is served by a listener on a free loopback port, with a private
// munged for the credentials. Into <directory> it writes Miroz_config, an
// administration file naming every machine (what mzstatus reads for its
// summary), and then the line "ready <port>" on standard output. It serves
// until its standard input is closed, then stops what it started.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/sched/SchedWorkload.h"
#include "cm/inbound/NegotiatorCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "testing/MzTestCluster.h"

namespace {

class StatusWorkload : public SchedWorkload {
  public:
    explicit StatusWorkload(std::string parent) : _parent(std::move(parent)) {}
    void TestBody() override {}
    std::string scratch_parent() const override { return _parent; }
    // Reads the workload's configuration again with these stanzas added.
    void name_machines(const std::string &stanzas) {
        std::ifstream a(dir + "/admin");
        std::string admin((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
        configure("", (admin + stanzas).c_str());
    }

  private:
    std::string _parent;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || atoi(argv[2]) < 1) {
        fprintf(stderr, "usage: %s <directory> <machines>\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string out_dir = argv[1];
    const int machines = atoi(argv[2]);

    mztest::TestCluster cluster;
    if (!cluster.start_munge()) {
        fprintf(stderr, "mz_status_server: munged did not start\n");
        return 1;
    }
    MzIdentity::setSocket(cluster.munge_socket().c_str());

    int rc = 0;
    {
        sched_workload::QuietLog quiet(0);
        auto w = std::make_unique<StatusWorkload>(cluster.dir());
        w->SetUp();
        sched_workload::Plan plan;
        plan.machines = machines;
        plan.steps = 0;
        w->build(plan);
        // The machine query answers for the machines the negotiator's
        // configuration names: the workload's administration file gains a
        // stanza for each.
        std::string names;
        for (int i = 0; i < machines; i++) {
            char name[32];
            snprintf(name, sizeof name, "node%05d", i);
            names += std::string(name) + ": type = machine\n";
        }
        w->name_machines(names);
        // Heard from, as the startd's update over the collector port marks
        // a machine. Nothing is ever sent to the machines here: their
        // blocked startd queues give up their sending threads (ten
        // thousand of them would take the threads the peer's controller
        // needs on the same machine).
        for (cmMachine *m : w->machines) {
            MachineQueue *quiet = new MachineQueue("/nonexistent/miroz-bench-socket",
                                                   MZ_SOCKET_STREAM, MachineQueue::CALLER);
            quiet->drain();
            m->machine_lock.p();
            m->state_flags |= cmMachine::HEARD_FROM;
            MachineQueue *old = m->startd_queue;
            m->startd_queue = quiet;
            m->machine_lock.v();
            if (old != nullptr) old->rel_ref("mz_status_server");
        }

        CommandTable table;
        registerNegotiatorCommands(&table);
        Listener listener(&table);
        listener.setPeerMachineFcn(&cm::peerMachine);
        InetListenInfo info(cluster.port("NEGOTIATOR_PORT"));
        if (listener.startStream(&info) != 0) {
            fprintf(stderr, "mz_status_server: cannot listen on port %d\n", info.port);
            rc = 1;
        } else {
            // The command's configuration: this negotiator, the machines
            // by name in the administration file.
            const std::string &admin = names;
            cluster.write_config("", admin);
            std::ifstream g(cluster.config_file());
            std::string text((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
            const std::string admin_file = out_dir + "/Miroz_admin";
            size_t at = text.find(cluster.admin_file());
            if (at != std::string::npos) text.replace(at, cluster.admin_file().size(), admin_file);
            std::ofstream(out_dir + "/Miroz_config") << text;
            std::ofstream(admin_file) << cluster.host() << ": type = machine\n" << admin;

            printf("ready %d\n", info.port);
            fflush(stdout);
            char c;
            while (read(0, &c, 1) > 0) {
            }
        }
        listener.stop();
        w->TearDown();
    }
    MzIdentity::setSocket(nullptr);
    return rc;
}
