// The negotiator's record of one group (UserGroupRec holds what it shares
// with a user's record). Created on first use, never deleted.
#ifndef CM_GROUPREC_H
#define CM_GROUPREC_H

#include "cm/state/UserGroupRec.h"

class GroupRec : public UserGroupRec {
  public:
    // At a queue limit (a group has no favour bit).
    enum { FLAG_AT_LIMIT = 0x1 };

    GroupRec(const char *name, ConfigStanza *stanza);

    // The group's record for the class, made when missing: its queues in
    // step_prio_compare order. It is used for its two queues alone and
    // carries no limits of its own (they stay -1): a group's class records
    // are not initialised from a class stanza.
    AuxClassRec *get_gclass(ClassRec *c);
    // Takes held-back steps of the group's class records back into the
    // queues while room remains, best priority first; a step must have room
    // in its user and in its user's class-user record too.
    void check_maxqueued_group();

  private:
    static const Texts texts;  // its log lines
};

#endif
