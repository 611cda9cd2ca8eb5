#include "cm/state/AuxClassRec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "testing/NegotiatorFixture.h"
#include "cm/state/UserRec.h"

namespace {

TEST(QueueLimits, RoomTestFollowsMaxqueuedAndMaxidle) {
    struct Case {
        const char *what;
        int dependent, steps_queued, dependent_steps_queued, running, sys_pre, user_pre,
            max_steps_queued, max_steps_idle;
        bool full;
    } cases[] = {
        {"no limits", 0, 100, 0, 0, 0, 0, -1, -1, false},
        {"maxqueued 0 is always full", 0, 0, 0, 0, 0, 0, 0, -1, true},
        {"maxidle 0 is always full", 0, 0, 0, 0, 0, 0, -1, 0, true},
        {"below maxqueued", 0, 2, 0, 0, 0, 0, 3, -1, false},
        {"at maxqueued", 0, 3, 0, 0, 0, 0, 3, -1, true},
        {"independent step: dependents not counted", 0, 3, 1, 0, 0, 0, 3, -1, false},
        {"dependent step: every queued step counts", 1, 3, 1, 0, 0, 0, 3, -1, true},
        {"running steps are not idle", 0, 4, 0, 2, 0, 0, -1, 3, false},
        {"preempted steps are not idle", 0, 4, 0, 0, 1, 1, -1, 2, true},
        {"idle at maxidle", 0, 4, 0, 1, 0, 0, -1, 3, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(queue_limit_full(c.dependent, c.steps_queued, c.dependent_steps_queued, c.running,
                                   c.sys_pre, c.user_pre, c.max_steps_queued, c.max_steps_idle),
                  c.full)
            << c.what;
}

TEST(QueueLimits, RecordTestsMarkTheRecordFullAndNeverClearTheMark) {
    AuxClassRec a(nullptr, step_uprio_compare);
    a.max_steps_queued = 1;
    EXPECT_EQ(a.test_maxqueued(0), 1);
    a.steps_queued = 1;
    EXPECT_EQ(a.test_maxqueued(0), 0);
    EXPECT_EQ(a.at_limit, 1);
    a.steps_queued = 0;
    EXPECT_EQ(a.test_maxqueued(0), 1);
    EXPECT_EQ(a.at_limit, 1);

    UserRec u("ann", nullptr);
    u.max_steps_idle = 0;
    EXPECT_EQ(u.test_maxqueued(0), 0);
    EXPECT_TRUE(u.flags & UserRec::FLAG_AT_LIMIT);
    GroupRec g("physics", nullptr);
    g.max_steps_queued = 2;
    g.steps_queued = 2;
    g.dependent_steps_queued = 1;
    EXPECT_EQ(g.test_maxqueued(0), 1);
    EXPECT_EQ(g.test_maxqueued(1), 0);
    EXPECT_TRUE(g.flags & GroupRec::FLAG_AT_LIMIT);
}

// A negotiator whose admission of held-back steps is recorded and counted,
// as the daemon's queue operations count them.
class CountingCm : public cm {
  public:
    void addmax_step(cmStep *s) override {
        promoted.push_back(s->sysprio);
        // What the checks rely on: the step is no longer held back and has
        // left the not-queued queues (the full admission needs the step in
        // the system queues, which these bare steps are not).
        s->flags &= ~cmStep::HELD_BACK;
        if (s->_user_class_rec) s->_user_class_rec->not_queued_queue.dequeue(s);
        if (s->_group_class_rec) s->_group_class_rec->not_queued_queue.dequeue(s);
        if (s->_user_rec) s->_user_rec->steps_queued++;
        if (s->_group_rec) s->_group_rec->steps_queued++;
        if (s->_user_class_rec) s->_user_class_rec->incrementStepsQueued();
    }
    std::vector<int> promoted;
};

class MaxQueuedTest : public NegotiatorFixture {
  protected:
    cm *make_negotiator() override { return counting = new CountingCm; }

    void TearDown() override {
        for (cmStep *s : held) {
            if (s->_user_class_rec) s->_user_class_rec->not_queued_queue.dequeue(s);
            if (s->_group_class_rec) s->_group_class_rec->not_queued_queue.dequeue(s);
            s->rel_ref("test");
        }
        NegotiatorFixture::TearDown();
    }

    // A step of user in class, held back by its class-user limit.
    cmStep *held_step(const char *user, const char *cls, int sysprio) {
        cmStep *s = new cmStep;
        s->get_ref("test");
        s->number = static_cast<int>(held.size());
        s->_user_rec = negotiator->do_get_user(user);
        s->_group_rec = negotiator->do_get_group("physics");
        s->_class_rec = negotiator->do_get_class(cls);
        s->_user_class_rec = s->_user_rec->get_uclass(s->_class_rec);
        s->_group_class_rec = s->_group_rec->get_gclass(s->_class_rec);
        s->sysprio = sysprio;
        s->computed_sysprio = sysprio;  // as a computed SYSPRIO leaves it
        s->state_code = Step::NOTQUEUED;
        s->flags |= cmStep::HELD_BY_CLASS_USER;
        s->_user_class_rec->not_queued_queue.enqueue(s, nullptr);
        s->_group_class_rec->not_queued_queue.enqueue(s, nullptr);
        held.push_back(s);
        return s;
    }

    CountingCm *counting = nullptr;
    std::vector<cmStep *> held;
};

TEST_F(MaxQueuedTest, UserCheckPromotesTheBestCandidateAcrossClassesUntilFull) {
    // ann: max_steps_queued 2, max_steps_idle 1: room for exactly one idle step.
    held_step("ann", "small", 5);
    cmStep *best = held_step("ann", "other", 9);
    held_step("ann", "other", 7);
    UserRec *ann = negotiator->do_get_user("ann");
    ann->check_maxqueued_user();
    EXPECT_EQ(counting->promoted, (std::vector<int>{9}));
    EXPECT_FALSE(best->flags & cmStep::HELD_BACK);
    EXPECT_TRUE(ann->flags & UserRec::FLAG_AT_LIMIT) << "full at the end: the mark stays";

    // Once a step runs, the next best (the other class's candidate is
    // weaker than the remaining one of "other") follows.
    ann->steps_queued = 0;
    ann->check_maxqueued_user();
    EXPECT_EQ(counting->promoted, (std::vector<int>{9, 7}));
}

TEST_F(MaxQueuedTest, UserCheckClearsTheMarkWhenRoomRemains) {
    UserRec *bob = negotiator->do_get_user("bob");  // maxqueued 10 from "default"
    bob->flags |= UserRec::FLAG_AT_LIMIT;
    held_step("bob", "other", 1);
    bob->check_maxqueued_user();
    EXPECT_EQ(counting->promoted.size(), 1u);
    EXPECT_FALSE(bob->flags & UserRec::FLAG_AT_LIMIT);
}

TEST_F(MaxQueuedTest, ClassUserCheckPromotesInQueueOrderUpToItsLimit) {
    // dora in "small": maxqueued 2 from the class's entry for her.
    held_step("dora", "small", 1);
    held_step("dora", "small", 9);
    held_step("dora", "small", 5);
    AuxClassRec *rec =
        negotiator->do_get_user("dora")->get_uclass(negotiator->do_get_class("small"));
    ASSERT_EQ(rec->max_steps_queued, 2);
    rec->at_limit = 1;
    rec->check_maxqueued();
    EXPECT_EQ(counting->promoted, (std::vector<int>{9, 5}));
    EXPECT_EQ(rec->at_limit, 1) << "still full";

    rec->steps_queued = 0;
    rec->check_maxqueued();
    EXPECT_EQ(counting->promoted, (std::vector<int>{9, 5, 1}));
    EXPECT_EQ(rec->at_limit, 0) << "room left after the last promotion";
}

TEST_F(MaxQueuedTest, GroupCheckConsultsTheUsersClassRecordNotTheGroups) {
    // physics: maxidle 6; dora's record in "small" allows two.
    for (int p : {3, 2, 1}) held_step("dora", "small", p);
    GroupRec *physics = negotiator->do_get_group("physics");
    physics->check_maxqueued_group();
    EXPECT_EQ(counting->promoted, (std::vector<int>{3, 2}));
    EXPECT_FALSE(physics->flags & GroupRec::FLAG_AT_LIMIT);
}

// What a user's and a group's records keep apart: a user's class-user record
// takes its limits from the class stanza, a group's carries none; each marks
// its own at-limit bit (a full user is not marked favoured).
TEST_F(MaxQueuedTest, UserAndGroupRecordsDifferOnlyWhereTheyShould) {
    ClassRec *small = negotiator->do_get_class("small");
    UserRec *dora = negotiator->do_get_user("dora");
    GroupRec *physics = negotiator->do_get_group("physics");
    AuxClassRec *uc = dora->get_uclass(small);
    AuxClassRec *gc = physics->get_gclass(small);
    ASSERT_NE(uc, nullptr);
    ASSERT_NE(gc, nullptr);
    EXPECT_EQ(uc, dora->get_uclass(small)) << "made once";
    EXPECT_EQ(uc->user, dora);
    EXPECT_EQ(uc->max_steps_queued, 2);
    EXPECT_EQ(gc->user, nullptr);
    for (int limit : {gc->max_steps_queued, gc->max_steps_idle, gc->maxjobs, gc->max_total_tasks})
        EXPECT_EQ(limit, -1);

    dora->flags = physics->flags = 0;
    dora->max_steps_queued = physics->max_steps_queued = 0;
    EXPECT_EQ(dora->test_maxqueued(0), 0);
    EXPECT_EQ(physics->test_maxqueued(0), 0);
    EXPECT_EQ(dora->flags, static_cast<int>(UserRec::FLAG_AT_LIMIT));
    EXPECT_EQ(physics->flags, static_cast<int>(GroupRec::FLAG_AT_LIMIT));
}

TEST_F(MaxQueuedTest, MaxqueuedZeroNeverPromotes) {
    std::string admin = test_admin_file();
    admin += "eve: type = user\n  maxqueued = 0\n";
    configure("", admin.c_str());
    held_step("eve", "other", 4);
    UserRec *eve = negotiator->do_get_user("eve");
    eve->check_maxqueued_user();
    EXPECT_TRUE(counting->promoted.empty());
    EXPECT_TRUE(eve->flags & UserRec::FLAG_AT_LIMIT);
}

}  // namespace
