// A partition of the Zorbane machine: the base partitions, wires, node
// cards and I/O nodes it is made of (by name), its users, its own switch
// settings (owned), its connection, boot images and size. Two partitions
// overlap when they share a base partition, node card or wire.
//
// A partition counts its holders itself and logs each change under
// D_REFCOUNT; the last release deletes it (a count below 0 aborts).
//
// Fast form, the fields in order: id, state, base-partition, wire,
// node-card and user names, the switch list, connection, node mode,
// owner, the machine-loader, compute-kernel, Linux and RAM-disk images,
// description, small flag, size, shape, I/O-node count, the compute-node
// and I/O-node load images, the I/O-node names, the partition type and the
// three Linux-mode images. The name index does not travel.
#ifndef COREMZ_ZBPARTITION_H
#define COREMZ_ZBPARTITION_H

#include <mutex>

#include "coremz/model/StepVars.h"
#include "coremz/model/ZbSwitch.h"
#include "coremz/model/ZbTypes.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/Vector.h"
#include "util/Hashtable.h"

// The description of the partitions the negotiator makes.
extern const char *const mz_zb_partition;

class ZbPartition : public Context {
  public:
    ZbPartition();
    ~ZbPartition() override;

    int type() const override { return MZ_ContextType; }
    int sub_type() const override { return MZ_ZbPartition; }
    const char *type_name() const override { return "ZbPartition"; }
    int routeFastPath(MzStream &s) override;
    Element *key() override { return allocate_string(id); }
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;
    int display_ref() override;

    // True when both partitions use a common base partition, node card or
    // wire; false for a null partition.
    virtual bool overlapWith(const ZbPartition *other) const;

    string id;
    zb_partition_state_t state = ZB_PARTITION_FREE;
    Vector<string> base_partitions;
    Vector<string> wires;
    Vector<string> node_cards;
    Vector<string> users;
    ContextList<ZbSwitch> switches;
    zb_connection_t connection = ZB_MESH;
    zb_node_mode_t node_mode = ZB_COPROCESSOR;
    string owner;
    string mloader_image;
    string cnode_image;
    string linux_image;
    string ramdisk_image;
    string description;
    int small = 0;
    int size = 0;
    Size3D shape;
    Hashtable<string, int> *name_index = nullptr;  // owned; absent unless made
    int ionode_count = 0;
    string cn_load_image;
    string ion_load_image;
    Vector<string> ionode_names;
    zb_partition_type_t partition_type = ZB_HPC;
    string linux_mloader_image;
    string linux_cn_load_image;
    string linux_ion_load_image;

  protected:
    void describe(FieldVisitor &v) override;

  private:
    std::mutex ref_lock;
    int refs = 0;
};

#endif
