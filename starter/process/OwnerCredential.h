// The job owner's identity on this machine, checked against the local
// user and group databases, and the identity switches the starter and its
// children make for the owner. Every switch is verified; a child that
// cannot take the whole identity (groups, gid, uid, in that order) does not
// go on.
#ifndef STARTER_OWNERCREDENTIAL_H
#define STARTER_OWNERCREDENTIAL_H

#include "coremz/runtime/string.h"

class Credential;

namespace OwnerCredential {

// The credential names root (uid 0, or a user name that is root here).
bool isPrivileged(const Credential &c);
// 0 when the user exists here with the credential's uid; else 1 with the
// reason in error.
int verifyUid(const Credential &c, string &error);
// 0 when the credential's gid is the user's primary group here or one of
// the groups the user belongs to; else 1.
int verifyGid(const Credential &c, string &error);
// Child side: the user's supplementary groups from the local database.
int setGroups(const Credential &c, string &error);
// Child side: groups, real and effective gid, then real, effective and
// saved uid; checked afterwards (no way back to root). 0 or 1.
int becomeOwner(const Credential &c, string &error);
// Starter side: effective gid and uid of the owner (real ids stay root),
// and back to root.
int setUserEuid(const Credential &c, string &error);
void unsetUserEuid();
// The user's home directory ("" when unknown).
string homeOf(const char *user);

}  // namespace OwnerCredential

#endif
