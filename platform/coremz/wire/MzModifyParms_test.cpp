// The modification request through a memory XDR stream: every field and
// each kind of value come back; a value count past the bound, or a value
// that is not plain, is refused.
#include <gtest/gtest.h>

#include "coremz/wire/Element.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/MzStream.h"

namespace {

// Ends the record written on s and places s at its start for reading.
void rewind(MzStream &s) {
    ASSERT_TRUE(s.endofrecord(TRUE));
    s.decode();
    ASSERT_TRUE(s.skiprecord());
}

}  // namespace

TEST(MzModifyParms, EveryFieldAndValueKindComesBack) {
    MzModifyParms sent(0);
    sent.user_name = "ann";
    sent.types.insert(MzModifyParms::WALL_CLOCK_LIMIT);
    sent.addValue(Element::allocate_int64(int64_t(1) << 40));
    sent.addValue(Element::allocate_int(-7));
    sent.addValue(Element::allocate_string("short"));
    sent.step_ids.insert(string("sched1.17.0"));
    sent.hosts.insert(string("node1"));
    sent.text = "note";
    MzStream s;
    s.encode();
    ASSERT_TRUE(sent.route(s));
    rewind(s);

    MzModifyParms got(0);
    ASSERT_TRUE(got.route(s));
    EXPECT_EQ(got.user_name, sent.user_name);
    ASSERT_EQ(1, got.types.size());
    EXPECT_EQ(MzModifyParms::WALL_CLOCK_LIMIT, got.types[0]);
    ASSERT_EQ(3u, got.values.size());
    long big = 0;
    int small = 0;
    string text;
    EXPECT_TRUE(got.values[0]->to_int64(big));
    EXPECT_EQ(int64_t(1) << 40, big);
    EXPECT_TRUE(got.values[1]->to_int(small));
    EXPECT_EQ(-7, small);
    got.values[2]->to_string(text);
    EXPECT_EQ(string("short"), text);
    ASSERT_EQ(1, got.step_ids.size());
    EXPECT_EQ(string("sched1.17.0"), got.step_ids[0]);
    EXPECT_EQ(string("node1"), got.hosts[0]);
    EXPECT_EQ(string("note"), got.text);
}

TEST(MzModifyParms, HostileValueListsAreRefused) {
    // A count past the bound.
    {
        MzStream out;
        out.encode();
        CmdParms base(0);
        Vector<int> types;
        types.insert(1);
        int count = MzModifyParms::MAX_VALUES + 1;
        ASSERT_TRUE(base.route(out) && types.route(out) && out.route(count));
        rewind(out);
        MzModifyParms got(0);
        EXPECT_FALSE(got.route(out));
        EXPECT_TRUE(got.values.empty());
    }
    // An array where a plain value belongs.
    {
        MzStream out;
        out.encode();
        CmdParms base(0);
        Vector<int> types;
        types.insert(1);
        int count = 1;
        Element *array = Element::allocate_array(std::vector<int>{1, 2});
        ASSERT_TRUE(base.route(out) && types.route(out) && out.route(count) &&
                    Element::route_encode(out, array));
        Element::discard(array);
        rewind(out);
        MzModifyParms got(0);
        EXPECT_FALSE(got.route(out));
        EXPECT_TRUE(got.values.empty());
    }
}
