// A task of an MPICH step started from another machine of the step.
//
//   167 SpawnMpichTask (a program inside the step, mz_spawn_mpich_task ->
//       startd): the step id, at the end of the record. When the step
//       runs here and the requester (by its credential) owns it, the
//       connection goes on to the step's starter over its passed-descriptor
//       socket (<COMM>/.<starter pid>_pos_sun, code 167), which answers on
//       it and starts the task; the startd then reads no more of it.
//       Otherwise the startd answers -8 in a record of its own.
#ifndef STARTD_STARTDSPAWN_H
#define STARTD_STARTDSPAWN_H

#include <string>

#include "coremz/net/InboundTransAction.h"

class CommandTable;

enum { STARTER_PASS_OPEN_SOCKET_MPICH = 167, SPAWN_STEP_NOT_FOUND = -8 };

class SpawnMpichTaskInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    // The startd's own locks guard what it touches.
    void set_thread_control() override;
    void do_command() override;
};

// Passes fd, after the 4-byte command code, to the process listening on the
// Unix-domain stream socket at path (as a starter's passed-descriptor
// socket takes it). False, errno set, when it did not go.
bool passConnection(const std::string &path, int command, int fd);

void registerStartdSpawn(CommandTable *table);

#endif
