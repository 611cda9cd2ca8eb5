// mzextQPD's machines and adapters of the peer domain, and the stanzas
// made of them.
#ifndef AUXILIARY_PEERDOMAIN_H
#define AUXILIARY_PEERDOMAIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "orvex/OrvexRecords.h"

struct myAdapter {
    // As the interface query returned them.
    std::string if_name, ip_address, subnet_mask, device_name, device_path_name;
    uint32_t device_sub_type = 0;
    uint32_t logical_id_value = 0xFFFFFFFFu;
    uint32_t network_id_value = 0;
    uint64_t network_id64_value = 0;
    uint32_t port_id_value = 0;
    // The stanza's values, empty until set.
    std::string stanza_name, adapter_name, network_type, interface_address, interface_netmask,
        interface_name, logical_id, adapter_type, wsx_type, device_driver_name, network_id,
        port_number;
};

struct myMachine {
    std::string node_name, stanza_name, adapter_stanzas, alias, multilink_address, multilink_list;
    std::vector<myAdapter> adapters;
    int named_by_adapter = 0;
};

// The attribute names of the interface query: all ten, and the first
// seven of the retry (in the order asked).
extern const char *const interface_attributes[10];
extern const char *const interface_attributes_retry[7];

// The value of the attribute called exactly name in record (null when it
// has none).
const ox_attribute *findAttribute(const ox_response &record, const char *name);
// An adapter from one record of the interface query.
myAdapter adapterOf(const ox_response &record);

// The selection of a machine's interfaces: NodeNameList == "<name>", with
// a quote or a backslash in the name escaped by a backslash.
std::string interfaceSelection(const std::string &nodeName);

// Looks an IPv4 address up; false when it has no name.
typedef bool (*AddressNamer)(const std::string &address, std::string &name);
bool hostNameOf(const std::string &address, std::string &name);

// Fills the stanza values of every machine (both passes); warnings go to
// warn. adapterOption is -a's name ("" when not given).
void fillStanzas(std::vector<myMachine> &machines, const std::string &adapterOption,
                 AddressNamer namer, std::string &warn);
// The stanzas of the machines; warnings (2512-688) go to warn.
std::string printStanzas(const std::vector<myMachine> &machines, const std::string &adapterOption,
                         bool adapterStanzas, std::string &warn);

#endif
