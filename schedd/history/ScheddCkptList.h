// The checkpoint file list: "ckpt_file_list" in the spool. A completing
// step that checkpoints has its checkpoint base name recorded while
// CKPT_CLEANUP_INTERVAL is above 0; at every interval the list is moved to
// a snapshot that CKPT_CLEANUP_PROGRAM (run as the daemons' user) is
// given, and whatever the program leaves in the snapshot goes back to the
// end of the list. The daemon owns one and forwards its checkpoint list
// calls here.
#ifndef SCHEDD_SCHEDDCKPTLIST_H
#define SCHEDD_SCHEDDCKPTLIST_H

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"

class MzNetProcess;
class Step;

class ScheddCkptList {
  public:
    // process: the daemon's, for the user it runs as.
    explicit ScheddCkptList(MzNetProcess &process) : _process(process) {}

    void recordCkptFileName(Step *step);
    string ckptListPath();
    // Appends the snapshot's contents to the list (under the list's lock).
    // 0, or -1 when a file could not be opened, read or written.
    int copyCkptList(const string &list, const string &snapshot);
    // Whether a base name may be recorded: no newline, no ".." component,
    // not under the spool, log or history directories. why is set when not.
    bool ckptBaseNameAllowed(const string &name, string &why);
    // The daemons' user: MIROZ_USER, else the user this process runs as.
    string daemonUserName();
    // The clean-up of one interval (the checkpoint clean-up timer's action).
    void ckptCleanup();

  private:
    MzNetProcess &_process;
    // Held while the list is written, copied back or moved aside.
    Semaphore _lock{1, 0, 0};
};

#endif
