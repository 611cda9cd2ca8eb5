// The frame of the reservation end-to-end tests on the shared cluster
// (testing/HostCluster.h): the backfill scheduler with the test's user
// stanzas and central-manager settings, the reservation commands from the
// build, the dates and times those commands read, a reservation made once
// the negotiator takes reservations, and the lists mzqres -l prints.
#ifndef TESTING_RESERVATIONCLUSTER_H
#define TESTING_RESERVATIONCLUSTER_H

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ReservationWords.h"

namespace mztest {

class ReservationClusterTest : public ClusterTest {
  protected:
    const std::string owner = "mzuser1", other = "mzuser2";

    // The backfill scheduler, admin added to the administration file and
    // cm to the central manager's configuration.
    static HostCluster::Options reservation_options(const std::string &admin,
                                                    const std::string &cm) {
        HostCluster::Options o;
        o.scheduler = "BACKFILL";
        o.admin_extra = admin;
        o.config_extra["cm"] = cm;
        return o;
    }
    // The stanza of a user who may make max reservations of up to seconds
    // each.
    static std::string user_stanza(const std::string &user, int max, int seconds = 7200) {
        return user + ": type = user\n  max_reservations = " + std::to_string(max) +
               "\n  max_reservation_duration = " + std::to_string(seconds) + "\n";
    }

    // The reservation commands from the build.
    static std::string cmd(const char *name) {
        return std::string(MIROZ_BINARY_DIR "/commands/") + name;
    }
    // The date and the time of t, as two words.
    static std::vector<std::string> date_and_time(time_t t) { return mztest::date_and_time(t); }
    // -t with the date and time hours ahead, then more.
    static std::vector<std::string> starting_in(int hours_ahead,
                                                const std::vector<std::string> &more) {
        std::vector<std::string> args = {"-t"};
        for (const std::string &w : date_and_time_ahead(hours_ahead)) args.push_back(w);
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // user's mzmkres with args, asked again until it succeeds (the
    // negotiator takes reservations once the execute hosts have reported);
    // its last outcome.
    mztest::Outcome make_when_taken(const std::string &user, const std::vector<std::string> &args) {
        mztest::Outcome made;
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                made = cluster->run(user, "cm", cmd("mzmkres"), args);
                return made.status == 0;
            },
            120000))
            << "status " << made.status << "\n"
            << made.out << cluster->logs();
        return made;
    }
    // The id mzmkres names when its whole output is the success line, or "".
    static std::string made_id(const mztest::Outcome &made) { return mztest::made_id(made); }
    // made_id of the owner's mzmkres with args once it is taken; "" (and a
    // failure) when it never is.
    std::string make_reservation(const std::vector<std::string> &args) {
        mztest::Outcome made = make_when_taken(owner, args);
        std::string id = made_id(made);
        EXPECT_NE("", id) << made.out;
        return id;
    }

    // Whether the owner's mzq -R id comes to list step within a minute; its
    // last outcome in q.
    bool lists_bound(const std::string &id, const std::string &step, mztest::Outcome &q) {
        return mztest::wait_for(
            [&] {
                q = cluster->run(owner, "cm", cmd("mzq"), {"-R", id});
                return q.out.find(step) != std::string::npos;
            },
            60000);
    }

    // The machine names under "Nodes:" in a long block.
    static std::vector<std::string> nodes_of(const std::string &block) {
        std::vector<std::string> out;
        size_t at = block.find("            Nodes: ");
        if (at == std::string::npos) return out;
        at = block.find('\n', at);
        while (at != std::string::npos && block.compare(at + 1, 19, "                   ") == 0) {
            size_t end = block.find('\n', at + 1);
            out.push_back(block.substr(at + 20, end - at - 20));
            at = end;
        }
        return out;
    }
};

}  // namespace mztest

#endif
