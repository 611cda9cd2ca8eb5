// A task of a running MPICH step started on another machine of the step,
// from a program inside the step (the step's process manager).
//
// mz_spawn_mpich_task connects to the startd on host, which hands the
// connection to the starter of the step there once it has checked that the
// requester (by the connection's credential) owns the step. The starter
// answers and starts the command (run by /bin/sh -c) as one of the step's
// ready tasks there. With stdio 1 the connection becomes the task's
// standard input, output and error.
//
// Results: a descriptor above 0 (the caller's to read and close; end of
// file once the task and the starter have closed it), or
//   -2  no connection to the startd on host, or it broke off;
//   -7  every task of the step has already started there;
//   -8  the step was not found there (or the requester does not own it);
//   -9  the step there has already terminated;
//   -1  a missing argument.
#ifndef COREMZ_MZSPAWN_H
#define COREMZ_MZSPAWN_H

#include "coremz/runtime/string.h"

enum {
    MZ_SPAWN_NO_CONNECTION = -2,
    MZ_SPAWN_ALL_STARTED = -7,
    MZ_SPAWN_NOT_FOUND = -8,
    MZ_SPAWN_TERMINATED = -9
};

int mz_spawn_mpich_task(const char *host, const char *step_id, const char *command, int stdio);

// Hands the text of a failed start to the library: kept as the last spawn
// failure of the process (and logged under D_FULLDEBUG).
void mz_spawn_mpich_error(const char *text);
// The text last handed to mz_spawn_mpich_error ("" when none).
string mz_spawn_mpich_last_error();

namespace mzspawn {

// Reads one whole record of the connection, byte for byte (nothing after
// it is consumed), and its first XDR int into value. False when the
// connection ends or breaks off first, or the record holds no int.
bool readAnswer(int fd, int &value);

}  // namespace mzspawn

#endif
