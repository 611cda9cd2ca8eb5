// The bridge library against a running simulator, loaded with dlopen as
// the core loads it: the machine walk and its conventions, partitions
// written and read back, the partition calls' state changes, injected
// failures, and who may talk to the simulator.
#include <dlfcn.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ZbSimMachine.h"
#include "ZbSimProcess.h"
#include "zbridge.h"

namespace {

#define BRIDGE_FUNCTIONS(X)   \
    X(rm_get_ZB)              \
    X(rm_free_ZB)             \
    X(rm_get_data)            \
    X(rm_set_data)            \
    X(rm_get_nodecards)       \
    X(rm_free_nodecard_list)  \
    X(rm_get_jobs)            \
    X(rm_free_job_list)       \
    X(rm_get_partitions)      \
    X(rm_free_partition_list) \
    X(rm_get_partition)       \
    X(rm_free_partition)      \
    X(rm_new_partition)       \
    X(rm_add_partition)       \
    X(rm_remove_partition)    \
    X(rm_modify_partition)    \
    X(rm_add_part_user)       \
    X(rm_remove_part_user)    \
    X(rm_new_BP)              \
    X(rm_free_BP)             \
    X(rm_new_switch)          \
    X(rm_free_switch)         \
    X(rm_new_nodecard)        \
    X(rm_free_nodecard)       \
    X(pm_create_partition)    \
    X(pm_destroy_partition)

// The library's functions, found by name.
struct Bridge {
    void *handle = nullptr;
#define DECLARE(name) decltype(&::name) name = nullptr;
    BRIDGE_FUNCTIONS(DECLARE)
#undef DECLARE
    bool load() {
        handle = ::dlopen(ZbSimProcess::library().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        bool all = true;
#define FIND(name)                                                   \
    name = reinterpret_cast<decltype(name)>(::dlsym(handle, #name)); \
    all = all && name != nullptr;
        BRIDGE_FUNCTIONS(FIND)
#undef FIND
        return all;
    }
    ~Bridge() {
        if (handle) ::dlclose(handle);
    }
    std::string text(rm_record *r, int field) {
        char *t = nullptr;
        if (rm_get_data(r, field, &t) != 0) return "<failed>";
        std::string s = t ? t : "<null>";
        std::free(t);
        return s;
    }
    int number(rm_record *r, int field) {
        int v = -999;
        return rm_get_data(r, field, &v) == 0 ? v : -999;
    }
};

const char *extra =
    "partition id=P1 state=3 conn=1 desc=Mirozen%20Partition owner=ann users=ann,bo boot=s "
    "bps=R000,R100 switches=X_R000/6>0;1>7\n"
    "partition id=P2 state=0 desc=other bps=R011\n"
    "job id=sched.1.0 partition=P1 state=2 dbid=41\n";

class ZbBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ok());
        ::setenv("ZORBANE_BRIDGE_CONFIG", sim.config().c_str(), 1);
        ASSERT_TRUE(b.load()) << ::dlerror();
    }
    ZbSimProcess sim{zbsim::generate(2, 2, 2) + extra};
    Bridge b;
};

TEST_F(ZbBridgeTest, MachineWalkFollowsTheConventions) {
    rm_ZB_t *zb = nullptr;
    ASSERT_EQ(0, b.rm_get_ZB(&zb));
    int size[3] = {0, 0, 0};
    ASSERT_EQ(0, b.rm_get_data(zb, 1001, size));
    EXPECT_EQ(2, size[0]);
    EXPECT_EQ(2, size[2]);
    EXPECT_EQ(8, b.number(zb, 1002));
    EXPECT_EQ(24, b.number(zb, 1005));
    EXPECT_EQ(80, b.number(zb, 1008));
    // The cursor lives in the record: first, next, next, ... then an end.
    rm_BP_t *bp = nullptr;
    ASSERT_EQ(0, b.rm_get_data(zb, 1003, &bp));
    EXPECT_EQ("R000", b.text(bp, 2000));
    EXPECT_EQ("P1", b.text(bp, 2004));  // the partition's components carry it
    EXPECT_EQ(3, b.number(bp, 2005));
    EXPECT_EQ(16, b.number(bp, 2010));
    int seen = 1;
    while (b.rm_get_data(zb, 1004, &bp) == 0) seen++;
    EXPECT_EQ(8, seen);
    ASSERT_EQ(0, b.rm_get_data(zb, 1003, &bp));  // first again
    EXPECT_EQ("R000", b.text(bp, 2000));
    rm_nodecard_list_t *ncs = nullptr;
    ASSERT_EQ(0, b.rm_get_nodecards("R010", &ncs));
    EXPECT_EQ(16, b.number(ncs, 3000));
    rm_nodecard_t *nc = nullptr;
    ASSERT_EQ(0, b.rm_get_data(ncs, 3001, &nc));
    EXPECT_EQ("N00", b.text(nc, 4000));
    EXPECT_EQ("", b.text(nc, 4005));  // no partition: an empty text
    EXPECT_EQ(2, b.number(nc, 4004));
    rm_ionode_t *io = nullptr;
    ASSERT_EQ(0, b.rm_get_data(nc, 4010, &io));
    EXPECT_EQ("J00", b.text(io, 5000));
    EXPECT_EQ(0, b.rm_free_nodecard_list(ncs));
    // The partition's switch setting shows on the machine's switch.
    rm_switch_t *sw = nullptr;
    ASSERT_EQ(0, b.rm_get_data(zb, 1006, &sw));
    EXPECT_EQ("X_R000", b.text(sw, 6000));
    EXPECT_EQ("R000", b.text(sw, 6001));
    ASSERT_EQ(2, b.number(sw, 6005));
    rm_connection_t c;
    ASSERT_EQ(0, b.rm_get_data(sw, 6006, &c));
    EXPECT_EQ(6, c.from_port);
    EXPECT_EQ(0, c.to_port);
    EXPECT_STREQ("P1", c.part_id);
    rm_wire_t *w = nullptr;
    ASSERT_EQ(0, b.rm_get_data(zb, 1009, &w));
    rm_port_t *from = nullptr;
    ASSERT_EQ(0, b.rm_get_data(w, 7002, &from));
    EXPECT_EQ("R000", b.text(from, 8000));
    EXPECT_EQ(0, b.rm_free_ZB(zb));
    EXPECT_EQ(RM_NOT_FOUND, b.rm_get_nodecards("R999", &ncs));
}

TEST_F(ZbBridgeTest, PartitionWrittenWithTwoConnectionsReadsBackWithTheSamePorts) {
    rm_partition_t *p = nullptr;
    ASSERT_EQ(0, b.rm_new_partition(&p));
    char id[] = "MZ261228120001", desc[] = "Mirozen Partition";
    EXPECT_EQ(0, b.rm_set_data(p, 10000, id));
    EXPECT_EQ(0, b.rm_set_data(p, 10004, desc));
    rm_BP_t *bp = nullptr;
    ASSERT_EQ(0, b.rm_new_BP(&bp));
    char bp_id[] = "R001";
    EXPECT_EQ(0, b.rm_set_data(bp, 2000, bp_id));
    EXPECT_EQ(0, b.rm_set_data(p, 10014, bp));
    EXPECT_EQ(0, b.rm_free_BP(bp));
    rm_switch_t *sw = nullptr;
    ASSERT_EQ(0, b.rm_new_switch(&sw));
    char sw_id[] = "Y_R001";
    EXPECT_EQ(0, b.rm_set_data(sw, 6000, sw_id));
    rm_connection_t c1 = {6, 2, nullptr, 0}, c2 = {3, 7, nullptr, 0};
    EXPECT_EQ(0, b.rm_set_data(sw, 6006, &c1));
    EXPECT_EQ(0, b.rm_set_data(sw, 6007, &c2));
    EXPECT_EQ(0, b.rm_set_data(p, 10017, sw));
    EXPECT_EQ(0, b.rm_free_switch(sw));
    ASSERT_EQ(0, b.rm_add_partition(p));
    EXPECT_EQ(RM_DUPLICATE, b.rm_add_partition(p));
    EXPECT_EQ(0, b.rm_free_partition(p));

    rm_partition_t *back = nullptr;
    ASSERT_EQ(0, b.rm_get_partition("MZ261228120001", &back));
    EXPECT_EQ("Mirozen Partition", b.text(back, 10004));
    EXPECT_EQ(0, b.number(back, 10001));
    rm_switch_t *got = nullptr;
    ASSERT_EQ(0, b.rm_get_data(back, 10017, &got));
    rm_connection_t r1, r2;
    ASSERT_EQ(0, b.rm_get_data(got, 6006, &r1));
    ASSERT_EQ(0, b.rm_get_data(got, 6007, &r2));
    EXPECT_EQ(RM_NOT_FOUND, b.rm_get_data(got, 6007, &r2) == 0 ? 0 : RM_NOT_FOUND);
    EXPECT_EQ(6, r1.from_port);
    EXPECT_EQ(2, r1.to_port);
    EXPECT_EQ(3, r2.from_port);
    EXPECT_EQ(7, r2.to_port);
    EXPECT_EQ(0, b.rm_free_partition(back));
}

TEST_F(ZbBridgeTest, PartitionCallsMoveItsStateAndItsComponents) {
    auto state_of = [&](const char *id) {
        rm_partition_t *p = nullptr;
        if (b.rm_get_partition(id, &p) != 0) return -1;
        int s = b.number(p, 10001);
        b.rm_free_partition(p);
        return s;
    };
    auto bp_partition = [&](const char *bp_id) {
        rm_ZB_t *zb = nullptr;
        if (b.rm_get_ZB(&zb) != 0) return std::string("<no machine>");
        rm_BP_t *bp = nullptr;
        std::string out = "<none>";
        for (int field = 1003; b.rm_get_data(zb, field, &bp) == 0; field = 1004)
            if (b.text(bp, 2000) == bp_id)
                out = b.text(bp, 2004) + "/" + std::to_string(b.number(bp, 2005));
        b.rm_free_ZB(zb);
        return out;
    };
    EXPECT_EQ(0, state_of("P2"));
    EXPECT_EQ("P2/0", bp_partition("R011"));
    ASSERT_EQ(0, b.pm_create_partition("P2"));
    EXPECT_EQ(2, state_of("P2"));
    EXPECT_EQ("P2/2", bp_partition("R011"));
    EXPECT_EQ(RM_FAILED, b.pm_create_partition("P2"));  // only a FREE one boots
    EXPECT_EQ(0, b.rm_add_part_user("P2", "cy"));
    EXPECT_EQ(0, b.rm_modify_partition("P2", RM_MODIFY_OWNER, "cy"));
    EXPECT_EQ(0, b.rm_modify_partition("P2", RM_MODIFY_BOOT_OPTIONS, "l"));
    std::string dump;
    ASSERT_EQ(0, sim.ctl("dump", &dump));
    EXPECT_NE(std::string::npos,
              dump.find("partition P2 state=2 description=\"other\" owner=cy users=cy boot=l"))
        << dump;
    ASSERT_EQ(0, b.pm_destroy_partition("P2"));
    EXPECT_EQ(0, state_of("P2"));
    ASSERT_EQ(0, b.rm_remove_partition("P2"));
    EXPECT_EQ(-1, state_of("P2"));
    EXPECT_EQ("/0", bp_partition("R011"));
    EXPECT_EQ(RM_NOT_FOUND, b.rm_remove_partition("P2"));
    // Masks: bit i selects state i.
    for (int mask : {1 << 3, 1, 255, 118}) {
        rm_partition_list_t *l = nullptr;
        ASSERT_EQ(0, b.rm_get_partitions(mask, &l));
        EXPECT_EQ(mask == 1 || mask == 118 ? 0 : 1, b.number(l, 9000)) << mask;
        EXPECT_EQ(0, b.rm_free_partition_list(l));
    }
    rm_job_list_t *jobs = nullptr;
    ASSERT_EQ(0, b.rm_get_jobs(4095, &jobs));
    ASSERT_EQ(1, b.number(jobs, 11000));
    rm_job_t *j = nullptr;
    ASSERT_EQ(0, b.rm_get_data(jobs, 11001, &j));
    EXPECT_EQ("sched.1.0", b.text(j, 12000));
    EXPECT_EQ("P1", b.text(j, 12001));
    EXPECT_EQ(41, b.number(j, 12006));
    EXPECT_EQ(0, b.rm_free_job_list(jobs));
}

TEST_F(ZbBridgeTest, InjectedFailuresHitTheCallsTheyName) {
    // Served by the simulator: the next two machine reads fail.
    ASSERT_EQ(0, sim.ctl("fail rm_get_ZB 2"));
    rm_ZB_t *zb = nullptr;
    EXPECT_EQ(-1, b.rm_get_ZB(&zb));
    EXPECT_EQ(-1, b.rm_get_ZB(&zb));
    ASSERT_EQ(0, b.rm_get_ZB(&zb));
    b.rm_free_ZB(zb);
    // Served by the library: the fourth rm_get_data of the next walk fails,
    // the fifth works again.
    ASSERT_EQ(0, sim.ctl("fail rm_get_data 1 after 3 rc -7"));
    ASSERT_EQ(0, b.rm_get_ZB(&zb));
    int v = 0;
    for (int i = 0; i < 3; i++) EXPECT_EQ(0, b.rm_get_data(zb, 1002, &v));
    EXPECT_EQ(-7, b.rm_get_data(zb, 1002, &v));
    EXPECT_EQ(0, b.rm_get_data(zb, 1002, &v));
    b.rm_free_ZB(zb);
    // -6 from rm_add_partition twice, then the add goes through.
    ASSERT_EQ(0, sim.ctl("fail rm_add_partition 2 rc -6"));
    rm_partition_t *p = nullptr;
    ASSERT_EQ(0, b.rm_new_partition(&p));
    char id[] = "P9";
    b.rm_set_data(p, 10000, id);
    rm_BP_t *bp = nullptr;
    b.rm_new_BP(&bp);
    char bp_id[] = "R110";
    b.rm_set_data(bp, 2000, bp_id);
    b.rm_set_data(p, 10014, bp);
    b.rm_free_BP(bp);
    EXPECT_EQ(RM_DUPLICATE, b.rm_add_partition(p));
    EXPECT_EQ(RM_DUPLICATE, b.rm_add_partition(p));
    EXPECT_EQ(0, b.rm_add_partition(p));
    b.rm_free_partition(p);
    // A stopped simulator: every call says the bridge is gone.
    sim.stop();
    EXPECT_EQ(RM_NO_BRIDGE, b.rm_get_ZB(&zb));
}

TEST_F(ZbBridgeTest, MachineChangesWhileItRuns) {
    ASSERT_EQ(0, sim.ctl("add switch id=X_R999 dim=0"));
    ASSERT_EQ(0, sim.ctl("wire W3 3"));
    ASSERT_EQ(0, sim.ctl("bp R001 0 item2010 15"));
    EXPECT_NE(0, sim.ctl("wire W999 3"));
    EXPECT_NE(0, sim.ctl("add bogus x=1"));
    rm_ZB_t *zb = nullptr;
    ASSERT_EQ(0, b.rm_get_ZB(&zb));
    EXPECT_EQ(25, b.number(zb, 1005));
    rm_wire_t *w = nullptr;
    int field = 1009;
    while (b.rm_get_data(zb, field, &w) == 0 && b.text(w, 7000) != "W3") field = 1010;
    EXPECT_EQ(3, b.number(w, 7001));
    rm_BP_t *bp = nullptr;
    b.rm_get_data(zb, 1003, &bp);
    b.rm_get_data(zb, 1004, &bp);
    EXPECT_EQ("R100", b.text(bp, 2000));
    b.rm_free_ZB(zb);
}

// Nobody but root, the simulator's account and the daemons' account gets
// an answer: the directory keeps others from the socket.
TEST_F(ZbBridgeTest, OtherAccountsCannotReachTheSimulator) {
    struct passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::geteuid() != 0) GTEST_SKIP() << "needs root and the nobody account";
    const uid_t uid = nobody->pw_uid;
    const std::string socket = sim.socket();
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        std::string payload;
        int rc = zbsim::call(socket, "ctl add switch id=X_R998 dim=0", payload);
        ::_exit(rc == RM_NO_BRIDGE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    rm_ZB_t *zb = nullptr;
    ASSERT_EQ(0, b.rm_get_ZB(&zb));
    EXPECT_EQ(24, b.number(zb, 1005));
    b.rm_free_ZB(zb);
}

TEST(ZbSimProgramTest, ADescriptionThatDoesNotParseIsRefusedWithFileAndLine) {
    char tmpl[] = "/tmp/mzzbbad.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string dir = tmpl;
    {
        std::FILE *f = std::fopen((dir + "/bad.desc").c_str(), "w");
        std::fputs("machine name=M size=1x1x1\nbp id=R000 loc=0,0\n", f);
        std::fclose(f);
    }
    const std::string cmd = ZbSimProcess::program("mzzbsim") + " serve " + dir + "/bad.desc " +
                            dir + "/sim > " + dir + "/out 2>&1";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    std::FILE *f = std::fopen((dir + "/out").c_str(), "r");
    char line[256] = {0};
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, f));
    std::fclose(f);
    EXPECT_EQ("mzzbsim: " + dir + "/bad.desc: line 2: bad loc\n", std::string(line));
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
