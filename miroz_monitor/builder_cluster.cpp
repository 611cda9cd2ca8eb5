/*
 * Turns cluster choices and local/remote path pairs into the strings a job stores. The selected
 * names become one blank-separated list, which cmdSetCluster puts in First_Proc before calling the
 * optional hook; cluster_save_rows joins path pairs into entries and cluster_file_parts splits
 * them again.
 */
#include "miroz_monitor/builder_cluster.h"

#include <strings.h>

#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/xldprintf.h"

void (*builder_cluster_set)(const std::string &list) = nullptr;

std::string cluster_list_of(const std::vector<std::string> &names, const std::vector<bool> &set,
                            bool any) {
    if (any) return "any";
    std::string list;
    // Stops at the shorter vector, so a name without a flag counts as not set.
    for (size_t i = 0; i < names.size() && i < set.size(); ++i)
        if (set[i]) list += names[i] + " ";
    return list;
}

std::string cluster_submit_label(const std::string &list) {
    if (list.empty()) return "Submit";
    if (strcasecmp(list.c_str(), "any") == 0) return "Submit to any cluster";
    return "Submit to\n" + list + " ";
}

std::string cluster_submit_title(const std::string &list) {
    if (list.empty()) return "Submit a job";
    if (strcasecmp(list.c_str(), "any") == 0) return "Submit a job to any cluster";
    return "Submit a job to " + list + " ";
}

void cmdSetCluster(const char *list) {
    std::string l = list ? list : "";
    xmiroz_dprintf_nls(MSG_NLS, 33, 312, "Setting cluster list to %1$s\n", l.c_str());
    set_string(First_Proc->cluster_list, l.c_str());
    if (builder_cluster_set) builder_cluster_set(l);
}

int cluster_save_rows(std::vector<std::string> &list, int &count,
                      const std::vector<std::pair<std::string, std::string>> &rows) {
    // The list only grows; slots past count stay allocated and are emptied below.
    if (list.size() < rows.size()) list.resize(rows.size());
    count = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto &[local, remote] = rows[i];
        if (local.empty() && remote.empty()) continue;
        // Empty rows count in the number: pairs 1 full, 2 empty, 3 half give 3 with count 1. Slots
        // from count on keep their old text.
        if (local.empty() || remote.empty()) return static_cast<int>(i) + 1;
        list[count++] = local + "," + remote;
    }
    for (size_t i = count; i < list.size(); ++i) list[i].clear();
    return 0;
}

std::pair<std::string, std::string> cluster_file_parts(const std::string &entry) {
    std::string parts[2];
    size_t i = 0;
    for (int k = 0; k < 2; ++k) {
        i = entry.find_first_not_of(", ", i);
        if (i == std::string::npos) break;
        size_t j = entry.find_first_of(", ", i);
        // For " /l/x , /r/x" the first token spans 1 to 5, the second starts at 8 and runs to the
        // end.
        parts[k] = entry.substr(i, j == std::string::npos ? j : j - i);
        i = j;
        if (i == std::string::npos) break;
    }
    return {parts[0], parts[1]};
}
