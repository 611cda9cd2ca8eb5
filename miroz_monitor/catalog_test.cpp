// The interface's texts in the built catalogue: messages (set 33), window
// texts (set 34) and prompt and help texts (set 35), found through the
// catalogue search path as the programs find them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/Nls.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// Looks up known numbers in the built catalogue and checks the text that comes back: raw through
// Catalog::message, as help and prompt texts through mzcatgets, and formatted through
// xmiroz_dprintf_nls. The suite opens the catalogue once for all its tests, and each test is
// skipped when that did not succeed. Only the last test uses seen, which collects what the message
// routine shows.
std::vector<std::string> seen;
void collect(const char *text) { seen.push_back(text); }

class InterfaceCatalog : public ::testing::Test {
  protected:
    // The environment has to be ready before the open. %N in NLSPATH stands for the catalogue's
    // name, so the search leads to miroz.cat in the build directory. If that file cannot be read,
    // opened stays false.
    static void SetUpTestSuite() {
        std::string dir = MIROZ_BINARY_DIR;
        if (access((dir + "/miroz.cat").c_str(), R_OK) != 0) return;
        unsetenv("MIROZ_CATALOG");
        setenv("LANG", "C", 1);
        setenv("NLSPATH", (dir + "/%N").c_str(), 1);
        opened = Catalog::open("miroz.cat") == 0;
    }
    static void TearDownTestSuite() { Catalog::close(); }
    void SetUp() override {
        if (!opened) GTEST_SKIP() << "catalogue not built (no gencat)";
    }
    // Static because the suite set-up runs without a fixture object, and each test gets a new one.
    static bool opened;
};
bool InterfaceCatalog::opened = false;

// Each text is asked for with another default of the same conversions, so
// only a text found in the catalogue can come back.
TEST_F(InterfaceCatalog, EachSetHoldsTheTextsOfItsNumbers) {
    // The defaults in other must repeat the conversions of the catalogue text, down to %3$ld in
    // number 151, or the lookup would hand back the default. Texts without conversions can do with
    // a plain "x".
    struct Case {
        int set, number;
        const char *other, *expected;
    } cases[] = {
        {33, 2, "%1$s %2$s\n",
         "%1$s: The sort specification %2$s is not valid so the default, name, is used.\n"},
        {33, 4, "x\n", "Cancelling Automatic Job Status Refresh\n"},
        {33, 6, "%d\n", "Setting Job Status timeout to %d seconds\n"},
        {33, 123, "x\n", "2539-007 Not a valid selection.  Field is not set.\n"},
        {33, 151, "%1$s %2$s %3$ld %4$ld\n",
         "%1$s: 2539-038 value of %2$s is not valid, resetting from %3$ld to %4$ld.\n"},
        {33, 322, "%1$s\n", "2539-112 %1$s is not a valid cluster name.\n"},
        {34, 3, "x", "Exit xmiroz.  Are you sure?"},
        {34, 39, "x", "Yes"},
        {34, 40, "x", "No"},
        {34, 43, "x", "Start Logging to File"},
        {34, 103, "x", "Error"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, std::string(Catalog::message(c.set, c.number, c.other).data()))
            << c.set << ":" << c.number;
    // A text whose conversions differ from the caller's is not used.
    EXPECT_EQ("%1$s: %2$s %3$d\n",
              std::string(Catalog::message(33, 6, "%1$s: %2$s %3$d\n").data()));
}

TEST_F(InterfaceCatalog, HelpTextsBeginWithTheirTitleAndPromptsHaveLabels) {
    for (int number : {1, 2, 13, 80, 83, 84, 106, 107, 153, 154, 166, 177, 235, 320}) {
        std::string text = mzcatgets(35, number, "missing");
        ASSERT_NE("missing", text) << number;
        // The first line of a help text is its title, and help_title puts "xmiroz Help: " before
        // it. A text without a newline would pass as all title, which the check for an empty line
        // then catches.
        std::string first = text.substr(0, text.find('\n'));
        EXPECT_FALSE(first.empty()) << number;
        EXPECT_EQ("xmiroz Help: " + first, help_title(text)) << number;
        EXPECT_NE(std::string::npos, text.find("\n\n")) << number << ": no body";
    }
    EXPECT_EQ("Overview", std::string(mzcatgets(35, 1, "x")).substr(0, 8));
    for (int number : {65, 66, 67, 72})
        EXPECT_NE("missing", std::string(mzcatgets(35, number, "missing"))) << number;
    // An unused number returns the caller's default, which is what makes "missing" a valid sign of
    // absence in the checks above.
    EXPECT_EQ("missing", std::string(mzcatgets(35, 9999, "missing")));
}

TEST_F(InterfaceCatalog, TheMessageRoutineShowsTheCatalogueText) {
    seen.clear();
    uint64_t flags = DebugFlags;
    DebugFlags = D_ALWAYS;
    ExternDprintfRoutine = collect;
    xmiroz_dprintf_nls(MSG_NLS, 33, 322, "other %1$s\n", "east");
    xmiroz_dprintf_nls(MSG_NLS, 33, 8, "host %d\n", 90);
    // No text has this number, so the caller's own format is used, and its argument is still
    // filled in.
    xmiroz_dprintf_nls(MSG_NLS, 33, 9999, "not there %1$s\n", "x");
    // The hook and flags are put back before the assertions, because a failing ASSERT leaves the
    // test at once.
    ExternDprintfRoutine = nullptr;
    DebugFlags = flags;
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("2539-112 east is not a valid cluster name.\n", seen[0]);
    EXPECT_EQ("Setting Host Status timeout to 90 seconds\n", seen[1]);
    EXPECT_EQ("not there x\n", seen[2]);
}

}  // namespace
