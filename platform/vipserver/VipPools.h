// The address pools of the simulated virtual-IP server: one pool per
// network, each a netmask and a list of addresses, and which step holds
// each address. The requests are the lines of HarvaneVipClient
// (coremz/net/HarvaneVipClient.h); answer() gives the line that answers one.
#ifndef VIPSERVER_VIPPOOLS_H
#define VIPSERVER_VIPPOOLS_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

class VipPools {
  public:
    // "network=netmask=first-last" with first and last IPv4 addresses that
    // differ in the last byte only (first <= last); false with why.
    bool addPool(const std::string &text, std::string &why);
    // The answer to one request line (without its newline).
    std::string answer(const std::string &request);
    // The step holding address on network ("" when free or unknown).
    std::string holder(const std::string &network, const std::string &address);

  private:
    struct Pool {
        std::string netmask;
        std::vector<std::string> addresses;       // in order of handing out
        std::map<std::string, std::string> held;  // address -> step id
    };
    std::mutex _lock;
    std::map<std::string, Pool> _pools;
};

#endif
