#!/usr/bin/env python3
"""Files the negotiator's sources (cm/) into folders by concern.

FOLDERS maps each folder to the modules it holds. A module is a file name
without its extension and without a test suffix (_test, _daemon_test,
_e2e_test): "cmStep" stands for cmStep.h, cmStep.cpp and cmStep_test.cpp.
A file in cm/ itself whose module is in no list goes by NAME_RULES (first
match wins); a file that matches no rule stays in cm/ and is named in the
output.

The script moves each file with `git mv` (a file git does not know yet is
renamed) and then rewrites every
`#include "cm/..."` in the tree whose file is no longer where the include
says to the file's present place (found by its name under cm/). Both steps
can be run again at any time: on a tree where new files were added to cm/
or where code still includes the old places, a second run moves the new
files and mends the includes; on a tree already in order it changes
nothing. Nothing but `#include "cm/..."` lines is changed in any file.

Usage: cm-folders.py [--dry-run] [ROOT]   (ROOT defaults to the checkout)
"""
import os
import re
import subprocess
import sys

FOLDERS = {
    # The negotiator's records: steps and jobs with their queues and counts,
    # machines with their managers and groups, classes, users, groups and
    # fair share.
    "state": """
        AuxClassRec ClassRec GroupRec UserRec UserGroupRec
        cmFairShare cmFairShareConfig
        cmJob cmJobKey
        cmStep cmStepAdapters cmStepAdmission cmStepCompletion cmStepCounts
        cmStepMachines cmStepOrdering cmStepPreempt cmStepQueues cmStepResync
        cmStepScan cmQueueSupport StepCountSupport ScanSteps TimedQueues
        NodeMachineUsage ScaleAcrossStepData MetaResourceAllocation
        cmMachine cmMachineAdapters cmMachineAvailability cmMachineGroup
        cmMachineQueues cmMachineRSet cmMachineRequirements cmMachineResources
        cmMachineStanza cmMachineSummary cmMachineUpdates cmLocalQueue
        cmCpuManager cmMcmManager cmPCoreManager cmZbPartition
    """,
    # The orders the negotiator sends to schedds and startds.
    "outbound": """
        CmOrders OutboundStepTransAction ScheddStepOrder ScheddOrderRetry
        JobStartCommand JobFlagsCommand JobTerminateCommand JobNotRunCommand
        PreemptJobOutboundTransaction MoveJobOutboundTransaction
        RefetchJobsOutboundTx StepLimitOutboundTransaction
        DistributeJobOutboundTransaction ScheddResendOrders
        PendingNegOrders PendingNegMachines
        ScheddOrders ScheddOrderDelivery WallClockLimit
    """,
    # The scheduler frame, the checks of a step against a machine that both
    # schedulers make, and the default scheduler.
    "scheduler": """
        Scheduler SchedulerInventory SchedulingChecks ClusterQuotas ReasonText
        VectorMap VectorMapShapes Machine_Allocation StepStart
        ClassicNegotiation ClassicQueryReasons DefaultScheduler FarStartDate
    """,
    # The backfill scheduler: its cycle, time axis, placement, top dogs,
    # data-staging windows and preemption.
    "backfill": """
        Hard HardBackfillCycle HardCycleInit HardDispatching HardStepDecision
        HardQueryReasons
        HardVirtualSpaces HardVirtualAssign ClusterAvailabilitySpace
        ClusterAvailabilityPreemptSpace ResourceAllocation
        ResourceUpdatingContainer SchedWindowAllocation DstgSchedHelper
        DstgConfig ReservationAllocation PendingBfAxis ReservationTopDog
        HardPlacement HardPlacementSteps HardPlaceByBlocking
        HardPlaceByHostList HardPlaceByNodes HardPlaceByTaskGeometry
        Accumulator FullMachinePrefix MachineWalkOrder
        HardTopDog TopDog
        HardPreemption HardRequirementTest JobStartPreemptCollection
        JobStartPreemptCollectionDispatch JobStartPreemptCollectionEvents
        PreemptPendingCMStepContainer StartingCMStepContainer
        StartCollectionSupport PreemptResourcesTracker
        PreemptResourcesTrackerDumps PreemptResourcesTrackerExtra
        PreemptResourcesTrackerReservation PreemptResourcesTrackerSpaces
        StepSorter JobSortHeuristic
    """,
    # Advance reservations: the objects, their timed queues, making them,
    # choosing their machines and binding steps to them.
    "reservations": """
        cmReservation cmReservationInvading cmReservationMail
        cmMachineReservation cmStepReservation
        ReservationQueues ReservationSelection ReservationBinding
        MakeReservation ReservationDump
    """,
    # The requests the negotiator serves: reports of the daemons, the
    # schedds' jobs and step reports, user and administrator commands.
    "inbound": """
        CmRequest PeerRequests NegotiatorCommands NegotiatorQueries
        CollectorReports InboundColTransAction CleanMachCommand CleanMach
        InboundScheddTransAction cmStepIntake cmStepIntakeRefusal StepIntake
        JobMapStep cmPendingUpdates CmCkptUpdateData StepDaemonReports
        StepReportCommands StepReportWork StepReports JobNewRefusal
        ScheddPresence
        UserCommand QueryMachines QueryClassesInboundTransaction
        QueryDuringRemoval QueryJobsRefresh UserScan
        JobControlCommands JobControlRequests HoldCommand OrderCommands
        ModifyJobInboundTransaction ModifyJob PreemptJobInboundTransaction
        PreemptRequests JobPreemptedInboundTransaction
        DaemonInfoInboundTransaction GetActiveScheddsInboundTransaction
        RunSchedulerInboundTransaction StartCommand
        FairShareTransactions FairShare
    """,
    # The daemon object that owns all of the above, its configuration, its
    # periodic monitors and the program.
    "daemon": """
        cm cmDaemon cmConfig cmMonitor MonitorMachines MonitorLocalCMs
        CleanZbPartitions ShowThreadCount Rebalance ExtractSet
        Miroz_negotiator Miroz_negotiator_main NegotiateLoop
    """,
    # Helpers of the tests: in-process clusters and fixtures.
    "testing": """
        AffinityTestMachines BackfillTestCluster PreemptionTestCluster
        TopDogTestCluster PlacementChecker PlacementMethodsFixture
    """,
}

# Files of cm/ whose module is in no list above go by their name.
NAME_RULES = [
    (r"(TestCluster|TestMachines|Fixture|Checker)\.h$", "testing"),
    (r"^Hard", "backfill"),
    (r"^PreemptResourcesTracker|^JobStartPreemptCollection", "backfill"),
    (r"^(cm)?Reservation", "reservations"),
    (r"^cm(Step|Machine|Job|FairShare)|^(Aux)?(Class|User|Group)Rec", "state"),
    (r"Outbound", "outbound"),
    (r"Inbound", "inbound"),
]

SUFFIX = re.compile(r"(_daemon_test|_e2e_test|_test)?\.(h|cpp|c)$")
INCLUDE = re.compile(r'^(\s*#\s*include\s+")cm/([^"]+)(".*)$')
SKIP_DIRS = {".git", "build", "build-tsan"}
SOURCE = re.compile(r"\.(h|hpp|cpp|cc|c|inc)$")

MODULE_FOLDER = {}
for _folder, _names in FOLDERS.items():
    for _name in _names.split():
        if _name in MODULE_FOLDER:
            raise SystemExit(f"{_name} is listed in {MODULE_FOLDER[_name]} and {_folder}")
        MODULE_FOLDER[_name] = _folder


def module_of(name):
    return SUFFIX.sub("", name)


def folder_for(name):
    """The folder a file of cm/ belongs in, and whether a name rule chose it."""
    module = module_of(name)
    if module in MODULE_FOLDER:
        return MODULE_FOLDER[module], False
    for pattern, folder in NAME_RULES:
        if re.search(pattern, name):
            return folder, True
    return None, False


def move(root, source, target):
    """git mv for a file git knows; a file it does not know is renamed."""
    known = subprocess.run(["git", "-C", root, "ls-files", "--error-unmatch", source],
                           capture_output=True).returncode == 0
    if known:
        subprocess.run(["git", "-C", root, "mv", source, target], check=True)
    else:
        os.replace(os.path.join(root, source), os.path.join(root, target))


def move_files(root, dry_run):
    cm = os.path.join(root, "cm")
    moved, by_rule, left = [], [], []
    for name in sorted(os.listdir(cm)):
        path = os.path.join(cm, name)
        if not os.path.isfile(path) or not SUFFIX.search(name):
            continue
        folder, rule = folder_for(name)
        if folder is None:
            left.append(name)
            continue
        target = os.path.join(cm, folder, name)
        if os.path.exists(target):
            raise SystemExit(f"cm/{name}: cm/{folder}/{name} exists already")
        (by_rule if rule else moved).append(f"cm/{name} -> cm/{folder}/{name}")
        if not dry_run:
            os.makedirs(os.path.join(cm, folder), exist_ok=True)
            move(root, f"cm/{name}", f"cm/{folder}/{name}")
    return moved, by_rule, left


def cm_index(root):
    """Each file name under cm/ with its path below cm/; refuses a name twice."""
    index, twice = {}, []
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "cm")):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        for name in filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), os.path.join(root, "cm"))
            if name in index:
                twice.append(f"cm/{index[name]} and cm/{rel}")
            index[name] = rel
    return index, twice


def tree_sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(filenames):
            if SOURCE.search(name):
                yield os.path.join(dirpath, name)


def rewrite_includes(root, dry_run):
    index, twice = cm_index(root)
    if twice:
        raise SystemExit("file names under cm/ must be unique: " + "; ".join(twice))
    changed, unknown = [], []
    for path in tree_sources(root):
        with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
            lines = f.readlines()
        out, count = [], 0
        for number, line in enumerate(lines, 1):
            body = line.rstrip("\r\n")
            m = INCLUDE.match(body)
            if m and not os.path.exists(os.path.join(root, "cm", m.group(2))):
                name = os.path.basename(m.group(2))
                if name in index:
                    line = f"{m.group(1)}cm/{index[name]}{m.group(3)}{line[len(body):]}"
                    count += 1
                else:
                    unknown.append(f"{os.path.relpath(path, root)}:{number}: cm/{m.group(2)}")
            out.append(line)
        if count:
            changed.append(f"{os.path.relpath(path, root)} ({count})")
            if not dry_run:
                with open(path, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
                    f.writelines(out)
    return changed, unknown


def main():
    args = [a for a in sys.argv[1:] if a != "--dry-run"]
    dry_run = len(args) != len(sys.argv) - 1
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    moved, by_rule, left = move_files(root, dry_run)
    changed, unknown = rewrite_includes(root, dry_run)
    for line in moved:
        print("moved", line)
    for line in by_rule:
        print("moved by name", line)
    for name in left:
        print(f"left in cm/: {name} (in no folder's list and matching no name rule)")
    for line in changed:
        print("includes rewritten:", line)
    for line in unknown:
        print("include of a file not under cm/:", line)
    print(f"{len(moved) + len(by_rule)} moved ({len(by_rule)} by name), {len(left)} left in cm/, "
          f"{len(changed)} files with includes rewritten" + (" (dry run)" if dry_run else ""))
    return 1 if unknown else 0


if __name__ == "__main__":
    sys.exit(main())
