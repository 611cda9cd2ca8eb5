// The configuration as the interface keeps it: config_info, this_user and
// the column settings taken from the X resources.
#ifndef MIROZ_MONITOR_XLUTIL_H
#define MIROZ_MONITOR_XLUTIL_H

#include <cstddef>
#include <string>
#include <vector>

#include "miroz_monitor/appdata.h"

struct ConfigInfo {
    std::string central_manager;  // set once the configuration was read
    std::vector<std::string> cm_list;
    int cm_port = 0;
    int is_administrator = 0;
    std::string scheduler_type;
    std::string security_mechanism;
    std::string local_cluster;  // set in a multicluster setup
    std::vector<std::string> cluster_names;
    int dce_enabled = 0;  // never on: MUNGE is the only mechanism
    int menu_option_enabled = 1;
    int zorbane_enabled = 0;
};
extern ConfigInfo config_info;

struct ThisUser {
    std::string name;
    int is_administrator = 0;
    int is_class_admin = 0;                  // some class's "admin" list names the user
    std::vector<std::string> admin_classes;  // those classes, in name order
    std::vector<std::string> classes;        // the classes the user may use
    int is_group_admin = 0;
    std::vector<std::string> admin_groups;
    std::vector<std::string> groups;  // the groups the user may belong to
};
extern ThisUser this_user;
// Rebuilds this_user for user from the current configuration's class and
// group stanzas.
void set_user_info(const std::string &user);

// The job builder's choice lists, read from the configuration for a user.
struct BuilderInfo {
    std::string default_class;  // empty when there is none
    int feature_count = 0;
    std::vector<std::string> features;
    int pool_count = 0;  // the pools and the "default" pool
    std::vector<std::string> pools;
    std::vector<std::string> adapter_choices;
    // Consumable resources; flag 1 when the cluster schedules by it.
    std::vector<std::string> resource_names;
    std::vector<int> resource_is_scheduled;
    std::vector<std::string> group_choices;  // ending with " " when not empty
};
extern BuilderInfo builder_info;
// Refills builder_info from the current configuration; returns 0.
int xl_get_builder_config(const std::string &user);

extern std::string Admin_File;
extern int Is_Tressik_Administrator;
// The column widths and headings after cmd_init's corrections.
extern int column_len[COLUMNS];
extern std::string column_label[COLUMNS];

std::string current_login_name();
// Zero-filled memory; ends the program with 2539-043 when there is none.
void *xl_malloc(size_t size);

// One width correction: the column's index, the width read and the width
// kept.
struct WidthFix {
    int column;
    int from;
    int to;
};
// Corrects the widths in place (the identifier column at least 24, the
// date columns at least 11 unless 0, the machine name at least 8) and
// returns what changed, in column order.
std::vector<WidthFix> correct_widths(int len[COLUMNS]);

// 1 when the user is admitted by the include and exclude lists: both
// empty, or the include list names the user; a non-empty include list
// admits nobody else. With an empty include list, 1 unless the exclude
// list names the user.
int xl_userInList(const std::string &user, const std::vector<std::string> &include,
                  const std::vector<std::string> &exclude);

// The user's default group: the default_group of the user's stanza (else
// of the "default" user stanza); for "Unix_Group" the user's primary Unix
// group. Empty when there is none.
std::string cmdGetGroupDefault(const std::string &user);

// The members of a Unix group, for xl_userInGroup.
std::vector<std::string> unix_group_members(const std::string &group);
// 1 when the lists admit the user; else, when they admit the entry
// "Unix_Group", 1 when the Unix group of the group's name lists the user
// among its members; else 0.
int xl_userInGroup(const std::string &user, const std::string &group,
                   const std::vector<std::string> &include, const std::vector<std::string> &exclude,
                   std::vector<std::string> (*members)(const std::string &) = unix_group_members);

// Reads the configuration and fills the globals; ends the program when
// there is no usable configuration.
void cmd_init(const AppData &data);
// (Re)reads config_info; at start-up a failure ends the program, later the
// message is shown and the old configuration kept (false).
bool init_params(bool at_startup);

#endif
