// A job's shell script as a test counts its processes. The shell forks
// before it runs each command, and until the child's exec the child shows
// the script's command line too: under load a read of the processes can
// find the script twice. A process whose parent is one of the script's
// processes is such a fork, not another run of the script.
#ifndef TESTING_SCRIPTPROCESSES_H
#define TESTING_SCRIPTPROCESSES_H

#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mztest {

// The parent of process p (0 when it is gone).
inline pid_t parent_of(pid_t p) {
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string stat;
    try {
        stat.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure &) {
        return 0;  // it ended while its file was read
    }
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    in >> state >> parent;
    return parent;
}

// Of the processes that show a script's command line, those that are not a
// fork of another of them: one per run of the script.
inline std::vector<pid_t> without_forks(const std::vector<pid_t> &seen) {
    std::vector<pid_t> runs;
    for (pid_t p : seen)
        if (std::find(seen.begin(), seen.end(), parent_of(p)) == seen.end()) runs.push_back(p);
    return runs;
}

}  // namespace mztest

#endif
