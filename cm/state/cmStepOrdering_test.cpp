// The id orders of the negotiator's trees: a step or job compared with
// another, or with an id text, orders exactly as the two id texts do.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/state/IdNumberText.h"
#include "cm/state/cmJob.h"
#include "cm/state/StepIdKey.h"
#include "cm/state/cmStep.h"

namespace {

int sign(int c) { return (c > 0) - (c < 0); }

struct IdCase {
    const char *schedd_host;
    const char *id_host;  // empty: the job's id names its schedd
    int job;
    int step;
};

// Hosts with and without dots, one a prefix of another, ids that differ
// in their digits' count only, the numbers' extremes, an id host beside
// the schedd's, an empty host.
const IdCase cases[] = {
    {"vm", "", 1, 0},
    {"vm", "", 1, 1},
    {"vm", "", 1, 2},
    {"vm", "", 1, 10},
    {"vm", "", 9, 0},
    {"vm", "", 10, 0},
    {"vm", "", 100, 3},
    {"vm", "", 0, 0},
    {"vm", "", -1, 0},
    {"vm", "", INT_MAX, 0},
    {"vm", "", INT_MIN, -7},
    {"vm.example", "", 1, 0},
    {"vm.example", "", 5, 12},
    {"vm0", "", 1, 0},
    {"v", "", 1, 0},
    {"a", "", 5, 0},
    {"a.b", "", 5, 0},
    {"a.5", "", 0, 0},
    {"vm", "vm0", 3, 1},
    {"other", "vm", 1, 0},
    {"", "", 4, 4},
    {"", "", 4, 40},
    {"Z", "", 1, 0},
    {"host-with-a-long-name.example.org", "", 77, 1},
    {"a", "", 50, 1},
    {"a", "", 5, 10},
    {"vm.1", "", 0, 0},
    {"vm.1", "", 1, 0},
    {"vm", "", 1000000000, 2},
    {"vm", "", 19, 0},
    {"vm", "vm", 1, 5},
    // Hosts of one length that differ in their second eight bytes or only
    // in their last, a byte above 0x7f, numbers' texts of eight bytes and more.
    {"node-0001.example", "", 4, 0},
    {"node-0002.example", "", 4, 0},
    {"node-0001.exampla", "", 4, 0},
    {"h\xc3\xa9te", "", 1, 0},
    {"hzzte", "", 1, 0},
    {"vm", "", 1000000001, 2},
    {"vm", "", 1000000000, 12},
    {"vm", "", 1000000000, 1000000000},
};

// How far the ids' number pieces were made: never (objects made outside
// the intake), all made with the steps linked to their jobs (as after the
// intake), or a mix that also holds pieces made for a number the object
// no longer holds and steps not linked to their job.
enum class Pieces { None, Made, Mixed };

class StepOrderingTest : public ::testing::TestWithParam<Pieces> {
  protected:
    void SetUp() override {
        negotiator = std::make_unique<cm>();
        for (const IdCase &c : cases) {
            cmJob *job = new cmJob;
            job->get_ref("test");
            job->schedd_host = c.schedd_host;
            job->id_host = c.id_host;
            job->number = c.job;
            jobs.push_back(job);
            add_step(job, c.step);
        }
        // More steps of the first job ("vm.1"): steps of one job decided by
        // their own numbers' texts.
        for (int n : {10, 2, 100, -1, INT_MIN, 11, 1000000000}) add_step(jobs.front(), n);
        // A step whose job has let it go: its id is ".<step>".
        auto loose = std::make_unique<cmStep>();
        loose->get_ref("test");
        loose->number = 3;
        steps.push_back(std::move(loose));

        for (size_t i = 0; i < jobs.size(); i++) make(jobs[i]->number_text, jobs[i]->number, i);
        for (size_t i = 0; i < steps.size(); i++) {
            cmStep *s = steps[i].get();
            make(s->number_text, s->_job != nullptr ? s->_job->number : 0, s->number, i + 1);
            if (s->_job != nullptr && linked(i)) {
                s->_cm_job = static_cast<cmJob *>(s->_job);
                s->_cm_job->get_ref("test");
            }
        }
    }
    void TearDown() override {
        for (auto &s : steps) s->_job = nullptr;
        steps.clear();
        for (cmJob *j : jobs) j->rel_ref("test");
        jobs.clear();
        negotiator.reset();
    }

    void add_step(cmJob *job, int number) {
        auto step = std::make_unique<cmStep>();
        step->get_ref("test");
        step->_job = job;
        step->number = number;
        steps.push_back(std::move(step));
    }
    // The i-th object's piece as the mode has it.
    void make(IdNumberText &text, int number, size_t i) const {
        switch (GetParam()) {
            case Pieces::None:
                break;
            case Pieces::Made:
                text.make(number);
                break;
            case Pieces::Mixed:
                if (i % 3 == 1) text.make(number);
                if (i % 3 == 2) text.make(number == 7 ? 8 : 7);  // stale
                break;
        }
    }
    // A step's ".<job>.<step>": stale in its job's number or in its own.
    void make(StepNumberText &text, int job, int number, size_t i) const {
        switch (GetParam()) {
            case Pieces::None:
                break;
            case Pieces::Made:
                text.make(job, number);
                break;
            case Pieces::Mixed:
                if (i % 3 == 1) text.make(job, number);
                if (i % 6 == 2) text.make(job == 7 ? 8 : 7, number);
                if (i % 6 == 5) text.make(job, number == 7 ? 8 : 7);
                break;
        }
    }
    bool linked(size_t i) const {
        return GetParam() == Pieces::Made || (GetParam() == Pieces::Mixed && i % 4 != 1);
    }

    std::unique_ptr<cm> negotiator;
    std::vector<cmJob *> jobs;
    std::vector<std::unique_ptr<cmStep>> steps;
};

INSTANTIATE_TEST_SUITE_P(NumberPieces, StepOrderingTest,
                         ::testing::Values(Pieces::None, Pieces::Made, Pieces::Mixed),
                         [](const ::testing::TestParamInfo<Pieces> &p) {
                             return p.param == Pieces::None   ? std::string("None")
                                    : p.param == Pieces::Made ? std::string("Made")
                                                              : std::string("Mixed");
                         });

TEST_P(StepOrderingTest, StepsAndJobsOrderAsTheirIdTexts) {
    // Keys that are no whole id: a job's id against steps, prefixes,
    // a longer text, an empty one, one past every host.
    std::vector<string> keys = {"vm.1", "vm.1.", "vm.1.0x", "",           "vm",   "vm.10",
                                "zzz",  ".3",    "a.5.",    "vm.1.0.0.1", "vm.11"};
    // Keys with a NUL inside: they end there.
    for (auto [text, len] :
         {std::pair{"vm.1\0.9", 7}, {"vm.1.0\0zz", 9}, {"vm\0.1.0", 7}, {"\0vm", 3}, {"a.5\0", 4}})
        keys.emplace_back(text, len);
    for (auto &s : steps) keys.push_back(s->id());
    for (cmJob *j : jobs) keys.push_back(j->id());

    for (auto &a : steps) {
        string ida = a->id();
        for (auto &b : steps) {
            string idb = b->id();
            EXPECT_EQ(sign(std::strcmp(ida.data(), idb.data())), step_compare(a.get(), b.get()))
                << ida.data() << " against " << idb.data();
        }
        for (const string &k : keys)
            EXPECT_EQ(sign(std::strcmp(ida.data(), k.data())), step_id_compare(a.get(), &k))
                << ida.data() << " against the key " << k.data();
    }
    for (cmJob *a : jobs) {
        string ida = a->id();
        for (cmJob *b : jobs) {
            string idb = b->id();
            EXPECT_EQ(sign(std::strcmp(ida.data(), idb.data())), job_compare(a, b))
                << ida.data() << " against " << idb.data();
        }
        for (const string &k : keys)
            EXPECT_EQ(sign(std::strcmp(ida.data(), k.data())), job_id_compare(a, &k))
                << ida.data() << " against the key " << k.data();
    }
}

// The 16-byte key of an id never orders two steps against their texts:
// a smaller key means a smaller id, equal keys only where both ids share
// their first 16 bytes (then the whole ids decide).
TEST_P(StepOrderingTest, TheIdKeyOrdersAsTheIdsFirstBytes) {
    auto key = [](const cmStep *s) {
        uint64_t high = 0, low = 0;
        step_id_key(s, high, low);
        return std::pair{high, low};
    };
    for (auto &a : steps) {
        const std::string ida(a->id().data());
        for (auto &b : steps) {
            const std::string idb(b->id().data());
            const int text =
                sign(std::strcmp(ida.substr(0, 16).c_str(), idb.substr(0, 16).c_str()));
            const auto ka = key(a.get()), kb = key(b.get());
            EXPECT_EQ(text, (ka > kb) - (ka < kb)) << ida << " against " << idb;
            if (ka != kb) {
                EXPECT_EQ(text, step_compare(a.get(), b.get())) << ida << " against " << idb;
            }
        }
    }
}

// A key with a NUL inside ends there, as the text comparison took it.
TEST_P(StepOrderingTest, AKeyEndsAtANulAsATextDoes) {
    cmStep *s = steps.front().get();  // vm.1.0
    string cut("vm.1.0\0zz", 9);
    EXPECT_EQ(0, step_id_compare(s, &cut));
    string before("vm.1\0.9", 7);
    EXPECT_EQ(1, step_id_compare(s, &before));
}

}  // namespace
