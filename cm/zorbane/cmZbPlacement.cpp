// Placing a Zorbane step: the entry with its locks and the reusable pass,
// the named partition, the size and shape searches over the wiring tables
// and the comparison of candidates by what reusable partitions they break.
#include "cm/zorbane/cmZbPlacement.h"

#include <cstdarg>
#include <cstdio>

#include "cm/scheduler/Scheduler.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbCycleStart.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/ZbManager.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"
#include "coremz/runtime/RefHolder.h"

// Finds a partition for one step and leaves it in slot with a return of 0, or returns -1. schedule
// takes the machine lock and then the partition manager's lock, tries a reusable partition when
// that is allowed, and otherwise goes by partition name, by size or by shape. A size becomes a
// list of shapes, each shape is tried with the wirings that fit it, and evaluate_and_compare keeps
// one candidate. Candidates are owned by the search until store puts the winner in slot, which
// holds a counted reference.
std::atomic<int> cmZbPlacement::min_partition_size{0};

// The text is cut at 1023 characters by the buffer. It then passes through "%s", so a percent sign
// inside an argument is not read as a format again. The returned copy lets refuse log the same
// words that were recorded as the reason.
string zb_scheduling_reason(const char *fmt, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    string text;
    dprintfToBuf(text, D_NOHEADER, "%s", buf);
    SchedulingReasons::add(text);
    return text;
}

namespace {

const char *const SCHEDULE_SIG = "int Hard::schedule_zorbane(cmStep*, Accumulator*, int)";
// The longest side the wiring tables provide for.
const int MAX_SIDE = 11;

void record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    zb_scheduling_reason(fmt, ap);
    va_end(ap);
}

// A refusal of a named partition: recorded, logged, the exit traced.
int refuse(int exit, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The exit number only appears in the trace. A call with 6 logs Exiting(6) and still returns -1,
// which is what schedule tests for.
int refuse(int exit, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const string text = zb_scheduling_reason(fmt, ap);
    va_end(ap);
    dprintfx(D_NEGOTIATE, "ZB: %s: %s", "schedule_zorbane_by_partition", text.data());
    dprintfx(D_PERF_DETAIL, "schedule_zorbane_by_partition: Exiting(%d)\n", exit);
    return -1;
}

// Gives an empty string when the step, its job or the job's credential is absent.
string owner_of(cmStep *step) {
    Job *j = step != nullptr ? step->job() : nullptr;
    return j != nullptr && j->credential() != nullptr ? j->credential()->user_name : string();
}

bool reuse_on() { return cmZbCycleStart::partition_reuse.load(); }

}  // namespace

// Takes the new reference before dropping the old one, so storing the partition that is already in
// slot cannot bring its count to zero in between. Passing null just empties slot.
void cmZbPlacement::store(cmZbPartition *p) {
    static const char *sig = "cmZbPlacement::store";
    if (p != nullptr) p->get_ref(sig);
    cmZbPartition *old = slot;
    slot = p;
    if (old != nullptr) old->rel_ref(sig);
}

// Weights are also computed with reuse off when the manager reports terminating and available
// partitions. In that case they do not steer the search, since evaluate_and_compare then takes the
// first candidate.
bool cmZbPlacement::weigh_candidates() const {
    return reuse_on() || (partitions != nullptr && partitions->hasTerminatingAndAvailable());
}

int cmZbPlacement::bp_nodes() const {
    return machine->bp_size.x * machine->bp_size.y * machine->bp_size.z;
}

int cmZbPlacement::machine_bps() const { return machine->X() * machine->Y() * machine->Z(); }

// The largest of the configured minimum, the machine's smallest partition and the request. With
// minimums of 32 and 16, a request for 20 nodes becomes 32.
int cmZbPlacement::wanted_size(cmStep *step) const {
    int wanted = std::max(min_partition_size.load(), machine->smallest_partition);
    return std::max(wanted, step->stepVars().zb_size);
}

// Sizes up to 256 go to the next listed small size, larger ones to whole base partitions. With 512
// nodes in a base partition, 100 gives 128, 300 gives 512, and 600 gives (600 + 511) / 512 = 2
// base partitions, so 1024.
int cmZbPlacement::allowed_size(int wanted) const {
    for (int s : {16, 32, 64, 128, 256})
        if (s >= wanted) return s;
    // Rounded up from the wanted size, so that a configured minimum above
    // the request holds.
    const int b = bp_nodes();
    // Avoids dividing by zero when the base partition has no dimensions; by_size tests the same
    // value and refuses the step.
    if (b <= 0) return wanted;
    return (wanted + b - 1) / b * b;
}

// ------------------------------------------------------------ schedule

ZbPartition *(*cmZbPlacement::bound_partition)(cmStep *, string &, bool &) = nullptr;

namespace {

// While a bound step is placed: the components of its reservation's
// partition are the ones included, and that partition is not set aside
// for it. Applied and undone under the machine's write lock.
class BoundReservation {
  public:
    // The lookup runs here, in the constructor, because schedule builds this object before it
    // takes its locks. Without a positive binding or an installed bound_partition hook, partition
    // stays null and both apply and undo do nothing.
    explicit BoundReservation(cmStep *step) {
        if (step == nullptr || step->reservation_binding <= 0 ||
            cmZbPlacement::bound_partition == nullptr)
            return;
        partition = cmZbPlacement::bound_partition(step, rid, set_aside);
        if (partition != nullptr)
            dprintfx(D_FULLDEBUG, "ZB: step %s is placed inside reservation %s.\n",
                     step->id().data(), rid.data());
    }
    // The include list is reset first so that it holds this reservation's components alone. When
    // the hook set set_aside, the reserved components are also added back to the real resources,
    // and undo must take away the same amount.
    void apply(cmZbMachine *m) {
        if (partition == nullptr) return;
        machine = m;
        machine->initializeReservationIncludeResources();
        machine->addReservationToIncludeResources(rid, partition);
        if (set_aside) machine->increaseRealResourcesByReservedPartition(partition);
    }
    // Still under the machine's write lock.
    void undo() {
        if (partition == nullptr || machine == nullptr) return;
        // Mirrors apply. Clearing machine afterwards makes a second undo harmless, so the
        // resources are not decreased twice.
        if (set_aside) machine->decreaseRealResourcesByReservedPartition(partition);
        machine->initializeReservationIncludeResources();
        machine = nullptr;
    }
    // Gives back the reference that came with the hook's result. schedule declares this object
    // before its lock holders, so this runs after both locks are released.
    ~BoundReservation() {
        if (partition != nullptr) partition->rel_ref("cmZbPlacement::bound_partition");
    }
    // A copy would release the same partition reference twice.
    BoundReservation(const BoundReservation &) = delete;
    BoundReservation &operator=(const BoundReservation &) = delete;

  private:
    // Non-null only between apply and undo, which is how undo knows there is something to take
    // back.
    cmZbMachine *machine = nullptr;
    ZbPartition *partition = nullptr;
    string rid;
    bool set_aside = false;
};

}  // namespace

// Returns 0 with the chosen partition in slot, or -1. A whatfor of 1 bypasses the bound
// reservation and the reusable pass, and is handed on to the searches, where it also changes the
// user check and the split wires.
int cmZbPlacement::schedule(cmStep *step, int whatfor) {
    const string sid = step->id();
    if (!ZbManager::zbSupported()) {
        dprintfx(D_NEGOTIATE,
                 "ZB: schedule_zorbane(%s) - No resource available. Zorbane is not configured.\n",
                 sid.data());
        record("No resource available. Zorbane is not configured.\n");
        return -1;
    }
    dprintfx(D_PERF_DETAIL, "schedule_zorbane: Entered\n");
    // Everything below uses machine and partitions without testing them again.
    if (!ZbManager::zbActive() || machine == nullptr || partitions == nullptr) {
        dprintfx(D_NEGOTIATE,
                 "ZB: schedule_zorbane(%s) - No resource available. Zorbane is configured but not "
                 "active.\n",
                 sid.data());
        record("No resource available. Zorbane is configured but not active.\n");
        dprintfx(D_PERF_DETAIL, "schedule_zorbane: Exiting(%d)\n", 1);
        return -1;
    }
    const StepVars &v = step->stepVars();
    const string name = v.zb_partition.str();
    // Either the step flag or the separate field is enough to turn rotation on.
    const bool rotate =
        (step->stepVars().flags & StepVars::FLAG_ZB_ROTATE) != 0 || v.zb_rotate != 0;
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        dprintfx(D_FULLDEBUG, "ZB: schedule_zorbane(%s) step requests the following:\n",
                 sid.data());
        dprintfx(D_FULLDEBUG, "ZB:    - Partition : \"%s\"\n", name.data());
        dprintfx(D_FULLDEBUG, "ZB:    - Size      : %d compute nodes\n", v.zb_size);
        dprintfx(D_FULLDEBUG, "ZB:    - Shape     : %dx%dx%d BPs\n", v.zb_shape.x, v.zb_shape.y,
                 v.zb_shape.z);
        dprintfx(D_FULLDEBUG, "ZB:    - Connection: %s\n",
                 enum_to_string(static_cast<zb_connection_t>(v.zb_connection)));
        dprintfx(D_FULLDEBUG, "ZB:    - Rotate    : %s\n", rotate ? "TRUE" : "FALSE");
        dprintfx(D_FULLDEBUG, "ZB:    - Req       : %s\n", v.zb_requirements.str().data());
    }
    // Looked up before the Zorbane locks are taken.
    BoundReservation inside(whatfor != 1 ? step : nullptr);
    // The machine lock comes before the partition manager's lock, and they are released in the
    // opposite order. Code that needs both has to keep this order or two threads could block each
    // other.
    MZ_WRITE_HOLD(machine_hold, machine->zb_machine_lock, "zb_machine.lock");
    MZ_WRITE_HOLD(part_hold, partitions->lock, "zb_part_manager.lock");
    // From here the machine carries temporary changes for this step. There is no return before
    // undo below; adding one would leave those changes in place for the next step.
    inside.apply(machine);

    int rc = -1;
    RefHolder<cmZbPartition> held;
    // The reusable pass is for ZB_HPC steps. Interfering partitions left from an earlier attempt
    // are cleared even when the pass itself is not tried because the step names a partition or a
    // later virtual space is current.
    if (reuse_on() && whatfor != 1 && v.zb_partition_type == ZB_HPC) {
        step->clearInterferingPartitions();
        if (virtual_spaces()->current_index == 0 && name.length() == 0 &&
            by_reusable_partition(step) == 0) {
            // A reusable MESH above 128 nodes does not settle a PREFER_TORUS step: it is put aside
            // while the normal search looks for a TORUS. A 512-node MESH is put aside, a 128-node
            // one is accepted at once.
            if (v.zb_connection == ZB_PREFER_TORUS && slot->size > 128 &&
                slot->connection == ZB_MESH) {
                // held takes its reference before slot gives up its own, so the partition outlives
                // the search that follows.
                held = RefHolder<cmZbPartition>(slot, SCHEDULE_SIG);
                store(nullptr);
            } else {
                rc = 0;
            }
        }
    }
    if (rc == -1) {
        // A name wins over a size and a size over a shape, so a step that gives several is placed
        // by the first of these.
        if (name.length() > 0) {
            dprintfx(D_FULLDEBUG, "ZB: Scheduling zorbane step %s by Partition = \"%s\"\n",
                     sid.data(), name.data());
            cmZbPartition *p = partitions->getPartition(name);
            if (p->loaded) {
                dprintfx(D_FULLDEBUG, "ZB: Partition \"%s\" is found in cmZbPartitionManager.\n",
                         name.data());
            } else if (p->loadResources() == 0) {
                dprintfx(D_FULLDEBUG, "ZB: Partition \"%s\" successfully loaded from database.\n",
                         name.data());
            } else {
                dprintfx(D_ALWAYS,
                         "ZB: ERROR in %s: step %s requests partition %s but it is not found.\n",
                         SCHEDULE_SIG, sid.data(), name.data());
                record("Requested partition %s not in Vaultbase\n", name.data());
            }
            // When loading failed, by_partition is not called and rc keeps its -1.
            if (p->loaded) rc = by_partition(step, p, whatfor);
        } else if (v.zb_size > 0) {
            dprintfx(D_FULLDEBUG, "ZB: Scheduling zorbane step %s by size = %d c-nodes\n",
                     sid.data(), v.zb_size);
            rc = by_size(step, whatfor);
        } else if (v.zb_shape.x >= 1) {
            cmZbShape want{v.zb_shape.x, v.zb_shape.y, v.zb_shape.z};
            std::vector<cmZbShape> shapes;
            if (rotate) {
                machine->addValidRotationsOf(want, shapes);
                machine->sortShapesByRotationPreference(shapes);
            } else {
                shapes.push_back(want);
            }
            dprintfx(D_FULLDEBUG,
                     "ZB: Scheduling zorbane step %s by shape = %dx%dx%d BPs, rotate = %s\n",
                     sid.data(), want.x, want.y, want.z, rotate ? "YES" : "NO");
            // A rotation list that the machine cannot hold is still the
            // requested shape, refused with its own reason.
            if (shapes.empty()) shapes.push_back(want);
            rc = by_shapes(step, shapes, whatfor);
        } else {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR in %s: step %s does not request to be scheduled by "
                     "partition/size/shape\n",
                     SCHEDULE_SIG, sid.data());
            record("Job did not request partition/size/shape\n");
        }
    }
    if (held) {
        // Only a TORUS displaces the partition put aside. If the search found nothing, or found
        // just another MESH, the reusable one goes into slot, since it already exists and meets
        // the request equally well.
        if (rc == 0 && slot != nullptr && slot->connection == ZB_TORUS) {
            held.release();
        } else {
            dprintfx(D_FULLDEBUG,
                     "ZB: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can "
                     "be used.\n",
                     sid.data(), held->id.data());
            store(held.get());
            held.release();
            rc = 0;
        }
    }
    // Has to come before the machine lock is released, so that no other thread sees the resources
    // as adjusted for this step.
    inside.undo();
    part_hold.release();
    machine_hold.release();
    dprintfx(D_PERF_DETAIL, "schedule_zorbane: Exiting(%d)\n", rc);
    return rc;
}

// ------------------------------------------------------------ by size

int cmZbPlacement::by_size(cmStep *step, int whatfor) {
    dprintfx(D_PERF_DETAIL, "schedule_zorbane_by_size: Entered\n");
    const string sid = step->id();
    const int wanted = wanted_size(step);
    const int allowed = allowed_size(wanted);
    const int b = bp_nodes();
    // Number of whole base partitions, with 0 meaning a small partition. With 512 nodes each, an
    // allowed size of 1024 gives 2 and one of 128 gives 0.
    const int n = b > 0 ? allowed / b : 0;
    // The rounded count is compared, not the request. On a machine of two 512-node base
    // partitions, 1025 nodes round up to 1536, so n is 3 and the step is refused. This check also
    // keeps n within the machine's count before it indexes sizeToShapes.
    if (b <= 0 || n > machine_bps()) {
        string text;
        dprintfToBuf(text, D_NOHEADER,
                     "request more c-nodes than this machine physically contains (step req %d, zb "
                     "has %d).\n",
                     wanted, b * machine_bps());
        SchedulingReasons::add(text);
        dprintfx(D_NEGOTIATE, "ZB: schedule_zorbane_by_size: step %s %s", sid.data(), text.data());
        return -1;
    }
    if (n == 0) {
        dprintfx(D_NEGOTIATE,
                 "ZB: schedule_zorbane_by_size: step = %s, size req = %d, actual = %d c-nodes "
                 "(small partition)\n",
                 sid.data(), wanted, allowed);
        return by_small(step, allowed, whatfor);
    }
    std::vector<cmZbShape> shapes;
    // The table is indexed by the number of base partitions. Without a table the shape list stays
    // empty and by_shapes returns -1.
    const std::vector<cmZbShape> *listed =
        machine->sizeToShapes != nullptr ? &machine->sizeToShapes[n] : nullptr;
    if (listed != nullptr)
        for (const cmZbShape &s : *listed) machine->addValidRotationsOf(s, shapes);
    machine->sortShapesByRotationPreference(shapes);
    // Node count of the first listed shape, used only in the trace line below.
    const int rep = listed != nullptr && !listed->empty()
                        ? b * (*listed)[0].x * (*listed)[0].y * (*listed)[0].z
                        : 0;
    dprintfx(D_NEGOTIATE,
             "ZB: schedule_zorbane_by_size: step %s, size req=%d, allowed=%d, rep=%d c-nodes\n",
             sid.data(), wanted, allowed, rep);
    return by_shapes(step, shapes, whatfor);
}

// ------------------------------------------------------------ by shapes

int cmZbPlacement::by_shapes(cmStep *step, const std::vector<cmZbShape> &shapes, int whatfor) {
    dprintfx(D_PERF_DETAIL, "schedule_zorbane_by_shapes: Entered\n");
    const int conn = step->stepVars().zb_connection;
    std::vector<zb_connection_t> conns;
    // PREFER_TORUS is split into two passes here because shape_candidate accepts only plain TORUS
    // or MESH. Every shape is tried as TORUS before any is tried as MESH.
    if (conn == ZB_PREFER_TORUS)
        conns = {ZB_TORUS, ZB_MESH};
    else
        conns = {static_cast<zb_connection_t>(conn)};
    cmZbPartition *best = nullptr;
    bool stop = false;
    for (zb_connection_t c : conns) {
        // The MESH pass of PREFER_TORUS only when the TORUS pass found none.
        if (best != nullptr) break;
        for (const cmZbShape &s : shapes) {
            if (stop) break;
            cmZbPartition *cur = shape_candidate(step, s, c, whatfor);
            if (cur == nullptr) continue;
            // cur is handed over here: it either becomes best or is deleted. A true result means
            // no later shape can improve on best, so the loop ends.
            stop = evaluate_and_compare(cur, best, "schedule_zorbane_by_shapes");
        }
    }
    int rc = -1;
    if (best != nullptr) {
        store(best);
        rc = 0;
    } else {
        dprintfx(D_NEGOTIATE,
                 "ZB: schedule_zorbane_by_shapes: no free resources available for step %s\n",
                 step->id().data());
    }
    dprintfx(D_PERF_DETAIL, "schedule_zorbane_by_shapes: Exiting(%d)\n", rc);
    return rc;
}

// ------------------------------------------------------------ by shape

int cmZbPlacement::by_shape(cmStep *step, const cmZbShape &s, zb_connection_t conn, int whatfor) {
    // Tries exactly one shape and one connection, with no rotations and no fallback from TORUS to
    // MESH.
    cmZbPartition *best = shape_candidate(step, s, conn, whatfor);
    if (best == nullptr) return -1;
    store(best);
    return 0;
}

// Returns a new partition that the caller must store or delete, or nullptr when the shape is
// refused or no wiring combination is usable. slot is left alone, so several shapes can be
// compared before one is stored.
cmZbPartition *cmZbPlacement::shape_candidate(cmStep *step, const cmZbShape &s,
                                              zb_connection_t conn, int whatfor) {
    dprintfx(D_NEGOTIATE, "ZB: schedule_zorbane_by_shape(%s, shape=%dx%dx%d, conn=%s)\n",
             step->id().data(), s.x, s.y, s.z, enum_to_string(conn));
    // Checked before the wiring tables are looked up, since they go no further than this side
    // length.
    if (s.x > MAX_SIDE || s.y > MAX_SIDE || s.z > MAX_SIDE) {
        dprintfx(D_NEGOTIATE,
                 "ZB: schedule_zorbane_by_shape: shape %dx%dx%d does not fit maximal MZ lookup "
                 "table size %d\n",
                 s.x, s.y, s.z, MAX_SIDE);
        record("Shape %dx%dx%d does not fit maximal supported configuration (side<=%d).\n", s.x,
               s.y, s.z, MAX_SIDE);
        return nullptr;
    }
    if (conn != ZB_MESH && conn != ZB_TORUS) {
        dprintfx(D_NEGOTIATE,
                 "ZB: schedule_zorbane_by_shape: don't know how to handle connection %s in this "
                 "method\n",
                 enum_to_string(conn));
        record("Requested connection %s can not be handled (internal error).\n",
               enum_to_string(conn));
        return nullptr;
    }
    // Compared side by side without turning the shape: 1x2x1 is refused on a 2x1x1 machine
    // although the node counts match. Rotations have to be in the caller's list already.
    if (s.x > machine->X() || s.y > machine->Y() || s.z > machine->Z()) {
        string text;
        dprintfToBuf(text, D_NOHEADER, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", s.x, s.y,
                     s.z, machine->X(), machine->Y(), machine->Z());
        SchedulingReasons::add(text);
        dprintfx(D_NEGOTIATE, "ZB: schedule_zorbane_by_shape: %s", text.data());
        return nullptr;
    }
    // Each dimension has its own list of alternatives, and the loops below try their product:
    // lists of 2, 3 and 1 wirings give up to 6 combinations.
    std::vector<cmZbWiring> *wx = machine->wirings(conn, 0, s.x);
    std::vector<cmZbWiring> *wy = machine->wirings(conn, 1, s.y);
    std::vector<cmZbWiring> *wz = machine->wirings(conn, 2, s.z);
    if (wx == nullptr || wy == nullptr || wz == nullptr) return nullptr;
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        for (size_t i = 0; i < wx->size(); i++)
            dprintfx(D_FULLDEBUG, "ZB: solX[%d]=%s\n", int(i), (*wx)[i].toString(false).data());
        for (size_t i = 0; i < wy->size(); i++)
            dprintfx(D_FULLDEBUG, "ZB: solY[%d]=%s\n", int(i), (*wy)[i].toString(false).data());
        for (size_t i = 0; i < wz->size(); i++)
            dprintfx(D_FULLDEBUG, "ZB: solZ[%d]=%s\n", int(i), (*wz)[i].toString(false).data());
    }
    // The same value goes to check_solution and setWiring, so the partition is filled under the
    // same setting it was checked with.
    const bool extra_split = whatfor == 1 && conn == ZB_TORUS;
    const int b = bp_nodes();
    cmZbPartition *best = nullptr;
    bool stop = false;
    for (size_t i = 0; i < wx->size() && !stop; i++)
        for (size_t j = 0; j < wy->size() && !stop; j++)
            for (size_t k = 0; k < wz->size() && !stop; k++) {
                // Zero means the combination can be used. Others are passed over before a
                // partition is allocated.
                if (machine->check_solution((*wx)[i], (*wy)[j], (*wz)[k], step, whatfor,
                                            extra_split) != 0)
                    continue;
                cmZbPartition *cur = new cmZbPartition(machine);
                cur->setWiring((*wx)[i], (*wy)[j], (*wz)[k], extra_split);
                cur->id = "";
                cur->connection = conn;
                cur->small = 0;
                cur->setDefaultParameters();
                cur->partition_type =
                    static_cast<zb_partition_type_t>(step->stepVars().zb_partition_type);
                cur->shape.x = s.x;
                cur->shape.y = s.y;
                cur->shape.z = s.z;
                // For example, 2x1x1 with 512 nodes per base partition gives 1024.
                cur->size = s.x * s.y * s.z * b;
                // Must precede the comparison. With reuse on, an empty weight vector is read as
                // breaking no reusable partition, so a candidate that was never weighed would win
                // at once.
                if (weigh_candidates()) cur->compute_reuse_weight_vector();
                stop = evaluate_and_compare(cur, best, "schedule_zorbane_by_shape");
            }
    return best;
}

// ------------------------------------------------------------ comparing

bool cmZbPlacement::evaluate_and_compare(cmZbPartition *&cur, cmZbPartition *&best,
                                         const char *caller) {
    // On every path cur ends up null and the losing candidate is deleted, so the caller owns only
    // best. With reuse off the first usable candidate is final.
    if (!reuse_on()) {
        delete best;
        best = cur;
        cur = nullptr;
        dprintfx(D_FULLDEBUG, "ZB: %s: solution found!\n", caller);
        return true;
    }
    // Nothing can beat a candidate that breaks no reusable partition, so it replaces best and ends
    // the search.
    if (cur->reuse_weights.empty()) {
        dprintfx(D_FULLDEBUG,
                 "ZB: %s: cur solution not interfering with reusable partitions! Will use it.\n",
                 caller);
        delete best;
        best = cur;
        cur = nullptr;
        return true;
    }
    if (best == nullptr) {
        dprintfx(D_FULLDEBUG, "ZB: %s: cur reuse_weight_vector=%s; remembered cur.\n", caller,
                 cur->reuse_weight_vector_string().data());
        best = cur;
        cur = nullptr;
        return false;
    }
    // A true result means cur is preferred to best. Either way the search goes on, because a later
    // candidate may interfere with nothing.
    if (best->compare_reuse_weight_vector(*cur)) {
        dprintfx(D_FULLDEBUG,
                 "ZB: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", caller,
                 cur->reuse_weight_vector_string().data(),
                 best->reuse_weight_vector_string().data());
        delete best;
        best = cur;
    } else {
        dprintfx(D_FULLDEBUG,
                 "ZB: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", caller,
                 cur->reuse_weight_vector_string().data(),
                 best->reuse_weight_vector_string().data());
        delete cur;
    }
    cur = nullptr;
    return false;
}

// ------------------------------------------------------------ by partition

int cmZbPlacement::by_partition(cmStep *step, cmZbPartition *p, int whatfor) {
    static const char *fn = "schedule_zorbane_by_partition";
    dprintfx(D_PERF_DETAIL, "schedule_zorbane_by_partition: Entered\n");
    const string sid = step->id();
    const string owner = owner_of(step);
    const StepVars &v = step->stepVars();
    if (p->made_by_negotiator) {
        dprintfx(D_NEGOTIATE,
                 "ZB: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n",
                 fn, sid.data(), p->id.data());
        record("Explicitly requested reusable partition %s. Not allowed.\n", p->id.data());
        return -1;
    }
    // The user check is skipped when whatfor is 1; the later checks still apply.
    if (whatfor != 1 && !p->checkUser(owner))
        return refuse(2, "User \"%s\" is not allowed to use requested partition \"%s\".\n",
                      owner.data(), p->id.data());
    // An external job id with no step attached means the partition is in use by work that did not
    // come from a step here.
    if (p->external_job_id.length() > 0 && p->step == nullptr)
        return refuse(3, "Requested partition %s is busy running an external job %s.\n",
                      p->id.data(), p->external_job_id.data());
    if (p->small) {
        if (p->node_cards.size() == 0)
            return refuse(4, "Requested small partition \"%s\" has no nodecards assigned.\n",
                          p->id.data());
        if (p->base_partitions.size() != 1)
            return refuse(5,
                          "Requested small partition \"%s\" has %d BPs assigned (must have 1).\n",
                          p->id.data(), p->base_partitions.size());
    }
    // The requirements must describe p before the test on the next line, which reads them from the
    // machine.
    machine->initializeRequirementsOnResources(p);
    if (machine->test_schedule_with_requirements(step, p, false, whatfor, whatfor == 1) != 0)
        return refuse(6, "Partition \"%s\" needs component that is not usable at the moment.\n",
                      p->id.data());
    const int type = v.zb_partition_type;
    // A type other than ZB_HPC may change and boot the partition right here, during placement. A
    // ZB_HPC step leaves it as it is and at most weighs it.
    if (type != ZB_HPC) {
        if (p->setPartitionTypeForHTC(static_cast<zb_partition_type_t>(type)) != 0)
            return refuse(7, "Failed to set specified boot type to partition \"%s\".\n",
                          p->id.data());
        // Only a free partition is set up again; in another state its users, owner and images are
        // kept and it is used with the type set above.
        if (p->state == ZB_PARTITION_FREE) {
            // Users of earlier steps are removed before the new ones are added. From here on bad
            // carries the first failure, and each later call is skipped once it is nonzero.
            int bad = p->ClearUsers();
            if (bad == 0) {
                if (v.zb_user_list.size() > 0) {
                    // The entry "ALL" is not added as a user name. A step without a user list gets
                    // its owner as the one user.
                    for (int i = 0; i < v.zb_user_list.size() && bad == 0; i++)
                        if (v.zb_user_list[i] != "ALL") bad = p->addUser(v.zb_user_list[i]);
                } else {
                    bad = p->addUser(owner);
                }
            }
            if (bad == 0) bad = p->setOwner(owner);
            if (bad == 0) bad = p->SetImageForHTC();
            // Comes last because the users, owner and images set above have to be in place before
            // the partition is created and booted.
            if (bad == 0) bad = p->createPartition();
            if (bad != 0)
                return refuse(8, "Failed to boot partition \"%s\" in the specified mode.\n",
                              p->id.data());
            dprintfx(D_NEGOTIATE, "ZB: %s: partition \"%s\" booted in mode %d for step %s\n", fn,
                     p->id.data(), type, sid.data());
        }
    } else if (weigh_candidates()) {
        p->compute_reuse_weight_vector();
    }
    // Unlike the candidates of the shape search, p belongs to the partition manager, so slot
    // shares it and it must not be deleted here.
    store(p);
    dprintfx(D_NEGOTIATE, "ZB: %s: partition \"%s\" is available for step \"%s\".\n", fn,
             p->id.data(), sid.data());
    dprintfx(D_PERF_DETAIL, "schedule_zorbane_by_partition: Exiting(%d)\n", 0);
    return 0;
}
