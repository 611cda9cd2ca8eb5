// The negotiator's record of one user (UserGroupRec holds what it shares with
// a group's record). Created on first use, never deleted.
#ifndef CM_USERREC_H
#define CM_USERREC_H

#include "cm/state/UserGroupRec.h"

class UserRec : public UserGroupRec {
  public:
    // FLAG_FAVORED: favoured by the favour-user command; FLAG_AT_LIMIT: at a
    // queue limit.
    enum { FLAG_FAVORED = 0x1, FLAG_AT_LIMIT = 0x2 };

    // Builds the record of name from the stanza given (the user's own or the
    // "default" one); the caller finds it (cm::do_get_user).
    UserRec(const char *name, ConfigStanza *stanza);

    // The user's record for the class, made when missing: its queues in
    // step_uprio_compare order, its limits from the class stanza's
    // sub-stanza for the user (else its "default" sub-stanza). Null when
    // those limits cannot be found.
    AuxClassRec *get_uclass(ClassRec *c);
    // Takes held-back steps of the user's class-user records back into the
    // queues while room remains, best priority first; a step must have room
    // in its group and its class-user record too.
    void check_maxqueued_user();

  private:
    static const Texts texts;  // its log lines
};

#endif
