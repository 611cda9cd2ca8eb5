/*
 * Merges the usage tables that schedds report into one negotiator table, answers queries on it,
 * and saves, resets or restores it on an administrator's order. A reset or restore clears that
 * table and then queues one outbound order per schedd; restored records are merged under the first
 * schedd's name at once and again when that schedd acknowledges. Save and restore pass their path
 * through one shared check that keeps the file inside the configured directory. The global table
 * is looked up through the negotiator for each operation, and the lookup may give null.
 */
#include "cm/inbound/FairShareTransactions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <vector>

#include "cm/scheduler/Scheduler.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmFairShare.h"
#include "cm/state/cmMachine.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/FairShare.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// Printed beside the field name in the routing messages; it is not sent on the stream.
const long TABLE_NAME_SPEC = 108001;

// Serves both directions: the stream's encode or decode mode decides whether name is sent or
// filled in. Success and failure are both logged here, so a caller only has to deal with the
// result.
int route_table_name(MzStream &s, string &name, const char *sig) {
    int ok = s.route(name);
    if (ok)
        dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name",
                 TABLE_NAME_SPEC, sig);
    else
        dprintfx(D_ALWAYS | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), "table_name", TABLE_NAME_SPEC, sig);
    return ok;
}

// Null without a negotiator or before it has a table, so each caller tests the result.
cmFairShareHashtable *global_table() {
    ReservationContext *negotiator = ReservationContext::the();
    return negotiator ? negotiator->fair_share_table : nullptr;
}

bool backfill_scheduler() {
    ReservationContext *negotiator = ReservationContext::the();
    return negotiator != nullptr && negotiator->schedulerType() == Scheduler::BACKFILL;
}

// Without a negotiator the switch runs on HOLD_AND_DEFER, so a printable name comes back in that
// case too.
const char *scheduler_name() {
    ReservationContext *negotiator = ReservationContext::the();
    switch (negotiator ? negotiator->schedulerType() : Scheduler::HOLD_AND_DEFER) {
        case Scheduler::BACKFILL:
            return "BACKFILL";
        case Scheduler::API:
            return "API";
        default:
            return "HOLD_AND_DEFER";
    }
}

// The negotiator's own configuration is preferred, with the process-wide one as the fallback.
// Blanks are stripped before callers test for an empty result, so a value made of blanks counts as
// no directory.
string savedir_of_config() {
    ReservationContext *negotiator = ReservationContext::the();
    MzConfig *c =
        negotiator && negotiator->cm_config ? negotiator->cm_config : MzNetProcess::theConfig;
    string dir = c ? c->param_string("FAIR_SHARE_SAVEDIR", "") : string();
    dir.strip();
    return dir;
}

}  // namespace

// Splits path into an open descriptor of the save directory and a plain file name, so that callers
// can use openat and unlinkat on the pair. With savedir "/var/fs/", both "/var/fs/may" and a bare
// "may" give the name "may", while "/var/fs/../may" is refused because its parent "/var/fs/.." is
// a different text. On success the caller must close dir_fd; on failure it is -1 and reason is
// set.
int fair_share_save_file(const string &savedir, const string &path, int &dir_fd, string &base,
                         string &reason) {
    dir_fd = -1;
    // Trailing slashes go, but a lone "/" is kept, so the root directory still compares as itself.
    std::string dir(savedir.data());
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir[0] != '/') {
        reason = "the save directory is not an absolute path";
        return -1;
    }
    std::string p(path.data());
    std::string name = p;
    size_t slash = p.rfind('/');
    if (slash != std::string::npos) {
        std::string parent = p.substr(0, slash);
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        // For a path such as "/may" the text before the slash is empty; it stands for the root and
        // is put back as "/" for the comparison.
        if (parent.empty()) parent.push_back('/');
        // The comparison is on text alone: "/var//fs/may" does not match "/var/fs", although both
        // lead to the same place.
        if (parent != dir) {
            reason = "the file is not in the save directory";
            return -1;
        }
        name = p.substr(slash + 1);
    }
    // After the split the name holds no slash, so refusing the empty name and the two dot names is
    // enough to keep it from meaning a directory above or the directory itself.
    if (name.empty() || name == "." || name == ".." || name.size() > 255) {
        reason = "the file name is not a plain name";
        return -1;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        reason = "the save directory cannot be opened";
        return -1;
    }
    dir_fd = fd;
    base = string(name.c_str());
    return 0;
}

// ------------------------------------------------------------ 153

SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() { delete _received; }

void SendFairShareDataInboundTransaction::do_command() {
    static const char *sig = "virtual void SendFairShareDataInboundTransaction::do_command()";
    MzStream &s = *_stream;
    _schedd = _peer ? _peer->name() : string();
    dprintfx(D_PERF, "@@@ sendFairShareData machine %s\n", _schedd.data());
    // The reply carries the interval to the schedd when fair share is on, 0 when it is off, and
    // becomes -1 below when the table did not arrive whole.
    int reply = FairShare::isOn ? FairShare::fair_share_interval.load() : 0;
    s.decode();
    string name;
    int named = route_table_name(s, name, sig);
    string received_name = string("CM::") + (named ? name : string());
    // The table belongs to this transaction and is freed by its destructor; receiveNewData is
    // handed it without taking it over. It is created even when the name failed, since
    // received_name is then still needed for the messages.
    _received = new FairShareHashtable(received_name.data());
    int whole = named && _received->routeFastPath(s, "SendFairShareDataInboundTransaction");
    if (!whole) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", sig,
                 received_name.data(), _schedd.data());
        reply = -1;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send ack=%d to %s\n", sig, reply, _schedd.data());
    s.encode();
    // The schedd is answered before the merge, so it does not wait for the global table, and its
    // ack means received rather than merged.
    _result = s.route(reply) && s.endofrecord(TRUE);
    // Only a whole table is merged: a part of one would stand for the
    // schedd's whole usage until its next report.
    if (!whole) return;
    // The data was read and answered with 0 even though fair share is off; only the merge is left
    // out.
    if (!FairShare::isOn) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling "
                 "is not on.\n",
                 sig, received_name.data(), _schedd.data());
        return;
    }
    if (cmFairShareHashtable *t = global_table())
        t->receiveNewData(_schedd, _received, "SendFairShareDataInboundTransaction");
}

// ------------------------------------------------------------ 154

QueryFairShareInboundTransaction::QueryFairShareInboundTransaction(MzStream &stream, Machine *peer)
    : UserCommand(stream, peer),
      current_time(static_cast<int64_t>(time(nullptr))),
      total_shares(FairShare::fair_share_total_shares.load()),
      interval(FairShare::fair_share_interval.load()) {}

QueryFairShareInboundTransaction::~QueryFairShareInboundTransaction() {
    entry_names.clear();
    entry_types.clear();
    allocated_shares.clear();
    used_shares.clear();
    used_zb_shares.clear();
}

void QueryFairShareInboundTransaction::do_command() {
    static const char *sig = "QueryFairShareCmd";
    MzStream &s = *_stream;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: Got QueryFairShareCmd from %s\n",
             _peer ? _peer->name().data() : "");
    dprintfx(D_PERF, "@@@ QueryFairShare\n");
    // The flag stays on the stream after this call, so both ways out of the method that follow set
    // it back to 0.
    s.setRouteFlag(ROUTE_CONTEXT);
    s.decode();
    QueryParms request(0);
    if (!request.route(s)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive the query request.\n", sig);
        s.setRouteFlag(0);
        _result = 0;
        return;
    }
    // The request is read before the permission is looked at, so a refused requester has also had
    // its whole request taken off the stream before the reply is encoded.
    query_flags = request.flags;
    grouplist = request.groups;
    userlist = request.users;
    bool admin = s.isAuthenticated() && s.isMirozenAdministrator();
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: QueryFairShareCmd: requestor=%s, isMZadmin=%s, securityId=%s\n",
             _user_name.data(), admin ? "true" : "false", s.userName().data());
    // Zero means not refused so far and opens the lookup below; a refusal puts its code here, and
    // the same variable later carries the number of entries. Without a global table it stays 0 and
    // the reply holds empty lists.
    int count = 0;
    if (!admin) {
        count = FS_NO_PERMISSION;
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Mirozen "
                 "administrator.\n",
                 _user_name.data());
    } else if (!backfill_scheduler()) {
        count = FS_NOT_SUPPORTED;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
    } else if (!FairShare::isOn) {
        count = FS_NOT_ENABLED;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
    }
    cmFairShareHashtable *t = global_table();
    if (count == 0 && t != nullptr) {
        // ALL takes precedence: when it is set, the user and group lists of the request are not
        // used, whatever other bits are present.
        if (query_flags & QueryParms::ALL) {
            dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
            count = t->getQueryData(entry_names, entry_types, allocated_shares, used_shares,
                                    used_zb_shares);
        } else {
            if (query_flags & QueryParms::BY_USER)
                dprintfx(D_FAIRSHARE,
                         "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n",
                         userlist.size());
            if (query_flags & QueryParms::BY_GROUP)
                dprintfx(D_FAIRSHARE,
                         "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
                         grouplist.size());
            count = t->getQueryData(userlist, grouplist, entry_names, entry_types, allocated_shares,
                                    used_shares, used_zb_shares);
        }
    }
    number_of_entries = count;
    send_reply();
    s.setRouteFlag(0);
}

// Sends the count, the time, the two settings and the five lists in a fixed order, then the ending
// integer. The first failure clears _result and stops, because a reader could not tell which field
// was left out.
void QueryFairShareInboundTransaction::send_reply() {
    MzStream &s = *_stream;
    s.encode();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n",
             number_of_entries);
    if (!s.route(number_of_entries)) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send number_of_entries\n");
        _result = 0;
        return;
    }
    // A negative count is a refusal code, and the reply then holds nothing but that code and the
    // ending integer.
    if (number_of_entries < 0) {
        send_ending_integer();
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n",
             number_of_entries);
    // This is the time at which the transaction was built, not the time of sending.
    int now = static_cast<int>(current_time);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: current_time = %d\n", now);
    if (!s.route(now)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send current_time\n");
        _result = 0;
        return;
    }
    struct Item {
        const char *name;
        std::function<int()> send;
        bool with_value;
        int value;
    };
    // The order of this table is the order on the wire, so moving a row changes the protocol.
    // Building it sends nothing: the lambdas hold references and run one by one in the loop below,
    // while the value column is a copy used only for the log.
    const Item items[] = {
        {"fair_share_total_shares", [&] { return s.route(total_shares); }, true, total_shares},
        {"fair_share_interval", [&] { return s.route(interval); }, true, interval},
        {"entry_names", [&] { return entry_names.route(s); }, false, 0},
        {"entry_types", [&] { return entry_types.route(s); }, false, 0},
        {"allocated_shares", [&] { return allocated_shares.route(s); }, false, 0},
        {"used_shares", [&] { return used_shares.route(s); }, false, 0},
        {"used_zb_shares", [&] { return used_zb_shares.route(s); }, false, 0},
    };
    for (const Item &i : items) {
        if (!i.send()) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", i.name);
            _result = 0;
            return;
        }
        if (i.with_value)
            dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: %s = %d\n", i.name, i.value);
        else
            dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: %s has been sent\n", i.name);
    }
    send_ending_integer();
}

// ------------------------------------------------------------ 155 in

FairShareOrderInboundTransaction::~FairShareOrderInboundTransaction() {
    // The call hangs on the destructor, so it is made after a refused or failed order as well as
    // after a successful one.
    if (ReservationContext *negotiator = ReservationContext::the())
        negotiator->tapNegotiatorThread();
}

void FairShareOrderInboundTransaction::do_command() {
    static const char *sig = "FairShareOrderCmd";
    MzStream &s = *_stream;
    dprintfx(D_ALWAYS, "FAIRSHARE: Got FairShareOrderCmd from API\n");
    dprintfx(D_PERF, "@@@ FairShareOrder\n");
    bool admin = s.isAuthenticated() && s.isMirozenAdministrator();
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: FairShareOrderCmd: requestor=%s, isMZadmin=%s, securityId=%s\n",
             _user_name.data(), admin ? "true" : "false", s.userName().data());
    // The checks and both operations only set this code; the single send at the end gives the
    // requester one answer on each path.
    int result = FS_OK;
    // Every refusal is final: nothing after it is tried.
    if (!admin) {
        result = FS_NO_PERMISSION;
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Mirozen "
                 "administrator.\n",
                 _user_name.data());
    } else if (!backfill_scheduler()) {
        result = FS_NOT_SUPPORTED;
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling "
                 "does not support the %s scheduler.\n",
                 scheduler_name());
    } else if (!FairShare::isOn) {
        result = FS_NOT_ENABLED;
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is "
                 "not turned on.\n");
    } else {
        // save and reset_or_restore read their file name from _order, so it must be filled before
        // either is called. It is created only after the three checks have passed.
        _order.reset(new MzFairShareParms(0));
        s.decode();
        if (!_order->route(s)) {
            result = FS_CANT_TRANSMIT;
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive "
                     "fair_share_request.\n");
        } else {
            _order->printData(sig);
            if (_order->operation == MzFairShareParms::SAVE) {
                result = save();
            } else if (_order->operation == MzFairShareParms::RESET_OR_RESTORE) {
                result = reset_or_restore();
            } else {
                // An unknown operation is answered with the same code as an unreadable request;
                // only the log tells them apart.
                result = FS_CANT_TRANSMIT;
                dprintfx(D_ALWAYS,
                         "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Unknown "
                         "operation %d.\n",
                         _order->operation);
            }
        }
    }
    s.encode();
    _result = s.route(result) && s.endofrecord(TRUE);
}

// Writes the global table to a file in the configured directory and returns the code for the
// reply. The request chooses only the name, and a write that fails leaves no partial file under
// it.
int FairShareOrderInboundTransaction::save() {
    string dir = savedir_of_config();
    if (dir.empty()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not "
                 "specified.\n");
        return FS_CANT_WRITE_FILE;
    }
    if (!_order->file_given || _order->file_path.empty()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not "
                 "generated.\n");
        return FS_CANT_WRITE_FILE;
    }
    const char *path = _order->file_path.data();
    int dir_fd = -1;
    string base, reason;
    if (fair_share_save_file(dir, _order->file_path, dir_fd, base, reason) != 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: %s is refused: %s.\n",
                 path, reason.data());
        return FS_CANT_WRITE_FILE;
    }
    // No link is followed and no file is written through another name: an
    // existing file must be a regular file with one link.
    int fd =
        openat(dir_fd, base.data(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int open_errno = errno;
    struct stat st;
    // The file was opened without O_TRUNC, so an existing one keeps its contents until these tests
    // have passed; ftruncate therefore comes last. fchmod is needed because the mode given to
    // openat applies only to a newly created file. A file that fails here is reported as EPERM,
    // while a failed open keeps its own errno.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                    fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0)) {
        close(fd);
        fd = -1;
        open_errno = EPERM;
    }
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        close(dir_fd);
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for "
                 "write, errno=%d\n",
                 path, open_errno);
        return FS_CANT_WRITE_FILE;
    }
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n", path);
    cmFairShareHashtable *t = global_table();
    // A missing table counts as a failed save, with -1 in the log, and the new file is removed
    // again.
    int rc = t ? t->saveToFile(f) : -1;
    // Buffered data may reach the file only in fclose, so its result counts too. An earlier error
    // from saveToFile is kept in preference, and EIO stands in when errno is 0, so that rc cannot
    // read as success.
    if (fclose(f) != 0 && rc == 0) rc = errno ? errno : EIO;
    if (rc != 0) {
        // The directory descriptor was kept open for this: the name is removed from the same
        // directory it was created in, even if the path has been changed meanwhile.
        unlinkat(dir_fd, base.data(), 0);
        close(dir_fd);
        dprintfx(
            D_ALWAYS,
            "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to "
            "%s, errno=%d\n",
            path, rc);
        return FS_CANT_WRITE_FILE;
    }
    close(dir_fd);
    return FS_OK;
}

// Works in the order check, read, clear, queue, so that a refusal for a down schedd or an
// unreadable file leaves the global table as it was. With schedds A, B and C up, a reset queues
// three RESET orders; a restore queues RESTORE to A and RESET to B and C, so the restored usage is
// counted once and not three times.
int FairShareOrderInboundTransaction::reset_or_restore() {
    static const char *sig = "int FairShareOrderInboundTransaction::reset_or_restore()";
    cmFairShareHashtable *t = global_table();
    if (t == nullptr) return FS_NOT_ENABLED;
    std::vector<cmMachine *> up;
    std::vector<string> down;
    t->checkSchedds(up, down);
    // The up machines' references, given back in their order here or on a
    // throw out of a queue.
    std::vector<RefHolder<cmMachine>> held;
    held.reserve(up.size());
    for (cmMachine *m : up) held.push_back(RefHolder<cmMachine>::adopt(m, sig));
    // The raw pointers in up are good only while held keeps the references, so both lists are
    // emptied together. Call it only after the last use of a machine.
    auto release_up = [&] {
        for (RefHolder<cmMachine> &m : held) m.release();
        held.clear();
        up.clear();
    };
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n",
             sig, static_cast<int>(up.size()), static_cast<int>(down.size()));
    // One down schedd is enough to refuse: with three up and one down, nothing is cleared and no
    // order is queued.
    if (!down.empty()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is "
                 "down. The request can't be processed.\n",
                 static_cast<int>(down.size()));
        release_up();
        return FS_SCHEDD_DOWN;
    }
    if (up.empty()) {
        // Nothing would reach a schedd: refused, not done.
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right "
                 "now. The request can't be processed.\n");
        return FS_SCHEDD_DOWN;
    }
    size_t next = 0;
    int queued = 0;
    // A file flag with an empty path is treated as a reset, not as a failed restore.
    bool restore = _order->file_given && !_order->file_path.empty();
    if (restore) {
        const char *path = _order->file_path.data();
        string dir = savedir_of_config();
        int dir_fd = -1;
        string base, reason;
        int fd = -1;
        int open_errno = 0;
        if (dir.empty()) {
            // reason doubles as a marker: when it is set the file was refused before any open, and
            // when it is empty the open failed and errno is logged instead.
            reason = "savedir is not specified";
        } else if (fair_share_save_file(dir, _order->file_path, dir_fd, base, reason) == 0) {
            // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the
            // regular-file test after it then turns such a file away.
            fd = openat(dir_fd, base.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            open_errno = errno;
            struct stat st;
            if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                close(fd);
                fd = -1;
                open_errno = EPERM;
            }
            close(dir_fd);
        }
        FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
        if (f == nullptr) {
            if (fd >= 0) close(fd);
            if (!reason.empty())
                dprintfx(D_ALWAYS,
                         "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: %s is refused: "
                         "%s.\n",
                         path, reason.data());
            else
                dprintfx(D_ALWAYS,
                         "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open "
                         "%s for read, errno=%d\n",
                         path, open_errno);
            release_up();
            return FS_CANT_READ_FILE;
        }
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n", path);
        string name = string("FairShareHashtableWithDataRestoredFrom") + _order->file_path;
        // The file is parsed in full before the global table is cleared, so bad contents cost
        // nothing. The result is a separate table that the outbound order takes over further down.
        FairShareHashtable *restored = cmFairShareHashtable::restoreFromFile(f, name);
        fclose(f);
        if (restored == nullptr) {
            dprintfx(
                D_ALWAYS,
                "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data "
                "from %s\n",
                path);
            release_up();
            return FS_CANT_READ_FILE;
        }
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESTORE.\n");
        t->clearRecords(sig);
        // The restored usage stands as the first schedd's contribution at
        // once; its acknowledgement merges the same records again, and
        // without one the negotiator keeps them.
        cmMachine *first = up[0];
        t->receiveNewData(first->name(), restored, sig);
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: The restored records stand as the contribution of Schedd %s.\n",
                 sig, first->name().data());
        // The merge above has to come before this line. The transaction owns restored and deletes
        // it in its destructor, so the table must not be touched here once it has been handed
        // over.
        if (first->queueSchedd(new FairShareOrderOutboundTransaction(FairShare::RESTORE,
                                                                     first->name(), restored))) {
            queued++;
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: RESTORE order has been sent to Schedd %s\n", sig,
                     first->name().data());
        }
        // Index 0 has had its RESTORE order, so the loop starts at 1; for a reset it starts at 0.
        next = 1;
    } else {
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET.\n");
        t->clearRecords(sig);
    }
    for (size_t i = next; i < up.size(); i++) {
        cmMachine *m = up[i];
        if (m->queueSchedd(
                new FairShareOrderOutboundTransaction(FairShare::RESET, m->name(), nullptr))) {
            queued++;
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: RESET order has been sent to Schedd %s\n", sig,
                     m->name().data());
        }
    }
    release_up();
    // One queued order is enough for success: with three schedds and two orders queued the answer
    // is FS_OK.
    if (queued == 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: The order could not be queued to any "
                 "Schedd.\n");
        return FS_SCHEDD_DOWN;
    }
    return FS_OK;
}

// ------------------------------------------------------------ 155 out

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(int order,
                                                                     const string &schedd,
                                                                     FairShareHashtable *table)
    : OutboundTransAction(MZ_CMD_FAIR_SHARE_ORDER, MZ_SOCKET_STREAM),
      _order(order),
      _schedd(schedd),
      _table(table) {}

// The table is owned from construction on; for a RESET it is null, and deleting null does nothing.
FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() { delete _table; }

// Sends the order, for a RESTORE followed by the table's name and records, ends the record and
// then waits for one integer from the schedd. Each failed step clears _result, logs the schedd's
// name and stops.
void FairShareOrderOutboundTransaction::do_command() {
    static const char *sig = "virtual void FairShareOrderOutboundTransaction::do_command()";
    MzStream &s = *_stream;
    const char *order_name = FairShare::fair_share_orders[_order == FairShare::RESTORE ? 1 : 0];
    s.encode();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", sig,
             order_name, _schedd.data());
    int order = _order;
    if (!(_result = s.route(order))) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", sig,
                 order_name, _schedd.data());
        return;
    }
    if (_order == FairShare::RESTORE) {
        string name = _table ? _table->name() : string();
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", sig, name.data(),
                 _schedd.data());
        // A RESTORE without a table fails here, before a name or any records are sent.
        _result = _table != nullptr && route_table_name(s, name, sig) &&
                  _table->routeFastPath(s, nullptr);
        if (!_result) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", sig,
                     name.data(), _schedd.data());
            return;
        }
    }
    if (!(_result = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", sig,
                 _schedd.data());
        return;
    }
    s.decode();
    // Starting from -1 means that the value cannot pass for the 0 that signals success unless the
    // schedd really sent one.
    int ack = -1;
    if (!(_result = s.skiprecord() && s.route(ack))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", sig,
                 _schedd.data());
        return;
    }
    s.skiprecord();
    // Any value but 0 means the order was not carried out. _result stays set, since the exchange
    // itself succeeded.
    if (ack != 0) {
        if (_order == FairShare::RESTORE)
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: Schedd %s did not carry out the RESTORE order; the "
                     "restored usage stays as its contribution in the CM.\n",
                     sig, _schedd.data());
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order received by Schedd %s.\n", sig, order_name,
             _schedd.data());
    // Only a RESTORE has records to merge; for a RESET the global table was already cleared before
    // the order was queued. The merge uses the table while this transaction still owns it, so it
    // must happen before destruction.
    if (_order == FairShare::RESTORE)
        if (cmFairShareHashtable *t = global_table())
            t->receiveNewData(_schedd, _table, "FairShareOrderOutboundTransaction");
}
