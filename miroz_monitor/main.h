// Start-up of the interface: the version option, the command line, the X
// resources and their converters, the cluster option and the Java search.
#ifndef MIROZ_MONITOR_MAIN_H
#define MIROZ_MONITOR_MAIN_H

#include <string>
#include <vector>

// Index of the first argument after the program name that begins with
// "-v", or 0 when there is none.
int version_argument(int argc, char **argv);
void print_version(const char *program);
[[noreturn]] void usage();

// The sort and filter words. ok is false for a word outside the list; the
// code is then the default (name sort 0, all jobs 9).
int sort_code(const char *word, bool &ok);
int filter_code(const char *word, bool &ok);

// The arguments after the program name, each followed by one blank.
std::string relaunch_arguments(int argc, char **argv);
// Whether name matches one of the configured clusters without regard to
// case.
bool cluster_name_valid(const std::string &name, const std::vector<std::string> &clusters);
// The first directory of dirs holding an executable "java", else the
// first on PATH; empty when there is none.
std::string find_java(const std::vector<std::string> &dirs, const char *path);
extern const std::vector<std::string> java_dirs;

// The whole start-up; does not return.
[[noreturn]] void startup(int argc, char **argv);

#endif
