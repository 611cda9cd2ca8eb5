/*
 * Routes the meta messages over an MzStream, one routeFastPath() serving both directions. A
 * derived class routes its base first, so the step id leads the message, then its own fields in a
 * fixed order, and returns 0 at the first failure. A message that carries another goes through
 * MetaEnvelope::route(), which puts a type tag ahead of the nested fields and, on decoding, builds
 * the object that the tag names. Nested objects and the cluster are held by counted references,
 * which the setters exchange and the destructors release.
 */
#include "cm/state/MetaData.h"

#include <climits>

#include "coremz/model/ContextFactory.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

// Has to run before meta messages are decoded, since a nested one is created from its type number
// alone. A new meta class needs a row here.
void register_meta_classes() {
    ContextFactory *f = context_factory();
    const struct {
        int type;
        ContextFactory::Allocator make;
    } classes[] = {
        {TASK_ALLOCATION, &TaskAllocation::createNew},
        {TASK_NODE_ALLOCATION, &TaskNodeAllocation::createNew},
        {META_RESOURCE_ALLOCATION, &MetaResourceAllocation::createNew},
        {META_DATA, &MetaData::createNew},
        {META_ORDER, &MetaOrder::createNew},
        {META_ORDER_FOR_SCHEDULING, &MetaOrderForScheduling::createNew},
        {META_ORDER_UNASSIGN_RESOURCES, &MetaOrderUnassignResources::createNew},
        {META_ORDER_ASSIGN_RESOURCES, &MetaOrderAssignResources::createNew},
        {META_ORDER_START_STEP, &MetaOrderStartStep::createNew},
        {META_ORDER_SCHEDULE_MAX_SUB_STEP, &MetaOrderScheduleMaxSubStep::createNew},
        {META_ORDER_SYNCHRONIZE, &MetaOrderSynchronize::createNew},
        {META_ORDER_UNSYNCHRONIZE, &MetaOrderUnSynchronize::createNew},
        {META_ORDER_SCHEDULING_AID, &MetaOrderSchedulingAid::createNew},
        {META_RESPONSE, &MetaResponse::createNew},
        {META_RESPONSE_FOR_SCHEDULING, &MetaResponseForScheduling::createNew},
        {META_RESPONSE_STEP_ARRIVED, &MetaResponseStepArrived::createNew},
        {META_RESPONSE_MAX_SUB_STEP, &MetaResponseMaxSubStep::createNew},
        {META_RESPONSE_SCHEDULING_AID, &MetaResponseSchedulingAid::createNew},
        {META_RESPONSE_SYNCHRONIZE, &MetaResponseSynchronize::createNew},
    };
    for (const auto &c : classes) f->add_context_allocator(c.type, c.make);
}

// ---- MetaData

MetaData::~MetaData() { setCluster(nullptr); }

void MetaData::setCluster(MzMCluster *c) {
    // The new reference is taken before the old one is released: if c is the cluster already held
    // and this is its last reference, the other order would destroy it.
    if (c != nullptr) c->get_ref(__PRETTY_FUNCTION__);
    if (_cluster != nullptr) _cluster->rel_ref(__PRETTY_FUNCTION__);
    _cluster = c;
}

int MetaData::routeFastPath(MzStream &s) {
    return meta_route_item(s.route(_step_id), "_step_id", 121001, __PRETTY_FUNCTION__);
}

// ---- the envelopes

int MetaEnvelope::route(MzStream &s, MetaData *&nested, const char *name, long specno,
                        const char *where) {
    // On decoding this first value is only a placeholder that the routed tag replaces.
    int tag = nested != nullptr ? nested->sub_type() : 0;
    if (!s.route(tag)) {
        // Without a tag it is unknown what follows, so a message left from an earlier use is
        // dropped and not mistaken for the decoded one.
        if (s.isDecoding() && nested != nullptr) {
            nested->rel_ref(where);
            nested = nullptr;
        }
        return meta_route_item(0, name, specno, where);
    }
    // With nothing nested, the tag 0 already sent is the whole content, and that counts as
    // success.
    if (s.isEncoding())
        return meta_route_item(nested == nullptr || nested->routeFastPath(s), name, specno, where);
    if (tag == 0) {
        if (nested != nullptr) nested->rel_ref(where);
        nested = nullptr;
        return meta_route_item(1, name, specno, where);
    }
    // The tag comes from the peer, so it is checked against the meta range before it is cast to a
    // type and used to create an object.
    Context *made = tag >= MZ_MetaFirst && tag <= MZ_MetaLast
                        ? Context::allocate_context(MZ_Type(tag))
                        : nullptr;
    // A type within the range may still have no object made for it, or one that is not a MetaData;
    // the cast gives null for both.
    auto *m = dynamic_cast<MetaData *>(made);
    if (m == nullptr) {
        // The nested fields cannot be skipped without their class: the
        // rest of the record is unreadable, so the routing fails.
        Element::discard(made);
        dprintfx(D_ALWAYS, "%s: The type %d in %s names no meta message; the record is refused.\n",
                 dprintf_command(), tag, where);
        if (nested != nullptr) nested->rel_ref(where);
        nested = nullptr;
        return meta_route_item(0, name, specno, where);
    }
    if (nested != nullptr) nested->rel_ref(where);
    // The reference is taken before the fields are read, so the envelope owns the object even when
    // its routing fails; the envelope's destructor or next setMetaData() then releases it.
    m->get_ref(where);
    nested = m;
    return meta_route_item(m->routeFastPath(s), name, specno, where);
}

MetaOrderForScheduling::~MetaOrderForScheduling() { setMetaData(nullptr); }

void MetaOrderForScheduling::setMetaData(MetaData *m) {
    // Same order as in setCluster(), for the same reason.
    if (m != nullptr) m->get_ref(__PRETTY_FUNCTION__);
    if (_meta_data != nullptr) _meta_data->rel_ref(__PRETTY_FUNCTION__);
    _meta_data = m;
}

int MetaOrderForScheduling::routeFastPath(MzStream &s) {
    return MetaOrder::routeFastPath(s) &&
           MetaEnvelope::route(s, _meta_data, "(*_meta_data)", 124001, __PRETTY_FUNCTION__);
}

MetaResponseForScheduling::~MetaResponseForScheduling() { setMetaData(nullptr); }

void MetaResponseForScheduling::setMetaData(MetaData *m) {
    if (m != nullptr) m->get_ref(__PRETTY_FUNCTION__);
    if (_meta_data != nullptr) _meta_data->rel_ref(__PRETTY_FUNCTION__);
    _meta_data = m;
}

int MetaResponseForScheduling::routeFastPath(MzStream &s) {
    return MetaResponse::routeFastPath(s) &&
           MetaEnvelope::route(s, _meta_data, "(*_meta_data)", 125001, __PRETTY_FUNCTION__);
}

// ---- the orders

MetaOrderAssignResources::~MetaOrderAssignResources() { setAllocation(nullptr); }

void MetaOrderAssignResources::setAllocation(MetaResourceAllocation *a) {
    if (a != nullptr) a->get_ref(__PRETTY_FUNCTION__);
    if (_meta_resource_allocation != nullptr)
        _meta_resource_allocation->rel_ref(__PRETTY_FUNCTION__);
    _meta_resource_allocation = a;
}

int MetaOrderAssignResources::routeFastPath(MzStream &s) {
    if (!MetaOrder::routeFastPath(s)) return 0;
    // Decoding always fills a fresh allocation, so nothing of an earlier one remains. The message
    // has no mark for "none", so an order sent without an allocation gets a default one, which it
    // then keeps.
    if (s.isDecoding() || _meta_resource_allocation == nullptr)
        setAllocation(new MetaResourceAllocation());
    return meta_route_item(_meta_resource_allocation->routeFastPath(s),
                           "(*_meta_resource_allocation)", 126001, __PRETTY_FUNCTION__);
}

int MetaOrderStartStep::routeFastPath(MzStream &s) {
    if (!MetaOrder::routeFastPath(s)) return 0;
    int t = 0;
    if (s.isEncoding()) {
        t = i64toi32(_dispatch_time);
        // Widening the result back shows whether it was clamped: 2147483648 becomes 2147483647,
        // the two differ, and the loss is logged. _dispatch_time itself keeps the full value.
        if (int64_t(t) != _dispatch_time)
            dprintfx(D_ALWAYS,
                     "%s: The dispatch time %lld of step %s does not fit the message; %d is "
                     "sent.\n",
                     dprintf_command(), static_cast<long long>(_dispatch_time), _step_id.data(), t);
    }
    int ok = s.route(t);
    // A failed read leaves the earlier time in place.
    if (ok && s.isDecoding()) _dispatch_time = t;
    return meta_route_item(ok, "_dispatch_time", 128001, __PRETTY_FUNCTION__);
}

int MetaOrderScheduleMaxSubStep::routeFastPath(MzStream &s) {
    // Cleared before the base is read, so an order whose step id fails to decode holds no deltas
    // from an earlier use.
    if (s.isDecoding()) _proposed_start_time_deltas.clear();
    if (!MetaOrder::routeFastPath(s)) return 0;
    return meta_route_item(_proposed_start_time_deltas.route(s), "_proposed_start_time_deltas",
                           129001, __PRETTY_FUNCTION__);
}

int MetaOrderSchedulingAid::routeFastPath(MzStream &s) {
    return MetaOrder::routeFastPath(s) &&
           meta_route_item(s.route(_time_delta_to_prior_T_NOW), "_time_delta_to_prior_T_NOW",
                           132001, __PRETTY_FUNCTION__);
}

// ---- the responses

int MetaResponseMaxSubStep::routeFastPath(MzStream &s) {
    if (!MetaResponse::routeFastPath(s)) return 0;
    int ok = s.isDecoding() ? _max_sub_steps.decodeFastPath(s) : _max_sub_steps.encodeFastPath(s);
    return meta_route_item(ok, "_max_sub_steps", 134001, __PRETTY_FUNCTION__);
}

int MetaResponseSchedulingAid::routeFastPath(MzStream &s) {
    const char *where = __PRETTY_FUNCTION__;
    if (!MetaResponse::routeFastPath(s)) return 0;
    // Both lists are emptied before either is read, so a failure in the first cannot leave old
    // values in the second.
    if (s.isDecoding()) {
        _resource_consume_time_deltas.clear();
        _resource_release_time_deltas.clear();
    }
    if (!meta_route_item(_resource_consume_time_deltas.route(s), "_resource_consume_time_deltas",
                         135001, where) ||
        !meta_route_item(_resource_release_time_deltas.route(s), "_resource_release_time_deltas",
                         135002, where))
        return 0;
    // Both ends must agree on where the message stops. A peer at 180 ends it after the two lists,
    // while one at 181 also carries _flags; when decoding from the older peer, _flags keeps the
    // value it had.
    if (s.remoteVersion() <= 180) return 1;
    return meta_route_item(s.route(_flags), "_flags", 135003, where);
}
