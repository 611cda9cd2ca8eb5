// The job-control requests through a memory XDR stream, and what their set
// operations refuse.
#include <gtest/gtest.h>

#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzStream.h"

namespace {

// One stream plays both sides: it encodes sent, then turns round and decodes got from the same
// bytes. endofrecord must close the record before the switch, and skiprecord moves to the start of
// a record before the first item is read. A failed ASSERT leaves only this function, so the
// caller's own checks still run.
template <class P>
void roundTrip(P &sent, P &got) {
    MzStream s;
    s.encode();
    ASSERT_TRUE(sent.route(s));
    ASSERT_TRUE(s.endofrecord(TRUE));
    s.decode();
    ASSERT_TRUE(s.skiprecord());
    ASSERT_TRUE(got.route(s));
}

std::vector<std::string> texts(const Vector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
    return out;
}

// These are writable arrays because the set methods take char **, to which string literals do not
// convert. Each list ends in nullptr; none holds just that terminator, an empty list as opposed to
// a null one.
char a[] = "ann", b[] = "bob", h[] = "node1", st[] = "s1.3.0", jb[] = "s1.4";
char *users[] = {a, b, nullptr}, *hosts[] = {h, nullptr}, *steps[] = {st, nullptr},
     *jobs[] = {jb, nullptr}, *none[] = {nullptr};

}  // namespace

TEST(JobControlParms, EveryBlockComesBackWhole) {
    MzCancelParms c1(0), c2(0);
    ASSERT_EQ(0, c1.setMzCancelParms(users, hosts, steps, jobs));
    // The set method does not touch this base-class field, so its return in c2 shows that
    // CmdParms::route is part of the block's route.
    c1.user_name = "ann";
    roundTrip(c1, c2);
    EXPECT_EQ(string("ann"), c2.user_name);
    EXPECT_EQ((std::vector<std::string>{"ann", "bob"}), texts(c2.users));
    EXPECT_EQ((std::vector<std::string>{"node1"}), texts(c2.hosts));
    EXPECT_EQ((std::vector<std::string>{"s1.3.0"}), texts(c2.steps));
    EXPECT_EQ((std::vector<std::string>{"s1.4"}), texts(c2.jobs));

    MzHoldParms h1(0), h2(0);
    // Three lists are null and one step is enough for success. The empty lists are still routed,
    // so the step must come back in its own list and not in a neighbouring one.
    ASSERT_EQ(0, h1.setMzHoldParms(MZ_HOLD_SYSTEM, nullptr, nullptr, steps, nullptr));
    roundTrip(h1, h2);
    EXPECT_EQ(MZ_HOLD_SYSTEM, h2.hold_type);
    EXPECT_EQ((std::vector<std::string>{"s1.3.0"}), texts(h2.steps));
    EXPECT_EQ(0, h2.users.size());

    MzPrioParms p1(0), p2(0);
    // A negative value checks that the sign survives the stream.
    ASSERT_EQ(0, p1.setMzPrioParms(MZ_PRIO_ADJUST, -7, nullptr, jobs));
    roundTrip(p1, p2);
    EXPECT_EQ(MZ_PRIO_ADJUST, p2.prio_type);
    EXPECT_EQ(-7, p2.value);
    EXPECT_EQ((std::vector<std::string>{"s1.4"}), texts(p2.jobs));

    MzFavorjobParms j1(0), j2(0);
    // MZ_UNFAVOR differs from the member's default, so a type lost on the way would show.
    ASSERT_EQ(0, j1.setMzFavorjobParms(MZ_UNFAVOR, steps, jobs));
    roundTrip(j1, j2);
    EXPECT_EQ(MZ_UNFAVOR, j2.favor_type);
    EXPECT_EQ(1, j2.steps.size());
    EXPECT_EQ(1, j2.jobs.size());

    MzFavoruserParms u1(0), u2(0);
    ASSERT_EQ(0, u1.setMzFavoruserParms(MZ_FAVOR, users));
    roundTrip(u1, u2);
    EXPECT_EQ((std::vector<std::string>{"ann", "bob"}), texts(u2.users));
}

TEST(JobControlParms, EmptyRequestsAndUnknownTypesAreRefused) {
    MzCancelParms c(0);
    // Mixes null lists with terminator-only ones; both count as naming nothing.
    EXPECT_EQ(-1, c.setMzCancelParms(nullptr, none, nullptr, none));
    MzHoldParms h(0);
    EXPECT_EQ(-1, h.setMzHoldParms(MZ_HOLD_USER, nullptr, nullptr, nullptr, nullptr));
    // Users are named here, so the type alone, 7 against a highest of 3, causes the refusal. The
    // calls below with types 2 and 3 work the same way.
    EXPECT_EQ(-1, h.setMzHoldParms(7, users, nullptr, nullptr, nullptr));
    MzPrioParms p(0);
    EXPECT_EQ(-1, p.setMzPrioParms(MZ_PRIO_ABSOLUTE, 5, nullptr, nullptr));
    EXPECT_EQ(-1, p.setMzPrioParms(2, 5, steps, nullptr));
    MzFavorjobParms j(0);
    EXPECT_EQ(-1, j.setMzFavorjobParms(MZ_FAVOR, none, none));
    MzFavoruserParms u(0);
    EXPECT_EQ(-1, u.setMzFavoruserParms(MZ_FAVOR, nullptr));
    EXPECT_EQ(-1, u.setMzFavoruserParms(3, users));
}
