// The bodies of NegotiatorFixture.h's helpers, compiled once into the negotiator's
// test-helper library instead of into every test that includes the header.
#include "testing/NegotiatorFixture.h"

// Builds a negotiator with one schedd machine, a scratch directory and a parsed configuration for
// each test, and feeds it jobs the way a schedd would. SetUp creates the negotiator before
// configure, which stores the configuration in it. routed_job encodes a plain Job, decodes it as a
// cmJob and records it in jobs, and TearDown releases what is recorded there before deleting the
// negotiator. The administration text gives the same limits different numbers, such as maxqueued 2
// in ann's own stanza and 4 for her in class small, so a result shows its source.
const char *test_admin_file() {
    return "default: type = user\n"
           "  maxqueued = 10\n"
           "ann: type = user\n"
           "  maxqueued = 2\n"
           "  maxidle = 1\n"
           "  maxjobs = 3\n"
           "  fair_shares = 7\n"
           "default: type = group\n"
           "  maxqueued = 20\n"
           "physics: type = group\n"
           "  maxjobs = 4\n"
           "  maxidle = 6\n"
           "default: type = class\n"
           "  maxjobs = 9\n"
           "small: type = class\n"
           "  maxjobs = 5\n"
           "  max_total_tasks = 64\n"
           "  master_node_requirement = true\n"
           "  user_stanza = ann maxqueued = 4 maxidle = 2\n"
           "  user_stanza = dora maxqueued = 2\n";
}

void NegotiatorFixture::SetUp() {
    std::string tmpl = scratch_parent() + "/cmtestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    dir = tmpl;
    negotiator = make_negotiator();
    // Set before any job is decoded, since routed_job accepts only a cmJob. TearDown clears both,
    // so they do not carry over to the next test.
    Step::_allocFcn = cm::allocStep;
    Job::_allocFcn = cm::allocJob;
    configure("");
    schedd = new cmMachine("sched1");
    Machine::add_machine(schedd);
    if (runs_with_control()) Thread::gainControl();
}

void NegotiatorFixture::TearDown() {
    // The queues' threads below may need it to give their orders up.
    Thread::loseControl();
    // release_job goes through negotiator->jobpath, so this must come before the negotiator is
    // deleted.
    for (Job *j : jobs) release_job(j);
    jobs.clear();
    // An order still on its way to the schedd machine (it never
    // answers here) is given up before the negotiator whose locks its
    // retries take goes.
    if (schedd->schedd_queue) {
        schedd->machine_lock.p();
        // The flag changes under the machine's lock, and before the cancel, so the queue's threads
        // see the machine as down while they give up.
        schedd->state_flags &= ~cmMachine::SCHEDD_UP;
        schedd->machine_lock.v();
        schedd->schedd_queue->cancelTransactions();
        schedd->schedd_queue->waitIdle(60000);
    }
    Machine::remove_machine(schedd);
    delete negotiator;
    // Deleted after the negotiator, whose cm_config points to it.
    delete config;
    Step::_allocFcn = nullptr;
    Job::_allocFcn = nullptr;
    std::system(("rm -rf " + dir).c_str());
}

void NegotiatorFixture::terminate_held_steps() {
    MZ_WRITE_HOLD(queues, negotiator->update_queues_lock, "Update Queues");
    std::vector<cmStep *> held;
    // Steps are collected first and changed afterwards, because dequeue_step and enqueue_step must
    // not alter the path during the scan.
    negotiator->global_steppath.do_scan([&](cmStep *s, void *, void *) { held.push_back(s); },
                                        nullptr, nullptr);
    // The reference keeps a step alive between leaving the queue and entering it again.
    for (cmStep *s : held) s->get_ref("test");
    for (cmStep *s : held) {
        s->contextLock(nullptr);
        // The step is out of the queues while its state changes, so enqueue_step files it by the
        // final state.
        negotiator->dequeue_step(s);
        if (s->state_code != Step::TERMINATED) s->changeState(Step::TERMINATED);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
        s->rel_ref("test");
    }
}

// A null admin selects test_admin_file(), while "" writes an empty administration file. The new
// configuration is parsed before the old one is deleted, so a failed parse leaves the old one in
// use. After a success, pointers into the old one are no longer valid.
void NegotiatorFixture::configure(const std::string &global, const char *admin) {
    write("admin", admin ? admin : test_admin_file());
    std::string path = write("Miroz_config", "ADMIN_FILE = " + dir + "/admin\n" + global);
    MzConfig *c = new MzConfig;
    ASSERT_EQ(0, c->config(path.c_str(), 0)) << c->last_error().data();
    delete config;
    config = c;
    negotiator->cm_config = c;
}

std::string NegotiatorFixture::write(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

cmJob *NegotiatorFixture::routed_job(const char *owner, const std::vector<StepSpec> &steps,
                                     int number) {
    Job *sent = new Job;  // a core job, as a schedd sends it
    sent->schedd_host = "sched1";
    sent->number = number;
    sent->queue_date = negotiator->start_time - 100;
    Credential *cred = new Credential;
    cred->user_name = owner;
    sent->setCredential(cred);
    // Steps are numbered from 0 in the order of the vector.
    int n = 0;
    for (const StepSpec &s : steps) {
        JobStep *st = new JobStep;
        st->number = n++;
        st->editStepVars().step_class = s.step_class;
        st->editStepVars().group = s.group;
        st->state_code = s.state;
        Node *node = new Node;
        node->max_instances = 2;
        st->addNode(node);
        sent->addStep(st);
    }
    sent->get_ref("test");
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        EXPECT_TRUE(Element::route_encode(out, sent));
        out.endofrecord(1);
    }
    Element *got = nullptr;
    {
        MzStream in(&block, 1);
        EXPECT_TRUE(Element::route_decode(
            in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); }));
    }
    std::free(block.dptr);
    sent->rel_ref("test");
    cmJob *job = dynamic_cast<cmJob *>(got);
    EXPECT_NE(job, nullptr);
    // EXPECT_NE records the failure but does not return, so the null case needs its own exit.
    if (job == nullptr) return nullptr;
    // This reference is the one release_job drops.
    job->get_ref("test");
    string id = job->id();
    negotiator->jobpath.do_enqueue(job, &id);
    jobs.push_back(job);
    return job;
}

// A step that is not a cmStep appears as a null entry, so callers must check each pointer.
std::vector<cmStep *> NegotiatorFixture::steps_of(Job *job) {
    std::vector<cmStep *> out;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur))
        out.push_back(dynamic_cast<cmStep *>(s));
    return out;
}

// Does not take the job out of jobs; a test that calls this itself must also erase the entry, or
// TearDown releases the job a second time.
void NegotiatorFixture::release_job(Job *job) {
    for (cmStep *s : steps_of(job)) {
        if (s && s->_cm_job) {
            s->_cm_job->rel_ref("test");
            s->_cm_job = nullptr;
        }
    }
    // The id is copied while the job is still held, as the last rel_ref may destroy it.
    string id = job->id();
    negotiator->jobpath.do_dequeue(&id);
    job->rel_ref("test");
}
