#include "SpawnArgs.h"

#include <cstring>

bool isKillCommand(const std::string &word) {
    static const std::string kill = "kill";
    if (word == kill) return true;
    return word.size() > kill.size() &&
           word.compare(word.size() - kill.size() - 1, std::string::npos, "/kill") == 0;
}

SpawnArgs parseSpawnArgs(const std::vector<std::string> &args) {
    SpawnArgs a;
    size_t i = 0;
    if (args.empty()) return a;
    if (args[0] == "-v") {
        a.outcome = SpawnArgs::VERSION;
        return a;
    }
    if (args[0].compare(0, 2, "-q") == 0) i++;
    if (i >= args.size()) return a;
    a.host = args[i++];
    // The options, up to the first word that is none ("+l:n"); "--" ends
    // them too.
    while (i < args.size()) {
        const std::string &w = args[i];
        if (w.size() < 2 || w[0] != '-') break;
        if (w == "--") {
            i++;
            break;
        }
        size_t k = 1;
        for (; k < w.size(); k++) {
            char c = w[k];
            if (c == 'n') continue;
            if (c != 'l') {
                a.outcome = SpawnArgs::BAD_OPTION;
                return a;
            }
            std::string value;
            if (k + 1 < w.size()) {
                value = w.substr(k + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                a.outcome = SpawnArgs::BAD_OPTION;
                return a;
            }
            a.user_given = true;
            a.user = value.substr(0, SpawnArgs::USER_MAX);
            break;
        }
        i++;
    }
    if (i >= args.size()) return a;
    if (isKillCommand(args[i])) {
        a.outcome = SpawnArgs::NOTHING;
        return a;
    }
    for (; i < args.size(); i++) {
        if (a.command.size() + args[i].size() + 1 > SpawnArgs::COMMAND_MAX) {
            a.outcome = SpawnArgs::TOO_LONG;
            a.command.clear();
            return a;
        }
        a.command += args[i];
        a.command += ' ';
    }
    a.outcome = SpawnArgs::RUN;
    return a;
}
