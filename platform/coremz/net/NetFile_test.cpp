// File transfer over a record stream: whole files across piece boundaries,
// the receiver's size bound, forged piece lengths, broken streams, and the
// throwing forms.
#include "coremz/net/NetFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"

namespace {

class NetFileTest : public ::testing::Test {
  protected:
    ~NetFileTest() override { std::free(block.dptr); }

    std::string path(const char *name) { return dir.path() + "/" + name; }
    std::string make(const char *name, const std::string &bytes) {
        std::string p = path(name);
        mztest::TestCluster::write_file(p, bytes);
        return p;
    }
    // Sends the file into the memory block; the result of send.
    int64_t send(const std::string &file) {
        FileDesc *fd = FileDesc::open(file.c_str(), O_RDONLY);
        EXPECT_NE(fd, nullptr);
        MzStream out(&block, 0);
        NetFile nf(file.c_str(), fd, &out);
        int64_t n = nf.send();
        delete fd;
        return n;
    }
    // Receives from the block into a new file; the NetFile's result, with
    // the file's contents in got.
    int64_t receive(std::string &got, uint64_t max = NetFile::DEFAULT_MAX_SIZE,
                    string *remote = nullptr) {
        std::string p = path("received");
        FileDesc *fd = FileDesc::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_NE(fd, nullptr);
        MzStream in(&block, 1);
        NetFile nf(p.c_str(), fd, &in);
        nf.setMaxSize(max);
        int64_t n = nf.receive();
        if (n >= 0) {
            EXPECT_EQ(nf.bytes(), uint64_t(n));
            EXPECT_EQ(nf.bytesText(), std::to_string(n).c_str());
        }
        if (remote) *remote = nf.remoteName();
        delete fd;
        got = mztest::read_file(p);
        return n;
    }

    mztest::TempDir dir{"mznetfile"};
    datum block{nullptr, 0};
};

TEST_F(NetFileTest, FilesArriveWholeAcrossPieceBoundaries) {
    for (size_t size :
         {size_t(0), size_t(1), size_t(NetFile::CHUNK), size_t(2 * NetFile::CHUNK + 17)}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; i++) bytes[i] = char((i * 131) ^ (i >> 8));
        std::string file = make("src", bytes);
        std::free(block.dptr);
        block = datum{nullptr, 0};
        EXPECT_EQ(send(file), int64_t(size));
        std::string got;
        string remote;
        EXPECT_EQ(receive(got, NetFile::DEFAULT_MAX_SIZE, &remote), int64_t(size)) << size;
        EXPECT_TRUE(got == bytes) << size;
        EXPECT_EQ(remote, file.c_str());
    }
}

TEST_F(NetFileTest, ReceiverRefusesAFileAboveItsBoundBeforeWriting) {
    send(make("src", std::string(1000, 'x')));
    std::string got;
    errno = 0;
    EXPECT_EQ(receive(got, 999), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(got, "");
    EXPECT_EQ(receive(got, 1000), 1000);
}

TEST_F(NetFileTest, ForgedOrBrokenStreamsFailTheReceive) {
    // A piece longer than what the size leaves, a negative piece, and a
    // stream that ends before the promised bytes.
    struct Case {
        const char *what;
        uint64_t size;
        int piece;
        int sent;  // bytes actually put after the piece length
    } cases[] = {
        {"piece longer than the rest", 10, 20, 20},
        {"negative piece", 10, -4, 0},
        {"piece above the piece size", uint64_t(NetFile::CHUNK) * 4, NetFile::CHUNK + 4, 0},
        {"stream ends early", 10, 10, 4},
    };
    for (const Case &c : cases) {
        std::free(block.dptr);
        block = datum{nullptr, 0};
        {
            MzStream out(&block, 0);
            string name("forged");
            uint64_t size = c.size;
            int piece = c.piece;
            ASSERT_TRUE(out.route(name) && out.route(size) && out.route(piece));
            std::string pad(size_t(c.sent), 'y');
            if (c.sent > 0) {
                ASSERT_TRUE(xdr_opaque(out.xdrs(), pad.data(), u_int(c.sent)));
            }
            out.endofrecord(TRUE);
        }
        std::string got;
        EXPECT_EQ(receive(got), -1) << c.what;
        EXPECT_EQ(got.size(), 0u) << c.what;
    }
}

TEST_F(NetFileTest, ThrowingFormsSayWhetherTheFileOrTheConnectionFailed) {
    // A pipe is not a file that can be sent: the file's fault.
    FileDesc *r = nullptr, *w = nullptr;
    ASSERT_EQ(FileDesc::pipe(r, w), 0);
    MzStream out(&block, 0);
    NetFile from_pipe("pipe", r, &out);
    try {
        from_pipe.sendFile();
        ADD_FAILURE() << "sending a pipe succeeded";
    } catch (const MzError &e) {
        EXPECT_EQ(e.flags() & MzError::SOFT, 0);
        EXPECT_EQ(e.severity(), MzError::ERROR);
        EXPECT_NE(std::string(e.text().data()).find("pipe"), std::string::npos) << e.text().data();
    }
    delete r;
    delete w;

    // Nothing to read: the connection's fault.
    datum empty{nullptr, 0};
    MzStream in(&empty, 1);
    std::string p = path("into");
    FileDesc *fd = FileDesc::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(fd, nullptr);
    NetFile into(p.c_str(), fd, &in);
    EXPECT_THROW(
        {
            try {
                into.receiveFile();
            } catch (const MzError &e) {
                EXPECT_EQ(e.flags() & MzError::SOFT, MzError::SOFT);
                throw;
            }
        },
        MzError);
    EXPECT_TRUE(into.streamFailed());
    delete fd;
}

}  // namespace
