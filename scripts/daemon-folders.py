#!/usr/bin/env python3
"""Files the daemons' sources (cm/, schedd/, starter/, master/) into folders by concern.

DAEMONS names, per daemon folder, which folder of it holds which modules
(FOLDERS) and the name rules for the files in none (NAME_RULES). A module is a file name
without its extension and without a test suffix (_test, _daemon_test,
_e2e_test): "cmStep" stands for cmStep.h, cmStep.cpp and cmStep_test.cpp.
A file in the daemon's folder itself whose module is in no list goes by the
name rules (first match wins); a file that matches no rule stays where it
is and is named in the output.

The script moves each file with `git mv` (a file git does not know yet is
renamed) and then rewrites every `#include "cm/..."` (or "schedd/...",
"starter/...") in
the tree whose file is no longer where the include says to the file's
present place (found by its name under the daemon's folder). Both steps can
be run again at any time: on a tree where new files were added or where
code still includes the old places, a second run moves the new files and
mends the includes; on a tree already in order it changes nothing. Nothing
but those include lines is changed in any file.

Merging a branch that edited files of the flat folders with the branch that
moved them: git follows the moves, and a hunk conflicts only where an edit
touches the lines next to a rewritten include. On the moving branch's side
such a file changed in its include lines alone, so take the other side's
file (its edits, at the new place) and run the script again, which mends
its includes.

Usage: daemon-folders.py [--dry-run] [--only cm|schedd|starter|master] [ROOT]
  (ROOT defaults to the checkout; without --only every daemon of DAEMONS)
"""
import os
import re
import subprocess
import sys

CM_FOLDERS = {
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
        GlobalReasons ReasonText
        NodeMachineUsage ScaleAcrossStepData MetaResourceAllocation MetaData
        cmMachine cmMachineAdapters cmMachineAvailability cmMachineGroup
        cmMachineQueues cmMachineRSet cmMachineRequirements cmMachineResources
        cmMachineStanza cmMachineSummary cmMachineUpdates cmLocalQueue
        cmCpuManager cmMcmManager cmPCoreManager NegotiatorContext cmReservation
        SchedulerHooks cmContext NegotiatorOrders StarterReleases
        StepQueueHooks StartCollectionHooks StepChargeHooks ChargedCluster AccumulatorRelease
        PreemptMarks CmCurrent
    """,
    # The orders the negotiator sends to schedds and startds.
    "outbound": """
        CmOrders OutboundStepTransAction ScheddStepOrder ScheddOrderRetry
        JobStartCommand JobFlagsCommand JobTerminateCommand JobNotRunCommand
        PreemptJobOutboundTransaction MoveJobOutboundTransaction
        RefetchJobsOutboundTx StepLimitOutboundTransaction
        DistributeJobOutboundTransaction ScheddResendOrders
        PendingNegOrders PendingNegMachines
        ScheddOrders ScheddOrderDelivery WallClockLimit OutboundOrders
    """,
    # The scheduler frame, the checks of a step against a machine that both
    # schedulers make, and the default scheduler.
    "scheduler": """
        Scheduler SchedulerInventory SchedulingChecks ClusterQuotas
        VectorMap VectorMapShapes VectorMapSnapshot Machine_Allocation
        ClassicNegotiation ClassicQueryReasons DefaultScheduler FarStartDate
        MachineWalkOrder StepStarter StepStart
    """,
    # The Zorbane machine: its model loaded from the bridge, the drain file,
    # the bridge's jobs and counts, its topology and wiring tables, its
    # partitions and their clean-up.
    "zorbane": """
        cmZbPartition CleanZbPartitions cmZbManager cmZbMachine cmZbBP cmZbSwitch
        cmZbCounter cmZbBridgeData cmZbWiring cmZbTopology cmZbShapes cmZbLoopWirings
    """,
    # Scale-across scheduling on the main cluster: the division of a step
    # over the local clusters' offers, the clusters' offers by start time
    # and the plan of the top-dog search over them.
    "scaleacross": """
        MetaScheduler ScaleAcrossClusterResources ScaleAcrossTopDogPlan ScaleAcrossCommit
        ScaleAcrossAnswers ScaleAcrossMainStep ScaleAcrossTopDogMain ScaleAcrossSync
        ScaleAcrossLocalOrders ScaleAcrossLocalSync ScaleAcrossIdleSteps
        ScaleAcrossTopDogSearchSpace
    """,
    # The backfill scheduler: its cycle, time axis, placement, top dogs,
    # data-staging windows and preemption.
    "backfill": """
        Hard HardBackfillCycle HardCycleInit HardDispatching HardStepDecision HardScaleAcross
        HardQueryReasons BackfillContext
        HardVirtualSpaces HardVirtualAssign ClusterAvailabilitySpace
        ClusterAvailabilityPreemptSpace ResourceAllocation
        ResourceUpdatingContainer SchedWindowAllocation DstgSchedHelper
        DstgConfig ReservationAllocation PendingBfAxis ReservationTopDog
        HardPlacement HardPlacementSteps HardPlaceByBlocking
        HardPlaceByHostList HardPlaceByNodes HardPlaceByTaskGeometry
        Accumulator FullMachinePrefix MetaResourceMaps
        HardTopDog TopDog
        HardPreemption HardRequirementTest JobStartPreemptCollection
        JobStartPreemptCollectionDispatch JobStartPreemptCollectionEvents
        PreemptPendingCMStepContainer StartingCMStepContainer
        StartCollectionSupport PreemptResourcesTracker
        PreemptResourcesTrackerDumps PreemptResourcesTrackerExtra
        PreemptResourcesTrackerReservation PreemptResourcesTrackerSpaces
        StepSorter JobSortHeuristic SchedulerSelection
    """,
    # Advance reservations: the objects, their timed queues, making them,
    # choosing their machines and binding steps to them.
    "reservations": """
        cmReservationCore cmReservationInvading cmReservationMail
        cmMachineReservation cmStepReservation
        ReservationQueues ReservationSelection ReservationBinding
        MakeReservation ReservationDump RemoveReservation ChangeReservation
    """,
    # The requests the negotiator serves: reports of the daemons, the
    # schedds' jobs and step reports, user and administrator commands.
    "inbound": """
        CmRequest PeerRequests NegotiatorCommands NegotiatorQueries
        CollectorReports InboundColTransAction CleanMachCommand CleanMach
        InboundScheddTransAction StepIntake cmStepIntake cmStepIntakeRefusal
        JobMapStep cmPendingUpdates PendingStatusUpdates CmCkptUpdateData StepDaemonReports
        StepReportCommands StepReportWork StepReports JobNewRefusal
        ScheddPresence
        UserCommand QueryMachines QueryClassesInboundTransaction
        QueryDuringRemoval QueryJobsRefresh UserScan
        JobControlCommands JobControlRequests HoldCommand OrderCommands
        ModifyJobInboundTransaction ModifyJob PreemptJobInboundTransaction
        PreemptRequests JobPreemptedInboundTransaction
        DaemonInfoInboundTransaction GetActiveScheddsInboundTransaction
        RunSchedulerInboundTransaction StartCommand
        FairShareTransactions FairShare MetaTransaction
        MakeReservationCommand ReservationBindCommand ReservationQuery
        DistributeFailInboundTransaction
    """,
    # The daemon object that owns all of the above, its configuration, its
    # periodic monitors and the program.
    "daemon": """
        cm cmDaemon cmConfig cmMonitor MonitorMachines MonitorLocalCMs
        ShowThreadCount Rebalance ExtractSet
        Miroz_negotiator Miroz_negotiator_main NegotiateLoop NegotiateCycle
        RemoveReservationCommand ChangeReservationCommand PeerClusters
    """,
    # Helpers of the tests: in-process clusters and fixtures.
    "testing": """
        AffinityTestMachines BackfillTestCluster PreemptionTestCluster
        TopDogTestCluster PlacementChecker PlacementMethodsFixture
        ReservationTestCluster
    """,
}

# Files of cm/ whose module is in no list above go by their name.
CM_NAME_RULES = [
    (r"(TestCluster|TestMachines|Fixture|Checker)\.h$", "testing"),
    (r"^cmZb|^Zb", "zorbane"),
    (r"^Hard", "backfill"),
    (r"^PreemptResourcesTracker|^JobStartPreemptCollection", "backfill"),
    (r"^(cm)?Reservation", "reservations"),
    (r"^cm(Step|Machine|Job|FairShare)|^(Aux)?(Class|User|Group)Rec", "state"),
    (r"Outbound", "outbound"),
    (r"Inbound", "inbound"),
]

SCHEDD_FOLDERS = {
    # The schedd's records of jobs, steps and machines and their lists.
    "records": """
        QdJob QdStep QdClusterAttribute QdStepClusters QdJobClusterFiles
        ScheddJob ScheddStep ScheddMachine AssociationLists ContainerInstances
        HeartbeatTimer ApiClientQueues ScheddJobRegistry
    """,
    # What the folders ask of the daemon object: the interfaces it
    # implements (the registry, the step orders, the spool).
    "context": """
        ScheddCurrent ScheddRegistry ScheddStepOrders ScheddSpoolAccess
        ScheddRemoteJobs ScheddCmReports ScheddStepHost
    """,
    # Who sent a request: the bases of the inbound transactions by sender
    # and the checks of the sender.
    "peers": """
        ScheddInbound ScheddPeer ScheddNotices
    """,
    # The command table and the requests of commands and of the central
    # manager about the schedd and its jobs.
    "commands": """
        ScheddCommands ScheddQuery ScheddHold ScheddModify
        ScheddPrioFlags ScheddDaemonControl ScheddResync ScheddCmLink
        ScheddSpoolErrors ScheddApiClient CkptUpdateOutbound
        TarnEventOutboundTransaction ScheddReservations
    """,
    # Job submission: the job numbers, the job and its files taken in, the
    # notices of new jobs to the central manager.
    "intake": """
        ScheddIntake ScheddIntakeRefusal ScheddSyncFault ScheddJobFiles
        ScheddJobNotices ScaleAcrossChecks
    """,
    # The services of jobs from and to other clusters: the user proxy
    # child and its file transfers, the staging of cluster files, the
    # installation exits and helper programs.
    "multicluster": """
        UserProxyProcess UserProxy ClusterFileStaging ClusterExits
        RemoteJobIntake RemoteJobSettings RemoteJobOutbound RemoteJobCopyBack
        RemoteJobMail RemoteJobEnd RemoteJobDistribution
    """,
    # Steps and their state machine: the start order, the startds' status
    # reports, the state changes, the step reports to the central manager
    # and the orders that end or move steps.
    "steps": """
        JobStartInboundTransaction JobStart JobStatusOutboundTransaction
        ScheddStatusUpdate ScheddStepState ScheddStepStates ScheddStepQueues
        ScheddStepDispatch ScheddStepEnd ScheddForced ScheddCoschedule
        ScheddJobEnd ScheddRemoveWait ScheddScaleAcross ScheddRecordMachines
        ScheddStepMachine
    """,
    # The fan-out to the startds: the start orders down the tree, the
    # orders about a step to its machines and what the starters fetch.
    "fanout": """
        ScheddTree ScheddFanout ScheddFanoutCM ScheddJobStartOrder
        ScheddStartdOrders ScheddDestinations ScheddJobCmd ScheddInitiateExec
        ScheddMasterPort ScheddMpich ExtendWallClockLimitsOutboundTransaction
        OutboundStepTransAction ScheddStarterService
    """,
    # History and accounting: the history files, usage, fair share, job
    # mail, the job's monitor program, the checkpoint list.
    "history": """
        HistoryFile ScheddHistory ScheddHistoryAccess ScheddAccounting ScheddUsage
        ScheddFairShare ScheddFairShareOrder ScheddJobMail ScheddTracker
        TrackerProcess ScheddCkptList
    """,
    # The daemon object, its frame and settings, timers and recovery.
    "daemon": """
        QdDaemon QdDaemonFrame Miroz_schedd_main ScheddSettings ScheddTimers ScheddWorkers
        ScheddDumps
        ScheddSpoolTimer ScheddRecovery ScheddConnections ScheddCkptOrder
        ScheddCkptUpdate ScheddSpoolFailure ScheddSpoolQueues
    """,
    "testing": """
        ScheddDaemonFixture RemoteJobFixture
    """,
}

# Files of schedd/ whose module is in no list above go by their name.
SCHEDD_NAME_RULES = [
    (r"(Fixture|TestCluster)\.h$", "testing"),
    (r"^Qd(Job|Step)", "records"),
    (r"^ScheddStep", "steps"),
    (r"^ScheddIntake", "intake"),
]

STARTER_FOLDERS = {
    # The processes the starter makes (tasks, prologs, epilogs, their
    # checkpointable kind), their environment and the owner's credential.
    "process": """
        StarterProcess CkptStarterProcess Environment EnvironmentCkpt
        OwnerCredential StepTasks StarterSetting StepName StarterContext ProcessOwner
        StatusRecords
    """,
    # What the starter sends: to the startd (announcement, step request,
    # statuses, task and checkpoint reports) and to the schedd (the job's
    # credentials and executable).
    "outbound": """
        StarterOutbound StarterScheddOutbound
    """,
    # The step as the starter holds it and its status on this machine: the
    # status manager, its reports, the status file, the step's end.
    "status": """
        StarterStep StatusMgr StatusMgrCkpt StatusMgrEnd StatusOwner
    """,
    # The job managers: serial, parallel and MPICH steps, their set-up,
    # orders, limits, epilogs, checkpoints and restarts.
    "managers": """
        JobMgr JobMgrRestart StepOrders StepProlog StepStaging StepEnd StepRecovery StepCkpt
        ParallelMgr MpichMgr SerialMgr ParallelStep ChildSetup QvrsHalt RestartData StepFiles
        ProcessKinds
    """,
    # The startd's orders and the children's reports the starter serves.
    "inbound": """
        StarterInbound StarterCommands StarterOrders
    """,
    # The process object Starter: its sockets, identities, signals, the
    # program.
    "daemon": """
        Starter Miroz_starter Miroz_starter_main StarterIdentity StarterLaunch
        StarterSockets StarterStartd
    """,
    "testing": """
        FakeStartd StarterLaunchFixture
    """,
}

# Files of starter/ whose module is in no list above go by their name.
STARTER_NAME_RULES = [
    (r"(Fixture|Fake[A-Za-z]*|TestCluster)\.h$", "testing"),
    (r"^StatusMgr", "status"),
    (r"^(JobMgr|ParallelMgr|MpichMgr|SerialMgr)", "managers"),
    (r"Outbound", "outbound"),
    (r"Inbound", "inbound"),
    (r"Process|^Environment", "process"),
]

MASTER_FOLDERS = {
    # The master's settings, who its peers are, and what its services need
    # of it.
    "settings": """
        MasterSettings MasterPeer MasterContext
    """,
    # The daemons it starts and supervises: their processes and table, the
    # product user's start-up script, the orphaned processes it ends.
    "supervision": """
        DaemonProcess DaemonTable MirozrcProcess OrphanKeeper MasterLifecycle
    """,
    # The file-system monitors and their service.
    "monitor": """
        FileSystemMonitor FsMonitorService MasterFsMonitor
    """,
    # Central-manager failover: the role, the transactions between masters,
    # the active schedd list.
    "failover": """
        CmFailover MasterFailover CmRoleService ActiveSchedds
    """,
    # The orders of the administrators and to the daemons of this machine,
    # checkpoint control and the mail to the administrators.
    "control": """
        LocalOrders MasterControl MasterCheckpoint MasterSchedType MasterProtocolReset
        AdminMail FsOrders
    """,
    # The process object Master: start-up checks, the program, shut-down.
    "daemon": """
        Master Miroz_master Miroz_master_main StartupChecks MasterStartFailure
    """,
}

# Files of master/ whose module is in no list above go by their name.
MASTER_NAME_RULES = [
    (r"(Fixture|Fake[A-Za-z]*|TestCluster)\.h$", "testing"),
    (r"Failover", "failover"),
]

DAEMONS = {
    "cm": (CM_FOLDERS, CM_NAME_RULES),
    "schedd": (SCHEDD_FOLDERS, SCHEDD_NAME_RULES),
    "starter": (STARTER_FOLDERS, STARTER_NAME_RULES),
    "master": (MASTER_FOLDERS, MASTER_NAME_RULES),
}

SUFFIX = re.compile(r"(_daemon_test|_e2e_test|_test)?\.(h|cpp|c)$")
SKIP_DIRS = {".git", "build", "build-tsan"}
SOURCE = re.compile(r"\.(h|hpp|cpp|cc|c|inc)$")


def module_folders(daemon):
    folders, _ = DAEMONS[daemon]
    found = {}
    for folder, names in folders.items():
        for name in names.split():
            if name in found:
                raise SystemExit(f"{daemon}: {name} is listed in {found[name]} and {folder}")
            found[name] = folder
    return found


def module_of(name):
    return SUFFIX.sub("", name)


def folder_for(daemon, name):
    """The folder of daemon/ a file belongs in, and whether a name rule chose it."""
    module = module_of(name)
    modules = module_folders(daemon)
    if module in modules:
        return modules[module], False
    for pattern, folder in DAEMONS[daemon][1]:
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


def move_files(root, daemon, dry_run):
    top = os.path.join(root, daemon)
    moved, by_rule, left = [], [], []
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        if not os.path.isfile(path) or not SUFFIX.search(name):
            continue
        folder, rule = folder_for(daemon, name)
        if folder is None:
            left.append(f"{daemon}/{name}")
            continue
        target = os.path.join(top, folder, name)
        if os.path.exists(target):
            raise SystemExit(f"{daemon}/{name}: {daemon}/{folder}/{name} exists already")
        (by_rule if rule else moved).append(f"{daemon}/{name} -> {daemon}/{folder}/{name}")
        if not dry_run:
            os.makedirs(os.path.join(top, folder), exist_ok=True)
            move(root, f"{daemon}/{name}", f"{daemon}/{folder}/{name}")
    return moved, by_rule, left


def name_index(root, daemon):
    """Each file name under daemon/ with its path below it; refuses a name twice."""
    index, twice = {}, []
    top = os.path.join(root, daemon)
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        for name in filenames:
            if not SUFFIX.search(name):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), top)
            if name in index:
                twice.append(f"{daemon}/{index[name]} and {daemon}/{rel}")
            index[name] = rel
    return index, twice


def tree_sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(filenames):
            if SOURCE.search(name):
                yield os.path.join(dirpath, name)


def rewrite_includes(root, daemon, dry_run):
    index, twice = name_index(root, daemon)
    if twice:
        raise SystemExit(f"file names under {daemon}/ must be unique: " + "; ".join(twice))
    include = re.compile(r'^(\s*#\s*include\s+")' + daemon + r'/([^"]+)(".*)$')
    changed, unknown = [], []
    for path in tree_sources(root):
        with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
            lines = f.readlines()
        out, count = [], 0
        for number, line in enumerate(lines, 1):
            body = line.rstrip("\r\n")
            m = include.match(body)
            if m and not os.path.exists(os.path.join(root, daemon, m.group(2))):
                name = os.path.basename(m.group(2))
                if name in index:
                    line = f"{m.group(1)}{daemon}/{index[name]}{m.group(3)}{line[len(body):]}"
                    count += 1
                else:
                    unknown.append(f"{os.path.relpath(path, root)}:{number}: "
                                   f"{daemon}/{m.group(2)}")
            out.append(line)
        if count:
            changed.append(f"{os.path.relpath(path, root)} ({count})")
            if not dry_run:
                with open(path, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
                    f.writelines(out)
    return changed, unknown


def main():
    args = sys.argv[1:]
    dry_run = "--dry-run" in args
    args = [a for a in args if a != "--dry-run"]
    daemons = list(DAEMONS)
    if "--only" in args:
        i = args.index("--only")
        if i + 1 >= len(args) or args[i + 1] not in DAEMONS:
            raise SystemExit("--only takes one of: " + " ".join(DAEMONS))
        daemons = [args[i + 1]]
        del args[i:i + 2]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    moved, by_rule, left, changed, unknown = [], [], [], [], []
    for daemon in daemons:
        if not os.path.isdir(os.path.join(root, daemon)):
            continue
        for into, got in zip((moved, by_rule, left), move_files(root, daemon, dry_run)):
            into.extend(got)
        for into, got in zip((changed, unknown), rewrite_includes(root, daemon, dry_run)):
            into.extend(got)
    for line in moved:
        print("moved", line)
    for line in by_rule:
        print("moved by name", line)
    for name in left:
        print(f"left in place: {name} (in no folder's list and matching no name rule)")
    for line in changed:
        print("includes rewritten:", line)
    for line in unknown:
        print("include of a file that is not there:", line)
    print(f"{len(moved) + len(by_rule)} moved ({len(by_rule)} by name), {len(left)} left in place, "
          f"{len(changed)} files with includes rewritten" + (" (dry run)" if dry_run else ""))
    return 1 if unknown else 0


if __name__ == "__main__":
    sys.exit(main())
