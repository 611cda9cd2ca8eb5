/*
 * Draws the random token and builds and cuts the endpoint text around it. The text is cut from its
 * right end, so a host may hold colons but a token may not.
 */
#include "coremz/api/StepNotify.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace stepnotify {

string newToken() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // May give fewer bytes than asked for, hence the loop; a failure gives up with an empty
        // token.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) return string();
        got += size_t(n);
    }
    char hex[2 * sizeof bytes + 1];
    // Each call writes two digits and a terminator, which the next pair overwrites.
    for (size_t i = 0; i < sizeof bytes; i++) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    return string(hex);
}

string endpoint(const string &host, int port, const string &token) {
    string text = host;
    text += ":";
    text += port;
    text += ":";
    text += token;
    return text;
}

bool parseEndpoint(const char *text, string &host, int &port, string &token) {
    if (text == nullptr) return false;
    const char *last = strrchr(text, ':');
    if (last == nullptr || last == text) return false;
    // In "::1:80:tok" this stops before 80, leaving "::1" as the host.
    const char *mid = last - 1;
    while (mid > text && *mid != ':') mid--;
    if (*mid != ':' || mid == text) return false;
    std::string port_text(mid + 1, last);
    // Five digits at most keep atoi from overflowing.
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int p = atoi(port_text.c_str());
    if (p < 1 || p > 65535 || last[1] == '\0') return false;
    host = string(std::string(text, mid).c_str());
    port = p;
    token = string(last + 1);
    return true;
}

bool hasEnded(const char *state_name) {
    if (state_name == nullptr) return false;
    for (const char *s : {"Completed", "Removed", "Not Run", "Canceled", "Terminated"})
        if (strcmp(state_name, s) == 0) return true;
    return false;
}

}  // namespace stepnotify
