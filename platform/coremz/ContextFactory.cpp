/*
 * Creates context objects from a type number. The constructor enters an allocator for each core
 * type, add_context_allocator can add or replace entries later, and allocate looks one up and
 * calls it. The table is guarded by a mutex, and context_factory gives the whole process one
 * shared instance.
 */
#include "coremz/ContextFactory.h"

#include "coremz/AdapterReq.h"
#include "coremz/CkptUpdateData.h"
#include "coremz/ClusterInfo.h"
#include "coremz/Credential.h"
#include "coremz/DispatchUsage.h"
#include "coremz/FairShareData.h"
#include "coremz/Job.h"
#include "coremz/Machine.h"
#include "coremz/MzCluster.h"
#include "coremz/MzLimit.h"
#include "coremz/MzClusterAttribute.h"
#include "coremz/MzMCluster.h"
#include "coremz/Node.h"
#include "coremz/Reservation.h"
#include "coremz/Step.h"
#include "coremz/Status.h"
#include "coremz/StepVars.h"
#include "coremz/Task.h"
#include "coremz/TaskInstance.h"

namespace {

// Gives a class with a default constructor an allocator of the common signature; the new object
// belongs to the caller.
template <class C>
Context *make() {
    return new C();
}

// The static_cast to Allocator names the signature wanted, which settles the address when a class
// overloads allocate.
void register_core_allocators(ContextFactory &f) {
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
    f.add_context_allocator(MZ_ResourceReq, &make<ResourceReq>);
    f.add_context_allocator(MZ_ClusterAttribute, &MzClusterAttribute::createNew);
    f.add_context_allocator(MZ_CkptUpdateData, &make<CkptUpdateData>);
    f.add_context_allocator(MZ_Status, &make<Status>);
    f.add_context_allocator(MZ_DispatchUsage, &make<DispatchUsage>);
    f.add_context_allocator(MZ_EventUsage, &make<EventUsage>);
    f.add_context_allocator(MZ_MachineUsage, &make<MachineUsage>);
}

}  // namespace

ContextFactory::ContextFactory() { register_core_allocators(*this); }

// Returns 0 for a null function and leaves the table alone. Registering a type again replaces its
// allocator and also returns 1.
int ContextFactory::add_context_allocator(int type, Allocator createNew) {
    if (createNew == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(lock);
    allocators[type] = createNew;
    return 1;
}

// The function pointer is copied under the lock and called after its release. The mutex is not
// recursive, so an allocator that used the factory itself would otherwise deadlock. An unknown
// type gives null.
Context *ContextFactory::allocate(int type) {
    Allocator fn = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = allocators.find(type);
        if (it != allocators.end())
            fn = it->second;
    }
    return fn ? fn() : nullptr;
}

// Null allocators are never entered, so an entry means that allocate has a function to call for
// this type.
bool ContextFactory::knows(int type) {
    std::lock_guard<std::mutex> hold(lock);
    return allocators.count(type) != 0;
}

// The factory is built on the first call, which the language makes thread-safe, and callers must
// not delete it.
ContextFactory *context_factory() {
    static ContextFactory factory;
    return &factory;
}
