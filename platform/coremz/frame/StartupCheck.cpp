#include "coremz/frame/StartupCheck.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/runtime/debug.h"

StartupCheck::StartupCheck(const MzConfig &config)
    : _config_file(config.config_file()), _admin_file(config.admin_file()) {}

string StartupCheck::problem() const {
    uid_t uid = getuid();
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        string why("the user id ");
        why += string(static_cast<unsigned long>(uid));
        why += " has no account on this machine";
        return why;
    }
    for (const string *file : {&_config_file, &_admin_file}) {
        struct stat st;
        if (file->empty() || stat(file->data(), &st) != 0) continue;
        if ((st.st_mode & S_IWOTH) != 0) {
            string why("the file ");
            why += *file;
            why += " can be changed by other users";
            return why;
        }
    }
    return string();
}

int StartupCheck::check() {
    string why = problem();
    if (why.empty()) return 0;
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: The command cannot go on: %s.\n", dprintf_command(),
             why.data());
    return -1;
}
