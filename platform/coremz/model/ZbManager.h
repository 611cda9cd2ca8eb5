// Loading the Zorbane bridge: the library of the control system's calls is
// opened at run time and its functions reached through the _p pointers
// below. Whether Zorbane is enabled and which library and bridge
// configuration to use are settings the daemon gives (configure); the
// active flag says the bridge is loaded and answering.
#ifndef COREMZ_ZBMANAGER_H
#define COREMZ_ZBMANAGER_H

#include <atomic>

#include "coremz/runtime/string.h"
#include "coremz/model/ZbBridgeApi.h"

class ZbMachine;

// The bridge functions the core calls, each reached through name##_p.
#define ZB_BRIDGE_FUNCTIONS(X) \
    X(rm_get_ZB)               \
    X(rm_free_ZB)              \
    X(rm_get_data)             \
    X(rm_set_data)             \
    X(rm_get_nodecards)        \
    X(rm_free_nodecard_list)   \
    X(rm_get_jobs)             \
    X(rm_free_job_list)        \
    X(rm_get_partitions)       \
    X(rm_free_partition_list)  \
    X(rm_get_partition)        \
    X(rm_free_partition)       \
    X(rm_new_partition)        \
    X(rm_add_partition)        \
    X(rm_remove_partition)     \
    X(rm_modify_partition)     \
    X(rm_add_part_user)        \
    X(rm_remove_part_user)     \
    X(rm_new_BP)               \
    X(rm_free_BP)              \
    X(rm_new_nodecard)         \
    X(rm_free_nodecard)        \
    X(rm_new_ionode)           \
    X(rm_free_ionode)          \
    X(rm_new_switch)           \
    X(rm_free_switch)          \
    X(pm_create_partition)     \
    X(pm_destroy_partition)

#define ZB_BRIDGE_POINTER(name) extern std::atomic<decltype(&::name)> name##_p;
ZB_BRIDGE_FUNCTIONS(ZB_BRIDGE_POINTER)
#undef ZB_BRIDGE_POINTER

class ZbManager {
  public:
    enum return_codes { SUCCESS = 0, FAILURE = 1, NOT_ENABLED = 2, LOAD_FAILED = 3, CHANGED = 5 };

    virtual ~ZbManager() {}

    // The daemon's settings: Zorbane enabled, the bridge library (empty:
    // the one built with the system) and the bridge configuration file.
    static void configure(bool enabled, const string &library, const string &config);
    static bool zbSupported() { return enabled.load(); }
    static bool zbActive() { return active.load(); }
    static void setZbActive(bool on) { active.store(on); }
    static string bridgeLibrary();
    static string bridgeConfig();

    // Loads the bridge library and fills the _p pointers, then the
    // machine's name and images from the bridge configuration, and sets
    // the active flag. 0, or 1 with a log line saying why.
    int initializeZb(ZbMachine *machine);

  private:
    static std::atomic<bool> enabled;
    static std::atomic<bool> active;
};

#endif
