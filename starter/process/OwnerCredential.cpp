#include "starter/process/OwnerCredential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "coremz/model/Credential.h"

namespace {

bool lookup(const char *user, struct passwd &pw, std::vector<char> &buf) {
    struct passwd *found = nullptr;
    buf.assign(16384, 0);
    return user && *user && getpwnam_r(user, &pw, buf.data(), buf.size(), &found) == 0 && found;
}

}  // namespace

namespace OwnerCredential {

bool isPrivileged(const Credential &c) {
    if (c.uid == 0) return true;
    struct passwd pw;
    std::vector<char> buf;
    return lookup(c.user_name.data(), pw, buf) && pw.pw_uid == 0;
}

int verifyUid(const Credential &c, string &error) {
    struct passwd pw;
    std::vector<char> buf;
    if (!lookup(c.user_name.data(), pw, buf)) {
        error = string::format("User %s is not known on this machine.\n", c.user_name.data());
        return 1;
    }
    if (c.uid < 0 || pw.pw_uid != uid_t(c.uid)) {
        error = string::format("User %s has uid %d here, not %d.\n", c.user_name.data(),
                               int(pw.pw_uid), c.uid);
        return 1;
    }
    return 0;
}

int verifyGid(const Credential &c, string &error) {
    struct passwd pw;
    std::vector<char> buf;
    if (!lookup(c.user_name.data(), pw, buf) || c.gid < 0) {
        error = string::format("User %s is not known on this machine.\n", c.user_name.data());
        return 1;
    }
    if (pw.pw_gid == gid_t(c.gid)) return 0;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n), 0);
    if (getgrouplist(c.user_name.data(), pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(size_t(n));
        getgrouplist(c.user_name.data(), pw.pw_gid, groups.data(), &n);
    }
    for (int i = 0; i < n && size_t(i) < groups.size(); i++)
        if (groups[size_t(i)] == gid_t(c.gid)) return 0;
    error =
        string::format("User %s is not a member of group %d here.\n", c.user_name.data(), c.gid);
    return 1;
}

int setGroups(const Credential &c, string &error) {
    if (initgroups(c.user_name.data(), gid_t(c.gid)) != 0) {
        int e = errno;
        error = string::format("initgroups(%s, %d) failed: errno=%d [%s]\n", c.user_name.data(),
                               c.gid, e, strerror(e));
        return 1;
    }
    return 0;
}

int becomeOwner(const Credential &c, string &error) {
    if (c.uid <= 0 || c.gid < 0) {
        error = string::format("Cannot take the identity uid=%d gid=%d.\n", c.uid, c.gid);
        return 1;
    }
    if (geteuid() != 0 && seteuid(0) != 0 && getuid() != uid_t(c.uid)) {
        error = "Cannot regain root to change identity.\n";
        return 1;
    }
    if (setGroups(c, error) != 0) return 1;
    if (setresgid(gid_t(c.gid), gid_t(c.gid), gid_t(c.gid)) != 0) {
        int e = errno;
        error = string::format("setresgid(%d) failed: errno=%d [%s]\n", c.gid, e, strerror(e));
        return 1;
    }
    if (setresuid(uid_t(c.uid), uid_t(c.uid), uid_t(c.uid)) != 0) {
        int e = errno;
        error = string::format("setresuid(%d) failed: errno=%d [%s]\n", c.uid, e, strerror(e));
        return 1;
    }
    uid_t r, eu, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &eu, &s) != 0 || getresgid(&rg, &eg, &sg) != 0 || r != uid_t(c.uid) ||
        eu != r || s != r || rg != gid_t(c.gid) || eg != rg || sg != rg || setuid(0) == 0) {
        error = string::format("The identity uid=%d gid=%d did not take.\n", c.uid, c.gid);
        return 1;
    }
    return 0;
}

int setUserEuid(const Credential &c, string &error) {
    if (c.uid <= 0 || c.gid < 0) {
        error = string::format("Cannot take the identity uid=%d gid=%d.\n", c.uid, c.gid);
        return 1;
    }
    if (setegid(gid_t(c.gid)) != 0 || seteuid(uid_t(c.uid)) != 0) {
        int e = errno;
        unsetUserEuid();
        error = string::format("seteuid(%d) failed: errno=%d [%s]\n", c.uid, e, strerror(e));
        return 1;
    }
    return 0;
}

void unsetUserEuid() {
    if (seteuid(0) != 0) return;
    if (setegid(getgid()) != 0) return;
}

string homeOf(const char *user) {
    struct passwd pw;
    std::vector<char> buf;
    return lookup(user, pw, buf) ? string(pw.pw_dir) : string();
}

}  // namespace OwnerCredential
