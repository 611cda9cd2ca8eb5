// The step modification on an in-process negotiator over a socket pair: the
// answer (codes, step ids, messages) for each keyword, step state and
// requester, what changes in the step, and the order left for the schedd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/inbound/ModifyJobInboundTransaction.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzModifyParms.h"
#include "testing/StepFixture.h"

namespace {

// The preset values show how far the reading got: -99 means that no answer arrived, and lists
// stays false after a 0 or when a list could not be read.
struct Reply {
    int ack = -99;
    bool lists = false;
    std::vector<int> codes;
    std::vector<std::string> ids;
    std::vector<std::string> messages;
};

// Decodes one element and accepts it only as an array. The values are copied out before the
// element is discarded, so the reply does not depend on it. The type of out selects between this
// and the string version.
bool read_list(MzStream &s, std::vector<int> &out) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return false;
    SimpleVector<int> v;
    bool ok = e->type() == MZ_ArrayElement && e->to_vector(v);
    for (int i = 0; ok && i < v.size(); i++) out.push_back(v[i]);
    Element::discard(e);
    return ok;
}

// Strings are copied into std::string for the same reason, and because the expectations compare
// standard vectors.
bool read_list(MzStream &s, std::vector<std::string> &out) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return false;
    SimpleVector<string> v;
    bool ok = e->type() == MZ_ArrayElement && e->to_vector(v);
    for (int i = 0; ok && i < v.size(); i++) out.push_back(v[i].data());
    Element::discard(e);
    return ok;
}

// Runs each request through a real stream pair, so the tests cover the wire format of request and
// answer as well as the change to the step. The user is given as the connection's identity, apart
// from the name written in the request.
class ModifyTest : public StepFixture {
  protected:
    // The base set-up comes first, then the configuration that makes adm the administrator and
    // adds the classes of admin_text. That member is ready by then, since the fixture is
    // constructed before SetUp runs.
    void SetUp() override {
        StepFixture::SetUp();
        configure("MIROZ_ADMIN = adm\n", admin_text.c_str());
    }

    // One request from user (null: an unauthenticated connection) as the
    // listener would run it; the reply as mzmodify reads it.
    Reply modify(const char *user, int type, std::vector<Element *> values, const std::string &step,
                 int version = 0, bool garbage = false) {
        FileDesc *a = nullptr, *b = nullptr;
        EXPECT_EQ(0, FileDesc::socketpair(a, b));
        // The timeouts make a missing answer end in a failed read instead of a test that hangs.
        a->setTimeout(5000);
        b->setTimeout(5000);
        MzStream client(a), server(b);
        client.encode();
        // The command code goes ahead of the request. The server side reads it below, as the
        // listener would, so the transaction starts at the parameters.
        int code = 35;
        client.route(code);
        // A lone integer in place of the parameters makes their decoding fail, which leads to the
        // answer with empty lists.
        if (garbage) {
            int junk = 7;
            client.route(junk);
        } else {
            MzModifyParms p(0);
            p.user_name = "adm";  // never believed
            p.types.insert(type);
            for (Element *e : values) p.addValue(e);
            p.step_ids.insert(string(step.c_str()));
            EXPECT_TRUE(p.route(client));
        }
        client.endofrecord(1);
        server.decode();
        code = 0;
        EXPECT_TRUE(server.skiprecord() && server.route(code));
        server.setRouteFlag(code);
        // Version 0 leaves the stream's own version in place, and the reading below then expects
        // the messages list.
        if (version) server.setRemoteVersion(version);
        // Without this call the connection has no user name, which check_permission answers with
        // 0.
        if (user) server.setIdentity(user, 1000, 1000, false);
        ModifyJobInboundTransaction *tx = new ModifyJobInboundTransaction(server, schedd);
        // This reference keeps the transaction alive while it runs; rel_ref gives it up, and tx is
        // not used after that.
        tx->get_ref(nullptr);
        tx->reExecute();
        tx->rel_ref(nullptr);

        Reply r;
        client.decode();
        if (!client.skiprecord() || !client.route(r.ack)) return r;
        // A success is a single record, so reading on for lists would wait for data that does not
        // come.
        if (r.ack == 0) return r;
        // The second skiprecord moves from the record with the -1 to the record with the lists.
        // The lists must be read in the order they were sent: codes, ids, messages.
        r.lists = client.skiprecord() && read_list(client, r.codes) && read_list(client, r.ids);
        if (r.lists && (version == 0 || version > 149)) r.lists = read_list(client, r.messages);
        return r;
    }

    // Counts the orders waiting for the schedd. The tests compare it with an earlier reading, so
    // orders left by setting up the steps do not matter.
    int orders() { return schedd->schedd_queue->pending(); }

    // Each class serves one case: closed lets in only carl, nophysics shuts out a group, capped
    // allows at most 4 ConsumableCpus, and big has a priority that shows up in the step after the
    // move.
    const std::string admin_text = std::string(test_admin_file()) +
                                   "big: type = class\n"
                                   "  priority = 30\n"
                                   "closed: type = class\n"
                                   "  include_users = carl\n"
                                   "nophysics: type = class\n"
                                   "  exclude_groups = physics\n"
                                   "data_stage: type = class\n"
                                   "capped: type = class\n"
                                   "  max_resources = ConsumableCpus(4)\n";
};

// The three helpers fix the kind of the value, which apply checks: a SYSPRIO sent with t("12") is
// refused, while i(12) is of the right kind.
Element *i(int v) { return Element::allocate_int(v); }
Element *l(int64_t v) { return Element::allocate_int64(v); }
Element *t(const char *v) { return Element::allocate_string(v); }

// Each row fails exactly one check for a known reason, and the step's class and the number of
// orders must be the same afterwards.
TEST_F(ModifyTest, CommonChecksRefuseBeforeAnyChange) {
    struct Case {
        const char *what;
        const char *user;
        int type;
        int state;  // of the step; -1 leaves it Idle
        int code;
    } cases[] = {
        {"owner asks SYSPRIO", "bob", MzModifyParms::SYSPRIO, -1, -13},
        {"owner asks STARTDATE", "bob", MzModifyParms::STARTDATE, -1, -13},
        {"owner asks WCLIMIT_ADD_MIN", "bob", MzModifyParms::WCLIMIT_ADD_MIN, -1, -13},
        {"stranger asks JOB_CLASS", "eve", MzModifyParms::JOB_CLASS, -1, -14},
        {"no identity", nullptr, MzModifyParms::ACCOUNT_NO, -1, -14},
        {"completed step", "adm", MzModifyParms::SYSPRIO, Step::COMPLETED, -20},
        {"running step, class", "bob", MzModifyParms::JOB_CLASS, Step::RUNNING, -12},
        {"Zorbane keyword on a plain step", "bob", MzModifyParms::ZB_SIZE, -1, -23},
    };
    // The refusals change nothing, so the cases share their steps (the
    // group's idle limit holds back further ones).
    cmStep *idle = idle_step(1, 1, 3600, 3000);
    // The state column of the table selects one of the three steps prepared here, not a state to
    // be set inside the loop.
    cmStep *running = started_step(machines[0], 3600);
    move(running, Step::RUNNING);
    cmStep *done = idle_step(1, 1);
    move(done, Step::COMPLETED);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = c.state == Step::RUNNING ? running : c.state == Step::COMPLETED ? done : idle;
        int before = orders();
        std::string cls = s->stepVars().step_class.data();
        // The value has the kind the keyword needs, so a refusal cannot come from the kind check
        // in apply.
        Element *value = c.type == MzModifyParms::JOB_CLASS || c.type == MzModifyParms::ACCOUNT_NO
                             ? t("big")
                             : i(5);
        Reply r = modify(c.user, c.type, {value}, s->id().data());
        EXPECT_EQ(-1, r.ack);
        ASSERT_TRUE(r.lists);
        // One code per refusal, because the checks stop at the first failure.
        EXPECT_EQ(std::vector<int>{c.code}, r.codes);
        EXPECT_EQ(std::vector<std::string>{s->id().data()}, r.ids);
        EXPECT_EQ(cls, s->stepVars().step_class.data());
        EXPECT_EQ(before, orders()) << "nothing is sent to the schedd";
    }
}

TEST_F(ModifyTest, MissingStepUnknownTypeAndUnreadableRequest) {
    // A request for an unknown step is answered with -15 and the id as it was asked for, before
    // any permission is looked at.
    Reply missing = modify("bob", MzModifyParms::ACCOUNT_NO, {t("x")}, "sched1.99.0");
    EXPECT_EQ(-1, missing.ack);
    EXPECT_EQ(std::vector<int>{-15}, missing.codes);
    EXPECT_EQ(std::vector<std::string>{"sched1.99.0"}, missing.ids);

    cmStep *s = idle_step(1, 1);
    // The two numbers just outside the valid range of 1 to 21. They are turned away before the
    // step is looked up, so the lists arrive but hold no code, even though the step exists.
    for (int type : {0, 22}) {
        Reply r = modify("adm", type, {i(1)}, s->id().data());
        EXPECT_EQ(-1, r.ack) << type;
        EXPECT_TRUE(r.lists) << type;
        EXPECT_TRUE(r.codes.empty()) << type;
    }
    Reply g = modify("adm", 0, {}, s->id().data(), 0, true);
    EXPECT_EQ(-1, g.ack);
    EXPECT_TRUE(g.codes.empty());

    // A value of the wrong kind for its keyword changes nothing.
    int prio = s->sysprio;
    // The text is not converted to the number 12; SYSPRIO takes an integer element and nothing
    // else.
    Reply k = modify("adm", MzModifyParms::SYSPRIO, {t("12")}, s->id().data());
    EXPECT_EQ(-1, k.ack);
    EXPECT_EQ(std::vector<int>{-1}, k.codes);
    EXPECT_EQ(prio, s->sysprio);
}

TEST_F(ModifyTest, RepliesCarryMessagesOnlyForNewerPeers) {
    cmStep *s = idle_step(1, 1);
    // The versions on either side of the limit. CLUSTER_OPTION suits this because it is refused
    // with a message and leaves the step alone, so both rounds can use the same one.
    for (int version : {149, 150}) {
        Reply r =
            modify("bob", MzModifyParms::CLUSTER_OPTION, {t("none")}, s->id().data(), version);
        ASSERT_TRUE(r.lists) << version;
        EXPECT_EQ(std::vector<int>{-30}, r.codes);
        // Codes and ids arrive for both peers; only the number of messages differs.
        EXPECT_EQ(version > 149 ? 1u : 0u, r.messages.size()) << version;
    }
}

// The refused targets come first and must leave the step in its first class, small, so the final
// move starts from a known place.
TEST_F(ModifyTest, ClassChangeMovesTheStepAndChecksUserAndGroup) {
    cmStep *s = idle_step(1, 1);
    struct Case {
        const char *target;
        int code;
        const char *entry;
    } refused[] = {
        {"closed", -17, "bob"},
        {"nophysics", -18, "physics"},
        {"data_stage", -33, nullptr},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.target);
        Reply r = modify("bob", MzModifyParms::JOB_CLASS, {t(c.target)}, s->id().data());
        EXPECT_EQ(std::vector<int>{c.code}, r.codes);
        // For -17 and -18 the id list names the user or the group that was turned away, not the
        // step. The data_stage case has no such name and reports the step id.
        EXPECT_EQ(std::vector<std::string>{c.entry ? c.entry : s->id().data()}, r.ids);
        EXPECT_STREQ("small", s->stepVars().step_class.data());
    }
    int before = orders();
    // The new class is looked up before the step's lock: run with the
    // lock-order check ending the process on a break.
    const MzLockOrderMode saved = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    Reply ok = modify("adm", MzModifyParms::JOB_CLASS, {t("big")}, s->id().data());
    MzLockOrder::set_mode(saved);
    EXPECT_EQ(0, ok.ack);
    EXPECT_STREQ("big", s->stepVars().step_class.data());
    ASSERT_NE(nullptr, s->_class_rec);
    EXPECT_STREQ("big", s->_class_rec->name);
    // The class name, the class record and the user's record for the class must all have moved; a
    // change to the name alone would leave the step in the old class's queues.
    EXPECT_STREQ("big", s->_user_class_rec->className());
    // The 30 is the priority given to big in admin_text.
    EXPECT_EQ(30, s->class_sysprio);
    EXPECT_EQ(1, s->_class_rec->waiting_queue.find_r(s) != nullptr ? 1 : 0);
    // Returns the reference that find_r took on the step in the line before.
    s->rel_ref(nullptr);
    EXPECT_EQ(before + 1, orders());
}

TEST_F(ModifyTest, AccountPreemptableSysprioAndStartDate) {
    cmStep *s = idle_step(1, 1);
    // The owner may change the account, while the remaining keywords in this test are for
    // administrators and are sent as adm.
    EXPECT_EQ(0, modify("bob", MzModifyParms::ACCOUNT_NO, {t("proj9")}, s->id().data()).ack);
    EXPECT_STREQ("proj9", s->stepVars().account.data());

    EXPECT_EQ(0, modify("adm", MzModifyParms::PREEMPTABLE, {i(0)}, s->id().data()).ack);
    EXPECT_EQ(0, s->preemptable);
    // A value that is neither 0 nor 1 is answered with success and leaves the flag as it was.
    EXPECT_EQ(0, modify("adm", MzModifyParms::PREEMPTABLE, {i(2)}, s->id().data()).ack);
    EXPECT_EQ(0, s->preemptable) << "2 changes nothing";

    int old = s->sysprio;
    EXPECT_EQ(0, modify("adm", MzModifyParms::SYSPRIO, {i(old + 40)}, s->id().data()).ack);
    EXPECT_EQ(old + 40, s->sysprio);
    // The old priority has to be kept as the previous one, which happens only because the new
    // value differs.
    EXPECT_EQ(old, s->previous_sysprio);
    EXPECT_NE(0, s->flags & Step::FLAG_SYSPRIO_FIXED);

    // A future start date defers the step; a past one lets it wait again.
    int future = int(time(nullptr)) + 3600;
    EXPECT_EQ(0, modify("adm", MzModifyParms::STARTDATE, {i(future)}, s->id().data()).ack);
    EXPECT_EQ(future, s->stepVars().start_date);
    // The STARTDATE branch of apply writes just the date, so this state has to come from putting
    // the step back into the queues.
    EXPECT_EQ(Step::DEFERRED, s->state_code);
    // A deferred step goes through the full requeue as well. It must stay deferred, since its
    // start date is still an hour away.
    EXPECT_EQ(0, modify("adm", MzModifyParms::SYSPRIO, {i(old + 41)}, s->id().data()).ack);
    EXPECT_EQ(Step::DEFERRED, s->state_code);
    EXPECT_EQ(0, modify("adm", MzModifyParms::STARTDATE, {i(1000)}, s->id().data()).ack);
    EXPECT_EQ(Step::IDLE, s->state_code);
    // The priority fixed while the step was deferred has to survive the requeue made for the new
    // start date.
    EXPECT_EQ(old + 41, s->sysprio);

    // A running step may have its SYSPRIO fixed.
    cmStep *r = started_step(machines[1], 3600);
    move(r, Step::RUNNING);
    // JOB_CLASS would give -12 in this state, but SYSPRIO is exempt from the idle-like check.
    EXPECT_EQ(0, modify("adm", MzModifyParms::SYSPRIO, {i(3)}, r->id().data()).ack);
    EXPECT_EQ(3, r->sysprio);
}

TEST_F(ModifyTest, ConsumableChangeIsAllOrNothing) {
    cmStep *s = idle_step(1, 1);
    UiLink<Node> *cur = nullptr;
    Node *n = s->nodes._list.next(cur);
    Task *task = new Task;
    // Gives the node a known task, so the test can watch the requirement that the request puts on
    // it.
    n->addTask(task);
    EXPECT_EQ(0, modify("bob", MzModifyParms::CONSUMABLE_CPUS, {i(4)}, s->id().data()).ack);
    ASSERT_EQ(1, task->resources.count());
    UiLink<ResourceReq> *rc = nullptr;
    ResourceReq *req = task->resources._list.next(rc);
    EXPECT_STREQ("ConsumableCpus", req->name.data());
    EXPECT_EQ(4, req->amount);
    // requeue_in is not the only thing that shows a change; a consumable change must also leave
    // this flag set.
    EXPECT_EQ(1, s->recreate_step_vector);
    EXPECT_EQ(0, modify("bob", MzModifyParms::CONSUMABLE_CPUS, {i(6)}, s->id().data()).ack);
    // Read through the pointer taken before the second request, so a requirement that was replaced
    // by a new object would not pass here.
    EXPECT_EQ(6, req->amount) << "the existing requirement is rewritten";

    // A second node that names the consumable itself: refused, and the
    // first node's tasks keep their amount.
    Node *second = new Node;
    // The node asks for the memory itself, which conflicts with asking for it on the tasks.
    second->resources.insert_last(new ResourceReq(string("ConsumableMemory"), 10));
    s->addNode(second);
    Reply r = modify("bob", MzModifyParms::CONSUMABLE_MEMORY, {l(512)}, s->id().data());
    EXPECT_EQ(std::vector<int>{-28}, r.codes);
    ASSERT_EQ(1u, r.messages.size());
    EXPECT_NE(std::string::npos, r.messages[0].find("2512-590")) << r.messages[0];
    // The one requirement left is ConsumableCpus from above. A handler that worked node by node
    // without checking them all first would have added memory to the first task.
    EXPECT_EQ(1, task->resources.count()) << "no memory requirement was added";
}

TEST_F(ModifyTest, ResourceListsAreCheckedWholeThenReplaced) {
    cmStep *s = idle_step(1, 1);
    // The step moves to capped so that its limit applies: 5 ConsumableCpus are refused below and 4
    // are taken.
    ASSERT_EQ(0, modify("bob", MzModifyParms::JOB_CLASS, {t("capped")}, s->id().data()).ack);
    UiLink<Node> *cur = nullptr;
    Node *n = s->nodes._list.next(cur);
    Task *task = new Task;
    n->addTask(task);
    // A starting amount makes it visible whether a refused request has touched the list.
    task->resources.insert_last(new ResourceReq(string("ConsumableMemory"), 64));
    // Writes a list as name=amount with a space after each entry, which is why the expected
    // strings end in a space.
    auto names = [](ContextList<ResourceReq> &list) {
        std::string out;
        UiLink<ResourceReq> *c = nullptr;
        for (ResourceReq *r = list._list.next(c); r != nullptr; r = list._list.next(c))
            out += std::string(r->name.data()) + "=" + std::to_string(r->amount) + " ";
        return out;
    };
    // The rows build on each other and must keep their order. Licenses(3) is put on the node
    // first, so Licenses(1) for the tasks is refused afterwards, and the empty text at the end
    // clears the tasks' list but not the node's.
    struct Case {
        int type;
        const char *text;
        const char *message;  // null: taken
        std::string tasks, node;
    } cases[] = {
        {MzModifyParms::RESOURCES, "ConsumableCpus(5)", "2512-596", "ConsumableMemory=64 ", ""},
        {MzModifyParms::RESOURCES, "ConsumableCpus(", "2512-355", "ConsumableMemory=64 ", ""},
        {MzModifyParms::NODE_RESOURCES, "ConsumableMemory(10)", "2512-590", "ConsumableMemory=64 ",
         ""},
        {MzModifyParms::DSTG_RESOURCES, "ConsumableCpus(1)", "2513-214", "ConsumableMemory=64 ",
         ""},
        {MzModifyParms::RESOURCES, "ConsumableCpus(4) ConsumableMemory(2)", nullptr,
         "ConsumableCpus=4 ConsumableMemory=2 ", ""},
        {MzModifyParms::NODE_RESOURCES, "Licenses(3)", nullptr,
         "ConsumableCpus=4 ConsumableMemory=2 ", "Licenses=3 "},
        {MzModifyParms::RESOURCES, "Licenses(1)", "2512-590",
         "ConsumableCpus=4 ConsumableMemory=2 ", "Licenses=3 "},
        {MzModifyParms::RESOURCES, "", nullptr, "", "Licenses=3 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Reply r = modify("bob", c.type, {t(c.text)}, s->id().data());
        if (c.message == nullptr) {
            EXPECT_EQ(0, r.ack);
        } else {
            EXPECT_EQ(std::vector<int>{-28}, r.codes);
            ASSERT_EQ(1u, r.messages.size());
            EXPECT_NE(std::string::npos, r.messages[0].find(c.message)) << r.messages[0];
        }
        // Both lists are compared in each round, so a request that spills over from tasks to node,
        // or the other way, is noticed.
        EXPECT_EQ(c.tasks, names(task->resources));
        EXPECT_EQ(c.node, names(n->resources));
    }
}

TEST_F(ModifyTest, ZorbaneKeywords) {
    cmStep *s = idle_step(1, 1);
    // Without this job type the requests would stop at -23 in common_checks and not reach the
    // keyword's own checks.
    s->job_type = 4;
    StepVars &v = s->editStepVars();
    // The partition makes ZB_ROTATE fail with -27 in common_checks. The other rows pass that test
    // and are refused for their values: a zero or missing dimension, a size of 0, a number out of
    // range or an empty text.
    v.zb_partition = "P1";
    struct Case {
        int type;
        Element *value;
        int code;
    } cases[] = {
        {MzModifyParms::ZB_ROTATE, i(1), -27},
        {MzModifyParms::ZB_SHAPE, t("2x0x2"), -22},
        {MzModifyParms::ZB_SHAPE, t("2x2"), -22},
        {MzModifyParms::ZB_SIZE, i(0), -24},
        {MzModifyParms::ZB_PARTITION, t(""), -26},
        {MzModifyParms::ZB_PARTITION_TYPE, i(5), -25},
        {MzModifyParms::ZB_PARTITION_TYPE, i(-1), -25},
        {MzModifyParms::ZB_USER_LIST, t(""), -1},
    };
    for (const Case &c : cases) {
        Reply r = modify("bob", c.type, {c.value}, s->id().data());
        EXPECT_EQ(std::vector<int>{c.code}, r.codes) << c.type;
        EXPECT_EQ(1u, r.ids.size()) << "the lists stay parallel";
        // A refused keyword must not clear the partition, which an accepted shape does further
        // down.
        EXPECT_STREQ("P1", v.zb_partition.data());
    }
    // Set so that the accepted shape has something to clear: it drops the partition, the
    // requirements, the size and the connection.
    v.zb_requirements = "(Memory > 1)";
    EXPECT_EQ(0, modify("bob", MzModifyParms::ZB_SHAPE, {t("2x2x2")}, s->id().data()).ack);
    EXPECT_EQ(2, v.zb_shape.x);
    EXPECT_EQ(2, v.zb_shape.z);
    EXPECT_EQ(0, v.zb_size);
    EXPECT_STREQ("", v.zb_partition.data());
    EXPECT_STREQ("", v.zb_requirements.data());
    EXPECT_EQ(0, v.zb_connection);
    // Both values are refused with -25, while 3 is taken below, so a test for an upper limit alone
    // would not do.
    for (int bad : {2, -1}) {
        Reply r = modify("bob", MzModifyParms::ZB_CONNECTION, {i(bad)}, s->id().data());
        EXPECT_EQ(std::vector<int>{-25}, r.codes) << bad;
    }
    EXPECT_EQ(0, modify("bob", MzModifyParms::ZB_CONNECTION, {i(3)}, s->id().data()).ack);
    EXPECT_EQ(3, v.zb_connection);
    EXPECT_EQ(0, modify("bob", MzModifyParms::ZB_SIZE, {i(32)}, s->id().data()).ack);
    EXPECT_EQ(32, v.zb_size);
    // Size and shape replace each other: the accepted size of 32 clears the shape that was set
    // before.
    EXPECT_EQ(0, v.zb_shape.x);
    EXPECT_EQ(3, v.zb_connection) << "no partition was requested: the connection stays";
    // The two spaces between the names must not produce an empty entry, so the list has two names
    // and not three.
    EXPECT_EQ(0, modify("bob", MzModifyParms::ZB_USER_LIST, {t("ann  bob")}, s->id().data()).ack);
    ASSERT_EQ(2, v.zb_user_list.size());
    EXPECT_STREQ("ann", v.zb_user_list[0].data());
    EXPECT_STREQ("bob", v.zb_user_list[1].data());
}

TEST(ExtendWallClockLimit, Edges) {
    // The sum is 84 above the cap and is cut back to it.
    EXPECT_EQ(0x7fffffff, extend_wall_clock_limit(0x7ffffff0, 100));
    // The limit is one above the cap before anything is added, which gives -1 rather than the
    // capped value.
    EXPECT_EQ(-1, extend_wall_clock_limit(0x80000000LL, 1));
    EXPECT_EQ(4200, extend_wall_clock_limit(3600, 600));
    // A limit equal to the cap is still valid, so this gives the cap and not -1.
    EXPECT_EQ(0x7fffffff, extend_wall_clock_limit(0x7fffffff, 1));
    // The 64-bit addition itself overflows here, so comparing the sum with the cap would not be
    // enough.
    EXPECT_EQ(0x7fffffff, extend_wall_clock_limit(10, INT64_MAX));
}

TEST_F(ModifyTest, WallClockLimitsOfRunningAndIdleSteps) {
    cmStep *r = started_step(machines[0], 3600);
    move(r, Step::RUNNING);
    // The soft limit is set in both the current and the original limits, 600 below the hard one,
    // so that each can be followed separately through the changes.
    r->editStepVars().wall_clock_limit._soft = r->editStepVars().orig_wall_clock_limit._soft = 3000;
    r->editStepVars().orig_wall_clock_limit._hard = 3600;
    int end = r->_expected_end_time, soft_end = r->_soft_limit_end_time;
    int before = orders();
    // Ten minutes are 600 seconds: the hard limit goes from 3600 to 4200 and the soft one from
    // 3000 to 3600, and both end times move by the same 600.
    EXPECT_EQ(0, modify("adm", MzModifyParms::WCLIMIT_ADD_MIN, {i(10)}, r->id().data()).ack);
    EXPECT_EQ(4200, r->stepVars().wall_clock_limit._hard);
    EXPECT_EQ(3600, r->stepVars().wall_clock_limit._soft);
    EXPECT_EQ(4200, r->stepVars().orig_wall_clock_limit._hard);
    EXPECT_EQ(end + 600, r->_expected_end_time);
    EXPECT_EQ(soft_end + 600, r->_soft_limit_end_time);
    EXPECT_EQ(before + 1, orders());

    // Not larger than the limit in force; a negative number of minutes.
    Reply same = modify("adm", MzModifyParms::WALL_CLOCK_LIMIT, {l(4200), l(5000)}, r->id().data());
    // The requested hard limit of 4200 equals the one now in force, so the request is refused even
    // though it is not smaller.
    EXPECT_EQ(std::vector<int>{-35}, same.codes);
    Reply neg = modify("adm", MzModifyParms::WCLIMIT_ADD_MIN, {i(-5)}, r->id().data());
    EXPECT_EQ(std::vector<int>{-35}, neg.codes);
    // Neither refusal may shorten or lengthen the limit reached above.
    EXPECT_EQ(4200, r->stepVars().wall_clock_limit._hard);

    // A soft limit already reached is left alone.
    r->_soft_limit_passed = 1;
    // The request asks for a soft limit of 4000, but with the soft limit marked as passed only the
    // hard one moves, from 4200 to 5000.
    EXPECT_EQ(
        0, modify("adm", MzModifyParms::WALL_CLOCK_LIMIT, {l(5000), l(4000)}, r->id().data()).ack);
    EXPECT_EQ(5000, r->stepVars().wall_clock_limit._hard);
    EXPECT_EQ(3600, r->stepVars().wall_clock_limit._soft);

    // An idle step without limits: success, nothing sent.
    cmStep *s = idle_step(1, 1);
    // Read again, because the accepted change to the running step has added an order.
    before = orders();
    EXPECT_EQ(0, modify("adm", MzModifyParms::WCLIMIT_ADD_MIN, {i(5)}, s->id().data()).ack);
    EXPECT_EQ(before, orders());
    // An idle step with limits is requeued with the new ones.
    cmStep *w = idle_step(1, 1, 600, 500);
    w->editStepVars().orig_wall_clock_limit._hard = 600;
    w->editStepVars().orig_wall_clock_limit._soft = 500;
    // One minute adds 60 seconds to each limit: 600 becomes 660 and 500 becomes 560.
    EXPECT_EQ(0, modify("adm", MzModifyParms::WCLIMIT_ADD_MIN, {i(1)}, w->id().data()).ack);
    EXPECT_EQ(660, w->stepVars().wall_clock_limit._hard);
    EXPECT_EQ(560, w->stepVars().wall_clock_limit._soft);
    // Counted from the reading taken before the step without limits, so this one order belongs to
    // the step with limits.
    EXPECT_EQ(before + 1, orders());
}

}  // namespace
