// Running the system's commands and user commands, and the windows that
// show what they print.
//
// The system's commands run from an argument vector, never through a
// shell: host names, cluster names and file names from the configuration
// or the central manager cannot change what runs. User-defined commands
// are shell commands (running them is their purpose); what the interface
// hands them (selected steps or machines) goes in as positional
// parameters, never into the command text.
#ifndef MIROZ_MONITOR_RUNNER_H
#define MIROZ_MONITOR_RUNNER_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

using Argv = std::vector<std::string>;

// Called once when a background command's standard output ends; output
// holds what the command wrote there.
struct CompletionRecord {
    void (*function)(CompletionRecord *record);
    void *argument;
    std::string output;
};

// The words joined with blanks, as the debug line shows them.
std::string joined(const Argv &argv);
// The words of text, split at blanks and tabs.
Argv words_of(const std::string &text);

// Starts argv in the background with standard input from /dev/null; its
// standard output and error go to the message area as they arrive, the
// standard error of mzsubmit also to the submit-error window at its end.
// False when it could not be started (2539-001 to 2539-005 shown).
bool tkSystem(const Argv &argv, CompletionRecord *completion = nullptr);

// Runs argv to its end and returns its standard output in pieces of at
// most width characters; a longer line gives several pieces, the newline
// stays with the last.
std::vector<std::string> capture_output(const Argv &argv, size_t width = 80);
std::vector<std::string> split_pieces(const std::string &text, size_t width);

// Runs a user-defined shell command with the given positional parameters;
// its output, if any, gets a window of its own when it ends.
bool tkPopen(const std::string &command, const Argv &parameters);

// The shared details window, the submit-error window and the windows of
// user commands (texts as shown; for tests and the panes).
void tkStringsPopup(const std::vector<std::string> &lines, const std::string &title);
void tkErrStringsPopup(const std::vector<std::string> &lines, const std::string &title);
void tkPopenStringsPopup(const std::vector<std::string> &lines, const std::string &title);
std::string details_text();
std::string submit_error_text();
int submit_error_popups();  // how often the submit-error window was shown
std::vector<std::string> user_output_texts();

// Geometry and command of the interface started for the n-th checked
// cluster (n from 1) from a main window at (x, y) of width x height.
struct Geometry {
    int width, height, x, y;
};
Geometry launch_geometry(int x, int y, int width, int height, int n);
Argv launch_command(const std::string &program, const std::string &cluster,
                    const Argv &launch_arguments, const Geometry &g);

// The dialog that offers one more interface per configured cluster (all
// checked at first; the local cluster's toggle is not shown).
void tkLaunchDialog(Widget parent);
// Starts the interface for each checked cluster other than the local one,
// moved from the main window at (x, y) of width x height.
void launch_clusters(const std::vector<std::string> &checked, int x, int y, int width, int height);

#endif
