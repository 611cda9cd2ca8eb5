// Test helper of the reservation daemon tests, which call the negotiator
// through the API as a program does: the negotiator daemon fixture whose
// tear-down also undoes what those calls leave in the test process (the
// API process, the configuration and cluster list named for it, a pending
// error), the negotiator's log shown when the test failed.
// Its steps of a test's start (this host's schedd started, or reported
// alone; this host's startd idle), the schedd's synchronisation of a copy
// and the reading of the reservation query are shared by the tests; a step that fails is a fatal
// failure of the test (call it under ASSERT_NO_FATAL_FAILURE).
#ifndef CM_TESTING_RESERVATIONDAEMONFIXTURE_H
#define CM_TESTING_RESERVATIONDAEMONFIXTURE_H

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <string>

#include "coremz/api/MzQuery.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Reservation.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/Element.h"
#include "testing/HostileJobs.h"
#include "testing/NegotiatorPeers.h"
#include "testing/ReservationSync.h"

namespace mztest {

class ReservationDaemonFixture : public NegotiatorDaemonFixture {
  protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        delete ApiProcess::theApiProcess;
        ApiProcess::theApiProcess = nullptr;
        unsetenv("MIROZ_CONFIG");
        unsetenv("MZ_CLUSTER_LIST");
        delete MzError::takePending();
        NegotiatorDaemonFixture::TearDown();
    }

    // The API calls of the test go to this cluster.
    void name_cluster_for_api() {
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
    }

    // This host's startd idle, until the negotiator has it on its server
    // path.
    void idle_host_indexed() {
        ASSERT_EQ(1, idle_startd_update());
        ASSERT_TRUE(cluster.wait_for_log(
            log_file(), "Machine " + cluster.host() + " with index number ", 30000))
            << log();
    }

    // This host's schedd, running once it set its timers.
    void start_schedd() {
        ASSERT_NE(nullptr, cluster.start(MIROZ_BINARY_DIR "/schedd/Miroz_schedd", {"-f"}));
        ASSERT_TRUE(
            cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 20000));
    }

    // The update of this host's schedd alone (no startd has reported), once
    // the negotiator logged it.
    void schedd_reported() {
        const std::string host = cluster.host();
        MzMachine *m = new MzMachine(string(host.c_str()));
        m->get_ref("test");
        EXPECT_NE(INT_MIN, report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m, 19));
        m->rel_ref("test");
        ASSERT_TRUE(
            cluster.wait_for_log(log_file(), "SCHEDD update for \"" + host + "\"\n", 30000));
    }

    // Each reservation the negotiator's reservation query lists, handed to
    // seen in turn; false when the query cannot be made.
    bool each_listed(const std::function<void(Reservation *)> &seen) {
        void *q = mz_query(RESERVATIONS);
        if (q == nullptr) return false;
        mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA);
        int count = -1, err = -1;
        for (void *o = mz_get_objs(q, MZ_CM, nullptr, &count, &err); o; o = mz_next_obj(q))
            seen(static_cast<Reservation *>(static_cast<Element *>(o)));
        mz_free_objs(q);
        mz_deallocate(q);
        return true;
    }

    // The schedd's copy of rid, owner's, of node (this host when empty) for
    // ten minutes two hours ahead, with what fill adds, as this host's
    // schedd synchronises it; "end" once the exchange went through.
    std::string sync_copy(const std::string &rid, const std::string &owner,
                          const std::string &node = "",
                          const std::function<void(Reservation &)> &fill = nullptr) {
        const std::string host = cluster.host();
        return answer_of(
            cluster.port("NEGOTIATOR_PORT"), MZ_CMD_RESERVATION_SYNC,
            [&](MzStream &s) {
                Reservation *r = new Reservation();
                r->get_ref("test");
                r->id = rid.c_str();
                r->owner = owner.c_str();
                r->schedd_host = host.c_str();
                r->start_time = time(nullptr) + 7200;
                r->duration = 600;
                if (fill) fill(*r);
                r->reserved_nodes.insert(string(node.empty() ? host.c_str() : node.c_str()));
                return route_as_list(s, r);
            },
            &sync_answer_end);
    }
};

}  // namespace mztest

#endif
