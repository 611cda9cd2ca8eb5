// A base partition of the Zorbane machine with its node cards, and a node
// card with its I/O nodes.
//
// Fast forms, the fields in order: an I/O node's id, location, node-card
// id, IP address, current partition id and state; a node card's id,
// location, base-partition id, state, quarter, I/O-node count, current
// partition id and state, subdivided-busy flag and its I/O-node list; a
// base partition's id, state, location, grid position, current partition
// id and state, subdivided-busy and drained flags, memory class, node-card
// list, route flag, I/O-node count and minimum partition size. None of the
// three sends anything in the tagged form.
#ifndef COREMZ_ZBBP_H
#define COREMZ_ZBBP_H

#include "coremz/model/StepVars.h"
#include "coremz/model/ZbTypes.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"

class ZbIONode : public Context {
  public:
    int sub_type() const override { return MZ_ZbIONode; }
    int encode(MzStream &) override { return 0; }
    int routeFastPath(MzStream &s) override;
    Element *key() override { return allocate_string(id); }

    void currentPartitionState(int rm_state) {
        current_partition_state = rm_to_ZbPartitionState_t(rm_state);
    }

    string id;
    string location;
    string node_card_id;
    string ip_address;
    string current_partition_id;
    zb_partition_state_t current_partition_state = ZB_PARTITION_FREE;

  protected:
    void describe(FieldVisitor &v) override;
};

class ZbNodeCard : public Context {
  public:
    ZbNodeCard();
    ~ZbNodeCard() override;
    int sub_type() const override { return MZ_ZbNodeCard; }
    int encode(MzStream &) override { return 0; }
    int routeFastPath(MzStream &s) override;
    Element *key() override { return allocate_string(id); }

    void zbNodeCardState(int rm_state) { state = rm_to_ZbNodeCardState_t(rm_state); }
    void zbNodeCardQuarter(int rm_quarter) { quarter = rm_to_ZbQuarter_t(rm_quarter); }
    void currentPartitionState(int rm_state) {
        current_partition_state = rm_to_ZbPartitionState_t(rm_state);
    }

    string id;
    string location;
    string bp_id;
    zb_node_card_state_t state = ZB_NODE_CARD_UP;
    zb_quarter_t quarter = ZB_QUARTER_NONE;
    int ionode_count = 0;
    string current_partition_id;
    zb_partition_state_t current_partition_state = ZB_PARTITION_FREE;
    int subdivided_busy = 0;
    ContextList<ZbIONode> ionodes;

  protected:
    void describe(FieldVisitor &v) override;
};

class ZbBP : public Context {
  public:
    ZbBP();
    ~ZbBP() override;
    int sub_type() const override { return MZ_ZbBP; }
    int encode(MzStream &) override { return 0; }
    int routeFastPath(MzStream &s) override;
    Element *key() override { return allocate_string(id); }
    int enableRoute() override { return route_flag; }

    void basePartitionState(int rm_state) { state = rm_to_ZbBPState_t(rm_state); }
    void currentPartitionState(int rm_state) {
        current_partition_state = rm_to_ZbPartitionState_t(rm_state);
    }
    void basePartitionCnodeMemory(int rm_memory) { cnode_memory = rm_memory; }
    // The compute-node memory in megabytes.
    int get_real_memory() const { return zb_memory_class_megabytes(cnode_memory); }

    string id;
    zb_bp_state_t state = ZB_BP_UP;
    Size3D location;
    Size3D grid_position;
    string current_partition_id;
    zb_partition_state_t current_partition_state = ZB_PARTITION_FREE;
    int subdivided_busy = 0;
    int drained = 0;
    int cnode_memory = 0;
    ContextList<ZbNodeCard> node_cards;
    int route_flag = 1;
    int ionode_count = 0;
    int min_partition_size = 0;

  protected:
    void describe(FieldVisitor &v) override;
};

#endif
