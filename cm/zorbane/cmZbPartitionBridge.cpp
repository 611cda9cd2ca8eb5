// A partition carried into the Zorbane control system and managed there:
// its definition (id, components, switch settings), booting, freeing,
// removal, owner and users, the HTC boot mode and images.
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbBridgeData.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/debug.h"

namespace {

// The last sequence number handed out, shared by the whole process; 0 means none yet, so the first
// id ends in 01. It changes only through the exchange in generatePartitionID.
std::atomic<int> id_sequence{0};

// The entry point is loaded at each call, and without it the result is RM_NO_BRIDGE, so callers
// treat an absent bridge like a refused field. The const_cast only fits the bridge's signature.
// Just an address is passed on, so the variable behind it must have the type that the field
// expects.
int set(void *rec, int field, const void *value) {
    auto f = rm_set_data_p.load();
    if (f == nullptr) return RM_NO_BRIDGE;
    return f(static_cast<rm_record *>(rec), field, const_cast<void *>(value));
}

// Null for a type outside the four HTC modes. setPartitionTypeForHTC relies on that null as its
// validity test, so a new mode needs its letter here before it can be set.
const char *htc_letter(int type) {
    switch (type) {
        case ZB_HTC_SMP:
            return "s";
        case ZB_HTC_DUAL:
            return "d";
        case ZB_HTC_VN:
            return "v";
        case ZB_HTC_LINUX_SMP:
            return "l";
    }
    return nullptr;
}

string partition_type_text(int type) {
    // The range check keeps the cast to known enum values; a number outside the range is printed
    // as digits, so that a bad type still shows up readably in the log.
    if (type >= ZB_HPC && type <= ZB_HTC_LINUX_SMP)
        return enum_to_string(static_cast<zb_partition_type_t>(type));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d", type);
    return string(buf);
}

// The account a name stands for exists on this system.
bool is_account(const string &name) {
    if (name.length() == 0) return false;
    struct passwd pw, *found = nullptr;
    char buf[1024];
    // getpwnam_r also returns 0 when there is no such entry, so the result pointer has to be
    // tested as well.
    return getpwnam_r(name.data(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr;
}

// The login of the negotiator's own user; the daemons' account when it
// cannot be looked up.
string own_login() {
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return string(found->pw_name);
    // Without a configuration object the literal default stands in, so the login is not left
    // without a fallback.
    MzConfig *c = MzNetProcess::theConfig;
    return c ? c->param_string("MIROZ_USER", "miroz") : string("miroz");
}

}  // namespace

// The result has 16 characters: "MZ", twelve digits of local time and two of sequence. The
// sequence tells apart ids made within the same second; a clash is still possible, and
// addPartition answers it by asking for another id. Null is returned when the allocation fails,
// which the callers here turn into an empty string.
char *generatePartitionID() {
    int seq = 0, next = 0;
    // The exchange fails when another thread took the number first, and the weak form may also
    // fail for no reason, so the number is read and computed anew. A stored 98 gives 99, and a
    // stored 99 gives 1.
    do {
        seq = id_sequence.load();
        next = seq >= 99 ? 1 : seq + 1;
    } while (!id_sequence.compare_exchange_weak(seq, next));
    // "MZ" and twelve digits take 14 characters plus the terminator, so the stamp fits into 17.
    char stamp[17] = {0};
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    strftime(stamp, sizeof stamp, "MZ%y%m%d%H%M%S", &lt);
    char *out = static_cast<char *>(std::malloc(32));
    if (out != nullptr) std::snprintf(out, 32, "%s%02d", stamp, next);
    return out;
}

// Fetches a fresh record for each question, because the state member may lag behind the bridge.
// The output is written only on success; on false the caller's value stays as it was.
bool cmZbPartition::bridge_state(zb_partition_state_t &out) const {
    auto get = rm_get_partition_p.load();
    rm_partition_t *rec = nullptr;
    if (get == nullptr || get(id.data(), &rec) != 0) return false;
    int st = 0;
    const int rc = zb_get(rec, 10001, &st);
    // The record is released before the result of the read is tested, so both outcomes free it.
    if (auto f = rm_free_partition_p.load()) f(rec);
    if (rc != 0) return false;
    out = rm_to_ZbPartitionState_t(st);
    return true;
}

// Works in a fixed order: fill a record, enter the partition in the manager's table, add the
// record to the bridge with retries on duplicate ids, take over the final id, set the boot mode,
// then load the resources. The later steps address the partition by id, so they cannot move ahead
// of the add.
int cmZbPartition::addPartition(cmStep *s) {
    const char *fn = "ZbManager::return_codes cmZbPartition::addPartition(cmStep*)";
    auto make = rm_new_partition_p.load();
    auto release = rm_free_partition_p.load();
    rm_partition_t *rec = nullptr;
    int rc = make ? make(&rec) : RM_NO_BRIDGE;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
        return 1;
    }
    // For the exits between the allocation of the record and its release after the add. Once the
    // record has been released, failures must return 1 directly, or it would be freed twice.
    auto fail = [&]() {
        if (release) release(rec);
        return 1;
    };
    // Without a step the partition is defined as plain HPC.
    const int type = s ? s->stepVars().zb_partition_type : ZB_HPC;
    const string login = own_login();
    // Each refused field adds 1 to the sum and the remaining ones are still tried; a single test
    // after the last field decides.
    int sum = set(rec, 10008, login.data()) != 0;
    const int conn = ZbConnection_t_to_rm(connection);
    sum += set(rec, 10003, &conn) != 0;
    if (type == ZB_HTC_LINUX_SMP) {
        // The Linux mode needs all three of its own images, and a missing one ends the call before
        // anything has been added to the bridge.
        if (linux_mloader_image.length() == 0 || linux_cn_load_image.length() == 0 ||
            linux_ion_load_image.length() == 0) {
            dprintfx(D_ALWAYS,
                     "ZB: %s: The bridge configuration file does not contain all required "
                     "parameter.\n",
                     fn);
            return fail();
        }
        sum += set(rec, 10010, linux_mloader_image.data()) != 0;
        sum += set(rec, 10011, linux_cn_load_image.data()) != 0;
        sum += set(rec, 10012, linux_ion_load_image.data()) != 0;
    } else {
        sum += set(rec, 10010, mloader_image.data()) != 0;
        sum += set(rec, 10011, cn_load_image.data()) != 0;
        sum += set(rec, 10012, ion_load_image.data()) != 0;
    }
    sum += set(rec, 10004, mz_zb_partition) != 0;
    if (sum != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR in %s: failure setting partition data\n", fn);
        return fail();
    }
    if (addPartitionBPs(rec) != 0) return fail();
    // A small partition is described by node cards, which addPartitionBPs writes, and so carries
    // no switch settings.
    if (!small && addPartitionSwitches(rec) != 0) return fail();

    // The partition is in the manager's table under its id before the
    // bridge has it, so that the collector does not take it for a
    // left-over; the caller holds the manager's write lock.
    cmZbPartitionManager *manager = zb_mach ? zb_mach->partition_manager : nullptr;
    // The id under which this call itself put the partition into the table. It stays empty when
    // the id was already there, so that leave does not take out an entry made by someone else.
    string entered;
    auto enter = [&](const string &pid) {
        if (manager == nullptr) return;
        cmZbPartition *there = manager->findPartition(pid);
        // Another partition with that id: the bridge has it and will say so.
        if (there != nullptr) return;
        // After a duplicate the new id is entered before the old one is taken out, so the table
        // holds the partition throughout the change.
        manager->enterPartition(pid, this);
        if (entered.length() > 0 && entered != pid) manager->removePartition(entered);
        entered = pid;
    };
    auto leave = [&]() {
        // Only while another holder keeps the partition alive.
        if (manager != nullptr && entered.length() > 0 && display_ref() > 1)
            manager->removePartition(entered);
    };

    // An id set beforehand is tried first; only a partition without one starts with a generated
    // id.
    string pid;
    if (id.length() > 0) {
        pid = id;
    } else {
        char *g = generatePartitionID();
        pid = g ? g : "";
        std::free(g);
    }
    auto add = rm_add_partition_p.load();
    // The count runs from 9 down to 0, which allows ten attempts: the first id and nine
    // replacements. Only RM_DUPLICATE leads to another round; any other failure ends the call at
    // once.
    for (int retries = 9;; retries--) {
        // Only the id changes between rounds; the components already in the record are kept.
        rc = set(rec, 10000, pid.data());
        if (rc != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to set partition ID to %s, rc=%d\n", pid.data(),
                     rc);
            leave();
            return fail();
        }
        enter(pid);
        rc = add ? add(rec) : RM_NO_BRIDGE;
        if (rc == 0) break;
        if (rc == RM_DUPLICATE) {
            dprintfx(D_ZORBANE, "ZB: PT: partition ID %s is a duplicate, num_retries=%d\n",
                     pid.data(), retries);
            if (retries <= 0) {
                leave();
                return fail();
            }
            // This also replaces an id that was set beforehand, so after success the partition may
            // bear another id than the caller gave it.
            char *g = generatePartitionID();
            pid = g ? g : "";
            std::free(g);
            continue;
        }
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
        leave();
        return fail();
    }
    string new_id, new_owner;
    // Id and owner are read back from the record and must be copied out before it is released. The
    // id found there becomes the partition's own, which the calls below use to address it.
    zb_get_text(rec, 10000, new_id);
    zb_get_text(rec, 10008, new_owner);
    if (new_id != id) {
        dprintfx(D_ALWAYS, "MZ: ZB: Step %s: partition ID: new=%s old=%s\n",
                 s ? s->id().data() : "", new_id.data(), id.data());
        id = new_id;
    }
    dprintfx(D_FULLDEBUG, "ZB: PT: Partition %s owned by %s added to the database\n", id.data(),
             new_owner.data());
    if (release) release(rec);

    if (type >= ZB_HTC_SMP && type <= ZB_HTC_LINUX_SMP) {
        // The boot mode is a change to an existing definition, addressed by id, so it can be made
        // only after the add has succeeded.
        auto modify = rm_modify_partition_p.load();
        rc = modify ? modify(id.data(), RM_MODIFY_BOOT_OPTIONS, htc_letter(type)) : RM_NO_BRIDGE;
        partition_type = static_cast<zb_partition_type_t>(type);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to set HTC boot mode to partition %s, rc=%d\n",
                     id.data(), rc);
            return 1;
        }
    } else if (type != ZB_HPC && type != 5) {
        // A boot as HPC would not be what the step asked for: the
        // definition goes again.
        dprintfx(D_ALWAYS, "ZB: ERROR - The partition type %s is invalid.\n",
                 partition_type_text(type).data());
        if (auto rm = rm_remove_partition_p.load()) rm(id.data());
        // The table entry goes after the bridge's definition, the reverse of the order in which
        // they were made, so the id is not in the bridge without being in the table.
        leave();
        return 1;
    }
    if (loadResources() != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to load resources for new partition\n");
        return 1;
    }
    return 0;
}

// Lists are written as a count, then the first element through one field and the later ones
// through another. With three base partitions, 10013 gets 3, 10014 the first and 10015 the second
// and third. A small partition then gets its node cards in the same manner.
int cmZbPartition::addPartitionBPs(rm_partition_t *rec) {
    const char *fn = "ZbManager::return_codes cmZbPartition::addPartitionBPs(rm_partition_t*)";
    // Failures add up over the whole function, so a refused count is reported in the first pass of
    // the loop that follows it.
    int bad = 0;
    const int nbp = base_partitions.size();
    bad += set(rec, 10013, &nbp) != 0;
    for (int i = 0; i < nbp; i++) {
        rm_BP_t *b = nullptr;
        auto make = rm_new_BP_p.load();
        int rc = make ? make(&b) : RM_NO_BRIDGE;
        if (rc != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to allocate new rm_bp, rc=%d\n", rc);
            return 1;
        }
        bad += set(b, 2000, base_partitions[i].data()) != 0;
        dprintfx(D_FULLDEBUG, "ZB: PT: BP: Adding BP=%s to partition\n", base_partitions[i].data());
        bad += set(rec, i == 0 ? 10014 : 10015, b) != 0;
        // Released in every pass, whether or not the partition record accepted it, and before the
        // error test, so that the return below needs no cleanup.
        if (auto f = rm_free_BP_p.load()) f(b);
        if (bad) {
            dprintfx(D_ALWAYS, "ZB: ERROR in %s: failure setting BP data\n", fn);
            return 1;
        }
    }
    // For a partition that is not small the base partitions are all there is to write here; its
    // switches follow in addPartitionSwitches.
    if (!small) return 0;
    // This flag is a char while the counts are ints. The bridge sees only the address, so the type
    // must not be changed casually.
    const char one = 1;
    bad += set(rec, 10005, &one) != 0;
    const int nnc = node_cards.size();
    bad += set(rec, 10019, &nnc) != 0;
    for (int i = 0; i < nnc; i++) {
        rm_nodecard_t *nc = nullptr;
        auto make = rm_new_nodecard_p.load();
        int rc = make ? make(&nc) : RM_NO_BRIDGE;
        if (rc != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", rc);
            return 1;
        }
        // Each way out of the pass, after the node card record has been allocated, has to go
        // through this once.
        auto free_nc = [&]() {
            if (auto f = rm_free_nodecard_p.load()) f(nc);
        };
        // Size 16 on a single node card is the one case in which the I/O node is named as well;
        // other small partitions name node cards only.
        if (size == 16 && nnc == 1) {
            rm_ionode_t *io = nullptr;
            auto mk = rm_new_ionode_p.load();
            rc = mk ? mk(&io) : RM_NO_BRIDGE;
            if (rc != 0) {
                dprintfx(D_ALWAYS, "ZB: ERROR - Failed to allocate new rm_ionode, rc=%d\n", rc);
                free_nc();
                return 1;
            }
            const string first = ionode_names.size() > 0 ? ionode_names[0] : string();
            // The partition's I/O-node names carry their node card
            // ("N00-J00"); the record takes the I/O node's own id.
            const char *dash = std::strrchr(first.data(), '-');
            // The text after the last dash is taken, so "N00-J00" gives "J00"; a name without a
            // dash is used whole.
            const string ion = dash ? string(dash + 1) : first;
            bad += set(io, 5000, ion.data()) != 0;
            dprintfx(D_FULLDEBUG, "ZB: PT: ION: Adding ION=%s to partition\n", ion.data());
            const int n1 = 1;
            // The I/O node is put into the node card record before that record goes into the
            // partition record further down, so the card is complete when it is handed over.
            bad += set(nc, 4009, &n1) != 0;
            bad += set(nc, 4010, io) != 0;
            if (auto f = rm_free_ionode_p.load()) f(io);
            if (bad) {
                dprintfx(D_ALWAYS,
                         "ZB: ERROR in %s: failure setting I/O node data for 16way partition\n",
                         fn);
                free_nc();
                return 1;
            }
        }
        bad += set(nc, 4000, node_cards[i].data()) != 0;
        bad += set(rec, i == 0 ? 10020 : 10021, nc) != 0;
        free_nc();
        if (bad) {
            dprintfx(D_ALWAYS, "ZB: ERROR in %s: failure setting nodecard data\n", fn);
            return 1;
        }
    }
    return 0;
}

// Builds one record per switch, fills in its id and port connections, and then hands it to the
// partition record. Both levels use the scheme of a count, a first and a next field: a switch with
// two connections sets 6005 to 2, then 6006 and 6007 once each.
int cmZbPartition::addPartitionSwitches(rm_partition_t *rec) {
    const char *fn = "ZbManager::return_codes cmZbPartition::addPartitionSwitches(rm_partition_t*)";
    int bad = 0;
    const int nsw = switches.count();
    bad += set(rec, 10016, &nsw) != 0;
    // The list cursor starts at null, which makes the first next() yield the first element. The
    // loop is bounded by the count and does not test the element for null, so count and list must
    // agree.
    UiLink<ZbSwitch> *cur = nullptr;
    for (int i = 0; i < nsw; i++) {
        ZbSwitch *s = switches._list.next(cur);
        rm_switch_t *sw = nullptr;
        auto make = rm_new_switch_p.load();
        int rc = make ? make(&sw) : RM_NO_BRIDGE;
        if (rc != 0) {
            dprintfx(D_ALWAYS, "ZB: ERROR - Failed to allocate new rm_switch, rc=%d\n", rc);
            return 1;
        }
        bad += set(sw, 6000, s->id.data()) != 0;
        const int nconn = s->connections.count();
        bad += set(sw, 6005, &nconn) != 0;
        UiLink<ZbPortConnection> *cc = nullptr;
        for (int k = 0; k < nconn; k++) {
            ZbPortConnection *c = s->connections._list.next(cc);
            // Ports are translated into the bridge's own numbering. The partition fields of the
            // connection are left null and 0, since the connection is being defined for the record
            // at hand.
            rm_connection_t conn;
            conn.from_port = ZbPort_t_to_rm(c->from_port);
            conn.to_port = ZbPort_t_to_rm(c->to_port);
            conn.part_id = nullptr;
            conn.part_state = 0;
            bad += set(sw, k == 0 ? 6006 : 6007, &conn) != 0;
        }
        bad += set(rec, i == 0 ? 10017 : 10018, sw) != 0;
        if (auto f = rm_free_switch_p.load()) f(sw);
        if (bad) {
            dprintfx(D_ALWAYS, "ZB: ERROR in %s: failure setting switch data\n", fn);
            return 1;
        }
    }
    return 0;
}

// Needs a definition that the bridge already has, as addPartition leaves it. When the call fails,
// the definition is removed again, so a caller that gets 1 must add the partition anew before
// trying again.
int cmZbPartition::createPartition() {
    dprintfx(D_FULLDEBUG, "ZB: PT: Creating partition %s.\n", id.data());
    auto f = pm_create_partition_p.load();
    const int rc = f ? f(id.data()) : RM_NO_BRIDGE;
    if (rc == 0) return 0;
    dprintfx(D_ALWAYS, "ZB: ERROR - pm_create_partition failed for partition %s, rc=%d\n",
             id.data(), rc);
    if (auto rm = rm_remove_partition_p.load()) rm(id.data());
    return 1;
}

// Returns 0 when the partition was already free or the bridge accepted the request. The definition
// stays in the bridge, as deleting it is the work of removePartition, and the state member is not
// updated here.
int cmZbPartition::destroyPartition() {
    zb_partition_state_t in_bridge = ZB_PARTITION_NAV;
    // With an unreadable state nothing is changed, not even the reusable mark, so the call can be
    // repeated later.
    if (!bridge_state(in_bridge)) {
        dprintfx(D_ALWAYS, "ZB: ERROR - the state of partition %s cannot be read; not destroyed\n",
                 id.data());
        return 1;
    }
    // Cleared before the request and left so if it fails: a partition chosen for destruction is
    // not to be offered for reuse.
    reusable = false;
    // Both views must say FREE to skip the request. If the member says FREE but the bridge reports
    // another state, or the reverse, the destroy call is still made.
    if (state == ZB_PARTITION_FREE && in_bridge == ZB_PARTITION_FREE) {
        dprintfx(D_FULLDEBUG, "ZB: PT: Partition %s is already free, no need to be destroyed.\n",
                 id.data());
        destroyed = true;
        return 0;
    }
    auto f = pm_destroy_partition_p.load();
    const int rc = f ? f(id.data()) : RM_NO_BRIDGE;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n",
                 id.data(), rc);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "ZB: PT: Partition %s has been destroyed.\n", id.data());
    destroyed = true;
    return 0;
}

// Deletes the definition in the bridge only; the manager's table and the component lists of this
// object are left alone. The partition stops being reusable even when the bridge refuses.
int cmZbPartition::removePartition() {
    reusable = false;
    auto f = rm_remove_partition_p.load();
    const int rc = f ? f(id.data()) : RM_NO_BRIDGE;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - rm_remove_partition failed for partition %s, rc=%d\n",
                 id.data(), rc);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "ZB: PT: Partition %s has been removed.\n", id.data());
    return 0;
}

// Goes by the users in the bridge's record rather than the users member, so users added by others
// are removed too. The first refused removal ends the call with 1 and leaves the member list
// unchanged.
int cmZbPartition::ClearUsers() {
    auto get = rm_get_partition_p.load();
    rm_partition_t *rec = nullptr;
    int n = 0;
    if (get != nullptr && get(id.data(), &rec) == 0) {
        if (zb_get(rec, 10022, &n) == 0 && n >= 1) {
            auto rm = rm_remove_part_user_p.load();
            // The first user is read through 10023 and each later one through 10024; three users
            // mean the fields 10023, 10024, 10024.
            for (int i = 0, field = 10023; i < n; i++, field = 10024) {
                string u;
                if (zb_get_text(rec, field, u) != 0) break;
                dprintfx(D_FULLDEBUG, "ZB: PT: Removing user %s from partition %s.\n", u.data(),
                         id.data());
                const int rc = rm ? rm(id.data(), u.data()) : RM_NO_BRIDGE;
                if (rc != 0) {
                    dprintfx(D_ALWAYS,
                             "ZB: ERROR - rm_remove_part_user failed for user %s partition %s, "
                             "rc=%d\n",
                             u.data(), id.data(), rc);
                    if (auto f = rm_free_partition_p.load()) f(rec);
                    return 1;
                }
            }
        }
        if (auto f = rm_free_partition_p.load()) f(rec);
    }
    users.clear();
    return 0;
}

int cmZbPartition::setOwner(const string &name) {
    auto f = rm_modify_partition_p.load();
    const int rc = f ? f(id.data(), RM_MODIFY_OWNER, name.data()) : RM_NO_BRIDGE;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR in %s: failure setting partition owner\n",
                 "ZbManager::return_codes cmZbPartition::setOwner(const String&)");
        return 1;
    }
    // Changed only after the bridge has accepted the new owner, so a refusal leaves the member as
    // it was.
    owner = name;
    return 0;
}

// The owner counts as a user here, although the owner is not looked for in the list.
bool cmZbPartition::userExists(const string &name) const {
    if (name == owner) return true;
    for (int i = 0; i < users.size(); i++)
        if (users[i] == name) return true;
    return false;
}

bool cmZbPartition::checkUser(const string &name) const {
    // With neither an owner nor users there is nobody to reserve the partition for, so every name
    // passes.
    if (owner.length() == 0 && users.size() == 0) return true;
    // A FREE partition is anyone's only when the negotiator made it; one
    // defined by others keeps its owner and users.
    if (state == ZB_PARTITION_FREE && made_by_negotiator) return true;
    return userExists(name);
}

// A 0 does not prove that the name was added: it is also returned for the owner, for a user
// already listed and for a name without an account. Only a refusal by the bridge gives 1.
int cmZbPartition::addUser(const string &name) {
    if (userExists(name)) return 0;
    if (!is_account(name)) {
        dprintfx(D_ALWAYS,
                 "ZB: PT: user \"%s\" is no account of this system; not added to partition %s.\n",
                 name.data(), id.data());
        return 0;
    }
    dprintfx(D_FULLDEBUG, "ZB: PT: Adding user %s to partition %s.\n", name.data(), id.data());
    auto f = rm_add_part_user_p.load();
    const int rc = f ? f(id.data(), name.data()) : RM_NO_BRIDGE;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n",
                 name.data(), id.data(), rc);
        return 1;
    }
    // Recorded only after the bridge has taken the user, so later calls of userExists do not
    // report one it refused.
    users.insert(name);
    return 0;
}

// Does nothing when checkUser already admits the name. Otherwise the listed users give way to this
// one name, while the owner stays. A false checkUser implies that the name is neither owner nor
// user, so the addUser at the end does not return early as already known.
int cmZbPartition::setUser(const string &name) {
    if (checkUser(name)) return 0;
    auto rm = rm_remove_part_user_p.load();
    for (int i = 0; i < users.size(); i++) {
        dprintfx(D_ALWAYS, "ZB: PT: Removing user %s from partition %s.\n", users[i].data(),
                 id.data());
        const int rc = rm ? rm(id.data(), users[i].data()) : RM_NO_BRIDGE;
        // A refused removal is logged and the loop goes on with the next user.
        if (rc != 0)
            dprintfx(D_ALWAYS,
                     "ZB: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n",
                     users[i].data(), id.data(), rc);
    }
    users.clear();
    // Tested here although addUser tests it too, because addUser returns 0 for such a name and
    // setUser has to report that the user could not be set.
    if (!is_account(name)) {
        dprintfx(D_ALWAYS,
                 "ZB: PT: user \"%s\" is no account of this system; not added to partition %s.\n",
                 name.data(), id.data());
        return 1;
    }
    return addUser(name);
}

// One unusable base partition is enough for true. A class that may not use a base partition gives
// the same answer as a drain, so callers cannot tell the two apart except in the log. The walk
// uses the model pointers in bps, not the names, so those must have been filled; with none the
// answer is false.
bool cmZbPartition::isOnDrain(cmStep *s) const {
    if (zb_mach == nullptr) return false;
    for (cmZbBP *bp : bps) {
        if (bp->drained_mark || bp->drained) {
            dprintfx(D_FULLDEBUG, "ZB: BP \"%s\" of partition \"%s\" is on drain list\n",
                     bp->id.data(), id.data());
            return true;
        }
        // Without a step there is no class to check, and only the drain marks count.
        if (s != nullptr && !zb_class_may_use(s, bp)) {
            dprintfx(D_FULLDEBUG,
                     "ZB: BP \"%s\" of partition \"%s\" cannot be used by job class.\n",
                     bp->id.data(), id.data());
            return true;
        }
    }
    return false;
}

// The mode may change only while the partition is FREE both in the member and in the bridge; a
// state that cannot be read counts as not free.
int cmZbPartition::setPartitionTypeForHTC(zb_partition_type_t type) {
    zb_partition_state_t in_bridge = ZB_PARTITION_NAV;
    const bool read = bridge_state(in_bridge);
    if (!read || state != ZB_PARTITION_FREE || in_bridge != ZB_PARTITION_FREE) {
        dprintfx(D_ALWAYS, "ZB: ERROR - Partition %s is not in FREE state\n", id.data());
        return 1;
    }
    int rc = 0;
    // A null letter rejects types that are not HTC, ZB_HPC among them, so this method cannot turn
    // a partition back to HPC.
    if (const char *letter = htc_letter(type)) {
        auto f = rm_modify_partition_p.load();
        rc = f ? f(id.data(), RM_MODIFY_BOOT_OPTIONS, letter) : RM_NO_BRIDGE;
        partition_type = type;
    } else {
        dprintfx(D_ALWAYS, "ZB: ERROR - The partition type value is invalid\n");
        rc = 1;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to set partition type for partition %s\n",
                 id.data());
        return 1;
    }
    dprintfx(D_ALWAYS, "ZB: Set partition type for partition %s successfully\n", id.data());
    return 0;
}

// Picks the images by the boot option stored in the bridge, not by the partition_type member, so a
// new mode has to be set with setPartitionTypeForHTC before this call. The images come from the
// machine, which must therefore be known.
int cmZbPartition::SetImageForHTC() {
    const char *fn = "ZbManager::return_codes cmZbPartition::SetImageForHTC()";
    auto get = rm_get_partition_p.load();
    rm_partition_t *rec = nullptr;
    string boot;
    int rc = get ? get(id.data(), &rec) : RM_NO_BRIDGE;
    if (rc == 0) {
        rc = zb_get_text(rec, 10009, boot);
        // The option text has been copied into boot by now, so the record can go before the text
        // is used.
        if (auto f = rm_free_partition_p.load()) f(rec);
    }
    if (rc != 0 || zb_mach == nullptr) {
        dprintfx(D_ALWAYS, "ZB: %s: The rm_get_data_p can not get the partition boot option.\n",
                 fn);
        return 1;
    }
    auto modify = rm_modify_partition_p.load();
    // Gives 1 for a refusal or an absent bridge and 0 for success, so that three results can be
    // added. The sum also means that all three images are attempted even when the first is
    // refused.
    auto put = [&](int kind, const string &v) {
        return modify ? modify(id.data(), kind, v.data()) != 0 : 1;
    };
    string ml, cn, io;
    // The letter that htc_letter gives for ZB_HTC_LINUX_SMP, compared without regard to case.
    // Every other option, an empty one included, takes the standard images.
    if (strcasecmp(boot.data(), "l") == 0) {
        ml = zb_mach->linux_mloader_image;
        cn = zb_mach->linux_cn_load_image;
        io = zb_mach->linux_ion_load_image;
        // Tested before the first change, so a gap in the configuration does not leave the
        // partition with only some of the Linux images.
        if (ml.length() == 0 || cn.length() == 0 || io.length() == 0) {
            dprintfx(D_ALWAYS,
                     "ZB: %s: The bridge configuration file does not contain all required "
                     "parameter.\n",
                     fn);
            return 1;
        }
        if (put(RM_MODIFY_MLOADER_IMAGE, ml) + put(RM_MODIFY_CN_LOAD_IMAGE, cn) +
                put(RM_MODIFY_ION_LOAD_IMAGE, io) !=
            0) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR in %s: failure setting partition boot images for LINUX_SMP mode.\n",
                     fn);
            return 1;
        }
    } else {
        ml = zb_mach->mloader_image;
        cn = zb_mach->cn_load_image;
        io = zb_mach->ion_load_image;
        if (put(RM_MODIFY_MLOADER_IMAGE, ml) + put(RM_MODIFY_CN_LOAD_IMAGE, cn) +
                put(RM_MODIFY_ION_LOAD_IMAGE, io) !=
            0) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR in %s: failure setting partition boot images for HTC mode\n", fn);
            return 1;
        }
    }
    // Reached only when the bridge has accepted all three images, so after a failure the members
    // still hold the previous set.
    mloader_image = ml;
    cn_load_image = cn;
    ion_load_image = io;
    return 0;
}
