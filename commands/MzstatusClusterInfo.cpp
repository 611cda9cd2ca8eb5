#include "commands/MzstatusClusterInfo.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "commands/CmdSupport.h"
#include "commands/MzqFormat.h"
#include "commands/MzstatusColumns.h"
#include "commands/MzstatusRecord.h"
#include "coremz/api/MzMClusterQuery.h"
#include "coremz/api/MzQuery.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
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
        out += table_line(
            column_text(17, texts[i]) + " " +
            column_text(18, std_format("%-llu", (unsigned long long)items[i].available)) + " " +
            column_text(19, std_format("%-llu", (unsigned long long)items[i].total)));
    }
    if (marked) {
        out += table_line("");
        out += mzqMsg(15, 110, "%s",
                      "Resources with \"*\" appended to their names are not in the "
                      "SCHEDULE_BY_RESOURCES list.\n");
    }
    return out;
}

std::string ClusterStanzaText(MzMCluster &c) {
    auto join = [](const Vector<string> &v) {
        std::string out;
        for (int i = 0; i < v.size(); i++) {
            if (v[i].empty()) continue;
            if (!out.empty()) out += " ";
            out += v[i].data();
        }
        return out;
    };
    auto truth = [](bool b) { return b ? "True" : "False"; };
    std::string out;
    out += mzqMsg(15, 138, "%1$s: type = cluster\n", c.name().data());
    out += mzqMsg(15, 148, "\tLocal = %1$s\n", truth(c.local != 0));
    out += mzqMsg(15, 139, "\tinbound_schedd_port = %1$d\n", c.inbound_port);
    out += mzqMsg(15, 158, "\tsecure_schedd_port = %1$d\n", c.secure_port);
    if (!c.ssl_cipher_list.empty())
        out += mzqMsg(15, 160, "\tssl_cipher_list = %1$s\n", c.ssl_cipher_list.data());
    std::string in = join(c.inbound_hosts), outb = join(c.outbound_hosts);
    if (!in.empty()) out += mzqMsg(15, 140, "\tinbound_hosts = %1$s\n", in.c_str());
    if (!outb.empty()) out += mzqMsg(15, 141, "\toutbound_hosts = %1$s\n", outb.c_str());
    int flags = c.flags();
    out += mzqMsg(15, 242, "\tmain_scale_across_cluster  = %1$s\n",
                  truth(flags & MzMCluster::SCALE_ACROSS_MAIN));
    out += mzqMsg(15, 243, "\tallow_scale_across_jobs = %1$s\n",
                  truth(flags & (MzMCluster::SCALE_ACROSS_MAIN | MzMCluster::SCALE_ACROSS_LOCAL)));
    out += "\n";
    return out;
}

void ProcessClusterInfo(char **hosts, MzCluster *local) {
    const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
    const char *cmd = "mzstatus";
    RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(
        local != nullptr && local->multicluster ? local->getMCluster() : nullptr,
        "ProcessClusterInfo");
    if (!mc) {
        dprintfx(MSG, 15, 137, "%1$s: No multicluster environment found.\n", cmd);
        return;
    }
    std::string name = mc->name().data();
    const char *env = getenv("MZ_CLUSTER_LIST");
    bool listed = env != nullptr && *env != '\0';
    if (listed) name = env;
    // The schedds asked: the hosts given, else the gateways of the cluster
    // (a remote cluster's inbound schedds, this cluster's outbound ones,
    // else this machine).
    std::vector<std::string> asked;
    bool given = hosts != nullptr && hosts[0] != nullptr;
    if (given) {
        for (int i = 0; hosts[i] != nullptr; i++) asked.push_back(hosts[i]);
    } else {
        RefHolder<MzMCluster> target;
        if (listed && name != mc->name().data())
            target = RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(name.c_str()),
                                                  "ProcessClusterInfo");
        else
            target = RefHolder<MzMCluster>(mc.get(), "ProcessClusterInfo");
        if (target) {
            const Vector<string> &v =
                listed && target.get() != mc.get() ? target->inbound_hosts : target->outbound_hosts;
            for (int i = 0; i < v.size(); i++)
                if (!v[i].empty()) asked.push_back(v[i].data());
        }
        if (asked.empty() && !listed) {
            char host[256] = "";
            if (gethostname(host, sizeof host - 1) == 0 && *host) asked.push_back(host);
        }
    }
    mc.release();
    MzQueryMClusters *query = static_cast<MzQueryMClusters *>(mz_query(MCLUSTERS));
    if (query == nullptr) InternalErrors();
    if (asked.empty())
        dprintfx(MSG, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", cmd,
                 name.c_str());
    for (const std::string &host : asked) {
        dprintfx(MSG, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n",
                 cmd, host.c_str(), name.c_str());
        query->freeObjs();
        if (query->setRequest(QUERY_ALL, nullptr, ALL_DATA, 0) != 0) InternalErrors();
        int count = 0, err = 0;
        Element *obj = query->getObjs(MZ_SCHEDD, host.c_str(), &count, &err);
        if (obj == nullptr && err < 0 && err != MZQ_NONE_MATCHED) {
            dprintfx(MSG, 15, 135,
                     "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd "
                     "\"%2$s\" in cluster \"%3$s\".\n",
                     cmd, host.c_str(), name.c_str());
            set_rc(1);
            free(mz_error(nullptr, 1));
            continue;
        }
        if (obj == nullptr || count < 1) {
            dprintfx(MSG, 15, 137, "%1$s: No multicluster environment found.\n", cmd);
            free(mz_error(nullptr, 1));
            if (!given) break;
            continue;
        }
        MzMCluster *first = dynamic_cast<MzMCluster *>(obj);
        if (listed && first != nullptr && first->local && name != first->name().data()) {
            dprintfx(MSG, 15, 157,
                     "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster "
                     "\"%4$s\".\n\n",
                     cmd, host.c_str(), first->name().data(), name.c_str());
            if (!given) break;
            continue;
        }
        std::string text;
        for (Element *e = obj; e != nullptr; e = query->nextObj()) {
            MzMCluster *c = dynamic_cast<MzMCluster *>(e);
            if (c != nullptr) text += ClusterStanzaText(*c);
        }
        dprintfx(D_ALWAYS | D_NOHEADER, "%s", text.c_str());
        if (listed && !query->version().empty()) {
            dprintfx(MSG, 15, 233, "\n%1$s schedd gateway Version:\n", name.c_str());
            dprintfx(MSG, 15, 234, "%1$s:   %2$s\n", host.c_str(), query->version().data());
        }
        query->freeObjs();
        if (!given) break;
    }
    mz_deallocate(query);
}
