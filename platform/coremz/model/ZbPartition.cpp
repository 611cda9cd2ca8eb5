/*
 * Holds a partition's reference counting, its overlap test and its routing. Holders pair get_ref
 * with rel_ref, and the release that brings the count to 0 deletes the object. Overlap is judged
 * by names held in common. The routing and describe methods go through the same fields in the same
 * order, with the name lists, the switch list and the plain fields interleaved.
 */
#include "coremz/model/ZbPartition.h"

#include <cstdlib>

#include "coremz/model/ZbFields.h"
#include "coremz/runtime/debug.h"

const char *const mz_zb_partition = "Mirozen Partition";

namespace {

// Compares each name of one list with those of the other and stops at the first match; an empty
// list shares nothing.
bool share(const Vector<string> &a, const Vector<string> &b) {
    for (int i = 0; i < a.size(); i++)
        for (int j = 0; j < b.size(); j++)
            if (a[i] == b[j]) return true;
    return false;
}

}  // namespace

ZbPartition::ZbPartition() { switches._delete_on_remove = 1; }

// The index belongs to the partition; deleting it is harmless when it is null.
ZbPartition::~ZbPartition() { delete name_index; }

int ZbPartition::get_ref(const char *label) {
    string name = id;
    int n;
    {
        std::lock_guard<std::mutex> hold(ref_lock);
        // The new count is kept in n, so the log line and the result show this call's own value
        // even if another thread changes the count meanwhile.
        n = ++refs;
    }
    dprintfx(D_REFCOUNT, "+REF(ZbPartition): %s: count incremented to %d, label %s.\n", name.data(),
             n, ref_label(label));
    return n;
}

int ZbPartition::rel_ref(const char *label) {
    // Copied because the log line below runs after the object, and its id with it, may be gone.
    string name = id;
    int n;
    {
        std::lock_guard<std::mutex> hold(ref_lock);
        n = --refs;
    }
    // A negative count means more releases than references, and the process stops rather than go
    // on with a broken count.
    if (n < 0) std::abort();
    // Runs after the lock is released. From a count of 2 the object stays and 1 is returned; from
    // 1 it is deleted and 0 is returned, after which the caller must not touch it. The object must
    // therefore have been made with new.
    if (n == 0) delete this;
    dprintfx(D_REFCOUNT, "-REF(ZbPartition): %s: count decremented to %d, label %s.\n", name.data(),
             n, ref_label(label));
    return n;
}

int ZbPartition::display_ref() {
    // The value may already be out of date when the caller looks at it.
    std::lock_guard<std::mutex> hold(ref_lock);
    return refs;
}

bool ZbPartition::overlapWith(const ZbPartition *other) const {
    if (other == nullptr) return false;
    // Only lists of the same kind are compared, and one common name is enough: wires {w1, w2} and
    // {w2} overlap. Switches and users are not considered.
    return share(base_partitions, other->base_partitions) || share(node_cards, other->node_cards) ||
           share(wires, other->wires);
}

// Each list is routed whole at its place in the chain, so a failure inside one ends the routing
// with 0 and the fields after it keep their old values. The name index and the reference count are
// not sent.
int ZbPartition::routeFastPath(MzStream &s) {
    return s.route(id) && route_enum(s, state) && base_partitions.route(s) && wires.route(s) &&
           node_cards.route(s) && users.route(s) && switches.routeFastPath(s) &&
           route_enum(s, connection) && route_enum(s, node_mode) && s.route(owner) &&
           s.route(mloader_image) && s.route(cnode_image) && s.route(linux_image) &&
           s.route(ramdisk_image) && s.route(description) && s.route(small) && s.route(size) &&
           route_size3d(s, shape) && s.route(ionode_count) && s.route(cn_load_image) &&
           s.route(ion_load_image) && ionode_names.route(s) && route_enum(s, partition_type) &&
           s.route(linux_mloader_image) && s.route(linux_cn_load_image) &&
           s.route(linux_ion_load_image);
}

void ZbPartition::describe(FieldVisitor &v) {
    v.field(MZ_ZbPartitionId, id);
    zb_enum_field(v, MZ_ZbPartitionState, state);
    v.field(MZ_ZbPartitionBPs, base_partitions);
    v.field(MZ_ZbPartitionWires, wires);
    v.field(MZ_ZbPartitionNodeCards, node_cards);
    v.field(MZ_ZbPartitionUsers, users);
    v.object(MZ_ZbPartitionSwitches, &switches);
    zb_enum_field(v, MZ_ZbPartitionConnection, connection);
    zb_enum_field(v, MZ_ZbPartitionNodeMode, node_mode);
    v.field(MZ_ZbPartitionOwner, owner);
    v.field(MZ_ZbPartitionMloaderImage, mloader_image);
    v.field(MZ_ZbPartitionCnodeImage, cnode_image);
    v.field(MZ_ZbPartitionLinuxImage, linux_image);
    v.field(MZ_ZbPartitionRamdiskImage, ramdisk_image);
    v.field(MZ_ZbPartitionDescription, description);
    v.field(MZ_ZbPartitionSmall, small);
    v.field(MZ_ZbPartitionSize, size);
    v.object(MZ_ZbPartitionShape, &shape);
    v.field(MZ_ZbPartitionIONodeCount, ionode_count);
    v.field(MZ_ZbPartitionCnLoadImage, cn_load_image);
    v.field(MZ_ZbPartitionIonLoadImage, ion_load_image);
    v.field(MZ_ZbPartitionIONodes, ionode_names);
    zb_enum_field(v, MZ_ZbPartitionPartitionType, partition_type);
    v.field(MZ_ZbPartitionLinuxMloaderImage, linux_mloader_image);
    v.field(MZ_ZbPartitionLinuxCnLoadImage, linux_cn_load_image);
    v.field(MZ_ZbPartitionLinuxIonLoadImage, linux_ion_load_image);
}
