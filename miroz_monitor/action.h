// The main window's actions that concern the whole interface: refreshing
// both lists now and on a timer, the reservation tool, quitting and
// restarting, the alternate hosts and the message area's menu.
#ifndef MIROZ_MONITOR_ACTION_H
#define MIROZ_MONITOR_ACTION_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

extern int Job_Refresh_Timeout;
extern int Host_Refresh_Timeout;
extern std::string Query_Host, Override_Host, Hold_Host, Remove_Host;

// The interval a typed number of seconds gives: 0 stays 0 (no refresh),
// below 60 becomes 60 unless D_GUI_DEBUG is on.
int refresh_interval(int seconds, bool gui_debug, bool &raised);

void Main_Init_Refresh_Times(int job_seconds, int machine_seconds);
void set_job_refresh(const char *text);
void set_host_refresh(const char *text);
// Whether a refresh timer is pending.
bool job_timer_pending();
bool host_timer_pending();

void set_query_host(const char *text);
void set_override_host(const char *text);
void set_hold_host(const char *text);
void set_remove_host(const char *text);

// The reservation tool's argument vector and the environment entries it
// gets: CLASSPATH is the tool's jar, followed by the user's CLASSPATH only
// when that is not empty; JAVA_COMPILER=NONE.
struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};
extern const char *const reservation_jar;
Launch reservation_launch(const std::string &java, int zorbane, const char *classpath);
// Starts it in the background; false when java was not found.
bool start_reservations();

// Menu callbacks.
void MainRefresh(Widget, XtPointer, XtPointer);
void MainAutoJob(Widget, XtPointer, XtPointer);
void MainAutoHost(Widget, XtPointer, XtPointer);
void MainReserv(Widget, XtPointer, XtPointer);
void MainQuit(Widget, XtPointer, XtPointer);
void MainRestart(Widget, XtPointer, XtPointer);
void MainDebugOverrideHost(Widget, XtPointer, XtPointer);
void MainDebugRemoveHost(Widget, XtPointer, XtPointer);
void MainDebugQueryHost(Widget, XtPointer, XtPointer);
void MainDebugHoldHost(Widget, XtPointer, XtPointer);
void MainClearMessages(Widget, XtPointer, XtPointer);
void MainMessageLogging(Widget, XtPointer, XtPointer);
void MainMessageNoLogging(Widget, XtPointer, XtPointer);
void MainMessageScreenSave(Widget, XtPointer, XtPointer);

[[noreturn]] void reallyquit();

#endif
