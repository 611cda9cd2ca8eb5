#include "coremz/runtime/Nls.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "coremz/runtime/Catalog.h"

int nls_verify_string(const char *, const char *text) {
    if (text == nullptr) return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p > 0x7f) return 1;
    return 0;
}

char *NLS_Time_r(char *buffer, time_t t) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr || strftime(buffer, NLS_TIME_SIZE, "%c", &tm) == 0)
        strcpy(buffer, "UNKNOWN");
    return buffer;
}

const char *mzcatgets(int set, int number, const char *default_text) {
    // Texts are kept once each for the life of the process.
    static std::mutex m;
    static std::set<std::string> *texts = new std::set<std::string>;
    string t = Catalog::message(set, number, default_text ? default_text : "");
    std::lock_guard<std::mutex> l(m);
    return texts->insert(std::string(t.data())).first->c_str();
}
