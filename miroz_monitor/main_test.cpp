// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/main.h"

#include <sys/stat.h>

#include <fstream>

#include "testing/MzTestCluster.h"

namespace {

TEST(StartUpWords, SortAndFilterWordsGiveTheirCodesOrTheDefault) {
    struct Case {
        const char *word;
        int code;
        bool ok;
    } sorts[] = {{"name", 0, true},      {"state", 8, true},   {"startd", 8, true},
                 {"dispatch", 18, true}, {"nosort", 16, true}, {"Name", 0, false},
                 {"", 0, false},         {nullptr, 0, false}},
      filters[] = {{"running_by_user", 0, true}, {"all_by_host", 5, true},
                   {"all_running", 7, true},     {"all_jobs", 9, true},
                   {"all_by_group", 12, true},   {"idle", 9, false},
                   {"ALL_JOBS", 9, false}};
    for (const Case &c : sorts) {
        bool ok = !c.ok;
        EXPECT_EQ(c.code, sort_code(c.word, ok)) << (c.word ? c.word : "null");
        EXPECT_EQ(c.ok, ok) << (c.word ? c.word : "null");
    }
    for (const Case &c : filters) {
        bool ok = !c.ok;
        EXPECT_EQ(c.code, filter_code(c.word, ok)) << c.word;
        EXPECT_EQ(c.ok, ok) << c.word;
    }
}

TEST(StartUpWords, VersionArgumentIsAnyWordBeginningWithV) {
    const char *a[] = {"xmiroz", "-prompt", "-verbose", "-v", nullptr};
    EXPECT_EQ(2, version_argument(4, const_cast<char **>(a)));
    const char *b[] = {"xmiroz", "-prompt", "v", "--v", nullptr};
    EXPECT_EQ(0, version_argument(4, const_cast<char **>(b)));
}

TEST(StartUpWords, RelaunchArgumentsAreHeldWholeWhateverTheirLength) {
    std::string long_word(600, 'a');
    const char *a[] = {"xmiroz", "-debug", long_word.c_str(), nullptr};
    EXPECT_EQ("-debug " + long_word + " ", relaunch_arguments(3, const_cast<char **>(a)));
}

TEST(StartUpWords, ClusterNamesMatchWithoutRegardToCase) {
    std::vector<std::string> clusters = {"home", "East"};
    EXPECT_TRUE(cluster_name_valid("EAST", clusters));
    EXPECT_TRUE(cluster_name_valid("home", clusters));
    EXPECT_FALSE(cluster_name_valid("eas", clusters));
    EXPECT_FALSE(cluster_name_valid("home", {}));
}

TEST(StartUpJava, TheFirstListedDirectoryWinsElseAnAbsoluteSearchPathEntry) {
    mztest::TempDir dir("mzjava");
    auto java = [&](const std::string &d) {
        mkdir(d.c_str(), 0755);
        std::string p = d + "/java";
        std::ofstream(p) << "#!/bin/sh\n";
        chmod(p.c_str(), 0755);
    };
    std::string a = dir.path() + "/a", b = dir.path() + "/b", c = dir.path() + "/c";
    java(b);
    java(c);
    mkdir(a.c_str(), 0755);
    EXPECT_EQ(b + "/java", find_java({a, b}, c.c_str()));
    // From the search path only absolute directories count: the current
    // directory changes under the interface.
    EXPECT_EQ(c + "/java", find_java({a}, ("relative:" + a + ":" + c).c_str()));
    EXPECT_EQ("", find_java({a}, "bin:."));
    EXPECT_EQ("", find_java({}, nullptr));
}

}  // namespace
