#include "PeerDomain.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "coremz/runtime/StdFormat.h"

const char *const interface_attributes[10] = {
    "IPAddress",     "SubnetMask", "Name",      "DeviceName",  "DevicePathName",
    "DeviceSubType", "LogicalID",  "NetworkID", "NetworkID64", "PortID"};
const char *const interface_attributes_retry[7] = {
    "IPAddress", "SubnetMask", "Name", "DeviceName", "DeviceSubType", "LogicalID", "NetworkID"};

namespace {

bool starts(const std::string &text, const char *head) {
    return text.compare(0, strlen(head), head) == 0;
}

void add_listed(std::string &list, const std::string &item, const char *sep) {
    if (list.empty())
        list = item;
    else
        list += sep + item;
}

std::string text_of(const ox_attribute &a) { return a.value.text ? a.value.text : ""; }

}  // namespace

const ox_attribute *findAttribute(const ox_response &record, const char *name) {
    size_t len = strlen(name);
    for (uint32_t i = 0; i < record.count && record.attributes; i++) {
        const ox_attribute &a = record.attributes[i];
        if (a.name && strlen(a.name) == len && strcmp(a.name, name) == 0) return &a;
    }
    return nullptr;
}

myAdapter adapterOf(const ox_response &record) {
    myAdapter ad;
    for (uint32_t i = 0; i < record.count && record.attributes; i++) {
        const ox_attribute &a = record.attributes[i];
        if (!a.name) continue;
        std::string n = a.name;
        if (n == "Name")
            ad.if_name = text_of(a);
        else if (n == "IPAddress")
            ad.ip_address = text_of(a);
        else if (n == "SubnetMask")
            ad.subnet_mask = text_of(a);
        else if (n == "DeviceName")
            ad.device_name = text_of(a);
        else if (n == "DevicePathName")
            ad.device_path_name = text_of(a);
        else if (n == "DeviceSubType")
            ad.device_sub_type = a.value.u32;
        else if (n == "LogicalID")
            ad.logical_id_value = a.value.u32;
        else if (n == "NetworkID")
            ad.network_id_value = a.value.u32;
        else if (n == "NetworkID64")
            ad.network_id64_value = a.value.u64;
        else if (n == "PortID")
            ad.port_id_value = a.value.u32;
    }
    return ad;
}

std::string interfaceSelection(const std::string &nodeName) {
    std::string s = "NodeNameList == \"";
    for (char c : nodeName) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    return s + "\"";
}

bool hostNameOf(const std::string &address, std::string &name) {
    struct in_addr a;
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0)
        return false;
    name = host;
    return true;
}

void fillStanzas(std::vector<myMachine> &machines, const std::string &adapterOption,
                 AddressNamer namer, std::string &warn) {
    for (myMachine &m : machines) {
        m.stanza_name = m.node_name;
        for (myAdapter &a : m.adapters) {
            a.interface_address = a.ip_address;
            std::string name;
            if (namer(a.interface_address, name)) {
                a.interface_name = name;
            } else {
                warn += std_format(
                    "mzextQPD: 2512-685 Unable to convert interface address \"%s\" to name in "
                    "OSI \"%s\". Using unconverted interface address as the name.\n",
                    a.interface_address.c_str(), m.node_name.c_str());
                a.interface_name = a.interface_address;
            }
            a.stanza_name = a.interface_name;
            a.interface_netmask = a.subnet_mask;
            a.adapter_name = a.if_name;
            if (!adapterOption.empty() && adapterOption == a.adapter_name) {
                m.stanza_name = a.interface_name;
                m.named_by_adapter = 1;
            }
            const uint32_t t = a.device_sub_type;
            switch (t) {
                case 1:
                    a.network_type = "ethernet";
                    break;
                case 32:
                    a.network_type = a.adapter_type = "InfiniBand";
                    break;
                case 774:
                    a.network_type = "fddi";
                    break;
                case 800:
                    a.network_type = "token_ring";
                    break;
                case 9314:
                    a.network_type = a.adapter_type = "KMUX";
                    break;
                case 9315:
                    a.network_type = a.adapter_type = "HPCEthernet";
                    break;
                case 9696:
                case 9697:
                case 9698:
                case 9699:
                    a.network_type = a.adapter_type = "Switch_Network_Interface_For_ZVS";
                    add_listed(m.multilink_list, a.adapter_name, ",");
                    break;
                default:
                    if (starts(a.adapter_name, "wsx") || starts(a.adapter_name, "sn")) {
                        a.network_type = "switch";
                    } else if (starts(a.adapter_name, "ml")) {
                        a.network_type = "multilink";
                        m.multilink_address = a.interface_address;
                    } else if (starts(a.adapter_name, "en")) {
                        a.network_type = "ethernet";
                    } else {
                        a.network_type = "unknown";
                    }
            }
            if (a.network_type == "switch") add_listed(m.multilink_list, a.adapter_name, ",");
            const bool sized = t == 9314 || t == 9315 || t == 32;
            if (a.logical_id_value != 0xFFFFFFFFu)
                a.logical_id = sized ? std_format("%d", int(a.logical_id_value & 0xFFFFu))
                                     : std_format("%d", int(a.logical_id_value));
            if (starts(a.adapter_name, "wsx")) {
                a.wsx_type = "unknown_wsx_type";
                warn += std_format(
                    "mzextQPD: 2512-687 Unable to process adapters of type \"%s\". The adapter "
                    "stanza for adapter \"%s\" in OSI \"%s\" will be generated with wsx_type=%s.\n",
                    "WSX", a.adapter_name.c_str(), m.stanza_name.c_str(), "unknown_wsx_type");
            }
            a.device_driver_name = (t == 9314 || t == 9315) ? a.device_path_name : a.device_name;
            if (a.device_driver_name.empty() && starts(a.adapter_name, "sn"))
                warn += std_format(
                    "mzextQPD: 2512-689 The DeviceName is missing from the returned Kivel data "
                    "from the Dravik.NetworkInterface for adapter \"%s\" with address \"%s\" for "
                    "the OSI (machine) \"%s\". This may cause errors when attempting to use the "
                    "adapter or load the switch table.\n",
                    a.stanza_name.c_str(), a.interface_address.c_str(), m.node_name.c_str());
            if (a.network_id64_value != 0)
                a.network_id = std_format("%llu", (unsigned long long)a.network_id64_value);
            else if (a.network_id_value != 0)
                a.network_id = std_format("%u", a.network_id_value);
            if (sized) a.port_number = std_format("%u", a.port_id_value);
        }
    }
    for (myMachine &m : machines)
        for (myAdapter &a : m.adapters) {
            add_listed(m.adapter_stanzas, a.stanza_name, " ");
            if (a.stanza_name != m.stanza_name && !starts(a.adapter_name, "sn"))
                add_listed(m.alias, a.stanza_name, " ");
        }
}

std::string printStanzas(const std::vector<myMachine> &machines, const std::string &adapterOption,
                         bool adapterStanzas, std::string &warn) {
    std::string out;
    auto line = [&](const char *key, const std::string &value) {
        if (!value.empty()) out += std_format("\t%s = %s\n", key, value.c_str());
    };
    for (const myMachine &m : machines) {
        if (!m.stanza_name.empty())
            out += std_format("\n%s: type = machine\n", m.stanza_name.c_str());
        if (!adapterOption.empty() && m.named_by_adapter != 1)
            warn += std_format(
                "mzextQPD: 2512-688 The \"-a\" parameter was specified but no adapters of type "
                "\"%s\" could be found for the OSI (machine) \"%s\". The Dravik.PeerNode name is "
                "used for this machine stanza name.\n",
                adapterOption.c_str(), m.stanza_name.c_str());
        if (adapterStanzas) line("adapter_stanzas", m.adapter_stanzas);
        line("alias", m.alias);
        if (!adapterStanzas) continue;
        for (const myAdapter &a : m.adapters) {
            if (!a.stanza_name.empty())
                out += std_format("\n%s: type = adapter\n", a.stanza_name.c_str());
            line("adapter_name", a.adapter_name);
            line("network_type", a.network_type);
            line("interface_address", a.interface_address);
            line("interface_netmask", a.interface_netmask);
            line("interface_name", a.interface_name);
            if (starts(a.adapter_name, "sn")) line("multilink_address", m.multilink_address);
            if (!m.multilink_address.empty() && a.network_type == "multilink")
                line("multilink_list", m.multilink_list);
            line("logical_id", a.logical_id);
            line("adapter_type", a.adapter_type);
            line("wsx_type", a.wsx_type);
            line("device_driver_name", a.device_driver_name);
            line("network_id", a.network_id);
            line("port_number", a.port_number);
        }
    }
    return out;
}
