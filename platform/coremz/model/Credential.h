// Who a job runs as: the user, the ids and groups, and the credential
// flags.
#ifndef COREMZ_CREDENTIAL_H
#define COREMZ_CREDENTIAL_H

#include <atomic>

#include "coremz/wire/Context.h"
#include "coremz/wire/Vector.h"

class Credential : public Context {
  public:
    Credential() {}
    int sub_type() const override { return MZ_Credential; }
    const char *type_name() const override { return "Credential"; }

    enum { FETCH_FROM_SCHEDD = 0x1005, FLAG_2000 = 0x2000 };

    // Fills the credential with the calling process's own identity: real
    // uid and gid, the user's name from the password database, the primary
    // group's name and the supplementary group ids. False, with the reason
    // in why, when the user or the group has no entry.
    bool setFromProcess(string &why);
    // A new credential with the same routed fields (no token, no
    // environment), not shared.
    Credential *copyOf() const;

    string user_name;
    int uid = -1;
    int gid = -1;
    string group_name;
    string unix_group;
    string dce_principal;
    int flags = 0;
    Vector<int> groups;  // supplementary group ids
    // Tokens of other security systems; held only within a process.
    void *afs_token = nullptr;
    void *dce_env = nullptr;
    // Held by a SharedCredentials table and carried by many jobs: never
    // changed in place (not routed).
    std::atomic<bool> shared{false};

  protected:
    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override {
        v.field(MZ_CredentialUserName, user_name);
        v.field(MZ_CredentialUid, uid);
        v.field(MZ_CredentialGid, gid);
        v.field(MZ_CredentialGroupName, group_name);
        v.field(MZ_CredentialUnixGroup, unix_group);
        v.field(MZ_CredentialDcePrincipal, dce_principal);
        v.field(MZ_CredentialFlags, flags);
        v.field(MZ_CredentialGroups, groups);
    }
};

#endif
