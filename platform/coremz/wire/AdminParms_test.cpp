// The preempt request's job list: each typed word reaches the central
// manager in the list it looks it up in (a step id among the steps, a job
// id among the jobs), with the local host where the word names none.
#include "coremz/wire/AdminParms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> texts(const Vector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
    return out;
}

TEST(MzPreemptParms, EachTypedWordGoesToTheListOfItsKind) {
    struct Case {
        const char *word;
        int kind;
        const char *id;
    } cases[] = {
        {"cm.1.0", 2, "cm.1.0"}, {"node1.example.com.12.3", 2, "node1.example.com.12.3"},
        {"cm.1", 1, "cm.1"},     {"ex1.5", 1, "ex1.5"},
        {"7.2", 2, "here.7.2"},  {"7", 1, "here.7"},
        {"cm", 0, "cm"},         {".5", 0, ".5"},
        {"cm.", 0, "cm."},       {"cm.x.1", 1, "cm.x.1"},
    };
    for (const Case &c : cases) {
        string id;
        EXPECT_EQ(c.kind, MzPreemptParms::splitJobWord(c.word, "here", id)) << c.word;
        EXPECT_EQ(std::string(c.id), id.data()) << c.word;
    }
    // Without a local host name a word without a host stays as typed.
    string id;
    EXPECT_EQ(0, MzPreemptParms::splitJobWord("7.2", nullptr, id));
    EXPECT_EQ(std::string("7.2"), id.data());
}

TEST(MzPreemptParms, StepIdsAreSentAsStepsAndJobIdsAsJobs) {
    char s1[] = "cm.1.0", j1[] = "cm.2", s2[] = "ex3.4.1", bad[] = "cm";
    char *words[] = {s1, j1, s2, bad, nullptr};
    MzPreemptParms p(0);
    ASSERT_EQ(0,
              p.setMzPreemptParms(MZ_PREEMPT_REQUEST, MZ_PREEMPT_SUSPEND, nullptr, nullptr, words));
    EXPECT_EQ((std::vector<std::string>{"cm.1.0", "ex3.4.1"}), texts(p.steps));
    EXPECT_EQ((std::vector<std::string>{"cm.2", "cm"}), texts(p.jobs));
    // A request of step ids alone names something.
    char *only_step[] = {s1, nullptr};
    MzPreemptParms q(0);
    EXPECT_EQ(
        0, q.setMzPreemptParms(MZ_RESUME_REQUEST, MZ_PREEMPT_DEFAULT, nullptr, nullptr, only_step));
    EXPECT_TRUE(q.jobs.size() == 0);
    char *none[] = {nullptr};
    MzPreemptParms r(0);
    EXPECT_EQ(-1, r.setMzPreemptParms(MZ_PREEMPT_REQUEST, MZ_PREEMPT_DEFAULT, none, none, none));
}

}  // namespace
