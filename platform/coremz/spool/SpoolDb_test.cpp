// A pair changed in place by a writer without the journal (an earlier
// release) and killed in the middle of a change: the data file as the kill
// leaves it (some of the change's writes made, the rest not) opens again
// with every record that was whole before the change, and from then on
// keeps its changes in a journal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "coremz/spool/SpoolDb.h"

namespace {

std::vector<char> read_all(const std::string &path) {
    std::vector<char> out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

void write_all(const std::string &path, const std::vector<char> &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
    ::close(fd);
}

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.insert(e->d_name);
    ::closedir(d);
    return out;
}

SpoolDb::Bytes value_of(int i, size_t size) { return SpoolDb::Bytes(size, char('a' + i % 26)); }

// How much of the cut change reached the file: the bytes of the file before
// the change are put back over the changed file up to a point; the changed
// file's bytes from there on stay.
struct Cut {
    const char *name;
    // true: the old header block only (the data and the buckets were
    // written, the header was not); false: all of the old file (the data
    // was written, nothing else).
    bool header_only;
    // The size of the replacing record: larger than any free space of the
    // file (it goes to the end), or small enough to take the free space.
    size_t size;
};

std::ostream &operator<<(std::ostream &o, const Cut &c) { return o << c.name; }

class SpoolDbCutChangeTest : public ::testing::TestWithParam<Cut> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/spooldb_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        base = dir + "/job_queue";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
    std::string dir, base;
};

TEST_P(SpoolDbCutChangeTest, TheQueueOpensWithEveryRecordWholeAfterAChangeCutPartWay) {
    const int records = 50;
    {
        SpoolDb db;
        ASSERT_EQ(0, db.open(base.c_str(), O_RDWR | O_CREAT, 0600));
        for (int i = 0; i < records; i++)
            ASSERT_EQ(0, db.store(("job" + std::to_string(i)).c_str(), value_of(i, 300 + i)));
        ASSERT_EQ(0, db.store("large", value_of(0, 8000)));
        ASSERT_EQ(0, db.sync());
    }
    const std::string pag = base + ".pag";
    std::vector<char> before;
    const size_t size = GetParam().size;
    // The change the kill cuts: a record replaced.
    {
        SpoolDb db;
        ASSERT_EQ(0, db.open(base.c_str(), O_RDWR, 0600));
        // Free space larger than a block, which only the header's free
        // list keeps.
        ASSERT_EQ(0, db.remove("large"));
        ASSERT_EQ(0, db.sync());
        ASSERT_EQ(0, db.checkpoint());
        before = read_all(pag);
        // The close writes it into a copy of the data file in place, as
        // the earlier writer did into the file itself.
        ASSERT_EQ(0, db.store("job7", value_of(99, size)));
    }
    std::vector<char> after = read_all(pag);
    ASSERT_GE(after.size(), before.size());
    int32_t block = 0;
    ASSERT_GE(before.size(), 8u);
    std::memcpy(&block, before.data() + 4, sizeof block);
    ASSERT_GT(block, 0);
    size_t kept_from = GetParam().header_only ? size_t(block) : before.size();
    // The change wrote the header (else there is nothing to cut).
    ASSERT_FALSE(std::equal(before.begin(), before.begin() + block, after.begin()));
    std::copy(before.begin(), before.begin() + long(kept_from), after.begin());
    write_all(pag, after);
    ASSERT_EQ(0, ::unlink((dir + "/.job_queue.journal").c_str()));

    SpoolDb db;
    ASSERT_EQ(0, db.open(base.c_str(), O_RDWR, 0600));
    // The damaged file is kept under a name the spool's clean-up of job
    // files does not take; the pair keeps its names and its mode.
    std::set<std::string> names{"job_queue.dir", "job_queue.pag", ".job_queue.journal"};
    if (after.size() > before.size()) {
        EXPECT_EQ(after, read_all(dir + "/.job_queue.pag.damaged"));
        names.insert(".job_queue.pag.damaged");
    }
    EXPECT_EQ(names, names_in(dir));
    struct stat st;
    ASSERT_EQ(0, ::stat(pag.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::vector<string> keys;
    ASSERT_EQ(0, db.keys(keys));
    EXPECT_EQ(size_t(records), keys.size());
    // Every record whole, now and after many more changes (which would
    // overwrite a record whose space was left on the free list).
    auto all_whole = [&](SpoolDb &db, const char *when) {
        for (int i = 0; i < records; i++) {
            SpoolDb::Bytes v;
            ASSERT_EQ(0, db.fetch(("job" + std::to_string(i)).c_str(), v)) << when << " job" << i;
            // The cut record is either as it was or as it was to be.
            if (i == 7)
                EXPECT_TRUE(v == value_of(7, 307) || v == value_of(99, size)) << when;
            else
                EXPECT_EQ(value_of(i, 300 + i), v) << when << " job" << i;
        }
    };
    all_whole(db, "at the open");
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(0, db.store(("new" + std::to_string(i)).c_str(), value_of(i, size)));
    ASSERT_EQ(0, db.sync());
    db.close();
    // Read back through a new handle: none of the records comes from the
    // old handle's cache.
    SpoolDb again;
    ASSERT_EQ(0, again.open(base.c_str(), O_RDWR, 0600));
    all_whole(again, "after more changes");
    SpoolDb::Bytes v;
    EXPECT_EQ(0, again.fetch("new199", v));
}

INSTANTIATE_TEST_SUITE_P(Cuts, SpoolDbCutChangeTest,
                         ::testing::Values(Cut{"DataWrittenOnly", false, 12000},
                                           Cut{"BucketsWrittenNotTheHeader", true, 12000},
                                           Cut{"FreeSpaceTakenHeaderNotWritten", true, 6000}),
                         [](const ::testing::TestParamInfo<Cut> &p) {
                             return std::string(p.param.name);
                         });

}  // namespace

namespace {

class SpoolDbJournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/spooldb_journal_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        base = dir + "/job_queue";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
    // A writer killed after its changes were synced: the journal holds them,
    // the pair does not.
    void killed_writer(const std::vector<std::string> &keys) {
        SpoolDb db;
        ASSERT_EQ(0, db.open(base.c_str(), O_RDWR | O_CREAT, 0600));
        for (size_t i = 0; i < keys.size(); i++)
            ASSERT_EQ(0, db.store(keys[i].c_str(), value_of(int(i), 100)));
        ASSERT_EQ(0, db.sync());
        db.abandon();
    }
    std::set<std::string> keys_of(SpoolDb &db) {
        std::vector<string> keys;
        EXPECT_EQ(0, db.keys(keys));
        std::set<std::string> out;
        for (const string &k : keys) out.insert(k.data());
        return out;
    }
    std::string dir, base;
};

TEST_F(SpoolDbJournalTest, AReaderSeesTheJournalsChangesAndChangesNoFile) {
    killed_writer({"a", "b"});
    const std::string journal = dir + "/.job_queue.journal";
    std::vector<char> pag = read_all(base + ".pag"), log = read_all(journal);
    {
        SpoolDb db;
        ASSERT_EQ(0, db.open(base.c_str(), O_RDONLY, 0600));
        EXPECT_EQ((std::set<std::string>{"a", "b"}), keys_of(db));
        SpoolDb::Bytes v;
        EXPECT_EQ(0, db.fetch("b", v));
        EXPECT_EQ(value_of(1, 100), v);
        EXPECT_EQ(EBADF, db.store("c", v));
        EXPECT_EQ(EBADF, db.remove("a"));
    }
    EXPECT_EQ(pag, read_all(base + ".pag"));
    EXPECT_EQ(log, read_all(journal));
}

TEST_F(SpoolDbJournalTest, AfterACleanCloseThePairAloneHoldsEveryRecord) {
    killed_writer({"a", "b", "c"});
    {
        SpoolDb db;
        ASSERT_EQ(0, db.open(base.c_str(), O_RDWR, 0600));
        ASSERT_EQ(0, db.remove("b"));
        ASSERT_EQ(ENOENT, db.remove("b"));
        ASSERT_EQ(0, db.store("d", value_of(3, 50)));
    }
    const std::string journal = dir + "/.job_queue.journal";
    EXPECT_TRUE(read_all(journal).empty());
    ASSERT_EQ(0, ::unlink(journal.c_str()));
    SpoolDb db;
    ASSERT_EQ(0, db.open(base.c_str(), O_RDONLY, 0600));
    EXPECT_EQ((std::set<std::string>{"a", "c", "d"}), keys_of(db));
}

// The values the journal holds are read back from it: each key's last
// store, whatever the keys' lengths, through replacements by shorter and
// longer values, removals and stores again, while checkpoints cut the
// journal and new records are written over the old ones from its start.
TEST_F(SpoolDbJournalTest, EachKeyReadsItsLastStoredValueAcrossCheckpoints) {
    SpoolDb db;
    ASSERT_EQ(0, db.open(base.c_str(), O_RDWR | O_CREAT, 0600));
    db.setCheckpointBytes(20000);
    std::map<std::string, SpoolDb::Bytes> model;
    auto check = [&](const std::string &when) {
        for (const auto &m : model) {
            SpoolDb::Bytes v;
            ASSERT_EQ(0, db.fetch(m.first.c_str(), v)) << when << " " << m.first;
            ASSERT_EQ(m.second, v) << when << " " << m.first;
        }
        EXPECT_EQ(ENOENT, db.remove("never stored"));
    };
    // Values whose bytes differ by position, so that a read from the wrong
    // place in the journal never matches.
    auto value = [](int seed, size_t size) {
        SpoolDb::Bytes v(size);
        for (size_t i = 0; i < size; i++) v[i] = char((seed * 131 + i * 7) % 251);
        return v;
    };
    for (int round = 0; round < 6; round++) {
        for (int i = 0; i < 40; i++) {
            std::string key = std::string(1 + i % 9, 'k') + std::to_string(i);
            SpoolDb::Bytes v = value(round * 100 + i, size_t(37 + (i * 53 + round * 311) % 900));
            ASSERT_EQ(0, db.store(key.c_str(), v));
            model[key] = v;
        }
        for (int i = round % 3; i < 40; i += 3) {
            std::string key = std::string(1 + i % 9, 'k') + std::to_string(i);
            ASSERT_EQ(0, db.remove(key.c_str()));
            model.erase(key);
            SpoolDb::Bytes v;
            ASSERT_EQ(ENOENT, db.fetch(key.c_str(), v));
        }
        check("round " + std::to_string(round));
        ASSERT_EQ(0, db.sync());
    }
    ASSERT_EQ(0, db.checkpoint());
    check("after a checkpoint");
    ASSERT_EQ(0, db.store("late", value(7, 500)));
    model["late"] = value(7, 500);
    check("after a store past the checkpoint");
    db.close();
    ASSERT_EQ(0, db.open(base.c_str(), O_RDONLY, 0600));
    EXPECT_EQ(model.size(), keys_of(db).size());
    check("reopened");
}

TEST_F(SpoolDbJournalTest, TheJournalOfARemovedPairDoesNotComeBackInANewOne) {
    killed_writer({"a"});
    ASSERT_EQ(0, ::unlink((base + ".pag").c_str()));
    ASSERT_EQ(0, ::unlink((base + ".dir").c_str()));
    SpoolDb db;
    ASSERT_EQ(0, db.open(base.c_str(), O_RDWR | O_CREAT, 0600));
    EXPECT_TRUE(keys_of(db).empty());
    db.close();
    ASSERT_EQ(0, db.open(base.c_str(), O_RDWR, 0600));
    EXPECT_TRUE(keys_of(db).empty());
}

}  // namespace

namespace {

// The byte-at-a-time CRC the journal's records were first written with.
uint32_t crc32_bitwise(uint32_t crc, const unsigned char *p, size_t n) {
    crc = ~crc;
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++) crc = (crc & 1) ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// Journals written before keep their checksums: the same sums at every
// length and alignment around the eight-byte steps, continued in pieces as
// a record's header and body are.
TEST(SpoolCrc32Test, GivesTheJournalsChecksumsAtEveryLengthAlignmentAndSplit) {
    EXPECT_EQ(0xcbf43926u, spoolCrc32(0, "123456789", 9));
    EXPECT_EQ(0u, spoolCrc32(0, "", 0));
    std::vector<unsigned char> data(96);
    uint32_t seed = 12345;
    for (auto &c : data) c = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16);
    const char *base = reinterpret_cast<const char *>(data.data());
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t len = 0; len + offset <= 40; len++) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << len);
            uint32_t want = crc32_bitwise(0, data.data() + offset, len);
            ASSERT_EQ(want, spoolCrc32(0, base + offset, len));
            for (size_t cut = 0; cut <= len; cut += 3)
                ASSERT_EQ(want, spoolCrc32(spoolCrc32(0, base + offset, cut), base + offset + cut,
                                           len - cut));
        }
    }
    EXPECT_EQ(crc32_bitwise(0, data.data(), data.size()), spoolCrc32(0, base, data.size()));
}

}  // namespace
