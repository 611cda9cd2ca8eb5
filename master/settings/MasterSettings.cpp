/*
 * Stateless helpers that turn raw settings into usable values, compare host names, and read the
 * end of a log for the caller.
 */
#include "master/settings/MasterSettings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace master_settings {

int cappedRestartsPerHour(int value) {
    if (value < 0) return 0;
    return value > MAX_RESTARTS_PER_HOUR ? MAX_RESTARTS_PER_HOUR : value;
}

// The result is in milliseconds: a capped rate of 4 gives 3600000 / 4 = 900000. A rate of 0 is
// answered apart, as it cannot divide.
int restartInterval(int restartsPerHour) {
    int r = cappedRestartsPerHour(restartsPerHour);
    return r == 0 ? 0x7fff : 3600000 / r;
}

int heartbeatSeconds(int configured) { return configured < 1 ? 300 : configured; }

// The timeout is counted in heartbeats: an unset 0 with a heartbeat of 300 gives 6 * 300 = 1800
// seconds.
int timeoutSeconds(int configuredIntervals, int heartbeat) {
    return (configuredIntervals < 1 ? 6 : configuredIntervals) * heartbeat;
}

// An unset or empty malloctype is accepted; any other must equal mzMalloctype exactly, case
// included.
bool mallocTypeRefused(const char *malloctype, const char *mzMalloctype) {
    if (malloctype == nullptr || *malloctype == '\0') return false;
    return mzMalloctype == nullptr || strcmp(malloctype, mzMalloctype) != 0;
}

bool ldrCntrlRefused(const char *value) {
    if (value == nullptr || *value == '\0') return false;
    return strcasecmp(value, "large_page_data=y") == 0 ||
           strcasecmp(value, "large_page_data=m") == 0;
}

bool sameHost(const std::string &a, const std::string &b) {
    if (a.empty() || b.empty()) return false;
    if (strcasecmp(a.c_str(), b.c_str()) == 0) return true;
    size_t da = a.find('.'), db = b.find('.');
    // Two qualified names must match in full, so node1.a.org and node1.b.org differ. If either is
    // short, only the first labels count: node1 equals NODE1.a.org.
    if (da != std::string::npos && db != std::string::npos) return false;
    std::string sa = a.substr(0, da), sb = b.substr(0, db);
    return strcasecmp(sa.c_str(), sb.c_str()) == 0;
}

int readLogTail(const std::string &path, int lines, std::vector<std::string> &out, long maxBytes) {
    out.clear();
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file test
    // below then rejects it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close() may overwrite errno, and the caller should see the error of fstat.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (lines <= 0) {
        close(fd);
        return 0;
    }
    off_t size = st.st_size;
    // The cut falls at a byte, so the first line read from a larger file may be a fragment.
    off_t start = size > maxBytes ? size - maxBytes : 0;
    std::string text;
    text.resize(size_t(size - start));
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = pread(fd, &text[got], text.size() - got, start + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        // An early end, as when the log was truncated meanwhile, or a read error keeps what was
        // already read.
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    text.resize(got);
    // Lines split at '\n'; the newline that ends the file ends the last line.
    std::vector<std::string> all;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        all.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    // With 5 lines and 2 wanted, first is 3 and the last two are kept.
    size_t first = all.size() > size_t(lines) ? all.size() - size_t(lines) : 0;
    out.assign(all.begin() + long(first), all.end());
    return 0;
}

std::vector<std::string> environmentNames(char *const *env) {
    std::vector<std::string> names;
    for (char *const *e = env; e && *e; ++e) {
        const char *eq = strchr(*e, '=');
        // An entry without '=' is kept whole as a name.
        names.push_back(eq ? std::string(*e, size_t(eq - *e)) : std::string(*e));
    }
    return names;
}

bool isPathEntry(const char *entry) { return entry && strncmp(entry, "PATH", 4) == 0; }

}  // namespace master_settings
