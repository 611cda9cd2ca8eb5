// The selection of the schedd's job query: each form, as a table of flags
// and lists, to the jobs sent (in order) and the steps each carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/wire/QueryParms.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/commands/ScheddQuery.h"

namespace {

// h.5: ann, steps 0 (short), 1 (long), 2 (short, reservation r1);
// h.6: bob, step 0 (long); h.7: ann, step 0 (long, reservation r1).
std::vector<ScheddQueryJob> jobs() {
    // Only h.7.0 is both long and in r1. h.5 has a long step and a separate r1 step, so a filter
    // that matched the two lists against different steps of one job would wrongly keep h.5 in the
    // class and reservation case.
    return {
        {"h.5", "ann", {{"h.5.0", "short", ""}, {"h.5.1", "long", ""}, {"h.5.2", "short", "r1"}}},
        {"h.6", "bob", {{"h.6.0", "long", ""}}},
        {"h.7", "ann", {{"h.7.0", "long", "r1"}}},
    };
}

// "h.5[h.5.0 h.5.1]" per job sent.
std::vector<std::string> sent(const ScheddQuerySelection &sel) {
    // A selection holds positions, not ids. jobs() builds the same list on each call, so the
    // positions found in the list given to scheddQuerySelect are good for this one too.
    std::vector<ScheddQueryJob> all = jobs();
    std::vector<std::string> out;
    for (int i : sel.jobs) {
        std::string text = all[i].id + "[";
        bool first = true;
        for (const auto &s : all[i].steps) {
            // A job selected with none of its steps would come out as "h.5[]", so the comparison
            // catches it instead of hiding it.
            if (!scheddQueryRoutesStep(sel, s.id)) continue;
            text += (first ? "" : " ") + s.id;
            first = false;
        }
        out.push_back(text + "]");
    }
    return out;
}

void fill(Vector<string> &v, const std::vector<std::string> &items) {
    for (const std::string &s : items) v.insert(string(s.c_str()));
}

// The lists of a row stand in the order jobIds, stepIds, users, classes, reservations, then the
// expected text. Jobs asked for by id come back in the order of the request: h.7, h.9, h.5 gives
// positions 2 and 0, with h.9 dropped.
TEST(ScheddQuerySelection, EachFormSendsItsJobsWithTheirMatchingSteps) {
    struct Case {
        const char *what;
        int flags;
        std::vector<std::string> jobIds, stepIds, users, classes, reservations;
        std::vector<std::string> expected;
    } cases[] = {
        {"all",
         QueryParms::ALL,
         {},
         {},
         {},
         {},
         {},
         {"h.5[h.5.0 h.5.1 h.5.2]", "h.6[h.6.0]", "h.7[h.7.0]"}},
        {"all wins over the other flags",
         QueryParms::ALL | QueryParms::BY_USER,
         {},
         {},
         {"bob"},
         {},
         {},
         {"h.5[h.5.0 h.5.1 h.5.2]", "h.6[h.6.0]", "h.7[h.7.0]"}},
        {"by job id, unknown ids skipped",
         QueryParms::BY_JOB,
         {"h.7", "h.9", "h.5"},
         {},
         {},
         {},
         {},
         {"h.7[h.7.0]", "h.5[h.5.0 h.5.1 h.5.2]"}},
        {"by step id: the job once, with those steps",
         QueryParms::BY_STEP,
         {},
         {"h.5.1", "h.5.2", "h.9.0"},
         {},
         {},
         {},
         {"h.5[h.5.1 h.5.2]"}},
        {"job id and one of its steps: the job once, whole",
         QueryParms::BY_JOB | QueryParms::BY_STEP,
         {"h.5"},
         {"h.5.1", "h.6.0"},
         {},
         {},
         {},
         {"h.5[h.5.0 h.5.1 h.5.2]", "h.6[h.6.0]"}},
        {"by user: every step",
         QueryParms::BY_USER,
         {},
         {},
         {"ann"},
         {},
         {},
         {"h.5[h.5.0 h.5.1 h.5.2]", "h.7[h.7.0]"}},
        {"by user and class: the steps of the class",
         QueryParms::BY_USER | QueryParms::BY_CLASS,
         {},
         {},
         {"ann"},
         {"short"},
         {},
         {"h.5[h.5.0 h.5.2]"}},
        {"by class alone",
         QueryParms::BY_CLASS,
         {},
         {},
         {},
         {"long"},
         {},
         {"h.5[h.5.1]", "h.6[h.6.0]", "h.7[h.7.0]"}},
        {"by reservation",
         QueryParms::BY_RESERVATION,
         {},
         {},
         {},
         {},
         {"r1"},
         {"h.5[h.5.2]", "h.7[h.7.0]"}},
        {"class and reservation both",
         QueryParms::BY_CLASS | QueryParms::BY_RESERVATION,
         {},
         {},
         {},
         {"long"},
         {"r1"},
         {"h.7[h.7.0]"}},
        {"a user with no job", QueryParms::BY_USER, {}, {}, {"carol"}, {}, {}, {}},
        {"an unknown form", QueryParms::BY_GROUP, {}, {}, {"ann"}, {}, {}, {}},
        {"no flags", 0, {}, {}, {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new block for each row, so that no list entry of an earlier row carries over.
        QueryParms p(0);
        // The flags alone choose the form, whatever the lists hold: the BY_GROUP row names ann,
        // who has jobs, and still expects nothing.
        p.flags = c.flags;
        fill(p.jobs, c.jobIds);
        fill(p.steps, c.stepIds);
        fill(p.users, c.users);
        fill(p.classes, c.classes);
        fill(p.reservations, c.reservations);
        // Comparing whole vectors also checks the sending order and that no job is sent twice.
        EXPECT_EQ(c.expected, sent(scheddQuerySelect(p, jobs())));
    }
}

TEST(ScheddQuerySelection, AnEmptySchedddAnswersEveryFormWithNothing) {
    for (int flags : {QueryParms::ALL, QueryParms::BY_JOB, QueryParms::BY_STEP, QueryParms::BY_USER,
                      QueryParms::BY_CLASS}) {
        QueryParms p(0);
        p.flags = flags;
        // The lists are filled for each flag alike, so an empty result comes from the empty job
        // list and not from a request that names nothing.
        fill(p.jobs, {"h.5"});
        fill(p.steps, {"h.5.0"});
        fill(p.users, {"ann"});
        fill(p.classes, {"short"});
        EXPECT_TRUE(scheddQuerySelect(p, {}).jobs.empty()) << flags;
    }
}

TEST(ScheddQuerySelection, TheFactsComeFromTheJobAndItsSteps) {
    QdJob *j = new QdJob();
    j->get_ref("test");
    // Host "h" and number 5 make the job id h.5, and step n becomes h.5.n.
    j->schedd_host = "h";
    j->number = 5;
    j->credential()->user_name = "ann";
    for (int n = 0; n < 2; n++) {
        QdStep *s = new QdStep();
        s->number = n;
        s->editStepVars().step_class = n ? "long" : "short";
        // Step 0 keeps its reservation unset, which must come out as an empty string.
        if (n) s->reservation_id = "r1";
        j->addStep(s);
    }
    ScheddQueryJob f = scheddQueryFacts(j);
    EXPECT_EQ("h.5", f.id);
    EXPECT_EQ("ann", f.owner);
    // An assertion that stops the test, because the lines below index both steps.
    ASSERT_EQ(2u, f.steps.size());
    EXPECT_EQ("h.5.0", f.steps[0].id);
    EXPECT_EQ("short", f.steps[0].step_class);
    EXPECT_EQ("", f.steps[0].reservation);
    EXPECT_EQ("h.5.1", f.steps[1].id);
    EXPECT_EQ("r1", f.steps[1].reservation);
    j->rel_ref("test");
}

}  // namespace
