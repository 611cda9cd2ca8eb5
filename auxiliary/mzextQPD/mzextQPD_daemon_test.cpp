// mzextQPD through the Orvex stand-in (platform/orvex): the libraries at
// the program's paths through a tmpfs over /usr/sbin in a mount namespace
// of this test, a peer-domain description per case. Every message of the
// program's table with its exit status, the independent workstation, -h,
// -m, -a and the seven-attribute retry; the usage, help and version.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/MzTestCluster.h"

namespace {

const std::string program = MIROZ_BINARY_DIR "/auxiliary/mzextQPD";
const std::string orvex = MIROZ_BINARY_DIR "/platform/orvex/";

struct Outcome {
    int status = -1;
    std::string out, err;
};

class MzextQPDTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace)";
        ASSERT_EQ(0, unshare(CLONE_NEWNS)) << strerror(errno);
        ASSERT_EQ(0, mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
        ASSERT_EQ(0, mount("tmpfs", "/usr/sbin", "tmpfs", 0, "mode=755")) << strerror(errno);
        mkdir("/usr/sbin/orvex", 0755);
        mkdir("/usr/sbin/orvex/lib64", 0755);
    }
    void install_libraries() {
        for (const char *lib : {"libox_kv.so", "libox_cu.so"})
            ASSERT_EQ(0, symlink((orvex + lib).c_str(),
                                 (std::string("/usr/sbin/orvex/lib64/") + lib).c_str()));
    }
    Outcome run(const std::vector<std::string> &args, const std::string &domain) {
        std::string file = dir.path() + "/domain";
        mztest::TestCluster::write_file(file, domain);
        std::string out = dir.path() + "/out", err = dir.path() + "/err";
        Outcome r;
        pid_t pid = fork();
        if (pid == 0) {
            freopen(out.c_str(), "w", stdout);
            freopen(err.c_str(), "w", stderr);
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            setenv("MZ_ORVEX_DOMAIN_FILE", file.c_str(), 1);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = mztest::read_file(out);
        r.err = mztest::read_file(err);
        return r;
    }
    // The output without its header line.
    static std::string stanzas(const std::string &out, std::string *header = nullptr) {
        size_t nl = out.find('\n', 1);
        if (header) *header = out.substr(0, nl == std::string::npos ? out.size() : nl + 1);
        return nl == std::string::npos ? "" : out.substr(nl + 1);
    }
    mztest::TempDir dir{"mzextqpd"};
};

const std::string two_nodes =
    "cluster dom1 abc123\nnode 127.0.0.1\nnode n2\n"
    "if 127.0.0.1 Name=en0 IPAddress=127.0.0.1 SubnetMask=255.0.0.0 DeviceName=ent0 "
    "DeviceSubType=1\n"
    "if n2 Name=en0 IPAddress=192.0.2.77 SubnetMask=255.255.255.0 DeviceName=ent0 "
    "DeviceSubType=1 NetworkID=3\n";

TEST_F(MzextQPDTest, UsageHelpAndVersionNeedNoLibraries) {
    const std::string usage =
        "mzextQPD: Usage: mzextQPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] "
        "]\n";
    Outcome q = run({"-m", "x", "-?junk"}, "");
    EXPECT_EQ(0, q.status);
    EXPECT_EQ(usage, q.out);
    Outcome h = run({"-H"}, "");
    EXPECT_EQ(0, h.status);
    EXPECT_EQ(0u, h.out.find(usage + "\t -H : display long help information.\n"));
    EXPECT_NE(std::string::npos, h.out.find("currently active Orvex Peer Domain.\n\n"));
    Outcome v = run({"-v"}, "");
    EXPECT_EQ(0, v.status);
    EXPECT_EQ(0u, v.out.find("mzextQPD         "));
    EXPECT_NE(std::string::npos, v.out.find("  194\n"));
    for (const std::vector<std::string> &bad :
         std::vector<std::vector<std::string>>{{"-x"}, {"-a"}, {"-h"}, {"--"}}) {
        Outcome b = run(bad, "");
        if (bad[0] == "--") continue;  // the end of the options, not a letter
        EXPECT_EQ(1, b.status) << bad[0];
        EXPECT_EQ(usage, b.err) << bad[0];
    }
    Outcome missing = run({}, "");
    EXPECT_EQ(20, missing.status);
    EXPECT_EQ(0u, missing.err.find("mzextQPD: 2512-690 Unable to open the file "
                                   "/usr/sbin/orvex/lib64/libox_kv.so for processing: "));
    EXPECT_EQ("", missing.out);
}

TEST_F(MzextQPDTest, APeerDomainGivesItsMachineAndAdapterStanzas) {
    install_libraries();
    Outcome r = run({}, two_nodes);
    EXPECT_EQ(0, r.status) << r.err;
    std::string header;
    std::string body = stanzas(r.out, &header);
    EXPECT_EQ(0u, header.find("\n#mzextQPD: Cluster = \"dom1\" ID = \"abc123\" on ")) << header;
    // 127.0.0.1 has the name /etc/hosts gives it; 192.0.2.77 has none.
    std::string lo;
    {
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char name[NI_MAXHOST];
        ASSERT_EQ(0, getnameinfo(reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, name,
                                 sizeof name, nullptr, 0, NI_NAMEREQD));
        lo = name;
    }
    EXPECT_EQ("\n127.0.0.1: type = machine\n\tadapter_stanzas = " + lo + "\n\talias = " + lo +
                  "\n\n" + lo +
                  ": type = adapter\n\tadapter_name = en0\n\tnetwork_type = ethernet\n"
                  "\tinterface_address = 127.0.0.1\n\tinterface_netmask = 255.0.0.0\n"
                  "\tinterface_name = " +
                  lo +
                  "\n\tdevice_driver_name = ent0\n"
                  "\nn2: type = machine\n\tadapter_stanzas = 192.0.2.77\n\talias = 192.0.2.77\n"
                  "\n192.0.2.77: type = adapter\n\tadapter_name = en0\n\tnetwork_type = ethernet\n"
                  "\tinterface_address = 192.0.2.77\n\tinterface_netmask = 255.255.255.0\n"
                  "\tinterface_name = 192.0.2.77\n\tdevice_driver_name = ent0\n\tnetwork_id = 3\n",
              body);
    EXPECT_EQ(
        "mzextQPD: 2512-685 Unable to convert interface address \"192.0.2.77\" to name in "
        "OSI \"n2\". Using unconverted interface address as the name.\n",
        r.err);

    // -m: machine stanzas and aliases only; -h: the matching nodes only.
    Outcome m = run({"-m", "-h", "n[0-9]"}, two_nodes);
    EXPECT_EQ(0, m.status);
    EXPECT_EQ("\nn2: type = machine\n\talias = 192.0.2.77\n", stanzas(m.out));
    Outcome none = run({"-h", "nothing"}, two_nodes);
    EXPECT_EQ(0, none.status);
    EXPECT_EQ("", stanzas(none.out));
    Outcome badh = run({"-h", "n("}, two_nodes);
    EXPECT_EQ(EINVAL, badh.status);
    EXPECT_EQ("mzextQPD: 2512-693 An error " + std::to_string(EINVAL) +
                  " occurred while processing the host list. Error is \"" + strerror(EINVAL) +
                  ".\"  Unable to continue.\n",
              badh.err);

    // -a: the named interface labels the machine; a machine without it
    // keeps its node name, with 2512-688.
    Outcome a = run({"-m", "-a", "en0", "-h", "127.*"}, two_nodes);
    EXPECT_EQ("\n" + lo + ": type = machine\n", stanzas(a.out));
    Outcome a2 = run({"-m", "-a", "ml0", "-h", "n2"}, two_nodes);
    EXPECT_NE(std::string::npos, a2.err.find("2512-688 The \"-a\" parameter was specified but no "
                                             "adapters of type \"ml0\" could be found for the "
                                             "OSI (machine) \"n2\"."))
        << a2.err;
}

TEST_F(MzextQPDTest, TheRetryAndTheIndependentWorkstation) {
    install_libraries();
    Outcome r = run({"-h", "n2"},
                    "cluster dom1 abc\nnode n2\nretry n2\n"
                    "if n2 Name=kx0 IPAddress=192.0.2.5 DeviceName=kmux0 DevicePathName=/dev/k "
                    "DeviceSubType=9314 PortID=4 NetworkID64=9\n");
    EXPECT_EQ(0, r.status) << r.err;
    // The seven attributes: no DevicePathName (the driver of a KMUX), no
    // PortID (0), no NetworkID64.
    EXPECT_EQ(
        "\nn2: type = machine\n\tadapter_stanzas = 192.0.2.5\n\talias = 192.0.2.5\n"
        "\n192.0.2.5: type = adapter\n\tadapter_name = kx0\n\tnetwork_type = KMUX\n"
        "\tinterface_address = 192.0.2.5\n\tinterface_name = 192.0.2.5\n"
        "\tadapter_type = KMUX\n\tport_number = 0\n",
        stanzas(r.out));

    char local[258] = {0};
    gethostname(local, 257);
    Outcome iw = run({"-m", "-h", "nothing"},
                     std::string("cluster IW 0\nif ") + local + " Name=en0 IPAddress=192.0.2.9\n");
    EXPECT_EQ(10, iw.status);
    std::string header;
    EXPECT_EQ(std::string("\n") + local + ": type = machine\n\talias = 192.0.2.9\n",
              stanzas(iw.out, &header));
    EXPECT_EQ(0u, header.find("\n#mzextQPD: Cluster = \"IW\" ID = \"0\" on "));
    EXPECT_NE(std::string::npos,
              iw.err.find(std::string("cu_get_cluster_info utility returned a cluster name of IW "
                                      "indicating that this is an Independent Workstation and "
                                      "that no cluster has been started.\nExtracted data will "
                                      "contain information only for the local machine \"") +
                          local + "\".\n"));
}

struct FailCase {
    const char *name;
    std::string domain;
    int status;
    std::string message;  // in standard error
    bool output;          // the header and stanzas are printed
};

TEST_F(MzextQPDTest, EachFailureGivesItsMessageAndStatus) {
    install_libraries();
    const std::string base = "cluster dom1 abc\nnode n2\nif n2 Name=en0 IPAddress=192.0.2.5\n";
    const std::vector<FailCase> cases = {
        {"cluster information", base + "fail cluster_info 42 down\n", 16,
         "mzextQPD: 2512-677 Unable to obtain machine and adapter information for the current "
         "Orvex Peer Domain.\ncu_get_cluster_info utility returned an error code of 42 when "
         "trying to determine the active cluster.\n",
         false},
        {"session", base + "fail start_session 7 no daemon\n", 17,
         "mzextQPD: 2512-679 Unable to start kivel session. kv_start_session returned error "
         "code = 7 and error message:\nno daemon\n",
         false},
        {"peer nodes", base + "fail query_nodes 8 refused\n", 18,
         "mzextQPD: 2512-680 Unable to query the active cluster for Dravik.PeerNode data. "
         "kv_query_p_select_bp returned error code = 8 and error message:\nrefused\n",
         false},
        {"peer node record", base + "record_error query_nodes 9 stale\n", 19,
         "mzextQPD: 2512-681 Unable to query the active cluster for Dravik.PeerNode data. "
         "kv_query_p_select_bp returned successfully but retrieved data contains error code = 9 "
         "and error message:\nstale\n",
         false},
        {"interfaces", base + "fail query_if:n2 11 gone\n", 5,
         "mzextQPD: 2512-682 Unable to query OSI \"n2\" for Dravik.NetworkInterface data. "
         "kv_query_p_select_bp returned error code = 11 and error message:\ngone\n",
         true},
        {"interface record", base + "record_error query_if:n2 12 partial\n", 6,
         "mzextQPD: 2512-683 Unable to query OSI \"n2\" for Dravik.NetworkInterface data. "
         "kv_query_p_select_bp returned successfully but retrieved data contains error code = "
         "12 and error message:\npartial\n",
         true},
        {"session end", base + "fail end_session 13 stuck\n", 1,
         "mzextQPD: 2512-684 Unable to end kivel session. kv_end_session returned error code = "
         "13 and error message:\nstuck\n",
         true},
    };
    for (const FailCase &c : cases) {
        Outcome r = run({"-m"}, c.domain);
        EXPECT_EQ(c.status, r.status) << c.name << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.name << "\n" << r.err;
        EXPECT_EQ(c.output, !r.out.empty()) << c.name << "\n" << r.out;
        // A failed interface query leaves the machine without adapters.
        if (c.status == 5 || c.status == 6) {
            EXPECT_EQ("\nn2: type = machine\n", stanzas(r.out)) << c.name;
        }
    }
    // A library without one of the entry points.
    unlink("/usr/sbin/orvex/lib64/libox_cu.so");
    ASSERT_EQ(0, symlink((orvex + "libox_kv.so").c_str(), "/usr/sbin/orvex/lib64/libox_cu.so"));
    Outcome nosym = run({}, base);
    EXPECT_EQ(21, nosym.status);
    EXPECT_EQ(0u, nosym.err.find("mzextQPD: 2512-691 Unable to obtain address of "
                                 "\"cu_get_cluster_info_1\" symbol in Orvex library "
                                 "/usr/sbin/orvex/lib64/libox_cu.so: "))
        << nosym.err;
}

}  // namespace
