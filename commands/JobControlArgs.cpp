#include "commands/JobControlArgs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "coremz/runtime/debug.h"

namespace jobctl {

namespace {
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
}

bool toStepsAndJobs(const std::vector<char *> &words, char **&steps, char **&jobs) {
    steps = jobs = nullptr;
    if (words.empty()) return true;
    std::vector<char *> cursor_words(words);
    cursor_words.push_back(nullptr);
    char **cursor = cursor_words.data();
    PROC_ID *ids = nullptr;
    if (!GetProcs(&cursor, &ids)) return false;
    CreateSteplistJoblist(&steps, &jobs, ids);
    free(ids);
    return true;
}

bool clusterWord(const char *program, const char *word) {
    if (word == nullptr || *word == '\0' || *word == '-') {
        dprintfx(MSG, 5, 6,
                 "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", program);
        return false;
    }
    if (strcmp(word, "all") == 0 || strcmp(word, "any") == 0) {
        dprintfx(MSG, 1, 141,
                 "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 program, word);
        return false;
    }
    return true;
}

void noCluster(const char *program, const char *cluster) {
    dprintfx(MSG, 60, 60,
             "%1$s: The cluster %2$s cannot be reached: this installation has no multicluster "
             "environment.\n",
             program, cluster != nullptr ? cluster : "");
}

char **invokingUser(const char *program) {
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
        dprintfx(MSG, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", program,
                 static_cast<int>(getuid()));
        return nullptr;
    }
    return create_new_list(found->pw_name);
}

Selection::~Selection() {
    free_list(users);
    free_list(hosts);
    free_list(typed_hosts);
}

void Selection::noteAt(char **cursor) {
    int at = int(cursor - _argv);
    if (at < names_at) names_at = at;
    names_given = true;
}

void Selection::takeUsers(MzGetOpt &opts) {
    char **cur = opts.listCursor();
    noteAt(cur);
    if (*cur != nullptr && (*cur)[0] != '-') {
        free_list(users);
        users = GetStrings(&cur);
    }
    opts.resume(cur);
}

void Selection::takeHosts(MzGetOpt &opts, bool keep_typed) {
    char **cur = opts.listCursor();
    noteAt(cur);
    if (*cur != nullptr && (*cur)[0] != '-') {
        char **again = cur;
        free_list(hosts);
        hosts = GetHosts(&cur, 1);
        if (keep_typed) {
            free_list(typed_hosts);
            typed_hosts = GetHosts(&again, 0);
        }
    }
    opts.resume(cur);
}

bool Selection::idsAfterNames(const std::vector<char *> &operands) const {
    for (char *w : operands)
        if (indexOf(_argc, _argv, w) > names_at) return true;
    return false;
}

void Selection::useTypedHosts() {
    free_list(hosts);
    hosts = typed_hosts;
    typed_hosts = nullptr;
}

void Selection::dropEmpty() {
    if (absent(hosts)) {
        free_list(hosts);
        hosts = nullptr;
    }
    if (absent(users)) {
        free_list(users);
        users = nullptr;
    }
}

int indexOf(int argc, char **argv, const char *word) {
    for (int i = 0; i < argc; i++)
        if (argv[i] == word) return i;
    return -1;
}

}  // namespace jobctl
