// libox_cu.so of the stand-in: the cluster information and the error texts
// of the last failed call (kept by libox_kv.so).
#include <cstdlib>
#include <cstring>
#include <string>

#include "DomainFile.h"
#include "orvex/OrvexRecords.h"

extern "C" {

int cu_get_cluster_info_1(ox_cluster_info *info) {
    OxDomain d = readDomain();
    auto it = d.fail.find("cluster_info");
    if (it != d.fail.end()) {
        ox_standin_set_error(it->second.first, it->second.second.c_str());
        return it->second.first;
    }
    memset(info, 0, sizeof *info);
    strncpy(info->id, d.cluster_id.c_str(), sizeof info->id - 1);
    strncpy(info->name, d.cluster_name.c_str(), sizeof info->name - 1);
    return 0;
}

int cu_get_error_1(void **error) {
    *error = const_cast<char *>(ox_standin_error_text());
    return 0;
}

void cu_rel_error_1(void *error) { free(error); }

int cu_get_errmsg_1(void *error, char **message) {
    *message = strdup(error ? static_cast<const char *>(error) : "");
    return 0;
}

void cu_rel_errmsg_1(char *message) { free(message); }
}
