// The request of a fair-share order to the central manager (code 155): the
// operation (1 SAVE; 0 RESET, or RESTORE when a file is named) and the
// file it names. The central manager keeps its save files in a directory
// of its own configuration: the file is a name in that directory (a path
// is taken only when it names a file directly in it).
//
// Wire order after the CmdParms fields: the save-directory flag, the file
// path, the file flag, the operation.
#ifndef COREMZ_MZFAIRSHAREPARMS_H
#define COREMZ_MZFAIRSHAREPARMS_H

#include "coremz/wire/CmdParms.h"

class MzFairShareParms : public CmdParms {
  public:
    enum { RESET_OR_RESTORE = 0, SAVE = 1 };
    explicit MzFairShareParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;
    // One D_FAIRSHARE line with the fields.
    void printData(const char *caller) const;

    int savedir_given = 0;
    string file_path;
    int file_given = 0;
    int operation = RESET_OR_RESTORE;
};

#endif
