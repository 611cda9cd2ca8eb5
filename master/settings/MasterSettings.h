// The master's checks and derived values that do not need a running master:
// the restart interval, the central-manager heartbeat defaults, the
// environment checks, host-name comparison and the in-process log tail.
#ifndef MASTER_MASTERSETTINGS_H
#define MASTER_MASTERSETTINGS_H

#include <string>
#include <vector>

namespace master_settings {

// The largest RESTARTS_PER_HOUR the master accepts.
enum { MAX_RESTARTS_PER_HOUR = 120 };

// RESTARTS_PER_HOUR as the master uses it: negative is 0, above 120 is 120.
int cappedRestartsPerHour(int value);
// The interval (ms) after which one counted restart is forgiven:
// 3600000 / restarts (the fraction dropped), 32767 for 0 restarts.
int restartInterval(int restartsPerHour);

// CENTRAL_MANAGER_HEARTBEAT_INTERVAL in seconds: below 1 it is 300.
int heartbeatSeconds(int configured);
// CENTRAL_MANAGER_TIMEOUT in seconds: the configured number of heartbeat
// intervals (below 1: 6) times the heartbeat.
int timeoutSeconds(int configuredIntervals, int heartbeat);

// True when the master must not run with MALLOCTYPE (null: unset) given
// MZ_MALLOCTYPE (null: unset): it is set, not empty and not the same text.
bool mallocTypeRefused(const char *malloctype, const char *mzMalloctype);
// True for LDR_CNTRL values that turn large pages on (any case).
bool ldrCntrlRefused(const char *value);

// Whether two host names name the same machine: equal ignoring case, or
// equal in their first labels when one of them is not qualified.
bool sameHost(const std::string &a, const std::string &b);

// The last `lines` lines of the file, read in this process (no helper
// program, no temporary file). At most maxBytes are read from the end; a
// longer last line is cut at its start. 0, or -1 with errno set.
int readLogTail(const std::string &path, int lines, std::vector<std::string> &out,
                long maxBytes = 1 << 20);

// The names of "NAME=value" entries (the whole entry without '=').
std::vector<std::string> environmentNames(char *const *env);
// Whether an entry counts as a PATH entry: it begins with "PATH".
bool isPathEntry(const char *entry);

}  // namespace master_settings

#endif
