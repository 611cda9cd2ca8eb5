// Process-wide state of the interface set at start-up.
#ifndef MIROZ_MONITOR_GLOBALS_H
#define MIROZ_MONITOR_GLOBALS_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

// What differs between xmiroz and xmiroz_so: the application class and the
// program the launch dialog starts. xmiroz's by default; xmiroz_so's main
// sets its own before start-up.
struct Variant {
    const char *app_class;
    const char *program;
    bool submit_only;
};
extern Variant variant;
extern const Variant full_variant;
extern const Variant submit_only_variant;

extern std::string MyName;       // base name of argv[0]
extern std::string MyUserName;   // login name of the real user
extern std::string Startup_Dir;  // working directory at start-up
// The arguments after the program name, each followed by one blank; held
// whole whatever their length.
extern std::string launch_args;
// The same arguments as words, for starting further interfaces.
extern std::vector<std::string> launch_argv;
// " -X <cluster> " when a cluster was given, else empty.
extern std::string X_option;
// The absolute path of java found at start-up, or empty.
extern std::string java_loc;
extern XtAppContext AppContext;
extern Widget toplevel;
extern Widget main_window;

#endif
