// The command line of mzspawn and mzspawn.stdio, in a remote shell's
// convention: [-q...] host [-l user] [-n] command words...
#ifndef AUXILIARY_SPAWNARGS_H
#define AUXILIARY_SPAWNARGS_H

#include <string>
#include <vector>

struct SpawnArgs {
    enum Outcome {
        RUN,         // start the command on host
        VERSION,     // -v alone first: the version line, status 0
        NOTHING,     // a kill order: nothing to start, status 0
        MISSING,     // no host, or no command: the argument error, status 1
        BAD_OPTION,  // an unknown option or -l without its value: status 255
        TOO_LONG,    // the command is longer than COMMAND_MAX: status 1
    };
    enum { USER_MAX = 128, COMMAND_MAX = 8191 };

    Outcome outcome = MISSING;
    std::string host;
    bool user_given = false;
    std::string user;     // at most USER_MAX characters; for the debug line only
    std::string command;  // each word followed by one blank
};

// Reads args (argv without the program's name).
SpawnArgs parseSpawnArgs(const std::vector<std::string> &args);

// Whether the command word is the kill command (kill, or a path ending in
// /kill): such a request starts nothing.
bool isKillCommand(const std::string &word);

#endif
