/*
 * Checks the string class and its C-string helpers, mostly through tables of inputs and expected
 * results that one loop runs through several overloads. Texts are chosen to fall on both sides of
 * the inline size, so copying, moving, growing and appending are tried with both kinds of storage
 * and across the change from one to the other. Number handling is pinned at the limits of its
 * types, and expected texts often come from snprintf or the standard string class, as an
 * independent reference. The last test covers the std_format helper, which gives a standard
 * string.
 */
#include "coremz/runtime/string.h"

#include "coremz/runtime/StdFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Reduces a comparison result to -1, 0 or 1, because the strcmp family promises a sign and not a
// particular value.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// 61 characters, so a string made from it is always on the heap.
const char kLong[] = "a text well beyond the twenty-four bytes of the inline buffer";

TEST(StringTest, ConstructionFromTextsAndNumbers) {
    // The string member is built in the table itself, so each row exercises one constructor; the
    // loop then only reads.
    struct Case {
        string s;
        const char *want;
    } cases[] = {
        {string(), ""},
        {string(static_cast<const char *>(nullptr)), ""},
        {string("abc"), "abc"},
        {string("abcdef", 3), "abc"},
        {string("abc", -1), "abc"},
        {string(nullptr, 5), ""},
        {string(kLong), kLong},
        {string(0), "0"},
        {string(-42), "-42"},
        {string(INT_MIN), "-2147483648"},
        {string(1234567890123L), "1234567890123"},
        {string(LLONG_MIN), "-9223372036854775808"},
        {string(4000000000U), "4000000000"},
        {string(18446744073709551615ULL), "18446744073709551615"},
        {string(1.5), "1.5"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(c.s.data(), c.want);
        // Compares the stored length with the terminator's position, which would reveal a
        // constructor that sets one without the other.
        EXPECT_EQ(c.s.length(), static_cast<int>(strlen(c.want))) << c.want;
        EXPECT_EQ(c.s.empty(), c.want[0] == '\0');
    }
}

TEST(StringTest, CopyAndMoveOfInlineAndHeapTexts) {
    // The same steps run once with an inline text and once with a heap text, as copies and moves
    // take different branches for them.
    for (const char *text : {"short", kLong}) {
        string a(text);
        string copy(a);
        EXPECT_STREQ(copy.data(), text);
        // Changing the copy must leave the original alone; with a shared heap buffer the new
        // character could show up in both.
        copy += "!";
        EXPECT_STREQ(a.data(), text) << "copy must not share storage";

        string moved(std::move(a));
        EXPECT_STREQ(moved.data(), text);
        EXPECT_STREQ(a.data(), "");  // NOLINT: moved-from state is defined
        EXPECT_EQ(a.length(), 0);
        a = "reused";  // a moved-from text is usable again
        EXPECT_STREQ(a.data(), "reused");

        // The target starts on the heap, so the first round moves an inline text into an existing
        // heap buffer and the second replaces one heap buffer by another.
        string target("old contents that live on the heap for sure");
        target = std::move(moved);
        EXPECT_STREQ(target.data(), text);
        // This target starts inline instead: "short" is copied in place and the long text makes it
        // allocate.
        string small("x");
        small = target;  // copy-assign heap or inline into inline
        EXPECT_STREQ(small.data(), text);
        small = small;  // self-assignment keeps the text
        EXPECT_STREQ(small.data(), text);
    }
}

TEST(StringTest, AssignFromOwnText) {
    string s(kLong);
    // Source and destination are the same heap buffer two bytes apart, which needs an overlapping
    // copy.
    s = s.data() + 2;  // source overlaps the destination
    EXPECT_STREQ(s.data(), kLong + 2);
    string t("self");
    // Eight characters still fit inline, so here the text is appended to itself without moving.
    t += t;
    EXPECT_STREQ(t.data(), "selfself");
    string u(kLong);
    // The string holds 61 characters in 62 bytes and needs 123, so the buffer is replaced by one
    // of 124 while the source pointer still refers to the old one.
    u += u.data();  // appending its own text forces a reallocation
    EXPECT_EQ(u, string(kLong) + kLong);
}

// Texts held in place and on the heap meet at INLINE_SIZE: every length
// around it, grown a character at a time, grown from its own text, moved
// and truncated, keeps its characters.
TEST(StringTest, TextsAroundTheInPlaceSizeKeepTheirCharacters) {
    // 24 bytes of union plus two 4-byte integers. A new member, or padding, would break this.
    static_assert(sizeof(string) == 32, "a text is a pointer's union, a length and a capacity");
    // Runs from 0 to 50 characters. The 24th character moves a grown text to the heap with 48
    // bytes, and the 48th forces the next doubling, so both steps are covered.
    for (int n = 0; n <= 2 * string::INLINE_SIZE + 2; n++) {
        std::string want;
        string grown;
        for (int i = 0; i < n; i++) {
            char c = static_cast<char>('a' + i % 26);
            grown += c;
            want += c;
        }
        // ASSERT rather than EXPECT: the steps below start from these texts, so a wrong one would
        // only cause follow-up failures.
        ASSERT_STREQ(grown.data(), want.c_str()) << n;
        ASSERT_EQ(grown.length(), n);

        string doubled(want.c_str());
        // From 12 characters on the doubled text no longer fits inline: 24 characters need 25
        // bytes. From 12 to 23 the source therefore sits in the inline bytes that the new heap
        // pointer overwrites.
        doubled += doubled.data();  // its own text, across the in-place edge
        EXPECT_EQ(std::string(doubled.data()), want + want) << n;

        string moved(std::move(grown));
        EXPECT_STREQ(moved.data(), want.c_str()) << n;
        // Starts inline, so the move assignment takes its inline branch for short texts and takes
        // over the buffer for long ones.
        string assigned("x");
        assigned = std::move(moved);
        EXPECT_STREQ(assigned.data(), want.c_str()) << n;
        assigned.truncate(n / 2);
        EXPECT_EQ(std::string(assigned.data()), want.substr(0, static_cast<size_t>(n / 2))) << n;
        // Truncating keeps the capacity, so the full text fits back into the storage it had
        // before.
        assigned = want.c_str();  // assigned into its own, possibly larger, storage
        EXPECT_STREQ(assigned.data(), want.c_str()) << n;
    }
}

TEST(StringTest, Comparison) {
    // cmp is the expected sign of the byte-wise order and icmp that of the order ignoring case.
    // "Zeta" and "alpha" show them differ: 'Z' is below 'a' as a byte, but z comes after a.
    struct Case {
        const char *a, *b;
        int cmp, icmp;
    } cases[] = {
        {"abc", "abc", 0, 0},     {"abc", "abd", -1, -1}, {"b", "abc", 1, 1},
        {"ab", "abc", -1, -1},    {"", "", 0, 0},         {"ABC", "abc", -1, 0},
        {"Zeta", "alpha", -1, 1}, {"\xe9", "e", 1, 1},  // bytes compare unsigned
    };
    for (const Case &c : cases) {
        string a(c.a), b(c.b);
        SCOPED_TRACE(string(c.a) + " vs " + c.b);
        // The string and C-string overloads take different routes, by memcmp and by strcmp, and
        // must agree on the sign.
        EXPECT_EQ(sign(a.compare(b)), c.cmp);
        EXPECT_EQ(sign(a.compare(c.b)), c.cmp);
        EXPECT_EQ(sign(a.caseCompare(b)), c.icmp);
        EXPECT_EQ(sign(a.caseCompare(c.b)), c.icmp);
        // The operators are mixed over string and C-string operands, including a C string on the
        // left, where the implementation mirrors the test.
        EXPECT_EQ(a == b, c.cmp == 0);
        EXPECT_EQ(a != c.b, c.cmp != 0);
        EXPECT_EQ(c.a == b, c.cmp == 0);
        EXPECT_EQ(a < b, c.cmp < 0);
        EXPECT_EQ(a > c.b, c.cmp > 0);
        EXPECT_EQ(c.a <= b, c.cmp <= 0);
        EXPECT_EQ(a >= c.b, c.cmp >= 0);
    }
    // A null text counts as empty, so "x" sorts after it. The exact value 1 can be expected, as
    // this overload reduces its result.
    EXPECT_EQ(string("x").compare(static_cast<const char *>(nullptr)), 1);
    EXPECT_EQ(string().compare(static_cast<const char *>(nullptr)), 0);
}

TEST(StringTest, NullTolerantCHelpers) {
    // ncmp2 is the expected sign when just two characters are compared: "abc" and "abd" differ in
    // the third, so it is 0 there while cmp is -1.
    struct Case {
        const char *a, *b;
        int cmp, icmp, ncmp2;
    } cases[] = {
        {nullptr, nullptr, 0, 0, 0}, {nullptr, "", 0, 0, 0},        {"", nullptr, 0, 0, 0},
        {nullptr, "a", -1, -1, -1},  {"a", nullptr, 1, 1, 1},       {"abc", "abd", -1, -1, 0},
        {"ABx", "aby", -1, -1, -1},  {"Hello", "hello", -1, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(sign(strcmpx(c.a, c.b)), c.cmp);
        EXPECT_EQ(sign(strcasecmpx(c.a, c.b)), c.icmp);
        EXPECT_EQ(sign(stricmp(c.a, c.b)), c.icmp);
        EXPECT_EQ(sign(strncmpx(c.a, c.b, 2)), c.ncmp2);
    }
    // The first three letters match apart from case; the fourth pair, d and X, differs.
    EXPECT_EQ(strincmp("ABcd", "abCX", 3), 0);
    EXPECT_NE(strincmp("ABcd", "abCX", 4), 0);
    // A count of zero compares nothing, so even null against "a" is equal.
    EXPECT_EQ(strincmp(nullptr, "a", 0), 0);

    EXPECT_EQ(strlenx(nullptr), 0);
    EXPECT_EQ(strlenx("four"), 4);
    EXPECT_EQ(strdupx(nullptr), nullptr);
    char *d = strdupx("dup");
    EXPECT_STREQ(d, "dup");
    // The copy comes from malloc, so it goes back with free and not with delete.
    free(d);
    EXPECT_EQ(strrchrx(nullptr, '/'), nullptr);
    const char *path = "/a/b/c";
    // The last slash of "/a/b/c" is at index 4.
    EXPECT_EQ(strrchrx(path, '/'), path + 4);

    char buf[16] = "xxxx";
    // A null source still writes, leaving an empty text instead of the old x's.
    EXPECT_STREQ(strcpyx(buf, nullptr), "");
    // Works as one expression because strcpyx returns its destination.
    EXPECT_STREQ(strcatx(strcpyx(buf, "ab"), "cd"), "abcd");
    EXPECT_STREQ(strcatx(buf, nullptr), "abcd");
    EXPECT_EQ(strcpyx(nullptr, "a"), nullptr);
    // A filler other than NUL shows exactly which bytes strncpyx writes.
    memset(buf, 'z', sizeof buf);
    strncpyx(buf, "hello", 3);
    EXPECT_EQ(memcmp(buf, "helz", 4), 0);  // no terminator when the text is longer
    strncpyx(buf, "hi", 5);
    EXPECT_EQ(memcmp(buf, "hi\0\0\0z", 6), 0);  // padded with NULs
}

TEST(StringTest, Concatenation) {
    string s("n=");
    // The type of each right side picks the overload: ' ' is added as a character, not as the
    // number 32, and 3000000000U exceeds the int range, so it would read wrong if taken as signed
    // 32-bit.
    s += 5;
    s += ' ';
    s += -7L;
    s += ',';
    s += 3000000000U;
    s += ',';
    s += 1ULL << 40;
    s += ",";
    s += string("x");
    EXPECT_STREQ(s.data(), "n=5 -7,3000000000,1099511627776,x");

    EXPECT_EQ(string("a") + "b" + string("c"), "abc");
    EXPECT_EQ("pre" + string("fix"), "prefix");
    EXPECT_EQ(string("v") + 12, "v12");
    EXPECT_EQ(string("v") + 12L, "v12");
    EXPECT_EQ(string("v") + 12LL, "v12");
    EXPECT_EQ(string("v") + 12U, "v12");
    // size_t has to match one of the unsigned overloads exactly, otherwise the call would be
    // ambiguous.
    EXPECT_EQ(string("v") + static_cast<size_t>(12), "v12");
    EXPECT_EQ(string("v") + '!', "v!");
    EXPECT_EQ(string("v") + 0.25, "v0.25");
    // Crossing from the inline buffer to the heap keeps everything.
    string grow;
    string want;
    // One text grows in place by += and the other is rebuilt by operator+ in each round; both must
    // end alike. At 100 characters grow has passed capacities of 24, 48, 96 and 192.
    for (int i = 0; i < 100; i++) {
        grow += static_cast<char>('a' + i % 26);
        want = want + static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(grow.length(), 100);
    EXPECT_EQ(grow, want);
}

// Numbers appended read as printf's decimal forms of their types, at the
// ends of each range and onto texts inline and on the heap.
TEST(StringTest, AppendedNumbersAreTheirPrintfForms) {
    char want[64];
    // The three fronts give an empty, a short inline and a heap text. "id." plus a 20-character
    // number such as LLONG_MIN makes 23 characters, which with the terminator fills the inline
    // buffer exactly.
    for (const char *front : {"", "id.", kLong}) {
        for (int v : {0, 7, -1, 10, -10, 99999, INT_MIN, INT_MAX}) {
            string s(front);
            s += v;
            snprintf(want, sizeof want, "%d", v);
            EXPECT_EQ(std::string(s.data()), std::string(front) + want) << v;
        }
        for (long long v : {0LL, -1LL, LLONG_MIN, LLONG_MAX}) {
            string a(front), b(front);
            a += v;
            // Expects the same digits after the cast, so this relies on long being 64 bits wide.
            b += static_cast<long>(v);
            snprintf(want, sizeof want, "%lld", v);
            EXPECT_EQ(std::string(a.data()), std::string(front) + want) << v;
            EXPECT_EQ(std::string(b.data()), std::string(front) + want) << v;
        }
        for (unsigned long long v : {0ULL, 4294967295ULL, ULLONG_MAX}) {
            string a(front), b(front), c(front);
            a += v;
            b += static_cast<unsigned long>(v);
            c += static_cast<unsigned int>(v);
            snprintf(want, sizeof want, "%llu", v);
            EXPECT_EQ(std::string(a.data()), std::string(front) + want) << v;
            EXPECT_EQ(std::string(b.data()), std::string(front) + want) << v;
            // The cast to unsigned int can drop high bits, ULLONG_MAX becoming 4294967295, so c
            // needs its own reference text.
            snprintf(want, sizeof want, "%u", static_cast<unsigned int>(v));
            EXPECT_EQ(std::string(c.data()), std::string(front) + want) << v;
        }
    }
}

TEST(StringTest, SubscriptWithEveryIndexType) {
    string s("abc");
    EXPECT_EQ(s[0], 'a');
    EXPECT_EQ(s[1U], 'b');
    EXPECT_EQ(s[2L], 'c');
    EXPECT_EQ(s[static_cast<size_t>(1)], 'b');
    EXPECT_EQ(s[2LL], 'c');
    EXPECT_EQ(s[2ULL], 'c');
    // short and char have no overload of their own and are promoted to int.
    EXPECT_EQ(s[static_cast<short>(0)], 'a');
    EXPECT_EQ(s[static_cast<char>(1)], 'b');
    // 3 is the length, so it is already outside the text, and the result is the NUL promised for
    // any such index.
    EXPECT_EQ(s[3], '\0');
    EXPECT_EQ(s[-1], '\0');
    EXPECT_EQ(s[100UL], '\0');
    const char *p = s;  // the implicit conversion still works
    EXPECT_EQ(p[1], 'b');
}

TEST(StringTest, FindAndSubstr) {
    // "one" starts at 0 and 8, "two" at 4, and the letter o is at 0, 6 and 8; the expected indexes
    // below follow from that. A negative start counts as 0, and one beyond the 11 characters finds
    // nothing.
    string s("one two one");
    struct Case {
        const char *needle;
        int start, want;
    } finds[] = {
        {"one", 0, 0},  {"one", 1, 8},  {"two", 0, 4}, {"three", 0, -1},
        {"one", 9, -1}, {"one", -5, 0}, {"", 3, 3},    {"one", 50, -1},
    };
    for (const Case &c : finds)
        EXPECT_EQ(s.find(c.needle, c.start), c.want) << c.needle << " from " << c.start;
    EXPECT_EQ(s.find(static_cast<const char *>(nullptr)), -1);
    EXPECT_EQ(s.find('o'), 0);
    EXPECT_EQ(s.find('o', 1), 6);
    EXPECT_EQ(s.find('z'), -1);
    EXPECT_EQ(s.rfind('o'), 8);
    EXPECT_EQ(s.rfind('z'), -1);

    // Covers the clipping: a length of -1 or 10 stops at the end of the text, position 11 is just
    // behind it and gives "", and -3 is moved to 0 with the length kept at 3.
    struct Sub {
        int pos, len;
        const char *want;
    } subs[] = {
        {0, 3, "one"}, {4, -1, "two one"}, {8, 10, "one"}, {11, 1, ""},
        {20, 2, ""},   {-3, 3, "one"},     {4, 0, ""},
    };
    for (const Sub &c : subs) EXPECT_EQ(s.substr(c.pos, c.len), c.want) << c.pos << "," << c.len;
}

TEST(StringTest, ReplaceStripTruncMarginPlus) {
    struct Rep {
        const char *text, *from, *to;
        int count;
        const char *want;
    } reps[] = {
        {"a.b.c", ".", "::", 2, "a::b::c"},
        {"aaaa", "aa", "a", 2, "aa"},  // no re-scan of the replacement
        {"abc", "x", "y", 0, "abc"},
        {"abc", "", "y", 0, "abc"},
        {"abc", "b", nullptr, 1, "ac"},
        {"xx", "x", "a text much longer than the inline buffer", 2,
         "a text much longer than the inline buffera text much longer than the inline buffer"},
    };
    // Checks the count as well as the text, since a replacement can leave a plausible text with
    // the wrong count.
    for (const Rep &c : reps) {
        string s(c.text);
        EXPECT_EQ(s.replace(c.from, c.to), c.count) << c.text;
        EXPECT_EQ(s, c.want);
    }
    string r("a-b-c");
    // The character overload, which overwrites bytes in place and so keeps the length.
    EXPECT_EQ(r.replace('-', '+'), 2);
    EXPECT_EQ(r, "a+b+c");

    // trunc_dot keeps the leading blanks, because cutting at a character does not strip. A text
    // without a dot stays whole, and one that starts with it becomes empty.
    struct Edit {
        const char *text;
        const char *stripped, *trunc_dot;
    } edits[] = {
        {"  host.example \t\n", "host.example", "  host"},
        {"plain", "plain", "plain"},
        {" \t\n ", "", " \t\n "},
        {".lead", ".lead", ""},
    };
    for (const Edit &c : edits) {
        // Both calls edit their string in place, so each gets its own copy.
        string a(c.text), b(c.text);
        EXPECT_EQ(a.strip(), c.stripped) << c.text;
        EXPECT_EQ(b.strtrunc('.'), c.trunc_dot) << c.text;
    }

    string m("ab");
    EXPECT_EQ(m.margin(5), "ab   ");
    EXPECT_EQ(m.margin(2), "ab   ");  // never shortens

    string p("Hello");
    p.plus(3);
    EXPECT_EQ(p, "Khoor");
    p.plus(-3);
    EXPECT_EQ(p, "Hello");
    string w("\xff\x01");
    w.plus(1);  // wraps modulo 256, keeping the NUL byte inside the text
    // The length has to be checked too: s[0] would also read as NUL if the text had become empty.
    EXPECT_EQ(w.length(), 2);
    EXPECT_EQ(w[0], '\0');
    EXPECT_EQ(w[1], '\x02');
    // The NUL goes back to 0xff, which shows that the shift did not stop at it.
    w.plus(-1);
    EXPECT_EQ(w, "\xff\x01");

    string cs("MiXed");
    // These return the string itself, so the comparison sees the edited text, and toUpper works on
    // the lower-case result.
    EXPECT_EQ(cs.toLower(), "mixed");
    EXPECT_EQ(cs.toUpper(), "MIXED");
    cs.truncate(2);
    EXPECT_EQ(cs, "MI");
    // A length beyond the text changes nothing, as truncate never pads.
    cs.truncate(10);
    EXPECT_EQ(cs, "MI");
    cs.clear();
    EXPECT_TRUE(cs.empty());
}

TEST(StringTest, NumbersFromText) {
    struct Case {
        // One text is put through the strict check, the two lenient readers and the whole-text
        // reader. "  12  " separates them: isint refuses the blanks, while atoi32x accepts them.
        // "2147483648" is an integer to isint, which ignores range, yet atoix clamps it and
        // atoi32x reports 2.
        const char *text;
        bool is_int;
        int atoix_v;
        long long atoi64_v;
        int err32;  // atoi32x error code
        int v32;
    } cases[] = {
        {"42", true, 42, 42, 0, 42},
        {"-17", true, -17, -17, 0, -17},
        {"+8", true, 8, 8, 0, 8},
        {"  12  ", false, 12, 12, 0, 12},
        {"12abc", false, 12, 12, 1, 0},
        {"abc", false, 0, 0, 1, 0},
        {"", false, 0, 0, 1, 0},
        {"-", false, 0, 0, 1, 0},
        {"2147483647", true, INT_MAX, 2147483647LL, 0, INT_MAX},
        {"-2147483648", true, INT_MIN, -2147483648LL, 0, INT_MIN},
        {"2147483648", true, INT_MAX, 2147483648LL, 2, INT_MAX},
        {"-99999999999", true, INT_MIN, -99999999999LL, 2, INT_MIN},
        {"9223372036854775807", true, INT_MAX, LLONG_MAX, 2, INT_MAX},
        {"-9223372036854775808", true, INT_MIN, LLONG_MIN, 2, INT_MIN},
        {"99999999999999999999", true, INT_MAX, LLONG_MAX, 2, INT_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isint(c.text), c.is_int);
        EXPECT_EQ(string(c.text).isint(), c.is_int);
        EXPECT_EQ(atoix(c.text), c.atoix_v);
        EXPECT_EQ(string(c.text).toint(), c.atoix_v);
        EXPECT_EQ(atoi64(c.text), c.atoi64_v);
        EXPECT_EQ(string(c.text).toint64(), c.atoi64_v);
        // Starts at a value that is not a valid code, so a call that failed to set it would be
        // noticed.
        int err = -1;
        EXPECT_EQ(atoi32x(c.text, &err), c.v32);
        EXPECT_EQ(err, c.err32);
    }
    EXPECT_FALSE(isint(nullptr));
    EXPECT_EQ(atoix(nullptr), 0);
    EXPECT_EQ(atoi64(nullptr), 0);
    // Preset to the success code, so the 1 expected for a null text must come from the call.
    int err = 0;
    EXPECT_EQ(atoi32x(nullptr, &err), 0);
    EXPECT_EQ(err, 1);

    EXPECT_TRUE(IsStringOfDigits("0123"));
    // The sign that isint accepts is refused here.
    EXPECT_FALSE(IsStringOfDigits("-1"));
    EXPECT_FALSE(IsStringOfDigits(""));
    EXPECT_FALSE(IsStringOfDigits(nullptr));
    EXPECT_FALSE(IsStringOfDigits("12 "));

    EXPECT_EQ(itoa(-123456789012LL), "-123456789012");
    EXPECT_DOUBLE_EQ(string("2.5e3").tofloat(), 2500.0);
    // A text with no leading number gives zero rather than an error.
    EXPECT_DOUBLE_EQ(string("junk").tofloat(), 0.0);
}

TEST(StringTest, PrintfFormatting) {
    string s("old");
    s.sprintf("%s-%d", "x", 7);
    EXPECT_EQ(s, "x-7");
    // Appends to "x-7". 2.25 is exact in binary and halfway between 2.2 and 2.3, so it rounds to
    // the even digit, and the width of 5 pads with zeros to 002.2.
    s.appendf("/%05.1f", 2.25);
    EXPECT_EQ(s, "x-7/002.2");

    // Longer than the inline buffer and longer than any first-pass buffer.
    string longs;
    longs.sprintf("[%s|%4000d]", kLong, 9);
    // 4000 for the padded number plus the brackets and the bar, on top of the long text's 61,
    // makes 4064. That is past the 256-byte first buffer, so the second formatting pass runs.
    EXPECT_EQ(longs.length(), static_cast<int>(strlen(kLong)) + 4003);
    EXPECT_EQ(longs.substr(0, 5), "[a te");
    // Checks the far end, which a cut-off result would lose.
    EXPECT_EQ(longs.substr(longs.length() - 3), " 9]");

    // Positional arguments, as catalog texts use them.
    EXPECT_EQ(string::format("%2$s %1$-6s|%3$lld", "one", "two", 5LL), "two one   |5");

    // An argument that is the string's own text.
    string self("abc");
    // The result is longer than the argument it reads, so writing straight into the string would
    // overwrite the source too early.
    self.sprintf("<%s>", self.data());
    EXPECT_EQ(self, "<abc>");
    string selfl(kLong);
    // A bare "%s" takes the shortcut that appends directly, and here the source moves when the
    // buffer grows.
    selfl.appendf("%s", selfl.data());
    EXPECT_EQ(selfl, string(kLong) + kLong);
}

// The standard strings' form keeps a text of any length whole.
TEST(StringTest, StdFormatGivesTheWholeText) {
    EXPECT_EQ(std_format("%s-%d", "x", 7), "x-7");
    const std::string wide = std_format("[%9000d]", 9);
    // 9000 for the padded number and 2 for the brackets.
    EXPECT_EQ(wide.size(), 9002u);
    EXPECT_EQ(wide.substr(wide.size() - 3), " 9]");
    // Positional arguments have to work here as they do for string::format.
    EXPECT_EQ(std_format("%2$s %1$s", "one", "two"), "two one");
}

}  // namespace
