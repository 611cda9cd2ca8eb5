/*
 * Answers a statistics query for job steps by adding up what the /proc entries of each step's
 * session show. A request passes a fixed series of checks, and the first that fails decides the
 * ending code sent back. Figures for all steps asked are collected before the first is written, so
 * the reader gets either a full set followed by its ending or an ending alone. The pid of a step's
 * starter serves as the session id, which ties the startd's step table to the process walk.
 */
#include "startd/StartdTesselStat.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "coremz/runtime/ProcStat.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/TesselStat.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/runtime/RefHolder.h"
#include "startd/Startd.h"

namespace {

// The answer's objects go from the startd (4) to a library client (8).
constexpr uint32_t TESSEL_ROUTE_FLAG = 0x48000000u | 190u;

// The processes of session sid but sid itself.
std::vector<pid_t> sessionProcesses(pid_t sid) {
    std::vector<pid_t> out;
    DIR *dir = opendir("/proc");
    if (!dir) return out;
    while (struct dirent *de = readdir(dir)) {
        char *end = nullptr;
        long pid = strtol(de->d_name, &end, 10);
        // Entries that are not numbers are dropped here: "self" parses to 0 and "12x" leaves end
        // on the x.
        if (pid <= 0 || *end || pid == long(sid)) continue;
        if (getsid(pid_t(pid)) == sid) out.push_back(pid_t(pid));
    }
    closedir(dir);
    return out;
}

// utime + stime of a process in clock ticks; -1 when it cannot be read.
long long cpuTicks(pid_t pid) {
    ProcStat s;
    if (!readProcStat(pid, s)) return -1;
    return s.utime + s.stime;
}

// The kilobytes of a "Name:   123 kB" line of /proc/<pid>/status.
void memoryKb(pid_t pid, int64_t &rss, int64_t &hwm, int64_t &size, int64_t &peak, int64_t &huge) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *f = fopen(path, "r");
    // A process may end between the walk of /proc and this open; the totals then stay as they
    // were.
    if (!f) return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        long long v = 0;
        // The blank in the format matches any run of spaces and tabs, so "VmRSS:   1234 kB" adds
        // 1234. The values are added to what the caller passed in, which must therefore start at
        // 0.
        if (sscanf(line, "VmRSS: %lld", &v) == 1)
            rss += v;
        else if (sscanf(line, "VmHWM: %lld", &v) == 1)
            hwm += v;
        else if (sscanf(line, "VmSize: %lld", &v) == 1)
            size += v;
        else if (sscanf(line, "VmPeak: %lld", &v) == 1)
            peak += v;
        else if (sscanf(line, "HugetlbPages: %lld", &v) == 1)
            huge += v;
    }
    fclose(f);
}

// A value of only spaces and tabs counts as empty, and so does a process without a configuration.
bool consumablesEnforced() {
    MzConfig *config = MzNetProcess::theConfig;
    if (config == nullptr) return false;
    string list = config->param_string("ENFORCED_CONSUMABLES");
    for (const char *p = list.data(); *p; p++)
        if (*p != ' ' && *p != '\t') return true;
    return false;
}

}  // namespace

// Covers the processes alive during the call. A session with none gives zero in each figure;
// step_id is left to the caller.
void tesselFigures(pid_t sid, int64_t started, TesselStat &stat) {
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) ticks_per_second = 100;
    long long ticks = 0;
    int64_t rss = 0, hwm = 0, size = 0, peak = 0, huge = 0;
    for (pid_t pid : sessionProcesses(sid)) {
        long long t = cpuTicks(pid);
        // Skips the -1 of a process that ended since it was listed, which would otherwise lower
        // the sum.
        if (t > 0) ticks += t;
        memoryKb(pid, rss, hwm, size, peak, huge);
    }
    stat.cpu_total = int64_t(ticks / ticks_per_second);
    // With 1500 ticks at 100 per second over 10 seconds the share is 1500 * 100 / 100 / 10 = 150,
    // so a step busy on several processors goes above 100. With no time elapsed there is nothing
    // to divide by, and the share is 100 or 0.
    int64_t elapsed = int64_t(time(nullptr)) - started;
    // The share of one processor the step has used since it was dispatched.
    stat.cpu_snapshot =
        elapsed > 0 ? int(ticks * 100 / ticks_per_second / elapsed) : int(ticks > 0 ? 100 : 0);
    stat.real_snapshot = int(rss);
    // Keeps the high water from falling below the snapshot, for instance when no VmHWM line was
    // read.
    stat.real_high_water = hwm > rss ? hwm : rss;
    stat.virtual_snapshot = size;
    stat.virtual_high_water = peak > size ? peak : size;
    stat.large_page_snapshot = int(huge);
}

void QueryTesselStatInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Ends an answer: the code goes out as a plain integer, so the route flag set for the figures is
// cleared first. Returns nonzero only when both the code and the end of the record were written.
int QueryTesselStatInboundTransaction::finish(int ending) {
    MzStream &s = *_stream;
    IntegerElement end(ending);
    s.setRouteFlag(0);
    return Element::route_encode(s, &end) && s.endofrecord(TRUE);
}

void QueryTesselStatInboundTransaction::do_command() {
    MzStream &s = *_stream;
    dprintfx(D_PERF, "@@@ QueryTesselStat\n");
    s.decode();
    QueryParms request(0);
    if (!request.route(s)) {
        dprintfx(D_ALWAYS, "QueryTesselStat: the request from %s cannot be read.\n",
                 _peer ? _peer->name().data() : "an unknown machine");
        _result = 0;
        return;
    }
    s.encode();
    Startd *d = Startd::theStartd;
    if (!s.isAuthenticated() || d == nullptr) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "QueryTesselStat: refused: the connection from %s is not authenticated.\n",
                 _peer ? _peer->name().data() : "an unknown machine");
        _result = finish(TesselStat::REFUSED);
        return;
    }
    // Tested before the configuration, so a request naming no step ends with NOTHING even where
    // consumables are not enforced.
    if (!(request.flags & QueryParms::BY_STEP) || request.steps.size() == 0) {
        _result = finish(TesselStat::NOTHING);
        return;
    }
    if (!consumablesEnforced()) {
        _result = finish(TesselStat::NOT_ENFORCED);
        return;
    }
    // Every step asked must run here; the figures are gathered first so
    // that a step that does not run gives its code and nothing else.
    std::vector<RefHolder<TesselStat>> stats;
    int ending = TesselStat::FIGURES;
    for (int i = 0; i < request.steps.size(); i++) {
        StartdStep step;
        // A step can be in the table before its starter has a pid; it counts as not running,
        // because tesselFigures needs that pid as the session id.
        if (!d->steps().find(request.steps[i], step) || step.starter <= 0) {
            dprintfx(D_FULLDEBUG, "QueryTesselStat: step %s does not run here.\n",
                     request.steps[i].data());
            ending = TesselStat::NOT_RUNNING;
            break;
        }
        RefHolder<TesselStat> t(new TesselStat(), __PRETTY_FUNCTION__);
        t->step_id = step.id;
        tesselFigures(step.starter, step.dispatch_time, *t);
        stats.push_back(std::move(t));
    }
    int ok = 1;
    if (ending == TesselStat::FIGURES) {
        s.setRouteFlag(TESSEL_ROUTE_FLAG);
        for (RefHolder<TesselStat> &t : stats)
            if (ok) ok = Element::route_encode(s, t.get());
    }
    for (RefHolder<TesselStat> &t : stats) t.release();
    // After a failed write no ending is attempted.
    _result = ok && finish(ending);
    if (!_result) dprintfx(D_ALWAYS, "QueryTesselStat: the answer cannot be sent.\n");
}

void registerStartdTesselStat(CommandTable *table) {
    if (!table) return;
    table->registerCommand(MZ_CMD_QUERY_TESSEL_STAT, "QueryTesselStat",
                           &CommandDriver<QueryTesselStatInboundTransaction>::run);
}
