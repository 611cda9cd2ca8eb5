/*
 * Routes the whole machine record, with its lists of base partitions, switches, wires and
 * partitions, and chooses which base partitions take part. A caller that wants a selection calls
 * enableBPRoute before routeFastPath, because the choice is kept as a flag in each base partition
 * and is read when the list is routed. The flags last until they are set again.
 */
#include "coremz/model/ZbMachine.h"

#include <ctime>

#include "coremz/model/ZbFields.h"

ZbMachine::ZbMachine() {}
ZbMachine::~ZbMachine() {}

// With base partitions A, B and C and the names B and X, the flags become 0, 1 and 0: a name that
// matches nothing is ignored, and a repeated one changes nothing.
void ZbMachine::enableBPRoute(Vector<string> *names) {
    UiLink<ZbBP> *cur = nullptr;
    for (int i = 0, n = bps.count(); i < n; i++) {
        ZbBP *bp = bps._list.next(cur);
        if (bp == nullptr) continue;
        // An empty list means all, not none, so this also undoes an earlier selection.
        if (names == nullptr || names->size() == 0) {
            bp->route_flag = 1;
            continue;
        }
        // Cleared first, so a flag left from an earlier call cannot survive when the name is
        // absent.
        bp->route_flag = 0;
        for (int k = 0; k < names->size(); k++)
            if ((*names)[k] == bp->id) bp->route_flag = 1;
    }
}

// Seconds since the epoch. Routing does not call this, so a receiver gets the time the sender last
// set.
void ZbMachine::setLastUpdate() { last_update = static_cast<int64_t>(std::time(nullptr)); }

int ZbMachine::routeFastPath(MzStream &s) {
    return bps.routeFastPath(s) && switches.routeFastPath(s) && wires.routeFastPath(s) &&
           partitions.routeFastPath(s) && route_size3d(s, bp_size) &&
           route_size3d(s, machine_size) && s.route(mloader_image) && s.route(cnode_image) &&
           s.route(linux_image) && s.route(ramdisk_image) && s.route(cn_load_image) &&
           s.route(ion_load_image) && s.route(linux_mloader_image) &&
           s.route(linux_cn_load_image) && s.route(linux_ion_load_image) && s.route(name) &&
           s.route(job_count) && s.route(running_job_count) && s.route(initialized) &&
           s.route(last_update) && s.route(smallest_partition);
}

void ZbMachine::describe(FieldVisitor &v) {
    v.object(MZ_ZbMachineBPs, &bps);
    v.object(MZ_ZbMachineSwitches, &switches);
    v.object(MZ_ZbMachineWires, &wires);
    v.object(MZ_ZbMachinePartitions, &partitions);
    v.object(MZ_ZbMachineBPSize, &bp_size);
    v.object(MZ_ZbMachineMachineSize, &machine_size);
    v.field(MZ_ZbMachineMloaderImage, mloader_image);
    v.field(MZ_ZbMachineCnodeImage, cnode_image);
    v.field(MZ_ZbMachineLinuxImage, linux_image);
    v.field(MZ_ZbMachineRamdiskImage, ramdisk_image);
    v.field(MZ_ZbMachineCnLoadImage, cn_load_image);
    v.field(MZ_ZbMachineIonLoadImage, ion_load_image);
    v.field(MZ_ZbMachineLinuxMloaderImage, linux_mloader_image);
    v.field(MZ_ZbMachineLinuxCnLoadImage, linux_cn_load_image);
    v.field(MZ_ZbMachineLinuxIonLoadImage, linux_ion_load_image);
    v.field(MZ_ZbMachineName, name);
    v.field(MZ_ZbMachineJobCount, job_count);
    v.field(MZ_ZbMachineRunningJobCount, running_job_count);
    v.field(MZ_ZbMachineInitialized, initialized);
    v.field(MZ_ZbMachineLastUpdate, last_update);
    v.field(MZ_ZbMachineSmallestPartition, smallest_partition);
}
