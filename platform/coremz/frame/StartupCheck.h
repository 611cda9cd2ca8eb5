// What a command checks once its process object has read the
// configuration, before it acts for the user: that the invoking user has an
// account on this machine (every request names the user), and that not
// every user can change the configuration file or the administration file
// (they name the central manager the command talks to and the
// administrators it believes). The process object holds one when it has
// read a configuration; a command calls check and, when it is negative,
// ends with status 1 (the check has said why).
#ifndef COREMZ_STARTUPCHECK_H
#define COREMZ_STARTUPCHECK_H

#include "coremz/runtime/string.h"

class MzConfig;

class StartupCheck {
  public:
    // The files are those config was read from.
    explicit StartupCheck(const MzConfig &config);

    // 0 when the command may go on; -1 after a line saying why.
    int check();
    // Why the command may not go on ("" when it may).
    string problem() const;

  private:
    string _config_file;
    string _admin_file;
};

#endif
