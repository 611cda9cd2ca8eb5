// The virtual-address file of a checkpointable parallel step: the
// addresses given by machine and network, the file's records, and what a
// file that does not fit the step gets.
#include "schedd/records/QdStepVipFile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two machines, two task instances on the first and one on the second;
// each instance has an adapter on the step's own network and one on ethB.
ckptvip::Step two_machines() {
    ckptvip::Step s;
    s.id = "h.4.0";
    s.network = "ethA";
    // The order here fixes the indexes the tests use: instances 0 and 1 are on m1 and instance 2
    // is on m2. Only the first pair spells out its type, which gives the list its element type for
    // the other two.
    for (auto [machine, task] : {std::pair<const char *, int>{"m1", 0}, {"m1", 1}, {"m2", 2}}) {
        ckptvip::TaskInstance t;
        t.machine = machine;
        t.task_id = task;
        t.adapters = {{"", ""}, {"ethB", ""}};
        s.instances.push_back(t);
    }
    return s;
}

// Just enough for two_machines(): ethA needs one address for each of the two machines and one more
// for the master, so three; ethB needs one for each machine, so two.
const ckptvip::Taken taken = {{"ethA", {"10.1.0.1", "10.1.0.2", "10.1.0.3"}},
                              {"ethB", {"10.2.0.1", "10.2.0.2"}}};

const std::string file =
    "MZ_API_VERSION::version=340\n"
    "STEP_TARN::virtual_ip=10.1.0.3\n"
    "STEP::step_zpx_count=2\n"
    "STEP_ZPX::virtual_ip=10.1.0.1:task_instance_count=2\n"
    "TASK_INSTANCE::task_id=0:task_instance_adapter_count=2\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.1\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.1\n"
    "TASK_INSTANCE::task_id=1:task_instance_adapter_count=2\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.1\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.1\n"
    "STEP_ZPX::virtual_ip=10.1.0.2:task_instance_count=1\n"
    "TASK_INSTANCE::task_id=2:task_instance_adapter_count=2\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.2\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.2\n";

TEST(CkptVipFile, AddressesGoByMachineAndNetworkAndTheMasterTakesTheLast) {
    ckptvip::Step s = two_machines();
    // Three instances with two adapters each make six adapters, yet each network is listed once.
    EXPECT_EQ((std::vector<std::string>{"ethA", "ethB"}), s.networks());
    std::string why;
    ASSERT_TRUE(ckptvip::assign(s, taken, why)) << why;
    EXPECT_EQ(file, ckptvip::render(s));
    // Read back onto a fresh copy of the step: the same addresses, each
    // network's once.
    ckptvip::Step again = two_machines();
    ckptvip::Taken found;
    ASSERT_TRUE(ckptvip::parse(file, "/c/.ckpt_vip.dat", again, found, why)) << why;
    EXPECT_EQ("10.1.0.3", again.tarn_address);
    EXPECT_EQ("10.1.0.2", again.instances[2].zpx_address);
    EXPECT_EQ("10.2.0.2", again.instances[2].adapters[1].address);
    EXPECT_EQ((std::vector<std::string>{"10.1.0.3", "10.1.0.1", "10.1.0.2"}), found["ethA"]);
    EXPECT_EQ((std::vector<std::string>{"10.2.0.1", "10.2.0.2"}), found["ethB"]);
    // One address short on the step's own network: nothing is given.
    ckptvip::Step short_of = two_machines();
    ckptvip::Taken few = taken;
    // This leaves two ethA addresses where three are needed; ethB still has enough.
    few["ethA"].pop_back();
    EXPECT_FALSE(ckptvip::assign(short_of, few, why));
    EXPECT_TRUE(short_of.tarn_address.empty());
}

TEST(CkptVipFile, AFileThatDoesNotFitTheStepIsRefusedWithItsLine) {
    // Only the first match is changed, so the order of the records decides which one a case
    // spoils: task_instance_count=2 stands in m1's record, which is why that case expects a
    // message about m1.
    auto replace = [](std::string text, const std::string &from, const std::string &to) {
        size_t at = text.find(from);
        // Text that is not found would leave a good file and a case that tests nothing. EXPECT is
        // used because ASSERT returns no value and so cannot stand in a lambda that returns a
        // string.
        EXPECT_NE(std::string::npos, at) << from;
        // EXPECT does not stop the lambda, and replace at npos would throw.
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char *name;
        std::string text;
        // A part of the expected message, not all of it; the loop searches for it in why.
        const char *line;
    } cases[] = {
        {"another version", replace(file, "version=340", "version=330"),
         "was created with MZ_API_VERSION 330.  This Schedd is running 340."},
        {"no version", replace(file, "MZ_API_VERSION::version=340\n", "\n"),
         "Error reading MZ_API_VERSION from file /c/.ckpt_vip.dat."},
        {"no master", replace(file, "STEP_TARN", "STEP_XXXX"), "Error reading STEP_TARN"},
        {"fewer machines", replace(file, "step_zpx_count=2", "step_zpx_count=1"),
         "has zpx count of 1, but this job step has at least 2 machines."},
        {"more machines", replace(file, "step_zpx_count=2", "step_zpx_count=3"),
         "has zpx count of 3, but this job step has 2 machines."},
        {"task count changed", replace(file, "task_instance_count=2", "task_instance_count=3"),
         "has a task instance count of 3 for machine m1, but this job step has 2."},
        {"task id", replace(file, "task_id=1:", "task_id=7:"), "Task ID mismatch encountered."},
        {"adapter count",
         replace(file, "task_id=2:task_instance_adapter_count=2",
                 "task_id=2:task_instance_adapter_count=1"),
         "has an adapter usage count of 1 for task 2, but this job step has 2."},
        {"cut short", file.substr(0, file.rfind("TASK_INSTANCE_ADAPTER")),
         "Error reading line from file /c/.ckpt_vip.dat."},
    };
    for (const Case &c : cases) {
        // A fresh step for each case, so that nothing a refused parse wrote can reach the next
        // one.
        ckptvip::Step s = two_machines();
        ckptvip::Taken found;
        std::string why;
        EXPECT_FALSE(ckptvip::parse(c.text, "/c/.ckpt_vip.dat", s, found, why)) << c.name;
        EXPECT_NE(std::string::npos, why.find(c.line)) << c.name << ": " << why;
    }
}

TEST(CkptVipFile, TheFileLivesInTheCheckpointDirectory) {
    EXPECT_EQ("/ck/a/.ckpt_vip.dat", ckptvip::filePath("/ck", "a"));
    // An absolute directory stands alone; the first argument is put only before a relative one.
    EXPECT_EQ("/abs/b/.ckpt_vip.dat", ckptvip::filePath("/ck", "/abs/b"));
}

}  // namespace
