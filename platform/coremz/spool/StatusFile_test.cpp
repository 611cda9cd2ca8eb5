// The step status file on real files: records saved, appended, replaced and
// read back by a fresh object, kinds without records, damaged contents and
// names that cannot be used.
#include "coremz/spool/StatusFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"

namespace {

// The test framework builds a new fixture object for each test, so records written under one
// test's TempDir member are not shared through it with another.
class StatusFileTest : public ::testing::Test {
  protected:
    mztest::TempDir dir{"statusfile"};
    string d() const { return string(dir.path().c_str()); }
};

// The writing object is gone before the reading one is made, so the values can only come from the
// file.
TEST_F(StatusFileTest, RecordsSurviveInAFreshObjectAndSaveReplacesWhileAppendAdds) {
    {
        StatusFile f(d(), "host.12.0");
        EXPECT_EQ(StatusFile::OK, f.save(8, 1));
        EXPECT_EQ(StatusFile::OK, f.save(8, 0));  // replaces
        // The newline and the colon are the layout's own separators; a reader that split on them
        // instead of using the length would cut this text short.
        EXPECT_EQ(StatusFile::OK, f.save(106, string("rset with\nnewline:and colon")));
        EXPECT_EQ(StatusFile::OK, f.append(110, string("eth0:1")));
        // An empty text is written with length 0 and must come back as a record of its own, not be
        // dropped.
        EXPECT_EQ(StatusFile::OK, f.append(110, string("")));
        EXPECT_EQ(StatusFile::OK, f.append(104, StatusFile::_adapter_window{7, 2}));
        EXPECT_EQ(StatusFile::OK, f.append(104, StatusFile::_adapter_window{-3, 5}));
    }
    StatusFile f(d(), "host.12.0");
    int flag = -1;
    EXPECT_EQ(StatusFile::OK, f.restore(8, flag));
    EXPECT_EQ(0, flag);
    string name;
    EXPECT_EQ(StatusFile::OK, f.restore(106, name));
    EXPECT_EQ(string("rset with\nnewline:and colon"), name);
    std::vector<string> names;
    EXPECT_EQ(StatusFile::OK, f.restore(110, names));
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ(string("eth0:1"), names[0]);
    EXPECT_EQ(string(""), names[1]);
    std::vector<StatusFile::_adapter_window> windows;
    EXPECT_EQ(StatusFile::OK, f.restore(104, windows));
    EXPECT_EQ((std::vector<StatusFile::_adapter_window>{{7, 2}, {-3, 5}}), windows);

    struct stat st;
    ASSERT_EQ(0, stat(f.path().data(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(StatusFile::OK, f.remove());
    EXPECT_EQ(StatusFile::NO_RECORD, f.restore(8, flag));
    EXPECT_EQ(StatusFile::OK, f.remove());  // nothing left to remove
}

TEST_F(StatusFileTest, MissingKindsDamagedFilesAndWrongFormsAreTold) {
    StatusFile f(d(), "s.1.0");
    int v = 42;
    string text = "kept";
    EXPECT_EQ(StatusFile::NO_RECORD, f.restore(9, v));  // no file yet
    EXPECT_EQ(42, v);
    f.save(9, 3);
    EXPECT_EQ(StatusFile::NO_RECORD, f.restore(10, v));
    EXPECT_EQ(StatusFile::FAILED, f.restore(9, text));  // an int, read as a text
    EXPECT_EQ(string("kept"), text);

    // In turn: no value after the form, no closing newline, a kind that is no number, a length of
    // 99 with far fewer bytes behind it, and an unknown form letter.
    for (const char *damage : {"8 i\n", "8 i 1", "x i 1\n", "8 s 99:short\n", "8 q 1\n"}) {
        // The unnamed stream is closed at the end of this statement, so the damage is in the file
        // before restore reads it.
        std::ofstream(f.path().data()) << damage;
        EXPECT_EQ(StatusFile::FAILED, f.restore(8, v)) << damage;
        // A damaged file is written anew by the next save.
        EXPECT_EQ(StatusFile::OK, f.save(8, 5)) << damage;
        EXPECT_EQ(StatusFile::OK, f.restore(8, v));
        EXPECT_EQ(5, v);
    }
}

TEST_F(StatusFileTest, AStepIdThatIsNoPlainFileNameIsRefused) {
    // The ids starting with a dot fail on that test, "a/b" fails on its slash, and the empty one
    // on its length.
    for (const char *id : {"", ".hidden", "../../etc/x", "a/b", ".."}) {
        StatusFile f(d(), id);
        EXPECT_FALSE(f.usable()) << id;
        EXPECT_EQ(StatusFile::FAILED, f.save(8, 1)) << id;
        int v = 0;
        EXPECT_EQ(StatusFile::FAILED, f.restore(8, v)) << id;
    }
    // The step id is usable here but the directory does not exist: load takes the absent file for
    // an empty list, and it is store that fails, when it creates the new file.
    StatusFile nowhere(d() + "/missing", "s.1.0");
    EXPECT_EQ(StatusFile::FAILED, nowhere.save(8, 1));
}

}  // namespace
