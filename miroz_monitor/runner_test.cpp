// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/runner.h"

namespace {

TEST(CapturedOutput, LongLinesComeInPiecesAndTheNewlineStaysWithTheLast) {
    std::string line(200, 'x');
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {"a\nb\n", {"a\n", "b\n"}},
        {line + "\n", {line.substr(0, 80), line.substr(0, 80), line.substr(0, 40) + "\n"}},
        {line.substr(0, 80) + "\n", {line.substr(0, 80) + "\n"}},
        {line.substr(0, 160) + "\nend", {line.substr(0, 80), line.substr(0, 80) + "\n", "end"}},
    };
    for (const Case &c : cases) EXPECT_EQ(c.pieces, split_pieces(c.text, 80)) << c.text.size();
}

TEST(CapturedOutput, ACommandsStandardOutputIsCapturedFromAnArgumentVector) {
    std::string line(200, 'y');
    // The word holding a semicolon reaches the program as it is.
    std::vector<std::string> got = capture_output({"printf", "%s\\n%s\\n", line, "a; echo b"});
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(line.substr(0, 40) + "\n", got[2]);
    EXPECT_EQ("a; echo b\n", got[3]);
    EXPECT_TRUE(capture_output({"/no/such/program"}).empty());
}

TEST(Words, BlanksAndTabsSeparateAndNeverMakeAnEmptyWord) {
    struct Case {
        std::string text;
        Argv words;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {"a", {"a"}},
        {"\tab  c\t", {"ab", "c"}},
        {"x y\tz", {"x", "y", "z"}},
    };
    for (const Case &c : cases) EXPECT_EQ(c.words, words_of(c.text)) << c.text;
}

TEST(ClusterLaunch, EachInterfaceIsMovedFromTheMainWindow) {
    Geometry b = launch_geometry(10, 20, 740, 800, 1);
    Geometry c = launch_geometry(10, 20, 740, 800, 2);
    EXPECT_EQ((Argv{"xmiroz", "-X", "B", "-debug", "-geometry", "740x800+110+21"}),
              launch_command("xmiroz", "B", {"-debug"}, b));
    EXPECT_EQ((Argv{"xmiroz_so", "-X", "C", "-geometry", "740x800+210+46"}),
              launch_command("xmiroz_so", "C", {}, c));
}

}  // namespace
