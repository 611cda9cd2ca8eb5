// Records appended to a real file and read back: the record marks on disk,
// records longer than one fragment, a record that fails half-way, and files
// that are truncated or claim more than they hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/FileRecordStream.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"

namespace {

// Puts four bytes together, most significant first. Each byte goes through uint8_t before it is
// widened because char may be signed: a 0x80 byte would otherwise sign-extend and set every higher
// bit. The caller makes sure that at + 4 does not pass the end of bytes.
uint32_t word_at(const std::string &bytes, size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

// The fragments of the file as (length, last) pairs, walking the marks.
std::vector<std::pair<uint32_t, bool>> fragments(const std::string &bytes) {
    std::vector<std::pair<uint32_t, bool>> out;
    size_t at = 0;
    // Bytes 80 00 00 10 give (16, true) and move at on by 20. A leftover of one to three bytes
    // stops the walk with at short of the size, and a length past the end stops it with at beyond
    // the size; the check after the loop catches both.
    while (at + 4 <= bytes.size()) {
        uint32_t w = word_at(bytes, at);
        out.push_back({w & 0x7fffffffu, (w & 0x80000000u) != 0});
        at += 4 + (w & 0x7fffffffu);
    }
    EXPECT_EQ(at, bytes.size()) << "the file ends on a fragment boundary";
    return out;
}

class FileRecordStreamTest : public ::testing::Test {
  protected:
    std::string path() const { return dir.path() + "/records"; }
    FileDesc *open_append() {
        return FileDesc::open(path().c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    }
    // Appends one record holding the texts.
    bool append(const std::vector<std::string> &texts) {
        FileDesc *fd = open_append();
        if (!fd) return false;
        bool ok;
        {
            // The stream does not own fd, so this block ends the stream's life before fd is
            // deleted.
            FileRecordStream out(fd);
            ok = out.beginRecord();
            for (const std::string &t : texts) {
                string s(t.c_str());
                // Once one text fails, the short circuit skips the remaining texts and endRecord,
                // so a partial record is never completed as if it were whole.
                ok = ok && out.route(s);
            }
            ok = ok && out.endRecord();
        }
        delete fd;
        return ok;
    }
    // Every record of the file, each decoded as texts until its end.
    std::vector<std::vector<std::string>> read_all(int &last) {
        // last receives the result that ended the loop, 0 or -1, so a caller can tell a clean end
        // from damage. It keeps the caller's value when the file cannot be opened.
        std::vector<std::vector<std::string>> out;
        FileDesc *fd = FileDesc::open(path().c_str(), O_RDONLY);
        EXPECT_NE(nullptr, fd);
        if (!fd) return out;
        FileRecordReader r(fd);
        std::string framed;
        while ((last = r.next(framed)) == 1) {
            // The block points into framed, which the following next call refills, so each record
            // gets its own stream and is fully decoded within one pass of the loop.
            datum block{framed.data(), int(framed.size())};
            MzStream in(&block, 1);
            std::vector<std::string> texts;
            string s;
            while (in.route(s)) texts.push_back(s.data());
            out.push_back(texts);
        }
        delete fd;
        return out;
    }

    // googletest builds a new fixture for each test, so every test starts in its own directory
    // without a records file.
    mztest::TempDir dir{"mzfrs"};
};

TEST_F(FileRecordStreamTest, RecordsAreMarkedAndReadBackInOrder) {
    // Two full fragments carry 2 * 4092 = 8184 bytes and three carry 12276, so a text of 10000
    // takes three.
    std::string big(10000, 'x');
    ASSERT_TRUE(append({"one", "two"}));
    ASSERT_TRUE(append({big}));
    ASSERT_TRUE(append({"three"}));

    // Marks: the short records are one last fragment each; the long one is
    // split into fragments of at most 4092 bytes, only its final one marked.
    auto frags = fragments(mztest::read_file(path()));
    ASSERT_GE(frags.size(), 5u);
    EXPECT_TRUE(frags.front().second);
    EXPECT_TRUE(frags.back().second);
    size_t long_frags = 0;
    // Skips the first and last fragments, which belong to the two short records. With five
    // fragments i runs over 1, 2 and 3, and only i = 3 satisfies i + 2 == 5, the one place where
    // the long record may end.
    for (size_t i = 1; i + 1 < frags.size(); i++) {
        EXPECT_LE(frags[i].first, 4092u);
        long_frags++;
        EXPECT_EQ(i + 2 == frags.size(), frags[i].second) << "fragment " << i;
    }
    EXPECT_EQ(3u, long_frags);

    // next never returns 9, so a later match with 0 proves that the reading set the value.
    int last = 9;
    auto records = read_all(last);
    EXPECT_EQ(0, last) << "the file ends on a record boundary";
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), records[0]);
    EXPECT_EQ((std::vector<std::string>{big}), records[1]);
    EXPECT_EQ((std::vector<std::string>{"three"}), records[2]);
}

TEST_F(FileRecordStreamTest, AnAbandonedRecordLeavesNothingBehind) {
    // A record already in the file makes the start of the next one non-zero, so cutting back to
    // that start differs from emptying the file.
    ASSERT_TRUE(append({"kept"}));
    off_t before = off_t(mztest::read_file(path()).size());
    {
        FileDesc *fd = open_append();
        ASSERT_NE(nullptr, fd);
        FileRecordStream out(fd);
        ASSERT_TRUE(out.beginRecord());
        // More than a buffer: fragments reach the file before the record ends.
        string s(std::string(9000, 'y').c_str());
        ASSERT_TRUE(out.route(s));
        // Shows that part of the record is really on file. Without this the size check after
        // abandonRecord could pass with nothing to cut.
        EXPECT_GT(off_t(mztest::read_file(path()).size()), before);
        out.abandonRecord();
        delete fd;
    }
    EXPECT_EQ(before, off_t(mztest::read_file(path()).size()));
    // Appends through a newly opened file and stream, since the abandoned stream takes no more
    // records. Finding this text as the second record shows that no stray bytes lie between the
    // two.
    ASSERT_TRUE(append({"after"}));
    int last = 9;
    auto records = read_all(last);
    EXPECT_EQ(0, last);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("after", records[1].at(0));
}

TEST_F(FileRecordStreamTest, DamagedFilesEndTheReadingWithAnError) {
    ASSERT_TRUE(append({"first"}));
    const std::string good = mztest::read_file(path());
    // The tails are built with explicit lengths because they contain zero bytes, at which a plain
    // C string would end. The second claims 16 bytes and holds 3, the third claims 0x7fffffff and
    // holds 4, and the fourth is a complete fragment whose top bit is clear, so its record never
    // ends.
    struct Case {
        const char *what;
        std::string tail;
    } cases[] = {
        {"a mark cut off", std::string("\x80\x00", 2)},
        {"a record cut off", std::string("\x80\x00\x00\x10", 4) + "abc"},
        {"a mark claiming 2 GiB", std::string("\xff\xff\xff\xff", 4) + "abcd"},
        {"a first fragment without its end", std::string("\x00\x00\x00\x04", 4) + "abcd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the good bytes, so damage from one case does not carry into
        // the next.
        mztest::TestCluster::write_file(path(), good + c.tail);
        int last = 9;
        auto records = read_all(last);
        EXPECT_EQ(-1, last);
        ASSERT_EQ(1u, records.size()) << "the whole records before the damage are read";
        EXPECT_EQ("first", records[0].at(0));
    }
}

TEST_F(FileRecordStreamTest, ARecordAboveTheReadersBoundIsRefused) {
    ASSERT_TRUE(append({std::string(5000, 'z')}));
    FileDesc *fd = FileDesc::open(path().c_str(), O_RDONLY);
    ASSERT_NE(nullptr, fd);
    // The record itself is intact; only the bound of 1024 against more than 5000 bytes can cause
    // the refusal.
    FileRecordReader r(fd, 1024);
    std::string framed;
    EXPECT_EQ(-1, r.next(framed));
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(-1, r.next(framed)) << "the reading stays stopped";
    delete fd;
}

}  // namespace
