// Step intake on an in-process negotiator: jobs read from a schedd's stream,
// the jobs refused for what they claim, duplicates, the order steps are taken
// in, and the scheduler checks of new steps.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "testing/NegotiatorFixture.h"
#include "cm/scheduler/Scheduler.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/LockOrder.h"
#include "testing/LogCapture.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/Task.h"

namespace {

// Stands in for the negotiator and records the id of each step reported as not run, so a test can
// check which steps were reported, how often and in what order. The override does not call the
// base, so the notice goes no further than not_run.
class RecordingCm : public cm {
  public:
    // The id is copied into a std::string, so the record does not depend on the step staying
    // alive.
    void send_job_not_run(cmStep *s) override { not_run.push_back(s->id().data()); }
    std::vector<std::string> not_run;
};

typedef std::function<void(JobStep &)> StepSetup;

class StepIntakeTest : public NegotiatorFixture {
  protected:
    // Keeps a pointer of the derived type to the very object the fixture gets, so tests reach
    // not_run without a cast. It is null until the fixture asks for its negotiator.
    cm *make_negotiator() override { return recording = new RecordingCm; }

    void SetUp() override {
        // The base set-up has to run first: the lines below already use the schedd and the
        // negotiator.
        NegotiatorFixture::SetUp();
        // Jobs of a schedd that is marked down are dropped when they are taken in, so the sender
        // has to count as connected. The test of a schedd marked down clears this bit again.
        schedd->state_flags |= cmMachine::CONNECTED;
        // Taps ask the negotiate thread for a cycle (there is none here).
        negotiator->Max_CM_cycle_delay = 60;
        // A second schedd known by name but not the usual sender. A job naming sched2 is therefore
        // refused for coming from the wrong schedd, not for naming an unknown host.
        other = new cmMachine("sched2");
        Machine::add_machine(other);
        // The default scheduler takes the plain step of sent_job() without complaint. Tests that
        // need another one call use() again.
        use(new HoldandDefer);
    }

    void TearDown() override {
        // The steps end first, while the machines they point to and the negotiator that holds them
        // still exist; then the extra machine goes, then the fixture's own objects.
        terminate_held_steps();
        Machine::remove_machine(other);
        NegotiatorFixture::TearDown();
    }

    // Hands s to the negotiator and deletes the scheduler it replaces, so s must be a new object:
    // passing the one already installed would leave a deleted pointer in place. A later call
    // deletes s in its turn.
    void use(Scheduler *s) {
        delete negotiator->scheduler;
        negotiator->scheduler = s;
    }

    // A job as the schedd on host sends it: one step per setup (numbered
    // from 0 unless the setup numbers it), each with one node.
    static Job *sent_job(const char *host, int number, const std::vector<StepSetup> &steps) {
        Job *job = new Job;
        job->schedd_host = host;
        job->number = number;
        job->queue_date = 1000;
        Credential *cred = new Credential;
        cred->user_name = "bob";
        job->setCredential(cred);
        int n = 0;
        for (const StepSetup &setup : steps) {
            JobStep *st = new JobStep;
            // Numbered before the setup runs, so a setup can overwrite the number. Three setups
            // that set 1, 2 and 10 give steps with those numbers instead of 0, 1 and 2.
            st->number = n++;
            st->editStepVars().step_class = "batch";
            st->editStepVars().group = "physics";
            st->editStepVars().wall_clock_limit._hard = 3600;
            // The node is added before the setup runs: a setup that adds a node gives the step a
            // second one, and a setup that adds tasks finds a first node to put them on.
            Node *node = new Node;
            node->max_instances = 1;
            st->addNode(node);
            // A nullptr in the list becomes an empty std::function, which would throw if called.
            // It leaves the step with the values above: class batch, group physics, a hard limit
            // of 3600 and one node.
            if (setup) setup(*st);
            job->addStep(st);
        }
        // The reference the caller holds. receive() and send() give it up once the job is encoded,
        // so a test passes the job on to one of them and does not release it itself.
        job->get_ref("test");
        return job;
    }

    // The negotiator reads the jobs (and the ending integer) as if peer had
    // sent them.
    int receive(const std::vector<Job *> &sent, Vector<cmJob *> &got, Machine *peer,
                std::vector<cmJob *> *slots = nullptr, int code = 7) {
        // Carries the encoded record from the writing stream to the reading one. Each stream has a
        // scope of its own, so the writer is gone before the reader starts on the block.
        datum block{nullptr, 0};
        {
            MzStream out(&block, 0);
            for (Job *j : sent) EXPECT_TRUE(Element::route_encode(out, j));
            // No count precedes the jobs; the list ends where an integer element stands in place
            // of a job.
            Element *end = Element::allocate_int(9);
            EXPECT_TRUE(Element::route_encode(out, end));
            end->deallocate();
            out.endofrecord(1);
        }
        // The jobs the negotiator gets are new objects decoded from the block, so the sent ones
        // are finished with here. A caller must not use its Job pointers after this call.
        for (Job *j : sent) j->rel_ref("test");
        int rc;
        {
            MzStream in(&block, 1);
            // The sender that a job's schedd_host is checked against. With a null peer the list is
            // still read to its end, but no job of it is taken.
            in.setPeerMachine(peer);
            // With code 7 the jobs are read as new jobs, and one already held is marked as a
            // duplicate at once. With 171 they are read as next occurrences, and that decision
            // waits until they are taken in.
            rc = negotiator->receive_steps(in, &got, code, slots);
        }
        // The block came from the writing stream and is freed here, after the reading stream that
        // used it is gone.
        std::free(block.dptr);
        return rc;
    }

    // What the negotiate thread does with the jobs.
    // As the dispatching cycle takes a batch in: with the control, under
    // "Update Queues".
    void take_in(Vector<cmJob *> &got) {
        with_control([&] {
            negotiator->update_queues_lock.p();
            negotiator->process_received_steps(&got);
            negotiator->update_queues_lock.v();
        });
        // Gives up the reference the vector holds on each job. Jobs that were taken in live on
        // through the job tree; a dropped one may be gone after this, so pointers copied out of
        // got should not be used any more. The cleared vector can serve for another read.
        for (int i = 0; i < got.size(); i++) got[i]->rel_ref("test");
        got.clear();
    }

    void receive_and_take_in(const std::vector<Job *> &sent) {
        Vector<cmJob *> got(0, 5);
        // A failed ASSERT leaves this helper, not the test that called it: the take-in is skipped
        // and the test goes on to its own checks.
        ASSERT_EQ(1, receive(sent, got, schedd));
        take_in(got);
    }

    // Looks a step up by its full id, such as sched1.1.0, and returns null when it is not held.
    // The lookup's reference is given back at once, so the result is borrowed from the tree: a
    // test that makes the step leave the tree must take a reference of its own first.
    cmStep *held_step(const char *id) {
        string sid(id);
        cmStep *s = negotiator->global_steppath.find(&sid);
        if (s) s->rel_ref("test");  // the tree still holds it
        return s;
    }

    bool job_held(const char *id) {
        string jid(id);
        cmJob *j = negotiator->jobpath.find(&jid);
        if (j) j->rel_ref("test");
        return j != nullptr;
    }

    // Borrowed: the same object as the negotiator, so it is not deleted here.
    RecordingCm *recording = nullptr;
    cmMachine *other = nullptr;
};

// ------------------------------------------------------------ reading

TEST_F(StepIntakeTest, AListOfOnlyTheEndingIntegerIsReadWhole) {
    Vector<cmJob *> got(0, 5);
    // The result 1 says that the list was read to its ending integer, not that a job was taken.
    EXPECT_EQ(1, receive({}, got, schedd));
    EXPECT_EQ(0, got.size());
}

TEST_F(StepIntakeTest, JobsNamingAnotherOrAnUnknownScheddAreRefusedAndTheRestOfTheListIsTaken) {
    LogCapture log(D_ALWAYS);
    Vector<cmJob *> got(0, 5);
    std::vector<cmJob *> slots;
    // Two of the three jobs are refused and the read still returns 1: a refusal drops that job
    // alone, and the read goes on with the next one.
    ASSERT_EQ(1, receive({sent_job("sched2", 1, {nullptr}), sent_job("nosuchhost", 2, {nullptr}),
                          sent_job("sched1", 3, {nullptr})},
                         got, schedd, &slots));
    ASSERT_EQ(1, got.size());
    EXPECT_EQ(std::string("sched1.3"), got[0]->id().data());
    // got holds the accepted jobs alone, while slots has one entry for each job sent, in the order
    // sent. Here that is null, null and the job that is also got[0].
    ASSERT_EQ(3u, slots.size());
    EXPECT_EQ(nullptr, slots[0]);
    EXPECT_EQ(nullptr, slots[1]);
    EXPECT_EQ(got[0], slots[2]);
    EXPECT_TRUE(log.contains(
        "Job sched2.1 refused: it names the schedd on sched2 but came from sched1.\n"));
    // A host without a machine record has a message of its own, apart from the one for a known
    // schedd that is not the sender.
    EXPECT_TRUE(
        log.contains("Job nosuchhost.2 discarded because get_machine returned NULL for the job's "
                     "schedd host, nosuchhost.\n"));
    take_in(got);
    EXPECT_TRUE(job_held("sched1.3"));
    EXPECT_FALSE(job_held("sched2.1"));

    // A stream without a known peer takes no job.
    Vector<cmJob *> none(0, 5);
    // Number 4 names the same schedd as the accepted job above, so the missing peer alone makes
    // the difference.
    EXPECT_EQ(1, receive({sent_job("sched1", 4, {nullptr})}, none, nullptr));
    EXPECT_EQ(0, none.size());
}

// On a local cluster of scale-across scheduling (west) the copy of a job
// the main (east) distributed names the main's schedd and comes from the
// schedd of this cluster that took it in: taken when the job's schedd is
// one the main's stanza names (its machine made for the step's orders),
// whether it comes from that schedd or from a machine of this cluster; any
// other schedd, a copy from a machine outside the cluster, and a job that
// is not a distributed copy are refused as before.
TEST_F(StepIntakeTest, ALocalTakesTheMainsDistributedCopyOnlyFromItsScheddOrAScheddHere) {
    // sched1 is a machine of the local cluster west, and the main cluster east names its schedds
    // eastin and eastout. sched2 stands in no stanza, which makes it the sender from outside the
    // cluster in the cases below.
    configure("", (std::string(test_admin_file()) +
                   "sched1: type = machine\n"
                   "west: type = cluster\n\tlocal = true\n\tallow_scale_across_jobs = true\n"
                   "east: type = cluster\n\tmain_scale_across_cluster = true\n"
                   "\tinbound_hosts = eastin\n\toutbound_hosts = eastout\n")
                      .c_str());
    // The two setups differ in the 0x2000 bit alone. With both bits the job counts as a
    // distributed copy; with FLAG_SCALE_ACROSS alone it is judged like any other job and refused
    // when it names a schedd it did not come from.
    const StepSetup copy = [](JobStep &s) {
        s.editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS | 0x2000;
    };
    const StepSetup own = [](JobStep &s) { s.editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS; };
    struct Case {
        const char *schedd;
        bool distributed;
        Machine *sender;
        const char *logged;  // empty: the job is taken
    };
    // One capture spans all the cases, so a search also sees the lines of earlier ones. That works
    // because the expected texts differ from case to case.
    LogCapture log(D_ALWAYS);
    const Case cases[] = {
        {"eastout", true, schedd, ""},
        {"eastin", true, schedd, ""},
        {"elsewhere", true, schedd,
         "elsewhere is not a schedd of the main cluster of scale-across scheduling"},
        {"eastin", true, other,
         "a copy distributed by the main cluster comes from its schedd on eastin or from a "
         "schedd of this cluster, not from sched2"},
        {"eastout", false, schedd, "it names the schedd on eastout but came from sched1"},
    };
    // Counts up whether or not a job is taken, so the cases send numbers 1 to 5. The lookup of
    // eastout.1.0 after the loop relies on the eastout copy staying the first case.
    int number = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.schedd) + (c.distributed ? " distributed" : " own"));
        Vector<cmJob *> got(0, 5);
        ASSERT_EQ(1, receive({sent_job(c.schedd, number++, {c.distributed ? copy : own})}, got,
                             c.sender));
        EXPECT_EQ(*c.logged ? 0 : 1, got.size());
        if (*c.logged) {
            bool found = false;
            for (const std::string &l : log.lines()) found |= l.find(c.logged) != std::string::npos;
            EXPECT_TRUE(found) << c.logged;
        }
        // The copies of the first two cases stay held after the loop, and with them the machines
        // made for their schedds. For a refused job the vector is empty and nothing is taken in.
        take_in(got);
    }
    // The copies' steps name the main's schedd machine, which takes their
    // orders; from that schedd itself (its resend of all jobs) a copy is
    // taken too.
    cmStep *step = held_step("eastout.1.0");
    ASSERT_NE(nullptr, step);
    ASSERT_NE(nullptr, step->_schedd_machine);
    EXPECT_EQ(std::string("eastout"), step->_schedd_machine->name().data());
    // No limit of this cluster's stanzas holds the other cluster's steps.
    EXPECT_EQ(-1, step->_schedd_machine->max_jobs_scheduled);
    Machine *eastin = Machine::find_machine("eastin");
    ASSERT_NE(nullptr, eastin);
    Vector<cmJob *> got(0, 5);
    // Number 9 was not used in the loop, so this copy is new and not a duplicate of eastin.2.
    ASSERT_EQ(1, receive({sent_job("eastin", 9, {copy})}, got, eastin));
    EXPECT_EQ(1, got.size());
    take_in(got);
    // find_machine() returned a reference, which is needed for as long as the machine serves as
    // the peer.
    eastin->rel_ref("test");
    // The machines made go before the negotiator whose table holds them.
    terminate_held_steps();
    // The steps had to end first, since they point to these machines through _schedd_machine. Each
    // machine found is taken out of the table and then the reference from the lookup is given up.
    for (const char *n : {"eastin", "eastout"})
        if (Machine *m = Machine::find_machine(n)) {
            Machine::remove_machine(m);
            m->rel_ref("test");
        }
}

TEST_F(StepIntakeTest, AnElementOtherThanAJobEndsTheReadWithFailure) {
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        // A string stands where a job or the ending integer belongs. No ending integer follows it,
        // because the read is to stop right here.
        Element *e = Element::allocate_string("not a job");
        Element::route_encode(out, e);
        e->deallocate();
        out.endofrecord(1);
    }
    Vector<cmJob *> got(0, 5);
    LogCapture log(D_ALWAYS);
    {
        MzStream in(&block, 1);
        in.setPeerMachine(schedd);
        // 0 means that the stream could not be read as a list. A job that is merely refused leaves
        // the result at 1.
        EXPECT_EQ(0, negotiator->receive_steps(in, &got, 7));
    }
    std::free(block.dptr);
    EXPECT_TRUE(log.contains(
        "Encountered unrecognized element type attempting to receive Job from schedd\n"));
}

TEST_F(StepIntakeTest,
       UnderBackfillAStepOfAClassWithoutStanzaRefusesItsJobOnlyAndFastPathStepsAreMarked) {
    configure("", "quick: type = class\n  fast_path = true\n");
    use(new Hard);
    // The class records known: "quick" only (without a configuration no
    // other class has a stanza).
    mz_write_lock(negotiator->classpath.lock, "classpath", "test");
    // Looked up under the write lock of the class records and while the configuration is still in
    // place, so that quick is known once the configuration is taken away.
    ASSERT_NE(nullptr, negotiator->do_get_class("quick"));
    mz_unlock(negotiator->classpath.lock, "classpath", "test");
    // Put back right after the read and before the first ASSERT that follows, so a failing check
    // cannot leave the negotiator without its configuration.
    MzConfig *saved = negotiator->cm_config;
    negotiator->cm_config = nullptr;
    LogCapture log(D_ALWAYS);
    Vector<cmJob *> got(0, 5);
    // The first job has one step of a known class and one of an unknown class, and is refused as a
    // whole. The second job, of the known class alone, is still taken.
    int rc = receive(
        {sent_job("sched1", 1,
                  {[](JobStep &s) { s.editStepVars().step_class = "quick"; },
                   [](JobStep &s) { s.editStepVars().step_class = "nosuch"; }}),
         sent_job("sched1", 2, {[](JobStep &s) { s.editStepVars().step_class = "quick"; }})},
        got, schedd);
    negotiator->cm_config = saved;
    ASSERT_EQ(1, rc);
    ASSERT_EQ(1, got.size());
    EXPECT_TRUE(log.contains("Step sched1.1.1 class not found.\n"));
    EXPECT_TRUE(log.contains("Step sched1.2.0 belongs to fastpath class quick.\n"));
    EXPECT_TRUE(negotiator->fastpath_step_arrived.load());
    // The mark that puts the step's status updates ahead of the others.
    UiLink<Step> *cur = nullptr;
    cmStep *fast = dynamic_cast<cmStep *>(got[0]->getFirstStep(cur));
    ASSERT_NE(nullptr, fast);
    // The mark is already set by the read, before take_in() runs.
    EXPECT_EQ(1, fast->in_fastpath_class);
    take_in(got);
}

// ------------------------------------------------------------ taking in

TEST_F(StepIntakeTest, StepsAreTakenInInTheOrderOfTheirIdsAsText) {
    LogCapture log(D_JOB);
    receive_and_take_in(
        {sent_job("sched1", 1,
                  {[](JobStep &s) { s.number = 1; }, [](JobStep &s) { s.number = 2; },
                   [](JobStep &s) { s.number = 10; }})});
    std::vector<std::string> added;
    for (const std::string &l : log.lines())
        if (l.find("added to global_steppath") != std::string::npos) added.push_back(l);
    // Sent as 1, 2, 10 but taken in as 1, 10, 2. Compared as text, sched1.1.10 comes before
    // sched1.1.2, because the character 1 sorts before 2 at the first place where they differ.
    // Comparing the whole vector also shows that no step is added twice.
    EXPECT_EQ((std::vector<std::string>{"Step sched1.1.1 added to global_steppath.\n",
                                        "Step sched1.1.10 added to global_steppath.\n",
                                        "Step sched1.1.2 added to global_steppath.\n"}),
              added);
    EXPECT_TRUE(job_held("sched1.1"));
    EXPECT_EQ(Step::IDLE, held_step("sched1.1.10")->state_code);
}

TEST_F(StepIntakeTest, TheSameJobSentTwiceUpdatesTheHeldStepsAndDropsTheCopy) {
    receive_and_take_in({sent_job("sched1", 1, {nullptr})});
    cmStep *first = held_step("sched1.1.0");
    ASSERT_NE(nullptr, first);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Vector<cmJob *> got(0, 5);
    ASSERT_EQ(1, receive({sent_job("sched1", 1, {nullptr})}, got, schedd));
    ASSERT_EQ(1, got.size());
    // The read marks the job as a duplicate but still hands it over; it is dropped later, by
    // process_received_steps().
    EXPECT_TRUE(got[0]->marks & cmJob::MARK_DUPLICATE);
    EXPECT_TRUE(log.contains("Job sched1.1 already in jobpath Btree\n"));
    take_in(got);
    EXPECT_TRUE(log.contains(
        " Deleting duplicate job sched1.1 and its job steps in cm::process_received_steps.\n"));
    // The same address as before: the held step was kept and not replaced by its copy.
    EXPECT_EQ(first, held_step("sched1.1.0"));
}

TEST_F(StepIntakeTest, AlikeStepsOfAnyJobHoldOneSettingsRecordAndAChangeCopiesIt) {
    receive_and_take_in({sent_job("sched1", 1,
                                  {nullptr, nullptr,
                                   [](JobStep &s) { s.editStepVars().wall_clock_limit._hard = 60; },
                                   [](JobStep &s) { s.editStepVars().comment = "late"; }, nullptr}),
                         sent_job("sched1", 2, {nullptr})});
    std::vector<cmStep *> s;
    for (const char *id :
         {"sched1.1.0", "sched1.1.1", "sched1.1.2", "sched1.1.3", "sched1.1.4", "sched1.2.0"}) {
        s.push_back(held_step(id));
        ASSERT_NE(nullptr, s.back()) << id;
    }
    // Steps 0, 1 and 4 and the other job's step read the same (each holds
    // the record, and the intake's table); 2 and 3 differ in one setting
    // each.
    for (int i : {1, 4, 5}) {
        // Positions in s, not step numbers: 0 to 4 are the steps of the first job, 5 is the single
        // step of the second.
        SCOPED_TRACE(i);
        EXPECT_TRUE(s[0]->shared_vars.sharedWith(s[i]->shared_vars));
    }
    // Five holders: the steps at 0, 1, 4 and 5, and the intake's table.
    EXPECT_EQ(5, s[0]->shared_vars.holders());
    for (int i : {2, 3}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(s[0]->shared_vars.sharedWith(s[i]->shared_vars));
        // Two holders: the step itself and the intake's table, which keeps a record for settings
        // that a single step uses, too.
        EXPECT_EQ(2, s[i]->shared_vars.holders());
    }
    // Every step reads what was sent.
    for (cmStep *st : s) {
        EXPECT_EQ("batch", std::string(st->stepVars().step_class.data()));
        EXPECT_EQ("physics", std::string(st->stepVars().group.data()));
    }
    EXPECT_EQ(3600, s[0]->stepVars().wall_clock_limit._hard);
    EXPECT_EQ(60, s[2]->stepVars().wall_clock_limit._hard);
    EXPECT_EQ("late", std::string(s[3]->stepVars().comment.str().data()));
    // Step 4 was read after the step with the comment, so an empty comment here shows that the
    // change did not reach the shared record.
    EXPECT_TRUE(s[4]->stepVars().comment.empty());

    // A change of one step's settings (as a modify makes) is its own.
    s[1]->editStepVars().wall_clock_limit._hard = 7200;
    EXPECT_EQ(7200, s[1]->stepVars().wall_clock_limit._hard);
    for (int i : {0, 4, 5}) EXPECT_EQ(3600, s[i]->stepVars().wall_clock_limit._hard);
    // One fewer than the five before, since the changed step has left the record: the steps at 0,
    // 4 and 5 and the table remain.
    EXPECT_EQ(4, s[0]->shared_vars.holders());
    // The copy made by the change is not entered in the intake's table, so the step is its one
    // holder.
    EXPECT_EQ(1, s[1]->shared_vars.holders());
}

TEST_F(StepIntakeTest, ANewJobWhoseStepIdIsHeldIsRefusedWithoutEndingTheProcess) {
    receive_and_take_in({sent_job("sched1", 1, {nullptr})});
    // The job leaves the job tree while its step stays (an inconsistency
    // the intake must survive).
    string jid("sched1.1");
    // The reference from this lookup is kept on purpose: the job must stay alive while it is out
    // of the tree, and it is given up at the end of the test, once the job is back in.
    cmJob *held = negotiator->jobpath.find(&jid);
    ASSERT_NE(nullptr, held);
    negotiator->jobpath.dequeue(&jid);
    LogCapture log(D_ALWAYS);
    // The id is no longer in the job tree, so the new job does not pass for a duplicate. The clash
    // shows when its step meets the one still held.
    receive_and_take_in({sent_job("sched1", 1, {nullptr})});
    EXPECT_TRUE(
        log.contains("Job sched1.1 refused: its step sched1.1.0 is already in the step queue, but "
                     "its job is not.\n"));
    EXPECT_FALSE(job_held("sched1.1"));
    // Put back for the clean-up.
    negotiator->jobpath.enqueue(held, &jid);
    held->rel_ref("test");
}

TEST_F(StepIntakeTest, AJobWhoseScheddIsMarkedDownWhenTakenInIsDropped) {
    Vector<cmJob *> got(0, 5);
    ASSERT_EQ(1, receive({sent_job("sched1", 1, {nullptr})}, got, schedd));
    // Cleared between the read and the take-in. The read has accepted the job by then, so the drop
    // comes from the check that process_received_steps() makes.
    schedd->state_flags &= ~(cmMachine::CONNECTED | cmMachine::SCHEDD_UP);
    LogCapture log(D_ALWAYS);
    take_in(got);
    EXPECT_TRUE(log.contains(
        "void cm::process_received_steps(Vector<cmJob*>*): Schedd on sched1 has been marked "
        "down.  Job sched1.1 will be deleted.\n"));
    EXPECT_FALSE(job_held("sched1.1"));
}

TEST_F(StepIntakeTest, ANextOccurrenceEndsThePreviousOneOnlyOnceThatOneIsInactive) {
    receive_and_take_in({sent_job("sched1", 1, {nullptr})});
    cmStep *previous = held_step("sched1.1.0");
    ASSERT_NE(nullptr, previous);

    // While the previous occurrence still runs, the next one is a duplicate.
    Vector<cmJob *> got(0, 5);
    ASSERT_EQ(1, receive({sent_job("sched1", 1, {nullptr})}, got, schedd, nullptr, 171));
    ASSERT_EQ(1, got.size());
    // Under code 7 the same job would carry the mark by now. For a next occurrence, whether it
    // replaces the held job depends on the state that job is in when the batch is taken in.
    EXPECT_FALSE(got[0]->marks & cmJob::MARK_DUPLICATE);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    take_in(got);
    EXPECT_TRUE(log.contains(
        " Deleting duplicate job sched1.1 and its job steps in cm::process_received_steps.\n"));
    EXPECT_EQ(previous, held_step("sched1.1.0"));

    // Once its step has completed (the job waits in the inactive queue),
    // the next occurrence terminates it and is taken in.
    previous->get_ref("test");
    // The state changes under the step's lock and while the step is in no queue, since the queue
    // it belongs to depends on its state. Enqueued again as COMPLETED, it goes to the inactive
    // queue.
    previous->contextLock(nullptr);
    negotiator->dequeue_step(previous);
    previous->changeState(Step::COMPLETED);
    negotiator->enqueue_step(previous);
    previous->contextUnLock(nullptr);
    ASSERT_EQ(1, receive({sent_job("sched1", 1, {nullptr})}, got, schedd, nullptr, 171));
    take_in(got);
    EXPECT_TRUE(log.contains("Terminating job sched1.1\n"));
    // Readable because of the reference taken above; the take-in has ended the step and put
    // another one under its id.
    EXPECT_EQ(Step::TERMINATED, previous->state_code);
    previous->rel_ref("test");
    cmStep *next = held_step("sched1.1.0");
    ASSERT_NE(nullptr, next);
    // The new step was made while the old one was still referenced, so the two cannot have had the
    // same address by chance.
    EXPECT_NE(previous, next);
    EXPECT_EQ(Step::IDLE, next->state_code);
    EXPECT_TRUE(job_held("sched1.1"));
}

TEST_F(StepIntakeTest, AStepWithoutItsUserStanzaIsNotTakenInAndItsScheddIsTold) {
    Vector<cmJob *> got(0, 5);
    ASSERT_EQ(1, receive({sent_job("sched1", 1, {nullptr})}, got, schedd));
    // Without a configuration there is no stanza for the step's user.
    MzConfig *saved = negotiator->cm_config;
    // Taken away after the read, because the user's stanza is looked up at the take-in. It is put
    // back before the checks.
    negotiator->cm_config = nullptr;
    LogCapture log(D_ALWAYS);
    take_in(got);
    negotiator->cm_config = saved;
    EXPECT_EQ(nullptr, held_step("sched1.1.0"));
    // With its one step not taken in, the job is not held either.
    EXPECT_FALSE(job_held("sched1.1"));
    EXPECT_TRUE(log.contains(
        "Sent JobNotRunCommand to schedd on sched1 for step sched1.1.0 that was not taken in.\n"));
}

// ------------------------------------------------------------ scheduler checks

Node *second_node() {
    // Index 1 tells it apart from the node that sent_job() gives each step.
    Node *n = new Node;
    n->index = 1;
    return n;
}

// One step to check and what is expected of it. An empty message list means that it stays IDLE and
// no notice is sent. Otherwise it becomes NOTRUN with just the listed messages, in that order.
struct CheckCase {
    const char *name;
    int scheduler;
    StepSetup setup;
    bool interactive;
    std::vector<std::string> messages;  // catalog numbers 2544-..., in order
};

TEST_F(StepIntakeTest, NewStepsTheSchedulerCannotRunBecomeNotRunWithTheirReasons) {
    // Makes a new request on each call, so no two steps share one.
    auto us_adapter = [](int instances) {
        AdapterReq *a = new AdapterReq;
        a->subsystem = AdapterReq::US;
        a->instances = instances;
        return a;
    };
    const CheckCase cases[] = {
        {"backfill without wall clock limit",
         Scheduler::BACKFILL,
         [](JobStep &s) { s.editStepVars().wall_clock_limit._hard = MzLimit::UNSET; },
         false,
         {"2544-851"}},
        {"backfill with a limit and default-scheduler features",
         Scheduler::BACKFILL,
         [](JobStep &s) {
             // Two of the three features for which the default scheduler refuses a step further
             // down. Backfill accepts both as long as there is a wall clock limit.
             s.task_geometry = "{(0)}";
             s.editStepVars().blocking_type = 1;
         },
         false,
         {}},
        {"default, plain step", Scheduler::HOLD_AND_DEFER, nullptr, false, {}},
        {"default, no wall clock limit is fine",
         Scheduler::HOLD_AND_DEFER,
         [](JobStep &s) { s.editStepVars().wall_clock_limit._hard = MzLimit::UNSET; },
         false,
         {}},
        {"default, three features in table order",
         Scheduler::HOLD_AND_DEFER,
         [](JobStep &s) {
             // Three features at once, to show that the check does not stop at the first one but
             // reports each.
             s.editStepVars().blocking_type = 1;
             s.task_geometry = "{(0)}";
             s.addNode(second_node());
         },
         false,
         {"2544-852", "2544-871", "2544-872"}},
        {"default, a task group of several tasks per node",
         Scheduler::HOLD_AND_DEFER,
         [](JobStep &s) {
             // A null cursor starts at the head of the list, which is the node sent_job() added.
             UiLink<Node> *c = nullptr;
             Node *n = s.nodes._list.next(c);
             // Both groups have more than one task, 4 and 2, yet one message is expected for the
             // step.
             Task *master = new Task;
             master->parallel_type = Task::MASTER;
             master->num_tasks = 4;
             n->tasks.insert_last(master);
             Task *t = new Task;
             t->parallel_type = Task::PARALLEL;
             t->num_tasks = 2;
             n->tasks.insert_last(t);
         },
         false,
         {"2544-852"}},
        {"default, interactive", Scheduler::HOLD_AND_DEFER, nullptr, true, {"2544-854"}},
        {"default, restart on same nodes",
         Scheduler::HOLD_AND_DEFER,
         [](JobStep &s) { s.editStepVars().flags |= StepVars::FLAG_RESTART_ON_SAME_NODES; },
         false,
         {"2544-876"}},
        {"default, two adapters",
         Scheduler::HOLD_AND_DEFER,
         [=](JobStep &s) {
             // Two requests give 2544-853, while one request of two instances gives 2544-878
             // below: the number of requests and the instances of a request are checked apart.
             s.adapters.insert_last(new AdapterReq);
             s.adapters.insert_last(new AdapterReq);
         },
         false,
         {"2544-853"}},
        {"default, one user-space adapter of two instances",
         Scheduler::HOLD_AND_DEFER,
         [=](JobStep &s) { s.adapters.insert_last(us_adapter(2)); },
         false,
         {"2544-878"}},
        {"default, one user-space adapter of one instance",
         Scheduler::HOLD_AND_DEFER,
         [=](JobStep &s) { s.adapters.insert_last(us_adapter(1)); },
         false,
         {}},
        {"external scheduler checks nothing",
         Scheduler::API,
         [](JobStep &s) {
             // Backfill would refuse the missing limit and the default scheduler the second node.
             // With an external scheduler the step stays IDLE in spite of both.
             s.editStepVars().wall_clock_limit._hard = MzLimit::UNSET;
             s.addNode(second_node());
         },
         false,
         {}},
    };
    // Each case has a job number of its own, so the steps of earlier cases stay held beside the
    // new one. The check after the loop finds the first case under number 1.
    int number = 1;
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.scheduler == Scheduler::BACKFILL)
            use(new Hard);
        else if (c.scheduler == Scheduler::API)
            use(new API_scheduler);
        else
            use(new HoldandDefer);
        // Emptied for each case, since one negotiator records the notices of all of them.
        recording->not_run.clear();
        Job *job = sent_job("sched1", number, {c.setup});
        // The type belongs to the job and not to a step, so the setup cannot set it. It has to be
        // set before the job is encoded.
        if (c.interactive) job->job_type = Job::INTERACTIVE;
        LogCapture log(D_ALWAYS);
        receive_and_take_in({job});
        std::string id = "sched1." + std::to_string(number) + ".0";
        number++;
        cmStep *s = held_step(id.c_str());
        // A step that cannot be scheduled is still held, with its reasons; it is not turned away
        // like the jobs refused during the read.
        ASSERT_NE(nullptr, s);
        string text;
        s->getMessages(text);
        std::string messages = text.data();
        if (c.messages.empty()) {
            EXPECT_EQ(Step::IDLE, s->state_code);
            EXPECT_TRUE(recording->not_run.empty());
            EXPECT_EQ("", messages);
            continue;
        }
        EXPECT_EQ(Step::NOTRUN, s->state_code);
        // One notice for the step, however many messages it has.
        EXPECT_EQ(std::vector<std::string>{id}, recording->not_run);
        // Each search starts where the previous message was found, so the numbers must appear in
        // the listed order: 2544-852, then 2544-871, then 2544-872.
        size_t at = 0;
        for (const std::string &m : c.messages) {
            size_t p = messages.find(m, at);
            EXPECT_NE(std::string::npos, p) << m << " in " << messages;
            if (p != std::string::npos) at = p;
        }
        // Each message ends in one newline, so as many lines as expected messages means that there
        // is no further one the searches would miss.
        int lines = 0;
        for (char ch : messages) lines += ch == '\n';
        EXPECT_EQ(static_cast<int>(c.messages.size()), lines) << messages;
        EXPECT_TRUE(log.contains("Sent JobNotRunCommand to schedd on sched1 for step " + id +
                                 " that cannot be scheduled.\n"));
    }
    // The full text of one message, with the command's name in front; the loop compares the
    // catalog numbers alone.
    std::string wall =
        std::string(dprintf_command()) +
        ": 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n";
    string text;
    held_step("sched1.1.0")->getMessages(text);
    EXPECT_EQ(wall, text.data());
}

TEST_F(StepIntakeTest, AnImmediateStepIsNotedOnceHoweverOftenItIsChecked) {
    receive_and_take_in(
        {sent_job("sched1", 1, {[](JobStep &s) { s.flags |= Step::FLAG_IMMEDIATE; }})});
    ASSERT_EQ(1, negotiator->immediate_steps.size());
    UiList<string> ids;
    string id("sched1.1.0");
    ids.insert_last(&id);
    // The take-in has already checked this step once. A second check by id must find it noted and
    // not add it again.
    negotiator->intake.check_new_steps(&ids);
    // The list holds the address of a local string, so the entry is taken off while that string
    // still exists.
    ids.delete_first();
    EXPECT_EQ(1, negotiator->immediate_steps.size());
    // Leaves no entry for the step behind when TearDown() ends it.
    negotiator->immediate_steps.clear();
}

// ------------------------------------------------------------ the schedd's transactions

// A schedd on one end of a socket pair, the transaction on the other.
class ScheddTransactionTest : public StepIntakeTest {
  protected:
    void SetUp() override {
        StepIntakeTest::SetUp();
        // One thread plays both ends in turn. What send() writes has to fit into the socket's
        // buffer, because nothing reads it until run() is called.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        FileDesc *a = new FileDesc(fds[0]), *b = new FileDesc(fds[1]);
        // Puts a limit on waiting for data that does not come. With a single thread nobody else
        // could supply it, and the test would hang.
        a->setTimeout(2000);
        b->setTimeout(2000);
        schedd_end = new MzStream(a);
        cm_end = new MzStream(b);
        cm_end->setPeerMachine(schedd);
    }
    void TearDown() override {
        // The streams go first, while the schedd that cm_end has as its peer still exists.
        delete schedd_end;
        delete cm_end;
        StepIntakeTest::TearDown();
    }

    // Writes one request as a schedd sends it: the transaction code, the jobs and the ending
    // integer, in a single record. It takes over the caller's reference to each job, as receive()
    // does.
    void send(int code, const std::vector<Job *> &sent) {
        schedd_end->encode();
        EXPECT_TRUE(schedd_end->route(code));
        for (Job *j : sent) {
            EXPECT_TRUE(Element::route_encode(*schedd_end, j));
            j->rel_ref("test");
        }
        Element *end = Element::allocate_int(9);
        EXPECT_TRUE(Element::route_encode(*schedd_end, end));
        end->deallocate();
        EXPECT_TRUE(schedd_end->endofrecord(1));
    }

    // The answer's integers.
    std::vector<int> answer(int count) {
        // A short or missing answer gives a shorter vector, so the comparison in the test fails
        // and shows what did arrive.
        std::vector<int> out;
        schedd_end->decode();
        if (!schedd_end->skiprecord()) return out;
        for (int i = 0; i < count; i++) {
            int v = 0;
            if (!schedd_end->route(v)) break;
            out.push_back(v);
        }
        return out;
    }

    template <class T>
    int run() {
        // What the listener reads before it builds the transaction.
        cm_end->decode();
        // The result is -1 when no code could be read, otherwise the result flag of the command.
        // The class T is the test's choice and does not follow from the code, so the two must fit:
        // 7 with JobNewCommand, 171 with RecurringJobArrivedCommand.
        int code = 0;
        if (!cm_end->skiprecord() || !cm_end->route(code)) return -1;
        cm_end->setRouteFlag(static_cast<uint32_t>(code));
        T *tx = new T(*cm_end, schedd);
        // Keeps the transaction alive until its result has been read, whatever do_command()
        // releases; the matching rel_ref() gives it up.
        tx->get_ref("test");
        tx->do_command();
        int r = tx->resultFlag();
        tx->rel_ref("test");
        return r;
    }

    int fds[2] = {-1, -1};
    MzStream *schedd_end = nullptr;
    MzStream *cm_end = nullptr;
};

// The lock-order check reports into a file for the scope; the reports that
// name a lock are what it gives. "new_jobs_list" is a leaf: nothing may be
// taken while it is held, so a batch must be taken in after it is given up;
// the indexes come before a step's lock.
struct CheckedLockOrder {
    // The mode found is saved first, so that the destructor can put it back whatever it was.
    CheckedLockOrder() : was(MzLockOrder::mode()) {
        // mkstemp() writes the name it picks over the six X, so this has to be a local array and
        // not a pointer to a literal.
        char name[] = "/tmp/lock-order-XXXXXX";
        int fd = mkstemp(name);
        // The name is what counts: the reports reach the file through its path, so the descriptor
        // is not needed.
        if (fd >= 0) close(fd);
        path = name;
        // Set before the mode changes, so that the very first report already goes to the file.
        setenv("MIROZ_LOCK_ORDER_LOG", path.c_str(), 1);
        MzLockOrder::set_mode(MzLockOrderMode::REPORT);
    }
    ~CheckedLockOrder() {
        // Reporting ends before the variable and the file go, so no report is made without its
        // place to go to.
        MzLockOrder::set_mode(was);
        unsetenv("MIROZ_LOCK_ORDER_LOG");
        unlink(path.c_str());
    }
    // Returns the lines that name the lock, or an empty string if there are none. The quotes are
    // part of the search, so Step does not match a longer name that contains it.
    std::string reports_naming(const std::string &lock) const {
        std::ifstream in(path);
        std::string line, found;
        while (std::getline(in, line))
            if (line.find("\"" + lock + "\"") != std::string::npos) found += line + "\n";
        return found;
    }
    MzLockOrderMode was;
    std::string path;
};

TEST_F(ScheddTransactionTest, JobNewIsAnsweredOneAndQueuesTheJobForTheNegotiateThread) {
    CheckedLockOrder checked;
    // The second job names a schedd that is not the sender and is dropped. The answer is 1 all the
    // same, since it tells that the list was read.
    send(7, {sent_job("sched1", 1, {nullptr}), sent_job("sched2", 2, {nullptr})});
    EXPECT_EQ(1, run<JobNewCommand>());
    EXPECT_EQ(std::vector<int>{1}, answer(1));
    ASSERT_EQ(1, negotiator->new_jobs_list.size());
    EXPECT_EQ(std::string("sched1.1"), negotiator->new_jobs_list[0]->id().data());
    // The transaction has only queued the job. It enters the job tree when the test, in place of
    // the negotiate thread, calls processNewJobs() under the lock that the update of the queues
    // needs.
    EXPECT_FALSE(job_held("sched1.1"));
    negotiator->update_queues_lock.p();
    negotiator->scheduler->processNewJobs(nullptr);
    negotiator->update_queues_lock.v();
    EXPECT_TRUE(job_held("sched1.1"));
    // Nor are the step's records looked up under the step's lock.
    for (const char *lock : {"new_jobs_list", "MachineSync", "classpath", "jobpath"})
        EXPECT_EQ("", checked.reports_naming(lock)) << lock;
}

TEST_F(ScheddTransactionTest, WithTheExternalSchedulerTheJobIsHeldBeforeTheAnswer) {
    use(new API_scheduler);
    CheckedLockOrder checked;
    send(7, {sent_job("sched1", 1, {nullptr})});
    EXPECT_EQ(1, run<JobNewCommand>());
    EXPECT_TRUE(job_held("sched1.1"));
    // Nothing waits for the negotiate thread here: the transaction has taken the job in by itself,
    // unlike in the test above.
    EXPECT_EQ(0, negotiator->new_jobs_list.size());
    EXPECT_EQ(std::vector<int>{1}, answer(1));
    EXPECT_EQ("", checked.reports_naming("new_jobs_list"));
}

// A step taken in ahead of an older one in its user's queue trades places
// with it in the system queues under both steps' locks: two records at
// once, which only the thread with the process-wide control may hold. The
// transaction runs without it, so the external scheduler's intake takes it
// for the batch and gives it up before the answer.
TEST_F(ScheddTransactionTest, WithTheExternalSchedulerTheIntakeHoldsTheControlForTwoSteps) {
    use(new API_scheduler);
    CheckedLockOrder checked;
    send(7, {sent_job("sched1", 1, {nullptr})});
    EXPECT_EQ(1, run<JobNewCommand>());
    EXPECT_EQ(std::vector<int>{1}, answer(1));
    LogCapture log(D_FULLDEBUG);
    // The higher priority puts this step ahead of the one already queued for the same user, which
    // is what makes the two trade places.
    send(7, {sent_job("sched1", 2, {[](JobStep &s) { s.user_priority = 100; }})});
    EXPECT_EQ(1, run<JobNewCommand>());
    EXPECT_EQ(std::vector<int>{1}, answer(1));
    EXPECT_TRUE(job_held("sched1.1"));
    EXPECT_TRUE(job_held("sched1.2"));
    // Shows that the exchange of the two steps did take place. Without it, an empty lock report
    // would prove nothing.
    EXPECT_TRUE(log.contains("Reposition following steps on system queues\n"));
    EXPECT_EQ("", checked.reports_naming("Step"));
    // The control taken for the batch must not stay with this thread after the transaction.
    EXPECT_FALSE(Thread::hasControl());
}

TEST_F(ScheddTransactionTest, RecurringJobArrivedAnswersTheOccurrenceIdBeforeTheAcknowledgement) {
    // A series whose current occurrence is WAITING, and one whose current
    // occurrence has begun. A step bound before names an occurrence of its
    // series.
    Reservation *waiting = new Reservation;
    waiting->id = "sched1.1.r";
    Reservation *next = new Reservation;
    next->id = "sched1.1.r.3";
    next->occurrence_id = 3;
    // The current occurrence, number 3, has not begun, so a step that arrives for the series is
    // bound to it.
    waiting->setFirstOccurrence(next);
    Reservation *series = new Reservation;
    series->id = "sched1.2.r";
    Reservation *begun = new Reservation;
    begun->id = "sched1.2.r.4";
    begun->occurrence_id = 4;
    // Occurrence 4 has begun, so a step for this series is bound to the one after it: 4 + 1 gives
    // 5 and the id sched1.2.r.5.
    begun->state = Reservation::ACTIVE;
    series->setFirstOccurrence(begun);
    negotiator->global_reservation_path.enqueue(waiting, &waiting->id);
    negotiator->global_reservation_path.enqueue(series, &series->id);

    // The reservation a step names, the number answered, the id the step is bound to, and whether
    // the schedd is up. A step naming sched1.1.r.2 is moved to sched1.1.r.3. An unknown
    // reservation is answered with -1 and leaves the step unbound, but its job is still queued.
    struct Case {
        const char *reservation;
        int occurrence;
        const char *bound;
        bool up;
    } cases[] = {{"sched1.1.r", 3, "sched1.1.r.3", true},
                 {"sched1.1.r.2", 3, "sched1.1.r.3", true},
                 {"sched1.2.r", 5, "sched1.2.r.5", true},
                 {"sched1.2.r.4", 5, "sched1.2.r.5", true},
                 {"none", -1, "", true},
                 {"sched1.2.r", -1, "", false}};
    // A batch of two: only the second job's number is answered, and both
    // are bound.
    auto bound_to = [](const char *rid) {
        std::string id = rid;
        return [id](JobStep &s) { s.reservation_id = id.c_str(); };
    };
    send(171, {sent_job("sched1", 50, {bound_to("sched1.1.r")}),
               sent_job("sched1", 51, {bound_to("sched1.2.r")})});
    EXPECT_EQ(1, run<RecurringJobArrivedCommand>());
    // 5 belongs to the series of the second job; the first job alone would have given 3. The 1
    // after it is the acknowledgement.
    EXPECT_EQ((std::vector<int>{5, 1}), answer(2));
    ASSERT_EQ(2, negotiator->new_jobs_list.size());
    for (int i = 0; i < 2; i++) {
        UiLink<Step> *cur = nullptr;
        EXPECT_EQ(std::string(i == 0 ? "sched1.1.r.3" : "sched1.2.r.5"),
                  negotiator->new_jobs_list[i]->getFirstStep(cur)->reservation_id.data());
        // Nothing takes this batch in, so the test gives up the list's reference to each job
        // itself before it clears the list.
        negotiator->new_jobs_list[i]->rel_ref("test");
    }
    negotiator->new_jobs_list.clear();

    int number = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reservation);
        // The schedd is not marked up again afterwards, so the case with up set to false has to
        // stay the last one.
        if (!c.up) schedd->state_flags &= ~(cmMachine::CONNECTED | cmMachine::SCHEDD_UP);
        std::string rid = c.reservation;
        send(171, {sent_job("sched1", number++, {[rid](JobStep &s) {
                                s.reservation_id = rid.c_str();
                                // Filled in as well, to show that the binding empties it.
                                s.requested_reservation_id = rid.c_str();
                            }})});
        EXPECT_EQ(1, run<RecurringJobArrivedCommand>());
        EXPECT_EQ((std::vector<int>{c.occurrence, 1}), answer(2));
        if (c.up) {
            ASSERT_EQ(1, negotiator->new_jobs_list.size());
            UiLink<Step> *cur = nullptr;
            Step *first = negotiator->new_jobs_list[0]->getFirstStep(cur);
            EXPECT_EQ(std::string(c.bound), first->reservation_id.data());
            EXPECT_EQ(std::string(), first->requested_reservation_id.data());
            EXPECT_TRUE(negotiator->new_jobs_list[0]->marks & cmJob::MARK_RECURRING);
            negotiator->new_jobs_list[0]->rel_ref("test");
            negotiator->new_jobs_list.clear();
        } else {
            // With the schedd down the command still succeeds and answers -1 and 1, but the job is
            // dropped instead of queued.
            EXPECT_EQ(0, negotiator->new_jobs_list.size());
        }
    }
    negotiator->global_reservation_path.dequeue(&waiting->id);
    negotiator->global_reservation_path.dequeue(&series->id);
}

}  // namespace
