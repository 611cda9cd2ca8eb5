/*
 * Builds credentials in two ways: from the identity of the calling process, or as a separate copy
 * of an existing credential. The process identity comes from the system's user and group
 * databases, read through reentrant look-ups that share one buffer.
 */
#include "coremz/model/Credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "coremz/runtime/UserEntry.h"

namespace {

// Buffer size for the reentrant database look-ups.
size_t lookup_buffer_size() {
    // sysconf() gives -1 when the system states no limit. With -1 for users and 1024 for groups
    // the result is 1024; with -1 for both it is 16384.
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    long g = sysconf(_SC_GETGR_R_SIZE_MAX);
    if (g > n) n = g;
    return n > 0 ? static_cast<size_t>(n) : 16384;
}

}  // namespace

// The tokens and the shared flag keep the values of a fresh object, so the copy may be changed
// even when the source sits in a shared table. A field added to describe() must be added here too.
Credential *Credential::copyOf() const {
    Credential *c = new Credential();
    c->user_name = user_name;
    c->uid = uid;
    c->gid = gid;
    c->group_name = group_name;
    c->unix_group = unix_group;
    c->dce_principal = dce_principal;
    c->flags = flags;
    c->groups = groups;
    return c;
}

bool Credential::setFromProcess(string &why) {
    uid_t u = getuid();
    gid_t g = getgid();
    std::vector<char> buf(lookup_buffer_size());

    struct passwd pw;
    if (!reentrant_lookup(getpwuid_r, u, &pw, buf)) {
        why = string::format("user id %u has no entry in the password database",
                             static_cast<unsigned>(u));
        return false;
    }
    // pw_name points into buf, which the group look-up below uses again, so the name is copied
    // first.
    string uname = pw.pw_name;

    struct group gr;
    if (!reentrant_lookup(getgrgid_r, g, &gr, buf)) {
        why = string::format("group id %u has no entry in the group database",
                             static_cast<unsigned>(g));
        return false;
    }
    string gname = gr.gr_name;

    // A call with size 0 only reports how many groups there are; the second call fills the list
    // and returns the number written.
    int n = getgroups(0, nullptr);
    std::vector<gid_t> ids(n > 0 ? n : 0);
    if (n > 0) n = getgroups(n, ids.data());
    if (n < 0) {
        why = "the supplementary groups of the process cannot be read";
        return false;
    }

    // The members are set only once every look-up has succeeded, so a failure leaves the
    // credential as it was.
    user_name = uname;
    uid = static_cast<int>(u);
    gid = static_cast<int>(g);
    group_name = gname;
    unix_group = gname;
    groups.clear();
    for (int i = 0; i < n; i++) groups.insert(static_cast<int>(ids[i]));
    return true;
}
