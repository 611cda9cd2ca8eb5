// The meta messages between the negotiators of a scale-across main
// cluster and its local clusters: orders go from the main to a local,
// responses back. A list of them is the payload of the meta command.
// Top-level classes travel as list elements; the nested ones inside the
// _meta_data of a MetaOrderForScheduling or MetaResponseForScheduling.
// Every class is a counted Context that travels by the fast path only
// (encode() refuses); every meta object has the same key and none matches
// another, so a decoded list never merges its elements.
#ifndef CM_METADATA_H
#define CM_METADATA_H

#include <cstdint>

#include "cm/state/MetaResourceAllocation.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/Vector.h"

class MzMCluster;

enum MetaType {
    META_DATA = 160,
    META_ORDER = 161,
    META_ORDER_FOR_SCHEDULING = 162,
    META_ORDER_UNASSIGN_RESOURCES = 163,
    META_ORDER_ASSIGN_RESOURCES = 164,
    META_ORDER_START_STEP = 165,
    META_ORDER_SCHEDULE_MAX_SUB_STEP = 166,
    META_ORDER_SYNCHRONIZE = 167,
    META_ORDER_UNSYNCHRONIZE = 168,
    META_ORDER_SCHEDULING_AID = 169,
    META_RESPONSE = 170,
    META_RESPONSE_FOR_SCHEDULING = 171,
    META_RESPONSE_STEP_ARRIVED = 172,
    META_RESPONSE_MAX_SUB_STEP = 173,
    META_RESPONSE_SCHEDULING_AID = 174,
    META_RESPONSE_SYNCHRONIZE = 175,
    TASK_ALLOCATION = 156,
    TASK_NODE_ALLOCATION = 157,
    META_RESOURCE_ALLOCATION = 158,
};

// Registers every meta and allocation class with the context factory.
void register_meta_classes();

class MetaData : public Context {
  public:
    MetaData() {}
    // Releases _cluster.
    ~MetaData() override;
    static Context *createNew() { return new MetaData(); }
    int sub_type() const override { return META_DATA; }
    const char *type_name() const override { return "MetaData"; }
    int encode(MzStream &) override { return 0; }
    int routeFastPath(MzStream &s) override;
    Element *key() override { return allocate_int(0); }
    int matches(Element *) override { return 0; }
    int enableRoute() override { return 1; }

    // Takes a reference on c (null clears), releasing the one held.
    void setCluster(MzMCluster *c);
    MzMCluster *cluster() const { return _cluster; }

    // "%s.%d.%d", or empty for the whole dispatch cycle.
    string _step_id;

  private:
    MzMCluster *_cluster = nullptr;  // not routed; one reference
};

class MetaOrder : public MetaData {
  public:
    static Context *createNew() { return new MetaOrder(); }
    int sub_type() const override { return META_ORDER; }
    const char *type_name() const override { return "MetaOrder"; }
};

class MetaResponse : public MetaData {
  public:
    static Context *createNew() { return new MetaResponse(); }
    int sub_type() const override { return META_RESPONSE; }
    const char *type_name() const override { return "MetaResponse"; }
};

// The envelope of one nested message: its step id, a type tag (0: none)
// and the nested object. A tag that names no meta class fails the routing
// (the nested fields cannot be skipped).
class MetaEnvelope {
  public:
    static int route(MzStream &s, MetaData *&nested, const char *name, long specno,
                     const char *where);
};

class MetaOrderForScheduling : public MetaOrder {
  public:
    ~MetaOrderForScheduling() override;
    static Context *createNew() { return new MetaOrderForScheduling(); }
    int sub_type() const override { return META_ORDER_FOR_SCHEDULING; }
    const char *type_name() const override { return "MetaOrderForScheduling"; }
    int routeFastPath(MzStream &s) override;
    // Takes a reference on m, releasing the one held.
    void setMetaData(MetaData *m);
    MetaData *_meta_data = nullptr;
};

class MetaOrderUnassignResources : public MetaOrder {
  public:
    static Context *createNew() { return new MetaOrderUnassignResources(); }
    int sub_type() const override { return META_ORDER_UNASSIGN_RESOURCES; }
    const char *type_name() const override { return "MetaOrderUnassignResources"; }
};

class MetaOrderAssignResources : public MetaOrder {
  public:
    ~MetaOrderAssignResources() override;
    static Context *createNew() { return new MetaOrderAssignResources(); }
    int sub_type() const override { return META_ORDER_ASSIGN_RESOURCES; }
    const char *type_name() const override { return "MetaOrderAssignResources"; }
    int routeFastPath(MzStream &s) override;
    void setAllocation(MetaResourceAllocation *a);
    MetaResourceAllocation *_meta_resource_allocation = nullptr;
};

class MetaOrderStartStep : public MetaOrder {
  public:
    static Context *createNew() { return new MetaOrderStartStep(); }
    int sub_type() const override { return META_ORDER_START_STEP; }
    const char *type_name() const override { return "MetaOrderStartStep"; }
    // The time travels as one 32-bit word: a value outside its range is
    // sent clamped to it (logged), never wrapped.
    int routeFastPath(MzStream &s) override;
    int64_t _dispatch_time = 0;
};

class MetaOrderScheduleMaxSubStep : public MetaOrder {
  public:
    static Context *createNew() { return new MetaOrderScheduleMaxSubStep(); }
    int sub_type() const override { return META_ORDER_SCHEDULE_MAX_SUB_STEP; }
    const char *type_name() const override { return "MetaOrderScheduleMaxSubStep"; }
    int routeFastPath(MzStream &s) override;
    Vector<int> _proposed_start_time_deltas;
};

class MetaOrderSynchronize : public MetaOrder {
  public:
    static Context *createNew() { return new MetaOrderSynchronize(); }
    int sub_type() const override { return META_ORDER_SYNCHRONIZE; }
    const char *type_name() const override { return "MetaOrderSynchronize"; }
};

class MetaOrderUnSynchronize : public MetaOrder {
  public:
    static Context *createNew() { return new MetaOrderUnSynchronize(); }
    int sub_type() const override { return META_ORDER_UNSYNCHRONIZE; }
    const char *type_name() const override { return "MetaOrderUnSynchronize"; }
};

class MetaOrderSchedulingAid : public MetaOrder {
  public:
    static Context *createNew() { return new MetaOrderSchedulingAid(); }
    int sub_type() const override { return META_ORDER_SCHEDULING_AID; }
    const char *type_name() const override { return "MetaOrderSchedulingAid"; }
    int routeFastPath(MzStream &s) override;
    int _time_delta_to_prior_T_NOW = 0;
};

class MetaResponseForScheduling : public MetaResponse {
  public:
    ~MetaResponseForScheduling() override;
    static Context *createNew() { return new MetaResponseForScheduling(); }
    int sub_type() const override { return META_RESPONSE_FOR_SCHEDULING; }
    const char *type_name() const override { return "MetaResponseForScheduling"; }
    int routeFastPath(MzStream &s) override;
    void setMetaData(MetaData *m);
    MetaData *_meta_data = nullptr;
};

class MetaResponseStepArrived : public MetaResponse {
  public:
    static Context *createNew() { return new MetaResponseStepArrived(); }
    int sub_type() const override { return META_RESPONSE_STEP_ARRIVED; }
    const char *type_name() const override { return "MetaResponseStepArrived"; }
};

class MetaResponseMaxSubStep : public MetaResponse {
  public:
    static Context *createNew() { return new MetaResponseMaxSubStep(); }
    int sub_type() const override { return META_RESPONSE_MAX_SUB_STEP; }
    const char *type_name() const override { return "MetaResponseMaxSubStep"; }
    int routeFastPath(MzStream &s) override;
    ContextList<MetaResourceAllocation> _max_sub_steps;
};

class MetaResponseSchedulingAid : public MetaResponse {
  public:
    static Context *createNew() { return new MetaResponseSchedulingAid(); }
    int sub_type() const override { return META_RESPONSE_SCHEDULING_AID; }
    const char *type_name() const override { return "MetaResponseSchedulingAid"; }
    // _flags travels only with peers above protocol version 180.
    int routeFastPath(MzStream &s) override;
    Vector<int> _resource_consume_time_deltas;
    Vector<int> _resource_release_time_deltas;
    int _flags = 0;
};

class MetaResponseSynchronize : public MetaResponse {
  public:
    static Context *createNew() { return new MetaResponseSynchronize(); }
    int sub_type() const override { return META_RESPONSE_SYNCHRONIZE; }
    const char *type_name() const override { return "MetaResponseSynchronize"; }
};

#endif
