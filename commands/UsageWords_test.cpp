// Usage lines written as words: what each word prints, and that every word
// is printed as its own catalog message (a catalog that names each message
// by its numbers shows which one was taken).
#include "commands/UsageWords.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "coremz/runtime/Catalog.h"
#include "testing/LogCapture.h"

namespace {

// Captures what print_usage_words logs and compares it as one string. The first test opens no
// catalog, so the default texts show the blanks, line breaks and caller's pieces. The second
// builds a catalog with gencat whose messages spell their own set and number. printed() joins the
// logged pieces in order, because one usage line can arrive as several of them.
std::string printed(const char *words, std::initializer_list<UsageText> own = {}) {
    LogCapture log(D_ALWAYS);
    print_usage_words(words, own);
    std::string all;
    for (const std::string &piece : log.lines()) all += piece;
    return all;
}

TEST(UsageWords, PrintEachWordWithABlankAndLineBreaksAsTheyStand) {
    struct Case {
        const char *words;
        const char *want;
    } cases[] = {
        {"[ -q ] -t start_time", " [ -q ] -t start_time"},
        {"-h all\n-h hostlist\n\n", " -h all\n -h hostlist\n\n"},
        {"  -B   all  ", " -B all"},
        {"", ""},
        {"-c %0\n", " -c number\n"},
        {"[ %1 ] %5", " [ second ] %5"},
        {"[ unknown_word ]", " [ unknown_word ]"},
    };
    // The caller's pieces count from zero: %0 gives " number" and %1 gives " second". With two
    // pieces given, %5 names none and comes out as plain text.
    for (const Case &c : cases)
        EXPECT_EQ(c.want, printed(c.words, {{1, 1, " number"}, {1, 2, " second"}})) << c.words;
}

TEST(UsageWords, EachWordIsItsOwnCatalogMessageAndTheCallersPiecesComeFirst) {
    char tmpl[] = "/tmp/mzwords.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl, msg = dir + "/n.msg", cat = dir + "/n.cat";
    {
        std::ofstream out(msg);
        // Message 47 of set 1 reads <1.47> here. These messages carry no leading blank, so the
        // expected string below has none between its pieces.
        for (int set : {1, 42}) {
            out << "$set " << set << "\n";
            for (int n = 1; n < 130; n++) out << n << " <" << set << "." << n << ">\n";
        }
    }
    if (std::system(("gencat " + cat + " " + msg + " 2>/dev/null").c_str()) != 0) {
        unlink(msg.c_str());
        rmdir(tmpl);
        GTEST_SKIP() << "no gencat";
    }
    ASSERT_EQ(0, Catalog::open(cat.c_str()));
    std::string got = printed("[ -q ] -B base_partition_list | %0 | -t [ + | - ] start_time\n",
                              {{42, 14, " base_partition_list"}});
    std::string unknown = printed("unknown_word");
    Catalog::close();
    unlink(cat.c_str());
    unlink(msg.c_str());
    rmdir(tmpl);
    EXPECT_EQ(
        "<1.47><1.70><1.48><42.13><42.12><1.52><42.14><1.52><1.98><1.47><1.121><1.52><1.122>"
        "<1.48><42.2>\n",
        got);
    EXPECT_EQ(" unknown_word", unknown);
}

}  // namespace
