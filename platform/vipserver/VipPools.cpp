/*
 * Keeps, per network name, a netmask, an ordered list of IPv4 addresses and a map from each held
 * address to the step holding it. addPool fills the pools from text; answer then serves one-line
 * text requests against them, replying with "OK" or "ERR" and details. A network must have been
 * added before requests for it succeed. The pools are shared state, so the methods take _lock
 * before touching them.
 */
#include "VipPools.h"

#include <arpa/inet.h>

#include <sstream>

bool VipPools::addPool(const std::string &text, std::string &why) {
    // Each search runs only if the one before succeeded: npos + 1 wraps to 0 and would search
    // again from the start.
    size_t a = text.find('='), b = a == std::string::npos ? a : text.find('=', a + 1);
    size_t dash = b == std::string::npos ? b : text.find('-', b + 1);
    if (a == std::string::npos || b == std::string::npos || dash == std::string::npos || a == 0) {
        why = "a pool is network=netmask=first-last: " + text;
        return false;
    }
    std::string net = text.substr(0, a), mask = text.substr(a + 1, b - a - 1);
    std::string first = text.substr(b + 1, dash - b - 1), last = text.substr(dash + 1);
    struct in_addr m, f, l;
    if (inet_pton(AF_INET, mask.c_str(), &m) != 1 || inet_pton(AF_INET, first.c_str(), &f) != 1 ||
        inet_pton(AF_INET, last.c_str(), &l) != 1) {
        why = "not IPv4 addresses: " + text;
        return false;
    }
    uint32_t lo = ntohl(f.s_addr), hi = ntohl(l.s_addr);
    if ((lo >> 8) != (hi >> 8) || lo > hi) {
        why = "first and last must differ in the last byte only, first first: " + text;
        return false;
    }
    std::lock_guard<std::mutex> hold(_lock);
    Pool &p = _pools[net];
    p.netmask = mask;
    for (uint32_t x = lo; x <= hi; x++) {
        struct in_addr o;
        o.s_addr = htonl(x);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &o, text, sizeof text);
        p.addresses.push_back(text);
    }
    return true;
}

// Returns an empty string both for a free address and for an unknown network. It takes _lock
// itself, so it must not be called with the lock held.
std::string VipPools::holder(const std::string &network, const std::string &address) {
    std::lock_guard<std::mutex> hold(_lock);
    auto p = _pools.find(network);
    if (p == _pools.end()) return "";
    auto h = p->second.held.find(address);
    return h == p->second.held.end() ? "" : h->second;
}

std::string VipPools::answer(const std::string &request) {
    std::istringstream in(request);
    std::string verb, net;
    in >> verb >> net;
    std::vector<std::string> rest;
    for (std::string w; in >> w;) rest.push_back(w);
    // Held until the reply is built, so no other request can take an address between the check and
    // the marking.
    std::lock_guard<std::mutex> hold(_lock);
    auto it = _pools.find(net);
    if (it == _pools.end()) return "ERR no pool for network " + net;
    Pool &p = it->second;
    if (verb == "STATUS") return "OK";
    if (verb == "NETMASK") return "OK " + p.netmask;
    if (verb == "GET") {
        if (rest.size() != 2) return "ERR GET needs a count and a step id";
        int count = atoi(rest[0].c_str());
        const std::string &step = rest[1];
        if (count < 1) return "ERR bad count";
        // Collects free addresses in pool order before marking them, so a refusal holds nothing: a
        // count of 3 with 2 free gives "ERR only 2 free".
        std::vector<std::string> got;
        for (const std::string &a : p.addresses) {
            if (int(got.size()) == count) break;
            if (p.held.count(a) == 0) got.push_back(a);
        }
        if (int(got.size()) < count) return "ERR only " + std::to_string(got.size()) + " free";
        std::string out = "OK";
        for (const std::string &a : got) {
            p.held[a] = step;
            out += " " + a;
        }
        return out;
    }
    if (verb == "USE") {
        if (rest.empty()) return "ERR USE needs a step id";
        const std::string &step = rest[0];
        // Every address must be this network's and free or the step's own;
        // otherwise nothing changes.
        for (size_t i = 1; i < rest.size(); i++) {
            bool known = false;
            for (const std::string &a : p.addresses) known = known || a == rest[i];
            if (!known) return "ERR " + rest[i] + " is not an address of network " + net;
            auto h = p.held.find(rest[i]);
            if (h != p.held.end() && h->second != step)
                return "ERR " + rest[i] + " is held by step " + h->second;
        }
        for (size_t i = 1; i < rest.size(); i++) p.held[rest[i]] = step;
        return "OK";
    }
    if (verb == "RELEASE") {
        // Erasing an address that is not held does nothing, so a repeated RELEASE still answers
        // OK.
        for (const std::string &a : rest) p.held.erase(a);
        return "OK";
    }
    return "ERR unknown request " + verb;
}
