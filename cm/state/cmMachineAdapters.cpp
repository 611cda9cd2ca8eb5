// The adapters a machine's startd reports, kept on the negotiator's record.
#include "cm/state/cmMachine.h"

#include <vector>

#include "cm/state/NegotiatorContext.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// Compares names exactly from the head of the list and returns the list's own entry for the first
// match, or null when no entry has the name.
MzAdapter *named(ContextList<MzAdapter> &list, const string &name) {
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = list._list.next(cur); a != nullptr; a = list._list.next(cur))
        if (a->name == name) return a;
    return nullptr;
}

}  // namespace

// Works in three passes: retire what the report leaves out, fold in what it names, then collect
// the networks of the merged list. With mark_missing, a record of a and b and a report of b and c
// leave a not current, b refreshed and c added, and the result is 1.
int cmMachine::mergeAdapters(MzMachine &update, bool mark_missing,
                             std::vector<unsigned long> *networks) {
    static const char *sig = "int cmMachine::mergeAdapters(MzMachine&, bool)";
    int changed = 0;
    if (mark_missing) {
        UiLink<MzAdapter> *cur = nullptr;
        for (MzAdapter *a = adapter_list._list.next(cur); a != nullptr;
             a = adapter_list._list.next(cur))
            if (named(update.adapter_list, a->name) == nullptr && a->current) {
                dprintfx(D_ADAPTER | D_FULLDEBUG, "%s: adapter %s of %s is no longer reported.\n",
                         sig, a->name.data(), name().data());
                // The entry stays in the list and just stops being current. An adapter that was
                // already not current fails the test above, so the same loss reported twice counts
                // as a change once.
                a->current = false;
                changed = 1;
            }
    }
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *r = update.adapter_list._list.next(cur); r != nullptr;
         r = update.adapter_list._list.next(cur)) {
        MzAdapter *a = named(adapter_list, r->name);
        MzSwitchAdapter *rs = dynamic_cast<MzSwitchAdapter *>(r);
        // Past this test the two adapters agree in kind, which lets the switch branch below read
        // rs->total_windows without testing rs for null.
        if (a != nullptr && a->isSwitchAdapter() != (rs != nullptr)) {
            // Another kind of adapter under the same name: the old one is
            // kept, not current, for the steps that may hold it; the new
            // one serves from now on.
            a->current = false;
            // The new name frees the old one: "sw0" becomes "sw0(replaced)", so the next report of
            // "sw0" finds the entry made below and not this one.
            a->name = a->name + "(replaced)";
            a = nullptr;
        }
        if (a == nullptr) {
            MzAdapter *made = rs != nullptr
                                  ? new MzSwitchAdapter(r->name, r->network_type, rs->total_windows)
                                  : new MzAdapter(r->name, r->network_type);
            made->interface_address = r->interface_address;
            made->interface_netmask = r->interface_netmask;
            made->interface_name = r->interface_name;
            if (MzSwitchAdapter *ms = dynamic_cast<MzSwitchAdapter *>(made))
                ms->network_id = rs->network_id;
            adapter_list.insert_last(made);
            dprintfx(D_ADAPTER | D_FULLDEBUG, "%s: machine %s has adapter %s.\n", sig,
                     name().data(), made->text().data());
            changed = 1;
            // The constructor and the assignments above have already taken the reported values, so
            // the refresh below is for entries the record held before.
            continue;
        }
        // An adapter that comes back counts as a change, so the old value is tested before the
        // next line overwrites it.
        if (!a->current) changed = 1;
        a->current = true;
        a->network_type = r->network_type;
        a->interface_address = r->interface_address;
        a->interface_netmask = r->interface_netmask;
        a->interface_name = r->interface_name;
        if (MzSwitchAdapter *as = dynamic_cast<MzSwitchAdapter *>(a)) {
            // A window total going from 16 to 32 is logged, stored and returned as a change. A new
            // network id, address or interface name is stored too but does not set changed.
            if (as->total_windows != rs->total_windows) {
                dprintfx(
                    D_NEGOTIATE, "%s: Adapter window count of %s on %s has changed from %d to %d\n",
                    "Boolean "
                    "cmMachine::startdInfo(MzStream&)::AdapterState::changed(MzSwitchAdapter*)",
                    a->name.data(), name().data(), as->total_windows, rs->total_windows);
                as->total_windows = rs->total_windows;
                changed = 1;
            }
            as->network_id = rs->network_id;
        }
    }
    // The cluster's switch networks are those its machines' switch adapters
    // are on.
    UiLink<MzAdapter> *ic = nullptr;
    // A null networks ends the loop at once. The walk covers the record and not the report, so
    // current adapters that a partial report left out still give their networks. Id 0 is skipped,
    // and two adapters on one network push its id twice.
    for (MzAdapter *a = adapter_list._list.next(ic); a != nullptr && networks != nullptr;
         a = adapter_list._list.next(ic))
        if (MzSwitchAdapter *sw = dynamic_cast<MzSwitchAdapter *>(a))
            if (sw->current && sw->network_id != 0) networks->push_back(sw->network_id);
    return changed;
}

void cmMachine::addClusterNetworks(const std::vector<unsigned long> &ids) {
    static const char *sig =
        "void cmMachine::addClusterNetworks(const std::vector<unsigned long>&)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    RefHolder<MzCluster> cl =
        RefHolder<MzCluster>::adopt(negotiator != nullptr && negotiator->cm_config != nullptr
                                        ? negotiator->cm_config->this_cluster()
                                        : nullptr,
                                    sig);
    if (!cl || ids.empty()) return;
    Vector<unsigned long> known(0, 5);
    cl->get_networkid_list_copy(known);
    bool added = false;
    for (unsigned long id : ids) {
        bool have = false;
        // The search covers the ids added in this call as well, so repeats go in once: known {1}
        // with ids {2, 2, 1} becomes {1, 2}.
        for (int i = 0; i < known.size() && !have; i++) have = known[i] == id;
        if (!have) {
            known.insert(id);
            added = true;
            dprintfx(D_ADAPTER | D_FULLDEBUG, "%s: switch network %lu of machine %s.\n", sig, id,
                     name().data());
        }
    }
    // The work was done on a copy, so the cluster's list is written back whole, and left alone
    // when nothing was new.
    if (added) cl->set_networkid_list(known);
}
