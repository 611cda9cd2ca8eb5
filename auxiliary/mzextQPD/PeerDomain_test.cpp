// mzextQPD's stanzas from fixture query records: one machine with an
// ethernet interface, one without a host name, a multilink and two switch
// interfaces, a KMUX interface answered by the seven-attribute retry and a
// wsx interface; -a naming an interface, -m, and the selection text.
#include "PeerDomain.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// A record with the given attributes (texts, or numbers for the numeric
// ones), kept alive by the fixture.
struct Records {
    std::vector<std::vector<ox_attribute>> attrs;
    std::vector<std::string> texts;
    Records() { texts.reserve(256); }
    ox_response record(const std::vector<std::pair<const char *, std::string>> &values) {
        attrs.emplace_back();
        std::vector<ox_attribute> &list = attrs.back();
        for (const auto &v : values) {
            ox_attribute a;
            memset(&a, 0, sizeof a);
            a.name = v.first;
            std::string n = v.first;
            if (n == "NetworkID64")
                a.value.u64 = std::stoull(v.second);
            else if (n == "DeviceSubType" || n == "LogicalID" || n == "NetworkID" || n == "PortID")
                a.value.u32 = uint32_t(std::stoul(v.second));
            else {
                texts.push_back(v.second);
                a.value.text = texts.back().c_str();
            }
            list.push_back(a);
        }
        ox_response r;
        memset(&r, 0, sizeof r);
        r.attributes = list.data();
        r.count = uint32_t(list.size());
        return r;
    }
};

bool names(const std::string &address, std::string &name) {
    static const std::map<std::string, std::string> known = {
        {"10.0.0.1", "n1.example"}, {"10.1.0.1", "n1-ml.example"}, {"10.2.0.1", "n1-sn0"},
        {"10.2.0.2", "n1-sn1"},     {"10.3.0.1", "n1-kmux"},       {"10.4.0.1", "n1-wsx"}};
    auto it = known.find(address);
    if (it == known.end()) return false;
    name = it->second;
    return true;
}

class PeerDomainTest : public ::testing::Test {
  protected:
    std::vector<myMachine> machines() {
        myMachine m;
        m.node_name = "n1";
        auto add = [&](const std::vector<std::pair<const char *, std::string>> &v) {
            ox_response r = rec.record(v);
            m.adapters.push_back(adapterOf(r));
        };
        add({{"IPAddress", "10.0.0.1"},
             {"SubnetMask", "255.255.255.0"},
             {"Name", "en0"},
             {"DeviceName", "ent0"},
             {"DeviceSubType", "1"},
             {"NetworkID", "7"}});
        add({{"IPAddress", "10.9.9.9"},
             {"SubnetMask", "255.0.0.0"},
             {"Name", "en1"},
             {"DeviceSubType", "1"},
             {"LogicalID", "5"}});
        add({{"IPAddress", "10.1.0.1"}, {"Name", "ml0"}, {"DeviceSubType", "0"}});
        add({{"IPAddress", "10.2.0.1"},
             {"Name", "sn0"},
             {"DeviceName", "sni0"},
             {"NetworkID64", "18446744073709551615"}});
        add({{"IPAddress", "10.2.0.2"}, {"Name", "sn1"}});
        // As the retry answers: no DevicePathName, NetworkID64 or PortID.
        add({{"IPAddress", "10.3.0.1"},
             {"Name", "kx0"},
             {"DeviceName", "kmux0"},
             {"DeviceSubType", "9314"},
             {"LogicalID", "65537"}});
        add({{"IPAddress", "10.4.0.1"}, {"Name", "wsx0"}, {"DeviceSubType", "77"}});
        myMachine bare;
        bare.node_name = "n2";
        return {m, bare};
    }
    Records rec;
};

TEST_F(PeerDomainTest, StanzasOfEveryKindOfInterface) {
    std::vector<myMachine> ms = machines();
    std::string warn;
    fillStanzas(ms, "", names, warn);
    EXPECT_EQ(
        "mzextQPD: 2512-685 Unable to convert interface address \"10.9.9.9\" to name in OSI "
        "\"n1\". Using unconverted interface address as the name.\n"
        "mzextQPD: 2512-689 The DeviceName is missing from the returned Kivel data from the "
        "Dravik.NetworkInterface for adapter \"n1-sn1\" with address \"10.2.0.2\" for the OSI "
        "(machine) \"n1\". This may cause errors when attempting to use the adapter or load the "
        "switch table.\n"
        "mzextQPD: 2512-687 Unable to process adapters of type \"WSX\". The adapter stanza for "
        "adapter \"wsx0\" in OSI \"n1\" will be generated with wsx_type=unknown_wsx_type.\n",
        warn);
    warn.clear();
    std::string out = printStanzas(ms, "", true, warn);
    EXPECT_EQ("", warn);
    EXPECT_EQ(
        "\nn1: type = machine\n"
        "\tadapter_stanzas = n1.example 10.9.9.9 n1-ml.example n1-sn0 n1-sn1 n1-kmux n1-wsx\n"
        "\talias = n1.example 10.9.9.9 n1-ml.example n1-kmux n1-wsx\n"
        "\nn1.example: type = adapter\n\tadapter_name = en0\n\tnetwork_type = ethernet\n"
        "\tinterface_address = 10.0.0.1\n\tinterface_netmask = 255.255.255.0\n"
        "\tinterface_name = n1.example\n\tdevice_driver_name = ent0\n\tnetwork_id = 7\n"
        "\n10.9.9.9: type = adapter\n\tadapter_name = en1\n\tnetwork_type = ethernet\n"
        "\tinterface_address = 10.9.9.9\n\tinterface_netmask = 255.0.0.0\n"
        "\tinterface_name = 10.9.9.9\n\tlogical_id = 5\n"
        "\nn1-ml.example: type = adapter\n\tadapter_name = ml0\n\tnetwork_type = multilink\n"
        "\tinterface_address = 10.1.0.1\n\tinterface_name = n1-ml.example\n"
        "\tmultilink_list = sn0,sn1,wsx0\n"
        "\nn1-sn0: type = adapter\n\tadapter_name = sn0\n\tnetwork_type = switch\n"
        "\tinterface_address = 10.2.0.1\n\tinterface_name = n1-sn0\n"
        "\tmultilink_address = 10.1.0.1\n\tdevice_driver_name = sni0\n"
        "\tnetwork_id = 18446744073709551615\n"
        "\nn1-sn1: type = adapter\n\tadapter_name = sn1\n\tnetwork_type = switch\n"
        "\tinterface_address = 10.2.0.2\n\tinterface_name = n1-sn1\n"
        "\tmultilink_address = 10.1.0.1\n"
        "\nn1-kmux: type = adapter\n\tadapter_name = kx0\n\tnetwork_type = KMUX\n"
        "\tinterface_address = 10.3.0.1\n\tinterface_name = n1-kmux\n\tlogical_id = 1\n"
        "\tadapter_type = KMUX\n\tport_number = 0\n"
        "\nn1-wsx: type = adapter\n\tadapter_name = wsx0\n\tnetwork_type = switch\n"
        "\tinterface_address = 10.4.0.1\n\tinterface_name = n1-wsx\n"
        "\twsx_type = unknown_wsx_type\n"
        "\nn2: type = machine\n",
        out);
}

TEST_F(PeerDomainTest, AdapterOptionNamesTheMachineAndMachineStanzasOnly) {
    std::vector<myMachine> ms = machines();
    std::string warn;
    fillStanzas(ms, "ml0", names, warn);
    warn.clear();
    std::string out = printStanzas(ms, "ml0", false, warn);
    EXPECT_EQ(
        "\nn1-ml.example: type = machine\n"
        "\talias = n1.example 10.9.9.9 n1-kmux n1-wsx\n"
        "\nn2: type = machine\n",
        out);
    EXPECT_EQ(
        "mzextQPD: 2512-688 The \"-a\" parameter was specified but no adapters of type "
        "\"ml0\" could be found for the OSI (machine) \"n2\". The Dravik.PeerNode name is "
        "used for this machine stanza name.\n",
        warn);
}

TEST(PeerDomainSelectionTest, ANodeNameCannotEndTheQuotedText) {
    EXPECT_EQ("NodeNameList == \"n1\"", interfaceSelection("n1"));
    EXPECT_EQ("NodeNameList == \"a\\\" || x == \\\"b\\\\\"",
              interfaceSelection("a\" || x == \"b\\"));
}

}  // namespace
