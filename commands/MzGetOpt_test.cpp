/*
 * Checks the parser by turning each command line into a short trace and comparing it with the
 * expected one. Argv supplies a vector of the shape main() gets, and trace() runs next() to its
 * end, choosing the accessor that fits each kind of option. A separate test drives the cursor
 * interface, where an operand routine takes the words and the parser goes on behind them.
 */
#include "commands/MzGetOpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/CmdSupport.h"

namespace {

// ptrs points into the strings of words, so words must not change once the constructor has run.
// The program name goes in front because parsing starts at index 1, and argc() leaves out the
// closing null.
struct Argv {
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "prog");
        for (std::string &s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
    std::vector<std::string> words;
    std::vector<char *> ptrs;
};

// Each option as "x", "x=value", "x[a,b]" (lists) or "?x"/"!x" for an
// unknown letter or a missing value; then "|" and the operands.
std::string trace(std::vector<std::string> words, const char *letters) {
    Argv v(words);
    MzGetOpt o(v.argc(), v.ptrs.data(), letters);
    std::string out;
    // c is an int because the result codes are negative.
    for (int c; (c = o.next()) != MzGetOpt::END;) {
        if (c == MzGetOpt::UNKNOWN) {
            out += std::string("?") + char(o.letter()) + " ";
        } else if (c == MzGetOpt::MISSING) {
            // next() clears the value before each option, so a value that is set belongs to the
            // current letter and marks it as a ':' option.
            out += std::string("!") + char(o.letter()) + " ";
        } else if (o.value()) {
            out += std::string(1, char(c)) + "=" + o.value() + " ";
        } else if (std::string(letters).find(std::string(1, char(c)) + "#") != std::string::npos) {
            out += std::string(1, char(c)) + "<";
            for (size_t i = 0; i < o.signedWords().size(); i++)
                out += std::string(i ? "," : "") + o.signedWords()[i];
            out += "> ";
        } else if (std::string(letters).find(std::string(1, char(c)) + "*") != std::string::npos) {
            // list() also moves the parser past the words, so they do not turn up again as
            // operands.
            char **l = o.list();
            out += std::string(1, char(c)) + "[";
            for (char **p = l; *p; p++) out += std::string(*p) + (p[1] ? "," : "");
            out += "] ";
            MzGetOpt::freelist(l);
        } else {
            out += std::string(1, char(c)) + " ";
        }
    }
    out += "|";
    // Read after END, because operands may stand between and behind the options and are complete
    // only then.
    for (char *w : o.operands()) out += std::string(" ") + w;
    return out;
}

// The letters decide how a dash is read: with "d#n#" the word "-n" ends the words of d, while "-2"
// is no known letter and becomes a word of n. After "--" even "-x" is an operand, and so is a dash
// alone. An unknown letter does not stop the parsing.
TEST(MzGetOpt, OptionsValuesListsAndOperands) {
    struct Case {
        std::vector<std::string> words;
        const char *letters;
        const char *expected;
    } cases[] = {
        {{}, "l", "|"},
        {{"-l", "-x"}, "lx", "l x |"},
        {{"-lx"}, "lx", "l x |"},
        {{"-Xeast", "-X", "west"}, "X:", "X=east X=west |"},
        {{"-X"}, "X:", "!X |"},
        {{"-u", "ann", "bob", "-l", "job1"}, "lu*", "u[ann,bob] l | job1"},
        {{"-u", "-l"}, "lu*", "u[] l |"},
        {{"-q", "job1"}, "l", "?q | job1"},
        {{"a", "-l", "--", "-x", "b"}, "lx", "l | a -x b"},
        {{"-"}, "l", "| -"},
        // The first pass of the information options: other letters and
        // operands are passed over.
        {{"-u", "ann", "-?", "-v"}, "?Hv", "?u ? v | ann"},
        // Signed words: a sign alone, attached or in the first word; a
        // word that is one of the letters is the next option.
        {{"-d", "-", "30", "-n", "2"}, "d#n#", "d<-,30> n<2> |"},
        {{"-d", "+30", "-n", "-2"}, "d#n#", "d<+30> n<-2> |"},
        {{"-d+30"}, "d#", "d<+30> |"},
        {{"-h", "-nodeA", "nodeB", "-q"}, "h#q", "h<-nodeA,nodeB> q |"},
        {{"-d", "-n", "2"}, "d#n#", "d<> n<2> |"},
        {{"-d"}, "d#", "d<> |"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, trace(c.words, c.letters)) << c.letters;
}

TEST(MzGetOpt, ListOptionsFeedTheOperandRoutines) {
    Argv v({"-h", "n1", "n2", "-u", "ann", "12.0"});
    MzGetOpt o(v.argc(), v.ptrs.data(), "h*u:");
    ASSERT_EQ('h', o.next());
    // GetHosts moves the cursor over the words it takes, and resume() hands that position back, so
    // the next option found is u.
    char **cur = o.listCursor();
    char **hosts = GetHosts(&cur, 0);
    o.resume(cur);
    ASSERT_NE(nullptr, hosts);
    EXPECT_STREQ("n1", hosts[0]);
    EXPECT_STREQ("n2", hosts[1]);
    EXPECT_EQ(nullptr, hosts[2]);
    free_list(hosts);
    ASSERT_EQ('u', o.next());
    EXPECT_STREQ("ann", o.value());
    EXPECT_EQ(MzGetOpt::END, o.next());
    // ann went to u as its value, so 12.0 is the one word left over.
    ASSERT_EQ(1u, o.operands().size());
    EXPECT_STREQ("12.0", o.operands()[0]);
}

}  // namespace
