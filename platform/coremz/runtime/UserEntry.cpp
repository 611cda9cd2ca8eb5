/*
 * Turns passwd and group database records into values that outlive the lookup's buffer.
 */
#include "coremz/runtime/UserEntry.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

UserEntry lookup_user(const char *name) {
    UserEntry e;
    if (name == nullptr || *name == '\0') return e;
    struct passwd pw;
    std::vector<char> buf(16384);
    if (!reentrant_lookup(getpwnam_r, name, &pw, buf)) return e;
    e.found = true;
    // Copied into strings, since the record's pointers lead into buf, which is freed on return; a
    // null field becomes empty.
    e.name = pw.pw_name ? pw.pw_name : "";
    e.dir = pw.pw_dir ? pw.pw_dir : "";
    e.shell = pw.pw_shell ? pw.pw_shell : "";
    e.uid = pw.pw_uid;
    e.gid = pw.pw_gid;
    return e;
}

std::string group_name(gid_t gid) {
    struct group gr;
    std::vector<char> buf(16384);
    if (!reentrant_lookup(getgrgid_r, gid, &gr, buf) || gr.gr_name == nullptr) return "";
    return gr.gr_name;
}
