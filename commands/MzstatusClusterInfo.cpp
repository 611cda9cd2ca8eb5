#include "commands/MzstatusClusterInfo.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "commands/CmdSupport.h"
#include "commands/MzqFormat.h"
#include "commands/MzstatusColumns.h"
#include "commands/MzstatusRecord.h"
#include "coremz/api/MzQuery.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

std::vector<FloatingResource> ClusterFloatingResources(MzCluster *cluster) {
    std::vector<FloatingResource> out;
    if (cluster == nullptr) return out;
    for (int i = 0; i < cluster->resources.count(); i++) {
        MzResource *r = cluster->resources.at(i);
        FloatingResource f;
        f.name = r->name().data();
        f.total = r->initial;
        uint64_t used = r->mplCount() > 0 ? r->amount(0).getReal() : 0;
        f.available = used >= r->initial ? 0 : r->initial - used;
        out.push_back(f);
    }
    return out;
}

namespace {

std::string separator_piece(int column) {
    std::string piece = Catalog::message(15, 212, "-").data();
    string out;
    print_separator(out, &dispRecs[column], piece.c_str());
    return out.data();
}

}  // namespace

std::string FloatingResourceListing(std::vector<FloatingResource> items,
                                    const std::vector<std::string> &sbr) {
    MzstatusState &st = mzstatusState();
    if (items.empty())
        return mzqMsg(15, 106,
                      "%1$s: No floating consumable resource is defined in this Mirozen "
                      "cluster.\n",
                      "mzstatus");
    bool marked = false;
    std::vector<std::string> texts;
    std::stable_sort(
        items.begin(), items.end(),
        [](const FloatingResource &a, const FloatingResource &b) { return a.name < b.name; });
    for (const FloatingResource &f : items) {
        bool listed = false;
        for (const std::string &n : sbr)
            listed = listed || strcasecmp(n.c_str(), f.name.c_str()) == 0;
        std::string t;
        if (!listed) {
            marked = true;
            t = st.W_option || f.name.size() < 30 ? f.name + "*" : f.name.substr(0, 28) + "-*";
        } else if (f.name.size() > 30 && !st.W_option) {
            t = f.name.substr(0, 29) + "-";
        } else {
            t = f.name;
        }
        texts.push_back(t);
        if (f.total > 10000000000000ULL) st.F_resource_larger = 1;
    }
    init_default_disp_recs();
    if (st.W_option)
        for (const std::string &t : texts) resize_disp_rec(&dispRecs[17], t.c_str());
    std::string out =
        table_line(column_header(17) + " " + column_header(18) + " " + column_header(19));
    out += table_line(separator_piece(17) + " " + separator_piece(18) + " " + separator_piece(19));
    for (size_t i = 0; i < items.size(); i++) {
        out +=
            table_line(column_text(17, texts[i]) + " " +
                       column_text(18, mzqFmt("%-llu", (unsigned long long)items[i].available)) +
                       " " + column_text(19, mzqFmt("%-llu", (unsigned long long)items[i].total)));
    }
    if (marked) {
        out += table_line("");
        out += mzqMsg(15, 110, "%s",
                      "Resources with \"*\" appended to their names are not in the "
                      "SCHEDULE_BY_RESOURCES list.\n");
    }
    return out;
}

void ProcessClusterInfo(char **hosts, MzCluster *local) {
    const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
    MzMCluster *mc = local != nullptr && local->multicluster ? local->getMCluster() : nullptr;
    if (mc == nullptr) {
        dprintfx(MSG, 15, 137, "%1$s: No multicluster environment found.\n", "mzstatus");
        return;
    }
    std::string name = mc->name().data();
    mc->rel_ref("ProcessClusterInfo");
    const char *env = getenv("MZ_CLUSTER_LIST");
    if (env != nullptr && *env != '\0') name = env;
    void *query = mz_query(MCLUSTERS);
    if (query == nullptr) {
        // The schedds' multicluster query is not available yet: the core
        // says so, and the command ends with status 1.
        free(mz_error(nullptr, 1));
        set_rc(1);
        return;
    }
    (void)hosts;
    mz_deallocate(query);
}
