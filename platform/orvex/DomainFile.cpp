/*
 * Reads the domain description line by line: the first word selects what the rest of the line
 * sets, and unknown words are ignored. It reads the file anew on each call and keeps no state.
 */
#include "DomainFile.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

OxDomain readDomain() {
    OxDomain d;
    const char *path = getenv("MZ_ORVEX_DOMAIN_FILE");
    if (path == nullptr) return d;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // A hash cuts the line wherever it stands, even inside a value or a message.
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string what;
        if (!(words >> what)) continue;
        if (what == "cluster") {
            words >> d.cluster_name >> d.cluster_id;
        } else if (what == "node") {
            std::string n;
            if (words >> n) d.nodes.push_back(n);
        } else if (what == "retry") {
            std::string n;
            if (words >> n) d.retry[n] = true;
        } else if (what == "if") {
            std::string node, kv;
            if (!(words >> node)) continue;
            std::map<std::string, std::string> attrs;
            while (words >> kv) {
                size_t eq = kv.find('=');
                if (eq != std::string::npos) attrs[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            // Each line adds one interface, in file order, even when it names no attributes.
            d.interfaces[node].push_back(attrs);
        } else if (what == "fail" || what == "record_error") {
            std::string call, message;
            int code = 0;
            if (!(words >> call >> code)) continue;
            // The message is the rest of the line, so it may hold spaces: "fail query_nodes 7 no
            // quorum" gives code 7 and "no quorum".
            std::getline(words, message);
            if (!message.empty() && message[0] == ' ') message.erase(0, 1);
            (what == "fail" ? d.fail : d.record_error)[call] = {code, message};
        }
    }
    return d;
}
