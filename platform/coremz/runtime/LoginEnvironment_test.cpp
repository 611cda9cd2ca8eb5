#include "coremz/runtime/LoginEnvironment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

// The directory a path names before its last slash ("." without one, "/"
// for one at the start) decides; a file that exists is always fine.
TEST(CheckParentDirectory, TheDirectoryBeforeTheLastSlashDecides) {
    char tmpl[] = "/tmp/mzparentXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    std::ofstream(dir + "/file") << "x";
    ASSERT_EQ(0, chdir(dir.c_str()));
    struct Case {
        std::string path;
        int want;
    } cases[] = {
        {dir + "/new", 0},
        {dir + "/file", 0},
        {"new", 0},   // in the working directory
        {"file", 0},  // there, and it exists
        {dir + "/missing/new", ENOENT},
        {dir + "/file/new", ENOTDIR},
        {"missing/new", ENOENT},
        {"/", 0},  // the root itself exists
        {"", ENOENT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, checkParentDirectory(c.path.c_str(), 0)) << c.path;
    // A directory at the root: "/" is the one checked.
    EXPECT_EQ(0, checkParentDirectory("/tmp", 0));
    EXPECT_EQ(ENOENT, checkParentDirectory(nullptr, 0));
    ASSERT_EQ(0, chdir("/"));
    unlink((dir + "/file").c_str());
    rmdir(dir.c_str());
}

}  // namespace
