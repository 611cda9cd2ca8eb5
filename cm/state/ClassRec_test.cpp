/*
 * Runs class records against small test configurations and checks the limits, the two kinds of
 * rule and the base partition list, first as built and then after a reconfig. The records are
 * mostly obtained through the negotiator's do_get_class, so the class tree is tested along with
 * them. Where the order of those calls decides what a rule can resolve, the tests rely on it.
 */
#include "cm/state/ClassRec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/NegotiatorFixture.h"
#include "testing/LogCapture.h"

namespace {

class ClassRecTest : public NegotiatorFixture {
  protected:
    // Reads the test configuration with further class stanzas (a label
    // given again adds to the test's stanza of that name).
    void configure_classes(const std::string &stanzas, const std::string &global = "") {
        // The text is put together afresh from the admin file each time, so stanzas from an
        // earlier call in the same test are not carried over.
        configure(global, (std::string(test_admin_file()) + stanzas).c_str());
    }
    static std::vector<std::string> names(UiList<string> &l) {
        std::vector<std::string> out;
        UiLink<string> *cur = nullptr;
        // A list of names holds no null entries, so null can mark its end.
        for (string *s = l.next(cur); s; s = l.next(cur)) out.push_back(s->data());
        return out;
    }
    static std::vector<ClassRec *> classes(UiList<ClassRec> &l) {
        std::vector<ClassRec *> out;
        UiLink<ClassRec> *cur = nullptr;
        // Goes by count, because a null here is a real entry ("allclasses" or an unknown name) and
        // must not end the walk.
        for (int i = 0; i < l.count(); i++) out.push_back(l.next(cur));
        return out;
    }
};

// The last two cases differ only in case: each keeps the spelling it was asked for, so they are
// two records, and both are flagged as data stage. A max_total_tasks of -1 is the value for a
// missing keyword.
TEST_F(ClassRecTest, LimitsComeFromTheClassStanzaOrFromDefault) {
    struct Case {
        const char *name;
        int maxjobs;
        int max_total_tasks;
        int data_stage;
        bool master;
    } cases[] = {
        {"small", 5, 64, 0, true},
        {"unknown", 9, -1, 0, false},  // "default" values under its own name
        {"Data_Stage", 9, -1, 1, false},
        {"data_stage", 9, -1, 1, false},
    };
    for (const Case &c : cases) {
        ClassRec *r = negotiator->do_get_class(c.name);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_STREQ(r->name, c.name);
        EXPECT_TRUE(r->configured());
        EXPECT_EQ(r->maxjobs, c.maxjobs) << c.name;
        EXPECT_EQ(r->max_total_tasks, c.max_total_tasks) << c.name;
        EXPECT_EQ(r->data_stage_class, c.data_stage) << c.name;
        EXPECT_EQ((r->flags & ClassRec::FLAG_MASTER_NODE) != 0, c.master) << c.name;
        EXPECT_EQ(negotiator->do_get_class(c.name), r) << "one record per name";
    }
}

TEST_F(ClassRecTest, ClassWithoutAnyStanzaIsRefusedNotFatal) {
    // With no configuration there is not even a "default" stanza to fall back on.
    negotiator->cm_config = nullptr;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(negotiator->do_get_class("small"), nullptr);
    EXPECT_TRUE(log.contains("ClassRec: Class stanza is NULL.\n"));
    // The refused name must leave nothing behind in the class tree.
    EXPECT_EQ(negotiator->classpath.count(), 0);
    // A record made directly admits nothing.
    ClassRec direct("small");
    // This record lives on the stack and never enters the class tree; its destructor takes it out
    // of the table of records when the test ends.
    EXPECT_FALSE(direct.configured());
    EXPECT_EQ(direct.maxjobs, 0);
}

TEST_F(ClassRecTest, StartClassRuleResolvesOnlyKnownClasses) {
    configure_classes(
        "small: type = class\n  start_class = big 2, AllClasses 8 except big, nosuch 1\n");
    // big has to be made before small, because a start rule finds only classes that exist when it
    // is read. The other way round, big would be unresolved as well.
    ClassRec *big = negotiator->do_get_class("big");
    ClassRec *small = negotiator->do_get_class("small");
    ASSERT_NE(small->start_rules, nullptr);
    EXPECT_EQ(names(small->start_rules->class_names),
              (std::vector<std::string>{"big", "allclasses", "nosuch"}));
    // The two nulls have different causes: the second entry stands for all classes, the third is a
    // name nobody has made. Only the third accounts for the unresolved mark checked below.
    EXPECT_EQ(classes(small->start_rules->classes),
              (std::vector<ClassRec *>{big, nullptr, nullptr}));
    // The limit of nosuch is still at index 2, so an unresolved name does not shift the parallel
    // lists.
    EXPECT_EQ(small->start_rules->limits[2], 1);
    EXPECT_EQ(names(small->start_rules->excluded_classes), (std::vector<std::string>{"big"}));
    EXPECT_EQ(small->start_rules_unresolved, 1);
    EXPECT_EQ(negotiator->classpath.do_find("nosuch"), nullptr) << "start rules make no classes";
}

TEST_F(ClassRecTest, PreemptClassRuleMakesTheClassesItNamesAndDropsDataStage) {
    configure_classes(
        "small: type = class\n"
        "  preempt_class = data_stage all system_hold, big enough remove, allclasses all "
        "user_hold, "
        "Data_Stage enough vacate\n"
        "lonely: type = class\n"
        "  preempt_class = data_stage all vacate\n");
    ClassRec *small = negotiator->do_get_class("small");
    ASSERT_NE(small->preempt_rules, nullptr);
    PreemptClassRec *r = small->preempt_rules;
    // Only the exact "data_stage" is dropped; positions keep the rule's.
    EXPECT_EQ(names(r->class_names), (std::vector<std::string>{"big", "allclasses", "Data_Stage"}));
    // do_find only looks and makes nothing, so a hit here must come from reading small's rule.
    ClassRec *big = negotiator->classpath.do_find("big");
    ASSERT_NE(big, nullptr) << "the preempt rule made the class it names";
    EXPECT_EQ(classes(r->classes)[0], big);
    EXPECT_EQ(classes(r->classes)[1], nullptr);
    // In the rule data_stage is entry 0, big 1, allclasses 2 and Data_Stage 3. With the first one
    // dropped, kept entries 0 and 2 report 1 and 3.
    EXPECT_EQ(r->positions[0], 1);
    EXPECT_EQ(r->positions[2], 3);
    // For big the rule says "enough remove", which is stored as kind 1 and method 2.
    EXPECT_EQ(r->methods[0], 2);
    EXPECT_EQ(r->kinds[0], 1);
    EXPECT_EQ(small->preempt_rules_unresolved, 0);

    // A rule of nothing but "data_stage" leaves no rule record.
    EXPECT_EQ(negotiator->do_get_class("lonely")->preempt_rules, nullptr);
}

TEST_F(ClassRecTest, ClassesWhosePreemptRulesNameEachOtherAreBuiltOnce) {
    configure_classes(
        "a: type = class\n  preempt_class = b all vacate\n"
        "b: type = class\n  preempt_class = a all vacate, b all vacate\n");
    // Only a is asked for. Its preempt rule builds b while a's constructor is still running, and
    // b's rule must then find the unfinished a.
    ClassRec *a = negotiator->do_get_class("a");
    ClassRec *b = negotiator->classpath.do_find("b");
    ASSERT_NE(b, nullptr);
    // Exactly two: a third record would mean that one of the names was built twice.
    EXPECT_EQ(negotiator->classpath.count(), 2);
    EXPECT_EQ(classes(a->preempt_rules->classes), (std::vector<ClassRec *>{b}));
    // b names itself too and must get its own record, not a copy.
    EXPECT_EQ(classes(b->preempt_rules->classes), (std::vector<ClassRec *>{a, b}));
}

TEST_F(ClassRecTest, ReconfigRebuildsBothRulesFromTheNewConfiguration) {
    configure_classes(
        "small: type = class\n"
        "  start_class = big 2, allclasses 6 except big\n"
        "  preempt_class = big enough vacate\n");
    ClassRec *big = negotiator->do_get_class("big");
    ClassRec *small = negotiator->do_get_class("small");
    ASSERT_NE(small->start_rules, nullptr);
    ASSERT_NE(small->preempt_rules, nullptr);
    EXPECT_EQ(classes(small->start_rules->classes), (std::vector<ClassRec *>{big, nullptr}));
    EXPECT_EQ(small->start_rules->limits[1], 6);
    EXPECT_EQ(names(small->start_rules->excluded_classes), (std::vector<std::string>{"big"}));
    EXPECT_EQ(classes(small->preempt_rules->classes), (std::vector<ClassRec *>{big}));
    EXPECT_EQ(small->preempt_rules->methods[0], 1);

    // The start rule goes, the preempt rule changes and names a class not
    // met yet; the default stanza gives the class "big" a start rule.
    configure_classes(
        "default: type = class\n"
        "  start_class = small 3\n"
        "small: type = class\n"
        "  start_class =\n"
        "  preempt_class = allclasses all remove, other enough suspend\n");
    // small goes first, and its preempt rule creates "other" on the way. big's new start rule
    // needs small, which has existed since the start of the test.
    ClassRec::reconfig(small, nullptr, nullptr);
    ClassRec::reconfig(big, nullptr, nullptr);
    // The empty start_class in small's own stanza wins over the default stanza's "small 3", so
    // small ends up with no start rule at all.
    EXPECT_EQ(small->start_rules, nullptr);
    EXPECT_EQ(small->start_rules_unresolved, 0);
    ASSERT_NE(small->preempt_rules, nullptr);
    EXPECT_EQ(names(small->preempt_rules->class_names),
              (std::vector<std::string>{"allclasses", "other"}));
    ClassRec *other = negotiator->classpath.do_find("other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(classes(small->preempt_rules->classes), (std::vector<ClassRec *>{nullptr, other}));
    // "all" is kind 0, where "enough" is kind 1.
    EXPECT_EQ(small->preempt_rules->kinds[0], 0);
    EXPECT_EQ(small->preempt_rules->methods[0], 2);
    ASSERT_NE(big->start_rules, nullptr);
    EXPECT_EQ(classes(big->start_rules->classes), (std::vector<ClassRec *>{small}));
    EXPECT_EQ(big->start_rules->limits[0], 3);
}

TEST_F(ClassRecTest, ReconfigRescansOnlyWhenTheMasterNodeRequirementFlips) {
    ClassRec *small = negotiator->do_get_class("small");
    cmStep *queued = new cmStep;
    // The test holds its own reference so that the step stays alive until the end, whatever the
    // queue does.
    queued->get_ref("test");
    small->waiting_queue.enqueue(queued, nullptr);

    // Same configuration: nothing to rescan.
    ClassRec::reconfig(small, nullptr, nullptr);
    EXPECT_FALSE(small->flags & ClassRec::FLAG_RESCAN);
    // Zero is the value of a step that was never stamped, which makes any later stamp visible.
    EXPECT_EQ(queued->_rescan_time, 0);

    // The requirement switched off, and the limits changed.
    std::string admin = test_admin_file();
    // The new text is padded to the 30 characters it replaces. find takes the first match, which
    // has to be in small's stanza, and replace throws if the text is not there at all.
    admin.replace(admin.find("master_node_requirement = true"), 30,
                  "master_node_requirement = no  ");
    admin.replace(admin.find("maxjobs = 5"), 11, "maxjobs = 6");
    configure("", admin.c_str());
    ClassRec::reconfig(small, nullptr, nullptr);
    // The flip must do two things: mark the class and stamp the step already waiting in its queue.
    EXPECT_TRUE(small->flags & ClassRec::FLAG_RESCAN);
    EXPECT_FALSE(small->flags & ClassRec::FLAG_MASTER_NODE);
    EXPECT_GT(queued->_rescan_time, 0);
    EXPECT_EQ(small->maxjobs, 6);

    // The mark stays until it is switched off explicitly; reconfig does not clear it.
    ClassRec::set_scan_off(small, nullptr, nullptr);
    EXPECT_FALSE(small->flags & ClassRec::FLAG_RESCAN);

    // A class whose stanzas are gone keeps what it had.
    negotiator->cm_config = nullptr;
    ClassRec::reconfig(small, nullptr, nullptr);
    EXPECT_EQ(small->maxjobs, 6);

    // The step leaves the queue before the test gives up its reference, so the queue never points
    // at a deleted step.
    small->waiting_queue.dequeue(queued);
    queued->rel_ref("test");
}

}  // namespace

TEST_F(ClassRecTest, ZorbaneBasePartitionsComeFromTheStanzaAndFollowAReconfig) {
    configure_classes(
        "small: type = class\n"
        "  zb_base_partitions = R001, R010 R001\tR011\n");
    ClassRec *small = negotiator->do_get_class("small");
    ClassRec *big = negotiator->do_get_class("big");
    // The value mixes commas, a blank and a tab as separators and names R001 twice, so four ids
    // come down to three.
    EXPECT_EQ(small->zbBasePartitions().size(), 3u) << "each id once";
    struct Case {
        ClassRec *c;
        const char *bp;
        bool may;
    } cases[] = {
        {small, "R001", true},
        {small, "R011", true},
        {small, "R000", false},
        {small, "r001", false},
        {small, nullptr, false},
        // Without the keyword every base partition.
        {big, "R000", true},
        {big, "R111", true},
    };
    // The cases cover an exact match, an id not listed, the wrong case and a null id for small,
    // then a class with no list.
    for (const Case &c : cases)
        EXPECT_EQ(c.may, c.c->canUseZbClass(c.bp)) << c.c->name << " " << (c.bp ? c.bp : "null");

    // Emptied: every base partition again; set on the default stanza: every
    // class without its own value.
    configure_classes(
        "default: type = class\n"
        "  zb_base_partitions = R111\n"
        "small: type = class\n"
        "  zb_base_partitions =\n");
    ClassRec::reconfig(small, nullptr, nullptr);
    ClassRec::reconfig(big, nullptr, nullptr);
    // An empty value in the class's own stanza still overrides the default stanza, so small is not
    // limited to R111.
    EXPECT_TRUE(small->canUseZbClass("R000"));
    // big has no value of its own, so it changes from every partition to only the one the default
    // stanza names.
    EXPECT_FALSE(big->canUseZbClass("R000"));
    EXPECT_TRUE(big->canUseZbClass("R111"));
}
