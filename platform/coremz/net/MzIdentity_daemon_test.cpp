// Identities through a private munged started for each test.
#include "coremz/net/MzIdentity.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "coremz/runtime/FileDesc.h"
#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"

namespace {

// An account without a password entry gives "", which is also what userName() holds for such a
// uid, so the comparisons below still work there.
std::string my_user_name() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// Each test gets a new fixture object and so its own cluster and streams. The munge socket setting
// is static and outlives the object, so it has to be set and reset around every test.
class Identity : public ::testing::Test {
  protected:
    // The socket path goes through a configuration file and configure. The last assertion makes
    // sure that the tests talk to the cluster's munged and not to one the machine may run itself.
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge()) << mztest::read_file(cluster.dir() + "/munge/output");
        cluster.write_config();
        MzConfig config;
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0)) << config.last_error().data();
        MzIdentity::configure(config);
        ASSERT_EQ(cluster.munge_socket(), std::string(MzIdentity::socket().data()));
    }
    // Null goes back to munge's default, so a test may point the socket elsewhere and leave it
    // there.
    void TearDown() override { MzIdentity::setSocket(nullptr); }

    // A connected pair of streams with bounded waits.
    void make_streams() {
        FileDesc *a = nullptr, *b = nullptr;
        ASSERT_EQ(0, FileDesc::socketpair(a, b));
        // With no limit on the wait, a receive for bytes that never come would hang the run
        // instead of failing the test.
        a->setTimeout(5000);
        b->setTimeout(5000);
        sender = std::make_unique<MzStream>(a);
        receiver = std::make_unique<MzStream>(b);
    }

    mztest::TestCluster cluster;
    std::unique_ptr<MzStream> sender, receiver;
};

TEST_F(Identity, ValidCredentialGivesTheCallersIdentity) {
    string cred;
    ASSERT_EQ(0, MzIdentity::encode(cred, "negotiator"));
    MzIdentity id;
    ASSERT_EQ(MZ_IDENTITY_OK, MzIdentity::decode(cred.data(), id));
    EXPECT_TRUE(id.valid());
    EXPECT_EQ(int(getuid()), id.uid());
    EXPECT_EQ(int(getgid()), id.gid());
    EXPECT_EQ(my_user_name(), std::string(id.userName().data()));
    // Compared with getuid() rather than a fixed value, so the test holds for root and for
    // ordinary users.
    EXPECT_EQ(getuid() == 0, id.isRoot());
    EXPECT_EQ("negotiator", std::string(id.payload().data()));
}

TEST_F(Identity, SameCredentialTwiceIsAReplay) {
    string cred;
    ASSERT_EQ(0, MzIdentity::encode(cred));
    MzIdentity id;
    ASSERT_EQ(MZ_IDENTITY_OK, MzIdentity::decode(cred.data(), id));
    // The same id is passed again while it still holds the accepted identity, so this also shows
    // that a failed decode wipes it. The uid must fall back to -1, since 0 would mean root.
    EXPECT_EQ(MZ_IDENTITY_REPLAYED, MzIdentity::decode(cred.data(), id));
    EXPECT_FALSE(id.valid());
    EXPECT_FALSE(id.isRoot());
    EXPECT_EQ(-1, id.uid());
}

TEST_F(Identity, ForgedAndForeignCredentialsAreRefused) {
    // A credential from another installation (another key) ...
    mztest::TestCluster other;
    ASSERT_TRUE(other.start_munge());
    // The setting is process-wide: it selects the other daemon for this one encode and must be
    // switched back before genuine is encoded and the cases are decoded.
    MzIdentity::setSocket(other.munge_socket().c_str());
    string foreign;
    ASSERT_EQ(0, MzIdentity::encode(foreign));
    MzIdentity::setSocket(cluster.munge_socket().c_str());

    // ... and one of ours with a character changed inside.
    string genuine;
    ASSERT_EQ(0, MzIdentity::encode(genuine));
    std::string tampered = genuine.data();
    size_t mid = tampered.size() / 2;
    // The replacement always differs from what was there: an 'A' becomes 'B', anything else
    // becomes 'A'. The length stays the same.
    tampered[mid] = tampered[mid] == 'A' ? 'B' : 'A';

    // Text that is present but bad gives MZ_IDENTITY_INVALID; having no text at all gives
    // MZ_IDENTITY_FAILED.
    const struct {
        const char *what;
        std::string cred;
        int expected;
    } cases[] = {
        {"garbage", "this is not a credential", MZ_IDENTITY_INVALID},
        {"plausible shape", "MUNGE:AwQFAAA=:", MZ_IDENTITY_INVALID},
        {"changed character", tampered, MZ_IDENTITY_INVALID},
        {"other key", foreign.data(), MZ_IDENTITY_INVALID},
        {"empty", "", MZ_IDENTITY_FAILED},
    };
    for (const auto &t : cases) {
        MzIdentity id;
        EXPECT_EQ(t.expected, MzIdentity::decode(t.cred.c_str(), id)) << t.what;
        EXPECT_FALSE(id.valid()) << t.what;
    }
    MzIdentity id;
    // Null is tried apart from the table, because a std::string cannot hold it.
    EXPECT_EQ(MZ_IDENTITY_FAILED, MzIdentity::decode(nullptr, id));
}

TEST_F(Identity, ExpiredCredentialIsRefused) {
    string cred;
    ASSERT_EQ(0, MzIdentity::encode(cred, nullptr, 1));
    // Outlasts the lifetime of 1 second given above. The credential has not been decoded before,
    // so the refusal cannot be for a replay.
    sleep(3);
    MzIdentity id;
    EXPECT_EQ(MZ_IDENTITY_EXPIRED, MzIdentity::decode(cred.data(), id));
}

TEST_F(Identity, NoDaemonIsReported) {
    MzIdentity::setSocket((cluster.dir() + "/no-such-socket").c_str());
    string cred;
    EXPECT_EQ(-1, MzIdentity::encode(cred));
    MzIdentity id;
    // With a daemon running this same text is MZ_IDENTITY_INVALID; here the result tells about the
    // daemon, not about the credential.
    EXPECT_EQ(MZ_IDENTITY_NO_DAEMON, MzIdentity::decode("MUNGE:AwQFAAA=:", id));
}

TEST_F(Identity, CredentialIsTheFirstItemOfTheConnection) {
    make_streams();
    ASSERT_EQ(1, sendIdentity(*sender, "from schedd"));
    int code = 7;
    // sendIdentity leaves the record open, so the credential and this integer travel in one
    // record, which endofrecord then closes.
    ASSERT_EQ(1, sender->route(code));
    ASSERT_TRUE(sender->endofrecord(TRUE));

    MzIdentity id;
    ASSERT_EQ(MZ_IDENTITY_OK, receiveIdentity(*receiver, id));
    EXPECT_EQ(int(getuid()), id.uid());
    EXPECT_EQ("from schedd", std::string(id.payload().data()));
    int got = 0;
    ASSERT_EQ(1, receiver->route(got));  // the rest of the record follows
    EXPECT_EQ(7, got);
    EXPECT_EQ(NetStream::DEFAULT_MAX_ITEM, receiver->maxItemSize());  // bound restored
}

// This form of receiveIdentity looks up MIROZ_ADMIN in the current configuration, so each case
// installs one of its own.
TEST_F(Identity, StreamTakesThePeersIdentity) {
    const struct {
        const char *admins;
        bool administrator;
    } cases[] = {
        {"", false},
        {"someone", false},
        {"someone, $USER other", true},
        {"$USER", true},
    };
    std::string me = my_user_name();
    for (const auto &t : cases) {
        std::string admins = t.admins;
        // The name is known only at run time. For a user alice, "someone, $USER other" becomes
        // "someone, alice other"; 5 is the length of "$USER".
        if (admins.find("$USER") != std::string::npos) admins.replace(admins.find("$USER"), 5, me);
        mztest::TestCluster::write_file(
            cluster.dir() + "/Miroz_config.admins",
            "MUNGE_SOCKET = " + cluster.munge_socket() + "\nMIROZ_ADMIN = " + admins + "\n");
        MzConfig *config = new MzConfig;
        ASSERT_EQ(0, config->config((cluster.dir() + "/Miroz_config.admins").c_str(), 0));
        MzConfig *saved = MzConfig::current();
        MzConfig::setCurrent(config);

        make_streams();
        EXPECT_FALSE(receiver->isAuthenticated());
        ASSERT_EQ(1, sendIdentity(*sender));
        ASSERT_TRUE(sender->endofrecord(TRUE));
        ASSERT_EQ(MZ_IDENTITY_OK, receiveIdentity(*receiver)) << admins;
        EXPECT_TRUE(receiver->isAuthenticated());
        EXPECT_EQ(me, std::string(receiver->userName().data()));
        EXPECT_EQ(int(getuid()), receiver->peerUid());
        EXPECT_EQ(int(getgid()), receiver->peerGid());
        EXPECT_EQ(t.administrator, receiver->isMirozenAdministrator()) << admins;

        // A later connection with a bad credential leaves the stream unauthenticated.
        string bad("MUNGE:bad:");
        // The bad text goes as a second record over the same pair of streams, so the fields set by
        // the first credential are still filled and must be reset.
        sender->encode();
        sender->route(bad);
        sender->endofrecord(TRUE);
        EXPECT_EQ(MZ_IDENTITY_INVALID, receiveIdentity(*receiver));
        EXPECT_FALSE(receiver->isAuthenticated());
        EXPECT_FALSE(receiver->isMirozenAdministrator());
        EXPECT_EQ("", std::string(receiver->userName().data()));

        // The old configuration is put back before the delete, so the current one never points at
        // freed memory.
        MzConfig::setCurrent(saved);
        delete config;
    }
}

// In the first four cases no usable credential text arrives, which is MZ_IDENTITY_FAILED. Only the
// last one gets as far as being decoded and is MZ_IDENTITY_INVALID.
TEST_F(Identity, ConnectionsWithoutAValidCredentialAreRefused) {
    const struct {
        const char *what;
        std::function<void(MzStream &)> send;  // what the peer sends
        int expected;
    } cases[] = {
        {"closes at once", [](MzStream &) {}, MZ_IDENTITY_FAILED},
        {"command code first",
         [](MzStream &s) {
             int code = 7;
             s.route(code);
             s.endofrecord(TRUE);
         },
         MZ_IDENTITY_FAILED},
        {"empty text",
         [](MzStream &s) {
             string empty;
             s.route(empty);
             s.endofrecord(TRUE);
         },
         MZ_IDENTITY_FAILED},
        {"oversized item",
         [](MzStream &s) {
             // About twelve times MAX_CREDENTIAL (8192), so the item has to be refused for its
             // size.
             std::string big(100000, 'M');
             string text(big.c_str());
             s.route(text);
             s.endofrecord(TRUE);
         },
         MZ_IDENTITY_FAILED},
        {"garbage text",
         [](MzStream &s) {
             string text("MUNGE:not-really:");
             s.route(text);
             s.endofrecord(TRUE);
         },
         MZ_IDENTITY_INVALID},
    };
    for (const auto &t : cases) {
        make_streams();
        sender->encode();
        // Large records need a reader: send on a thread of its own.
        std::thread peer([&] {
            t.send(*sender);
            sender.reset();  // close the connection
        });
        MzIdentity id;
        EXPECT_EQ(t.expected, receiveIdentity(*receiver, id)) << t.what;
        EXPECT_FALSE(id.valid()) << t.what;
        // The thread uses sender and t by reference, so it must end before the next round replaces
        // them.
        peer.join();
        receiver.reset();
    }
}

TEST_F(Identity, PeerIsWhoItsCredentialSaysNotWhatItClaims) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    struct passwd *nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;

    // A process of user nobody encodes a credential claiming to be root.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The group goes first: once the process has given up root it may no longer change its
        // group.
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        string cred;
        if (MzIdentity::encode(cred, "user=root") != 0) _exit(3);
        ssize_t n = write(fds[1], cred.data(), size_t(cred.length()));
        // _exit keeps the child from running the fixture's cleanup, which belongs to the parent.
        // The codes 2, 3 and 4 tell which step failed.
        _exit(n == cred.length() ? 0 : 4);
    }
    // While the parent holds a write end of its own, the read loop below would never see the end
    // of the pipe.
    close(fds[1]);
    std::string cred;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) cred.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    MzIdentity id;
    // The decoding process is root, so a uid taken from the decoder instead of the credential
    // would show up here as 0.
    ASSERT_EQ(MZ_IDENTITY_OK, MzIdentity::decode(cred.c_str(), id));
    EXPECT_EQ(int(uid), id.uid());
    EXPECT_EQ("nobody", std::string(id.userName().data()));
    EXPECT_FALSE(id.isRoot());
    EXPECT_EQ("user=root", std::string(id.payload().data()));  // a claim, nothing more
}

}  // namespace
