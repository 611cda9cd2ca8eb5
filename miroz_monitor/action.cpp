/*
 * Keeps two Xt timers, one for the job list and one for the machine list, and carries out the main
 * window's menu actions. A typed or start-up interval goes through set_refresh, which drops the
 * pending timer, applies the minimum and arms a new one; from then on each timer handler refreshes
 * its list and arms itself again. The menu callbacks mostly open a prompt and hand it one of the
 * setters here. The reservation tool and the restart each fork and replace the child's program.
 */
#include "miroz_monitor/action.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "coremz/runtime/Nls.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

int Job_Refresh_Timeout = 0;
int Host_Refresh_Timeout = 0;
std::string Query_Host, Override_Host, Hold_Host, Remove_Host;
const char *const reservation_jar = "/opt/dravikmz/Miroz/full/lib/mzres.jar";

namespace {

// An id means something only while its pending flag is true: Xt timeouts fire once, and a spent id
// must not be given to XtRemoveTimeOut.
XtIntervalId job_timer = 0;
XtIntervalId host_timer = 0;
bool job_pending = false;
bool host_pending = false;

// The client data is the interval itself in milliseconds, carried in the pointer, so the handler
// can arm the next round without reading Job_Refresh_Timeout. Arming comes after the refresh, so
// the time a refresh takes is added to the interval and slow refreshes cannot pile up.
void job_timeout(XtPointer client, XtIntervalId *) {
    job_pending = false;
    JobRefresh();
    job_timer =
        XtAppAddTimeOut(AppContext, static_cast<unsigned long>(reinterpret_cast<long>(client)),
                        job_timeout, client);
    job_pending = true;
}

void host_timeout(XtPointer client, XtIntervalId *) {
    host_pending = false;
    HostRefresh();
    host_timer =
        XtAppAddTimeOut(AppContext, static_cast<unsigned long>(reinterpret_cast<long>(client)),
                        host_timeout, client);
    host_pending = true;
}

// The common part of both lists' interval handlers: the interval to use,
// 0 when the refresh was turned off.
int set_refresh(const char *text, XtIntervalId &timer, bool &pending, int &timeout, bool jobs) {
    // Text that does not start with a number gives 0 from atoi, so an empty entry turns the
    // refresh off just as "0" does.
    int n = text != nullptr ? atoi(text) : 0;
    // The old timer goes before anything else is decided; otherwise a change from 90 to 120
    // seconds would leave two timers refreshing the same list.
    if (pending) XtRemoveTimeOut(timer);
    pending = false;
    if (n == 0) {
        if (jobs)
            xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 4, "Cancelling Automatic Job Status Refresh\n");
        else
            xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 7, "Cancelling Automatic Host Status Refresh\n");
        timeout = 0;
        return 0;
    }
    bool raised = false;
    n = refresh_interval(n, (DebugFlags & D_GUI_DEBUG) != 0, raised);
    if (raised)
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 5,
                           "Automatic refresh is set to the minimum timeout value, 60 seconds.\n");
    if (jobs)
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 6, "Setting Job Status timeout to %d seconds\n", n);
    else
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 8, "Setting Host Status timeout to %d seconds\n", n);
    timeout = n;
    // Without an application context the interval is only recorded and no timer is armed.
    if (AppContext != nullptr && n > 0) {
        // 90 seconds become 90000, used both as the delay and, cast to a pointer, as the handler's
        // client data.
        long ms = static_cast<long>(n) * 1000;
        timer = XtAppAddTimeOut(AppContext, static_cast<unsigned long>(ms),
                                jobs ? job_timeout : host_timeout, reinterpret_cast<XtPointer>(ms));
        pending = true;
    }
    return n;
}

void set_host(std::string &host, const char *text) { host = text != nullptr ? text : ""; }

void quit_yes(Widget, XtPointer, XtPointer) { reallyquit(); }

}  // namespace

// Raised tells the caller to report the change: 59 gives 60 with raised true, while 60 gives 60
// with raised false. A negative number is also raised to 60 unless gui_debug is on.
int refresh_interval(int seconds, bool gui_debug, bool &raised) {
    raised = false;
    if (seconds == 0) return 0;
    if (seconds <= 59 && !gui_debug) {
        raised = true;
        return 60;
    }
    return seconds;
}

// The numbers go through the same text setters as typed ones, so the minimum and the messages
// apply here too. Zero or less is skipped, which leaves out the cancelling message at start-up.
void Main_Init_Refresh_Times(int job_seconds, int machine_seconds) {
    if (job_seconds > 0) set_job_refresh(std::to_string(job_seconds).c_str());
    if (machine_seconds > 0) set_host_refresh(std::to_string(machine_seconds).c_str());
}

void set_job_refresh(const char *text) {
    set_refresh(text, job_timer, job_pending, Job_Refresh_Timeout, true);
}

// The DCE notice goes with a refresh that was set, not with one that was cancelled.
void set_host_refresh(const char *text) {
    int n = set_refresh(text, host_timer, host_pending, Host_Refresh_Timeout, false);
    if (n != 0 && config_info.dce_enabled && config_info.is_administrator != 1)
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 278,
                           "DCE principal %1$s is not a member of DCE group %2$s. Administrative "
                           "options will be disabled.\n",
                           "", "");
}

bool job_timer_pending() { return job_pending; }
bool host_timer_pending() { return host_pending; }

// Unlike the other three hosts, a new query host refreshes the job list at once.
void set_query_host(const char *text) {
    set_host(Query_Host, text);
    JobRefresh();
}
void set_override_host(const char *text) { set_host(Override_Host, text); }
void set_hold_host(const char *text) { set_host(Hold_Host, text); }
void set_remove_host(const char *text) { set_host(Remove_Host, text); }

Launch reservation_launch(const std::string &java, int zorbane, const char *classpath) {
    Launch l;
    l.argv = {java, "mzres.MZRes", std::to_string(zorbane)};
    std::string cp = reservation_jar;
    // Java reads an empty class path entry as the current directory, so an empty CLASSPATH must
    // not leave a trailing colon behind the jar.
    if (classpath != nullptr && *classpath != '\0') cp += std::string(":") + classpath;
    l.env = {"CLASSPATH=" + cp, "JAVA_COMPILER=NONE"};
    return l;
}

bool start_reservations() {
    if (java_loc.empty()) return false;
    Launch l = reservation_launch(java_loc, config_info.zorbane_enabled, getenv("CLASSPATH"));
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string &e : l.env) {
            // Splits at the first equals sign, so a class path that itself contains one stays
            // whole.
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // Its standard error where ours goes, its standard output nowhere.
        int null = open("/dev/null", O_WRONLY);
        // The order matters: standard error takes over the original standard output before that is
        // pointed at /dev/null. The other way round, the tool's errors would be lost as well.
        dup2(1, 2);
        if (null >= 0) dup2(null, 1);
        std::vector<char *> argv;
        for (std::string &a : l.argv) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit keeps the child from running the parent's exit
        // handlers and writing out its copied stdio buffers.
        _exit(127);
    }
    // True means that a child was made, not that Java ran in it.
    return pid > 0;
}

void MainRefresh(Widget, XtPointer, XtPointer) {
    JobRefresh();
    HostRefresh();
}

void MainAutoJob(Widget, XtPointer, XtPointer) {
    tkPrompt("Set Auto Refresh: Jobs", std::to_string(Job_Refresh_Timeout), set_job_refresh, true);
}

void MainAutoHost(Widget, XtPointer, XtPointer) {
    tkPrompt("Set Auto Refresh: Machines", std::to_string(Host_Refresh_Timeout), set_host_refresh,
             true);
}

void MainReserv(Widget, XtPointer, XtPointer) {
    if (start_reservations())
        xmiroz_dprintf(D_ALWAYS, "Starting Reservations Window.\n");
    else
        xmiroz_dprintf(D_ALWAYS, "Cannot start Reservations window because java was not found.\n");
}

void MainQuit(Widget, XtPointer, XtPointer) {
    tkQuestionDialogue("exit", mzcatgets(34, 62, "Exit"),
                       mzcatgets(34, 3, "Exit xmiroz.  Are you sure?"), quit_yes);
}

void MainRestart(Widget, XtPointer, XtPointer) {
    pid_t pid = fork();
    if (pid != 0) exit(0);
    // The child leads no process group, so setsid can give it a session of its own, apart from the
    // old terminal.
    setsid();
    // Descriptors from 3 up, an X connection's among them, would otherwise stay open across the
    // exec.
    for (int fd = 3; fd < 256; fd++) close(fd);
    // The running program restarts itself, with the debug menus.
    std::string self = "/proc/self/exe";
    execl(self.c_str(), MyName.c_str(), "-debug", static_cast<char *>(nullptr));
    _exit(127);
}

void MainDebugOverrideHost(Widget, XtPointer, XtPointer) {
    tkPrompt("", Override_Host, set_override_host, false);
}
void MainDebugRemoveHost(Widget, XtPointer, XtPointer) {
    tkPrompt("", Remove_Host, set_remove_host, false);
}
void MainDebugQueryHost(Widget, XtPointer, XtPointer) {
    tkPrompt("", Query_Host, set_query_host, false);
}
void MainDebugHoldHost(Widget, XtPointer, XtPointer) {
    tkPrompt("", Hold_Host, set_hold_host, false);
}

void MainClearMessages(Widget, XtPointer, XtPointer) { tkClearText(); }

void MainMessageLogging(Widget, XtPointer, XtPointer) {
    if (message_log.flag) {
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 124,
                           "2539-008 Logging has already been started to file %s.\n",
                           message_log.path.c_str());
        return;
    }
    // Offers the last log file again when there was one, else the default.
    std::string proposed = message_log.path.empty() ? Default_Log_File : message_log.path;
    tkFsbPrompt(
        mzcatgets(34, 43, "Start Logging to File"), proposed,
        [](const char *t) { message_logger(t ? t : ""); }, 107);
}

void MainMessageNoLogging(Widget, XtPointer, XtPointer) { message_no_logging(); }

void MainMessageScreenSave(Widget, XtPointer, XtPointer) {
    tkFsbPrompt(
        mzcatgets(34, 44, "Create Snapshot of Messages"), Default_Snapshot_File,
        [](const char *t) { snapshot_log(t ? t : "", tkMessageText()); }, 106);
}

void reallyquit() {
    fflush(stdout);
    exit(0);
}
