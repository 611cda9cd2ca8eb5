#include "coremz/runtime/UserEntry.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>

#include <vector>

UserEntry lookup_user(const char *name) {
    UserEntry e;
    if (name == nullptr || *name == '\0') return e;
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    int rc;
    while ((rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &res)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || res == nullptr) return e;
    e.found = true;
    e.name = res->pw_name ? res->pw_name : "";
    e.dir = res->pw_dir ? res->pw_dir : "";
    e.shell = res->pw_shell ? res->pw_shell : "";
    e.uid = res->pw_uid;
    e.gid = res->pw_gid;
    return e;
}

std::string group_name(gid_t gid) {
    struct group gr, *res = nullptr;
    std::vector<char> buf(16384);
    int rc;
    while ((rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &res)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || res == nullptr || res->gr_name == nullptr) return "";
    return res->gr_name;
}
