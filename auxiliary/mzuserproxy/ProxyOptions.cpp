// The user proxy's command line.
#include "ProxyOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::vector<std::string> split_blanks(const char *text) {
    std::vector<std::string> out;
    std::string cur;
    bool any = false;
    for (const char *p = text; *p; p++) {
        if (*p == ' ') {
            out.push_back(cur);
            cur.clear();
            any = true;
        } else {
            cur += *p;
        }
    }
    if (any || !cur.empty()) out.push_back(cur);
    return out;
}

bool text_field(const std::string &s) {
    if (s.empty() || s.size() > ProxyOptions::MAX_FIELD) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

bool int_field(const std::string &s, int lo, int &out) {
    if (s.empty() || s.size() > 11) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

bool ProxyOptions::parse(int argc, char **argv) {
    if (argc < 2) return false;
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        version = true;
        return true;
    }
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-') continue;
        switch (a[1]) {
            case 'd':
                if (strcmp(a, "-d") != 0 || (options & (COPY_FILE_WRITE | COPY_FILE_READ)))
                    return false;
                options |= DELETE_FILES;
                break;
            case 'f':
                if (strcmp(a, "-f") != 0 || (options & BECOME_USER)) return false;
                options |= ACT_AS_USER;
                break;
            case 'i':
                if (strcmp(a, "-i") != 0 || (options & ACT_AS_USER)) return false;
                options |= BECOME_USER;
                break;
            case 'p': {
                if (i != 2 || (options & (DELETE_FILES | COPY_FILE_READ | PARSE_JCF))) return false;
                std::vector<std::string> f = split_blanks(a);
                if (f.size() != 7 && f.size() != 8) return false;
                if (f[0] != "-p" || !text_field(f[1]) || !int_field(f[2], 0, jobid) ||
                    !text_field(f[3]) || !int_field(f[4], 1, step_count) || !text_field(f[5]) ||
                    !int_field(f[6], 0, route_code))
                    return false;
                submit_cwd = f[1];
                schedd_host = f[3];
                executable_name = f[5];
                if (f.size() == 8) {
                    if (f[7] == "-w")
                        options |= COPY_FILE_WRITE;
                    else if (f[7] == "-rw")
                        options |= COPY_FILE_WRITE | COPY_FILE_READ;
                    else
                        return false;
                }
                options |= PARSE_JCF;
                break;
            }
            case 'r':
                if (options & DELETE_FILES) return false;
                if (strcmp(a, "-rw") == 0) {
                    options |= COPY_FILE_WRITE;
                } else if (strcmp(a, "-r") != 0 || (options & COPY_FILE_WRITE)) {
                    return false;
                }
                options |= COPY_FILE_READ;
                break;
            case 'w':
                if (strcmp(a, "-w") != 0 || (options & (DELETE_FILES | COPY_FILE_READ)))
                    return false;
                options |= COPY_FILE_WRITE;
                break;
            default:
                return false;
        }
    }
    // Exactly one stage.
    return (options & (BECOME_USER | ACT_AS_USER)) != 0;
}

std::string ProxyOptions::fileMode() const {
    if ((options & COPY_FILE_READ) && (options & COPY_FILE_WRITE)) return "-rw";
    if (options & COPY_FILE_READ) return "-r";
    if (options & COPY_FILE_WRITE) return "-w";
    if (options & DELETE_FILES) return "-d";
    return "";
}

std::string ProxyOptions::stageTwoWord() const {
    std::string w;
    if (options & PARSE_JCF)
        w = "-p " + submit_cwd + " " + std::to_string(jobid) + " " + schedd_host + " " +
            std::to_string(step_count) + " " + executable_name + " " + std::to_string(route_code);
    std::string mode = fileMode();
    if (!mode.empty()) w += (w.empty() ? "" : " ") + mode;
    return w;
}
