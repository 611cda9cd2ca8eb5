/*
 * Loads the configuration into the interface's global state and answers questions about users,
 * groups and column widths. cmd_init is the start-up path: init_params reads the administration
 * file name and the configuration, set_user_info derives what the user may use and administer, and
 * then the column widths and labels are settled. init_params can run again later, and then it
 * reports a failure to its caller instead of ending the program. config_info, this_user and
 * builder_info are each refilled from a fresh object, so values of an earlier reading do not pile
 * up.
 */
#include "miroz_monitor/xlutil.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/Printer.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/xldprintf.h"

ConfigInfo config_info;
ThisUser this_user;
std::string Admin_File;
int Is_Tressik_Administrator = 0;
int column_len[COLUMNS];
std::string column_label[COLUMNS];

namespace {

// Null until the first successful creation; read_config compares against it to tell a first
// reading from a later one.
ApiProcess *process = nullptr;

bool name_in(const std::string &user, const std::vector<std::string> &list) {
    for (const std::string &n : list)
        if (n == user) return true;
    return false;
}

// Splits at blanks, tabs and commas. A run of separators counts as one, so "a, b" gives "a" and
// "b", and text made only of separators gives an empty list.
std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t b = text.find_first_not_of(" \t,", p);
        if (b == std::string::npos) break;
        size_t e = text.find_first_of(" \t,", b);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(b, e - b));
        p = e;
    }
    return out;
}

// Reads the configuration into a new config_info; false when the core
// could not set up its process.
bool read_config(ConfigInfo &out) {
    Printer *previous = Printer::defPrinter();
    // The silent printer is the default only while the process object is created, and the previous
    // one is put back before any return. It is static, so repeated readings share one.
    static Printer *silent = new Printer(nullptr, 0);
    Printer::setDefPrinter(silent);
    ApiProcess *p = ApiProcess::create(1);
    Printer::setDefPrinter(previous);
    if (p == nullptr || MzNetProcess::theConfig == nullptr) {
        delete p;
        return false;
    }
    // The process object is made once; later readings go through it.
    if (process == p) {
        // On a first reading process is still null, so this branch is skipped and the
        // configuration that create loaded is used as it is.
        try {
            ApiProcess::reconfig(p, 0);
        } catch (MzError &e) {
            e.explain(1);
            return false;
        }
    }
    process = p;
    MzCluster *cluster = MzNetProcess::theConfig->this_cluster();
    if (cluster == nullptr) return false;
    out.security_mechanism = cluster->security_mechanism.data();
    char *cms = MzNetProcess::theConfig->param("CENTRAL_MANAGERS");
    out.cm_list = words(cms != nullptr ? cms : "");
    free(cms);
    // The first machine named is the central manager. With an empty list the field stays empty,
    // which init_params treats as a failed reading.
    if (!out.cm_list.empty()) out.central_manager = out.cm_list[0];
    // Nobody is an administrator unless the configuration names them.
    for (int i = 0; i < cluster->admin_list.size(); i++)
        if (MyUserName == cluster->admin_list[i].data()) out.is_administrator = 1;
    if (cluster->multicluster != 0) {
        if (MzMCluster *mc = cluster->getMCluster()) {
            out.local_cluster = mc->name().data();
            // The name is taken before the reference is given back, as the object may not outlive
            // it.
            mc->rel_ref("read_config");
        }
        for (MzMCluster *c : MzMCluster::all_clusters()) {
            out.cluster_names.push_back(c->name().data());
            c->rel_ref("read_config");
        }
    }
    char *type = MzNetProcess::theConfig->param("SCHEDULER_TYPE");
    // A missing and an empty value both give the default. The upper-casing lets later comparisons
    // ignore how the value was written.
    out.scheduler_type = type != nullptr && *type ? type : "MZ_DEFAULT";
    for (char &ch : out.scheduler_type)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    free(type);
    // Released last, because the administrator list and the multicluster data are read through
    // cluster above.
    cluster->rel_ref("read_config");
    return true;
}

}  // namespace

BuilderInfo builder_info;

// Fills builder_info with the choices for one user. The return value is 0 in every case; without a
// configuration the lists are simply left empty.
int xl_get_builder_config(const std::string &user) {
    builder_info = BuilderInfo();
    MzConfig *c =
        MzNetProcess::theConfig != nullptr ? MzNetProcess::theConfig : MzConfig::installed();
    if (c == nullptr) return 0;
    BuilderInfo &b = builder_info;
    // Collects the names of the stanzas of one type, "default" included; the callers below filter
    // that one out.
    auto names = [&](int type) {
        std::vector<std::string> out;
        StanzaSet set = c->select_tree(type);
        for (int i = 0; i < set.count(); ++i)
            if (set[i] != nullptr) out.push_back(set[i]->name().data());
        return out;
    };
    auto is_default = [](const std::string &n) { return n == "default"; };
    std::vector<std::string> features = names(STANZA_FEATURE);
    for (const auto &n : features)
        if (!is_default(n)) b.features.push_back(n);
    b.feature_count = static_cast<int>(b.features.size());
    // The count holds the "default" stanza too, whether written or not.
    for (const auto &n : names(STANZA_POOL))
        if (!is_default(n)) b.pools.push_back(n);
    // Two named pools therefore give a pool_count of 3 while pools holds 2 entries, so the count
    // must not be used to index the list.
    b.pool_count = static_cast<int>(b.pools.size()) + 1;
    // A user without a stanza gets the "default" user stanza's class.
    std::string default_group;
    if (ConfigStanza *s = c->find_stanza(user.c_str(), STANZA_USER)) {
        std::vector<std::string> classes = words(s->get_string("default_class").data());
        // Only the first class counts: "short long" gives "short".
        if (!classes.empty()) b.default_class = classes[0];
        default_group = s->get_string("default_group").data();
        s->rel_ref("xl_get_builder_config");
    }
    for (const auto &n : names(STANZA_ADAPTER)) {
        // True for "sn" followed by a digit: "sn0" is left out of the choices, while "en0" and
        // "sn_x" stay. The size test comes first so that n[2] exists.
        bool switch_adapter =
            n.size() > 2 && n.compare(0, 2, "sn") == 0 && isdigit(static_cast<unsigned char>(n[2]));
        if (!is_default(n) && !switch_adapter) b.adapter_choices.push_back(n);
    }
    for (const auto &n : names(STANZA_ADAPTER_CHOICE))
        if (!is_default(n)) b.adapter_choices.push_back(n);
    b.adapter_choices.push_back("sn_all");
    b.adapter_choices.push_back("sn_single");
    // Resource names are compared without regard to case, so "Disk" and "disk" make one entry.
    auto listed = [&](const std::string &n) {
        for (const auto &r : b.resource_names)
            if (strcasecmp(r.c_str(), n.c_str()) == 0) return true;
        return false;
    };
    // The scheduled resources go in first, so one that a machine offers too keeps its flag of 1.
    // resource_names and resource_is_scheduled are parallel, and each push to one needs a push to
    // the other.
    char *scheduled = c->param("SCHEDULE_BY_RESOURCES");
    for (const auto &n : words(scheduled != nullptr ? scheduled : ""))
        if (strcasecmp(n.c_str(), "RDMA") != 0 && !listed(n)) {
            b.resource_names.push_back(n);
            b.resource_is_scheduled.push_back(1);
        }
    free(scheduled);
    // The other consumable resources: those the machines offer.
    StanzaSet machines = c->select_tree(STANZA_MACHINE);
    for (int i = 0; i < machines.count(); ++i) {
        if (machines[i] == nullptr) continue;
        for (std::string w : words(machines[i]->get_string("resources").data())) {
            // Drops the amount: "disk(200)" becomes "disk". A word without a parenthesis stays
            // whole, since find then returns npos.
            w = w.substr(0, w.find('('));
            if (w.empty() || strcasecmp(w.c_str(), "RDMA") == 0 || listed(w)) continue;
            b.resource_names.push_back(w);
            b.resource_is_scheduled.push_back(0);
        }
    }
    std::vector<std::string> groups = names(STANZA_GROUP);
    if (!groups.empty()) {
        for (const auto &n : groups)
            if (!is_default(n)) b.group_choices.push_back(n);
        // The user's default group is offered even when no stanza of that name exists.
        if (!default_group.empty() && !name_in(default_group, b.group_choices))
            b.group_choices.push_back(default_group);
        // The blank entry closes the list. With no group stanzas at all the list stays empty,
        // without this entry.
        b.group_choices.push_back(" ");
    }
    return 0;
}

// Looks up the real user id. The result is empty when there is no entry or when it does not fit
// the buffer. pw_name points into buf, so it is returned as a string copy.
std::string current_login_name() {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::string();
}

// Returns zeroed memory to be released with free. A null result means size 0 and nothing else,
// since running out of memory ends the program.
void *xl_malloc(size_t size) {
    if (size == 0) {
        xmiroz_dprintf(D_FULLDEBUG, "Calling xl_malloc with size=0.\n");
        return nullptr;
    }
    void *p = calloc(1, size);
    if (p == nullptr) {
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 154,
                           "2539-043 Unable to malloc() %d bytes of memory.\n",
                           static_cast<int>(size));
        exit(1);
    }
    return p;
}

// Raises widths that are too small, in place, and returns what was changed so that the caller can
// report it. A width of 5 in column 3 becomes 11 and yields {3, 5, 11}.
std::vector<WidthFix> correct_widths(int len[COLUMNS]) {
    // Column indexes: jobid 0, job_stime 3, job_dh 4, job_dd 5, job_ds 6,
    // job_dc 15, mach_name 27.
    std::vector<WidthFix> fixes;
    auto at_least = [&](int column, int min, bool zero_kept) {
        int v = len[column];
        // For these columns 0 is a valid width and stays; 1 to 10 are raised to 11. Column 0 and
        // the first machine column have no such exception, so a 0 there becomes 24 or 8.
        if (zero_kept && v == 0) return;
        if (v < min) {
            fixes.push_back({column, v, min});
            len[column] = min;
        }
    };
    at_least(0, 24, false);
    for (int c : {3, 4, 5, 6, 15}) at_least(c, 11, true);
    at_least(JOB_COLUMNS, 8, false);
    return fixes;
}

int xl_userInList(const std::string &user, const std::vector<std::string> &include,
                  const std::vector<std::string> &exclude) {
    // The include list wins: when it has entries, exclude is not looked at, so a user named in
    // both is admitted. With both lists empty everyone is.
    if (include.empty() && exclude.empty()) return 1;
    if (!include.empty()) return name_in(user, include) ? 1 : 0;
    return name_in(user, exclude) ? 0 : 1;
}

std::string cmdGetGroupDefault(const std::string &user) {
    MzConfig *c =
        MzNetProcess::theConfig != nullptr ? MzNetProcess::theConfig : MzConfig::installed();
    if (c == nullptr) return std::string();
    std::string group;
    if (ConfigStanza *s = c->find_stanza(user.c_str(), STANZA_USER)) {
        group = s->get_string("default_group").data();
        s->rel_ref("cmdGetGroupDefault");
    }
    // Any other value, the empty one too, is returned as configured. "Unix_Group", in any case,
    // stands for the user's primary group, found through the group id in the password entry.
    if (strcasecmp(group.c_str(), "Unix_Group") != 0) return group;
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(4096);
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::string();
    struct group gr, *g = nullptr;
    std::vector<char> gbuf(4096);
    int rc;
    // The buffer doubles from 4096 bytes while the entry does not fit. The last try is made with
    // 2^24 bytes, so the loop ends even if ERANGE goes on.
    while ((rc = getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &g)) == ERANGE &&
           gbuf.size() < (1u << 24))
        gbuf.resize(gbuf.size() * 2);
    if (rc != 0 || g == nullptr) return std::string();
    // gr_name points into gbuf; the return type makes a copy before the buffer goes.
    return g->gr_name;
}

// An unknown group and a failed lookup both give an empty list, so callers cannot tell them from a
// group without members.
std::vector<std::string> unix_group_members(const std::string &group) {
    std::vector<std::string> out;
    struct group g;
    struct group *found = nullptr;
    std::vector<char> buf(1024);
    int rc;
    // A group of many members needs more than the first buffer.
    while ((rc = getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    if (rc != 0 || found == nullptr) return out;
    // gr_mem names the members listed in the group entry; users who have the group only as their
    // primary one are not among them.
    for (char **m = g.gr_mem; m != nullptr && *m != nullptr; m++) out.push_back(*m);
    return out;
}

int xl_userInGroup(const std::string &user, const std::string &group,
                   const std::vector<std::string> &include, const std::vector<std::string> &exclude,
                   std::vector<std::string> (*members)(const std::string &)) {
    // The group's database members matter only if the user is not admitted by name and
    // "Unix_Group" is. With "u1 Unix_Group" as the include list, u1 passes at once, and u2 passes
    // if members(group) names it.
    if (xl_userInList(user, include, exclude) == 1) return 1;
    if (xl_userInList("Unix_Group", include, exclude) != 1) return 0;
    return name_in(user, members(group)) ? 1 : 0;
}

// Rebuilds this_user from the class and group stanzas. Is_Tressik_Administrator must be set before
// the call, because it is copied here.
void set_user_info(const std::string &user) {
    ThisUser fresh;
    fresh.name = user;
    fresh.is_administrator = Is_Tressik_Administrator;
    MzConfig *c =
        MzNetProcess::theConfig != nullptr ? MzNetProcess::theConfig : MzConfig::installed();
    if (c != nullptr) {
        for (int type : {static_cast<int>(STANZA_CLASS), static_cast<int>(STANZA_GROUP)}) {
            bool is_class = type == STANZA_CLASS;
            StanzaSet set = c->select_tree(type);
            for (int i = 0; i < set.count(); ++i) {
                ConfigStanza *s = set[i];
                if (s == nullptr) continue;
                std::string name = s->name().data();
                // "default" holds what the other stanzas inherit.
                if (name == "default") continue;
                // Administering and being admitted are judged separately: a class can land in
                // admin_classes without being in classes, and the other way round.
                if (name_in(user, words(s->get_string("admin").data()))) {
                    (is_class ? fresh.is_class_admin : fresh.is_group_admin) = 1;
                    (is_class ? fresh.admin_classes : fresh.admin_groups).push_back(name);
                }
                std::vector<std::string> include = words(s->get_string("include_users").data());
                std::vector<std::string> exclude = words(s->get_string("exclude_users").data());
                int admitted = is_class ? xl_userInList(user, include, exclude)
                                        : xl_userInGroup(user, name, include, exclude);
                if (admitted == 1) (is_class ? fresh.classes : fresh.groups).push_back(name);
            }
        }
    }
    this_user = fresh;
}

bool init_params(bool at_startup) {
    // At start-up a missing configuration ends the program.
    auto give_up = [at_startup] {
        if (at_startup) {
            fflush(stdout);
            exit(1);
        }
        return false;
    };
    char *admin = param("ADMIN_FILE");
    if (admin == nullptr || *admin == '\0') {
        free(admin);
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 152,
                           "2539-039 No ADMIN_FILE specified in Miroz_config.  Cannot start "
                           "xmiroz.\n");
        return give_up();
    }
    Admin_File = admin;
    free(admin);
    // Read into a local object, so a failed reading leaves config_info as it was.
    ConfigInfo fresh;
    if (!read_config(fresh) || fresh.central_manager.empty()) {
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 153,
                           "2539-041 Can not get configuration information.  xmiroz cannot "
                           "continue\n");
        return give_up();
    }
    config_info = fresh;
    // Must come before set_user_info, which copies this flag into this_user.
    Is_Tressik_Administrator = config_info.is_administrator;
    set_user_info(MyUserName);
    return true;
}

void cmd_init(const AppData &data) {
    DebugFlags |= D_FILES;
    config("", 0);
    init_params(true);
    // Installed after init_params, so the errors that end the program at start-up still go to
    // DebugFP. The width messages below already take the new route.
    ExternDprintfRoutine = xtressik_dprintf;
    // Works on a copy, because data is const and correct_widths changes the array it gets.
    int len[COLUMNS];
    for (int i = 0; i < COLUMNS; i++) len[i] = data.len[i];
    for (const WidthFix &f : correct_widths(len))
        xmiroz_dprintf_nls(MSG_NLS, 33, 151,
                           "%1$s: 2539-038 value of %2$s is not valid, resetting from %3$ld to "
                           "%4$ld.\n",
                           MyName.c_str(), (std::string(columns[f.column].name) + "_len").c_str(),
                           static_cast<long>(f.from), static_cast<long>(f.to));
    for (int i = 0; i < COLUMNS; i++) {
        column_len[i] = len[i];
        column_label[i] = data.label[i] != nullptr ? data.label[i] : columns[i].heading;
        // Only reports: column_label keeps the whole text. A 9-character label in a column of
        // width 8 is named, while a column of width 0 is passed over.
        if (len[i] != 0 && static_cast<size_t>(len[i]) < column_label[i].size())
            xmiroz_dprintf_nls(MSG_NLS, 33, 98,
                               "%1$s: The length of label %2$s is shortened to %3$ld (%4$s).\n",
                               MyName.c_str(), column_label[i].c_str(), static_cast<long>(len[i]),
                               (std::string(columns[i].name) + "_len").c_str());
    }
}
