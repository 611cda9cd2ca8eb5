// The stand-in's peer-domain description (README.md), read from the file
// that MZ_ORVEX_DOMAIN_FILE names.
#ifndef ORVEX_DOMAINFILE_H
#define ORVEX_DOMAINFILE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

struct OxDomain {
    std::string cluster_name = "IW", cluster_id = "0";
    std::vector<std::string> nodes;
    // Per node, its interfaces: attribute name -> value text.
    std::map<std::string, std::vector<std::map<std::string, std::string>>> interfaces;
    std::map<std::string, bool> retry;
    // Per call, a failure: code and message.
    std::map<std::string, std::pair<int, std::string>> fail, record_error;
};

// Reads the file (none, or no such file: the defaults).
OxDomain readDomain();

// The last error a call of the stand-in gave (libox_kv.so holds it).
extern "C" void ox_standin_set_error(int code, const char *message);
extern "C" const char *ox_standin_error_text();

#endif
