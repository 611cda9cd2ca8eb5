// The parameter object a command sends with its request: the command type
// and the name of the requesting user, followed by the fields of the
// command's own parameter class.
//
// The user name is only informative: a daemon takes the requester from the
// connection's MUNGE credential, never from this field.
#ifndef COREMZ_CMDPARMS_H
#define COREMZ_CMDPARMS_H

#include "coremz/runtime/string.h"
#include "coremz/wire/MzStream.h"

class CmdParms {
  public:
    explicit CmdParms(int type = 0) : command_type(type) {}
    virtual ~CmdParms() = default;
    // Both directions: the base fields, then the subclass's. 0 on failure.
    virtual int route(MzStream &s) { return s.route(command_type) && s.route(user_name); }

    int command_type = 0;
    string user_name;
};

#endif
