// A text made on first set: it reads like a string whether set or not, an
// empty text is never kept, and describe() visitors that only read it do
// not make it.
#include "coremz/wire/LazyString.h"

#include <gtest/gtest.h>

#include <vector>

#include "coremz/wire/Context.h"

namespace {

// Shows one text field to a visitor, as describe() does.
class OneText : public Context {
  public:
    LazyString text;

  protected:
    void describe(FieldVisitor &v) override { text.visit(v, MZ_StepVarsComment); }
};

// Records what it is shown; writes `value` when it writes.
class TextVisitor : public FieldVisitor {
  public:
    TextVisitor(bool writes, const char *value) : writes(writes), value(value) {}
    void field(MZ_Specification, int &) override {}
    void field(MZ_Specification, int64_t &) override {}
    void field(MZ_Specification, double &) override {}
    void field(MZ_Specification, string &v) override {
        seen = v;
        if (writes) v = value;
    }
    void field(MZ_Specification, Vector<string> &) override {}
    void field(MZ_Specification, Vector<int> &) override {}
    void object(MZ_Specification, Context *) override {}
    bool needs_object(MZ_Specification) const override { return false; }
    bool writes_field(MZ_Specification) const override { return writes; }
    bool writes;
    const char *value;
    string seen{"(not shown)"};
};

TEST(LazyString, ReadsLikeAStringSetOrNot) {
    LazyString none;
    EXPECT_FALSE(none.made());
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.length(), 0);
    EXPECT_STREQ(none.data(), "");
    EXPECT_TRUE(none == "");
    EXPECT_TRUE(none == string());
    EXPECT_EQ(none.find('a'), -1);
    const string &as_string = none;
    EXPECT_TRUE(as_string.empty());

    LazyString set;
    set = "abc/def";
    EXPECT_TRUE(set.made());
    EXPECT_EQ(set.length(), 7);
    EXPECT_STREQ(set.data(), "abc/def");
    EXPECT_EQ(set[1], 'b');
    EXPECT_EQ(set.find('/'), 3);
    EXPECT_TRUE(set == "abc/def");
    EXPECT_TRUE(string("abc/def") == set);
    EXPECT_TRUE(set != none);
    EXPECT_EQ(set.caseCompare("ABC/DEF"), 0);
    EXPECT_STREQ((set + "/x").data(), "abc/def/x");
    EXPECT_STREQ(("x/" + set).data(), "x/abc/def");

    // Copies are deep; a move leaves the source empty.
    LazyString copy = set;
    copy += "!";
    EXPECT_STREQ(set.data(), "abc/def");
    EXPECT_STREQ(copy.data(), "abc/def!");
    LazyString moved = std::move(copy);
    EXPECT_STREQ(moved.data(), "abc/def!");
    EXPECT_FALSE(copy.made());
}

TEST(LazyString, AnEmptyTextIsNotKept) {
    struct Case {
        const char *what;
        void (*act)(LazyString &);
        bool empties;  // leaves a set text empty
    };
    const Case cases[] = {
        {"set empty text", [](LazyString &t) { t = ""; }, true},
        {"set empty string", [](LazyString &t) { t = string(); }, true},
        {"set null", [](LazyString &t) { t = static_cast<const char *>(nullptr); }, true},
        {"append nothing", [](LazyString &t) { t += ""; }, false},
        {"copy an unset one", [](LazyString &t) { t = LazyString(); }, true},
        {"clear", [](LazyString &t) { t.clear(); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LazyString fresh;
        c.act(fresh);
        EXPECT_FALSE(fresh.made());
        LazyString was_set("text");
        c.act(was_set);
        EXPECT_EQ(was_set.made(), !c.empties);
        EXPECT_EQ(was_set.empty(), c.empties);
    }
    // A text changed in place to empty goes when asked.
    LazyString t("x");
    t.edit().clear();
    EXPECT_TRUE(t.made());
    t.drop_if_empty();
    EXPECT_FALSE(t.made());
    EXPECT_TRUE(t.empty());
}

TEST(LazyString, VisitorsThatOnlyReadMakeNothing) {
    struct Case {
        const char *what;
        const char *before;  // null: never set
        bool writes;
        const char *value;
        const char *after;
        bool made_after;
    };
    const Case cases[] = {
        {"reader of an unset text", nullptr, false, "ignored", "", false},
        {"reader of a set text", "old", false, "ignored", "old", true},
        {"writer of empty into an unset text", nullptr, true, "", "", false},
        {"writer into an unset text", nullptr, true, "new", "new", true},
        {"writer into a set text", "old", true, "new", "new", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OneText o;
        if (c.before) o.text = c.before;
        TextVisitor v(c.writes, c.value);
        o.visit_fields(v);
        EXPECT_STREQ(v.seen.data(), c.before ? c.before : "");
        EXPECT_STREQ(o.text.data(), c.after);
        EXPECT_EQ(o.text.made(), c.made_after);
    }
    // The shared empty text a reader was shown is still empty.
    OneText other;
    EXPECT_STREQ(other.text.str().data(), "");
}

}  // namespace
