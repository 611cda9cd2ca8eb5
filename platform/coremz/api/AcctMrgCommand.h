// The accounting merge of the commands: collects the history file of one
// schedd after another (GetHistory, code 49) into one global history file,
// globalhist.YYYYMMDDHHmm (reservation_globalhist.YYYYMMDDHHmm for the
// reservation history) in the output directory.
//
// A transfer is appended to the global file and synced there before the
// schedd is told it may empty its own file; a transfer that does not fit
// the free space, a short write or a failed sync takes the appended bytes
// back and the schedd keeps its file. The global file is opened without
// following a link, made with HISTORY_PERMISSION when missing, and used
// only when it is a regular file of the invoking user.
#ifndef COREMZ_ACCTMRGCOMMAND_H
#define COREMZ_ACCTMRGCOMMAND_H

#include <cstdint>

#include "coremz/runtime/string.h"

class ApiProcess;

class AcctMrgCommand {
  public:
    // Result codes of sendTransaction.
    enum {
        TRANSFERRED = 1,
        CANNOT_SEND = -1,     // the request could not be sent
        NO_SPACE = -2,        // the history did not fit or could not be written
        EMPTY_HISTORY = -3,   // the schedd's file is empty
        NO_HISTORY = -4,      // the schedd has no history file
        RECEIVE_FAILED = -5,  // the transfer broke off
        REFUSED = -6,         // the schedd refused the requester
        NO_CONNECTION = 0     // the schedd could not be reached
    };

    // Creates the process object and reads the configuration; the output
    // directory is GLOBAL_HISTORY's value.
    AcctMrgCommand(const string &program, bool reservations);
    ~AcctMrgCommand();

    // 0 when the command may run; -1 no configuration; -2 no administrators
    // configured; -3 the invoking user is not an administrator.
    int verifyConfig();
    // The global file's name in the output directory, from the time now.
    void buildFileName();
    // Opens (or makes) the global file; false with the reason in why.
    bool openGlobalFile(string &why);
    // Removes the global file again when this run made it and nothing was
    // written to it (a run that collected nothing leaves no empty file).
    void discardIfEmpty();
    // Asks daemon 1 (the schedd) on host for its history and appends it;
    // resultCode() and bytes() say how it went.
    void sendTransaction(int daemon, const string &host);

    string outputDir;
    const string &fileName() const { return _file_name; }
    int resultCode() const { return _result; }
    uint64_t bytes() const { return _bytes; }
    ApiProcess *process() const { return _process; }

  private:
    string _program;
    bool _reservations;
    ApiProcess *_process = nullptr;
    string _file_name;
    int _fd = -1;
    bool _made = false;
    int _result = 0;
    uint64_t _bytes = 0;
};

// globalhist.YYYYMMDDHHmm or reservation_globalhist.YYYYMMDDHHmm for the
// local time when.
string global_history_name(bool reservations, int64_t when);

#endif
