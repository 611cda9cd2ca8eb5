/*
 * Creates empty model objects from their type codes, by way of a table that maps each code to an
 * allocator function. The process shares one factory, which fills itself with the core types when
 * it is constructed; further allocators can be added or replaced later. Context::allocate_context
 * looks up this shared factory, so a type without an entry yields a null pointer there. A mutex
 * guards the table for both registration and lookup.
 */
#include "coremz/model/ContextFactory.h"

#include "coremz/model/AdapterReq.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/DispatchUsage.h"
#include "coremz/model/FairShareData.h"
#include "coremz/model/HierJobCmd.h"
#include "coremz/model/HierMasterPort.h"
#include "coremz/model/Job.h"
#include "coremz/model/JobStartOrder.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzLimit.h"
#include "coremz/model/MzClusterAttribute.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Node.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/Step.h"
#include "coremz/model/Status.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/model/TesselStat.h"
#include "coremz/model/ZbMachine.h"

namespace {

// Gives a class without an allocator of its own a plain function that fits the table. C needs a
// default constructor and must derive from Context; the caller receives the new object.
template <class C>
Context *make() {
    return new C();
}

// A new model type needs a line here, or a registration elsewhere before its first use; without
// one, allocate returns null for its code.
void register_core_allocators(ContextFactory &f) {
    // The cast states the exact function type wanted, which settles the choice should the class
    // have several functions named allocate.
    f.add_context_allocator(MZ_Job, static_cast<ContextFactory::Allocator>(&Job::allocate));
    f.add_context_allocator(MZ_Step, static_cast<ContextFactory::Allocator>(&Step::allocate));
    f.add_context_allocator(MZ_StepVars, &make<StepVars>);
    f.add_context_allocator(MZ_Node, &make<Node>);
    f.add_context_allocator(MZ_Task, &make<Task>);
    f.add_context_allocator(MZ_TaskVars, &make<TaskVars>);
    f.add_context_allocator(MZ_TaskInstance, &make<TaskInstance>);
    f.add_context_allocator(MZ_Limit, &make<MzLimit>);
    f.add_context_allocator(MZ_ProcessLimit, &make<ProcessLimit>);
    f.add_context_allocator(MZ_Credential, &make<Credential>);
    f.add_context_allocator(MZ_Machine, static_cast<ContextFactory::Allocator>(&Machine::allocate));
    f.add_context_allocator(MZ_EnvRef, &make<EnvRef>);
    f.add_context_allocator(MZ_Size3D, &make<Size3D>);
    f.add_context_allocator(MZ_UserSpecifiedStepData, &make<UserSpecifiedStepData>);
    f.add_context_allocator(MZ_ClusterInfo, &make<ClusterInfo>);
    f.add_context_allocator(MZ_Cluster, &make<MzCluster>);
    f.add_context_allocator(MZ_MCluster, &make<MzMCluster>);
    f.add_context_allocator(MZ_Reservation, &make<Reservation>);
    f.add_context_allocator(MZ_FairShareData, &make<FairShareData>);
    f.add_context_allocator(MZ_AdapterReq, &make<AdapterReq>);
    f.add_context_allocator(MZ_Adapter, &make<MzAdapter>);
    f.add_context_allocator(MZ_SwitchAdapter, &make<MzSwitchAdapter>);
    f.add_context_allocator(MZ_AdapterUsage, &make<MzAdapterUsage>);
    f.add_context_allocator(MZ_ResourceReq, &make<ResourceReq>);
    f.add_context_allocator(MZ_ClusterAttribute, &MzClusterAttribute::createNew);
    f.add_context_allocator(MZ_CkptUpdateData, &make<CkptUpdateData>);
    f.add_context_allocator(MZ_Status, &make<Status>);
    f.add_context_allocator(MZ_DispatchUsage, &make<DispatchUsage>);
    f.add_context_allocator(MZ_EventUsage, &make<EventUsage>);
    f.add_context_allocator(MZ_MachineUsage, &make<MachineUsage>);
    f.add_context_allocator(MZ_TesselStat, &make<TesselStat>);
    f.add_context_allocator(MZ_ZbMachine, &make<ZbMachine>);
    f.add_context_allocator(MZ_ZbBP, &make<ZbBP>);
    f.add_context_allocator(MZ_ZbNodeCard, &make<ZbNodeCard>);
    f.add_context_allocator(MZ_ZbIONode, &make<ZbIONode>);
    f.add_context_allocator(MZ_ZbSwitch, &make<ZbSwitch>);
    f.add_context_allocator(MZ_ZbPortConnection, &make<ZbPortConnection>);
    f.add_context_allocator(MZ_ZbWire, &make<ZbWire>);
    f.add_context_allocator(MZ_ZbPartition, &make<ZbPartition>);
    // The payloads of the fan-out message, through their daemons' hooks.
    f.add_context_allocator(MZ_JobStartOrder, &JobStartOrder::allocate);
    // Registers the class's own allocate, not make, so what is created is decided by that function
    // at the time of the call.
    f.add_context_allocator(MZ_HierJobCmd, &HierJobCmd::allocate);
    f.add_context_allocator(MZ_HierMasterPort, &HierMasterPort::allocate);
}

}  // namespace

// The table and its mutex are members, so they already exist when the body runs and registration
// can use the normal locked path.
ContextFactory::ContextFactory() { register_core_allocators(*this); }

int ContextFactory::add_context_allocator(int type, Allocator createNew) {
    // Refusing null keeps empty entries out of the table, so a code that is found there always has
    // a function to call.
    if (createNew == nullptr) return 0;
    std::lock_guard<std::mutex> hold(lock);
    // Assignment replaces an earlier entry: for a code registered twice, the later allocator is
    // the one used from then on.
    allocators[type] = createNew;
    return 1;
}

Context *ContextFactory::allocate(int type) {
    Allocator fn = nullptr;
    {
        // The lock covers the lookup only. The allocator runs after it is released, because
        // std::mutex is not recursive: a constructor that itself allocated a context or registered
        // a type would otherwise lock up. It also keeps a slow constructor from holding up other
        // threads.
        std::lock_guard<std::mutex> hold(lock);
        auto it = allocators.find(type);
        if (it != allocators.end()) fn = it->second;
    }
    // Null for an unregistered code; callers must test the result before they use it.
    return fn ? fn() : nullptr;
}

bool ContextFactory::knows(int type) {
    std::lock_guard<std::mutex> hold(lock);
    // count looks without changing the table, where indexing with [] would add a null entry for
    // each code asked about.
    return allocators.count(type) != 0;
}

ContextFactory *context_factory() {
    // Built on the first call, and only once even if several threads arrive together, so the core
    // types are registered before anyone gets the pointer. The factory stays owned by this
    // function; callers must not delete it.
    static ContextFactory factory;
    return &factory;
}

// Declared with Context; defined here, where every core type is known.
Context *Context::allocate_context(MZ_Type type) { return context_factory()->allocate(type); }
