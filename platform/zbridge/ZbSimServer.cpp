/*
 * Turns one request line into one answer, working on a Machine that Server holds by reference. The
 * first word picks the path: ctl goes to control, which changes or prints the machine, while a
 * served name passes due_fault first, and a fault that is due answers in place of the call.
 * Answers to served names end with what local_faults hands over, so faults meant for other calls
 * leave the machine with the next such answer.
 */
#include "ZbSimServer.h"

#include <sstream>

#include "zbridge.h"

namespace zbsim {

namespace {

// A name added here also needs its branch in handle. Without one it falls into the last branch,
// which looks up a partition and then answers 0 without doing anything.
const char *const served[] = {"rm_get_ZB",           "rm_get_jobs",         "rm_get_partitions",
                              "rm_get_partition",    "rm_add_partition",    "rm_remove_partition",
                              "rm_modify_partition", "rm_add_part_user",    "rm_remove_part_user",
                              "pm_create_partition", "pm_destroy_partition"};

// Takes what >> has left of the line: leading blanks go, inner ones stay, and nothing left gives
// an empty string.
std::string rest_of(std::istringstream &in) {
    std::string rest;
    std::getline(in, rest);
    size_t first = rest.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : rest.substr(first);
}

std::string answer(int rc, const std::string &payload) {
    return "rc " + std::to_string(rc) + "\n" + payload;
}

}  // namespace

bool served_by_simulator(const std::string &fn) {
    for (const char *s : served)
        if (fn == s) return true;
    return false;
}

// The first fault listed for fn decides alone; a later one waits until it is used up. With after=1
// and count=2 the first call passes, the next two get rc, and the second of them removes the
// fault.
int Server::due_fault(const std::string &fn) {
    for (auto it = m.faults.begin(); it != m.faults.end(); ++it) {
        if (it->fn != fn) continue;
        if (it->after > 0) {
            it->after--;
            return 0;
        }
        // Copied out first, because the erase ends the life of the entry.
        int rc = it->rc;
        if (--it->count <= 0) m.faults.erase(it);
        return rc;
    }
    return 0;
}

std::string Server::local_faults() {
    std::string out;
    std::vector<Fault> kept;
    for (const Fault &f : m.faults) {
        if (served_by_simulator(f.fn)) {
            kept.push_back(f);
            continue;
        }
        out += "fault fn=" + escape(f.fn) + " count=" + std::to_string(f.count) +
               " after=" + std::to_string(f.after) + " rc=" + std::to_string(f.rc) + "\n";
    }
    // Each fault is handed over once; if it stayed in the list, every later answer would carry it
    // again.
    m.faults = kept;
    return out;
}

// The line is parsed into an empty scratch machine, so a refused one leaves m as it was, and the
// count of one turns away lines of other kinds. The base partitions and switches it names must
// already be in m.
int Server::add_partition(const std::string &line) {
    Machine scratch;
    std::string why;
    if (!parse_line(line, scratch, why) || scratch.partitions.size() != 1) return RM_BAD_INPUT;
    std::unique_ptr<Partition> p = std::move(scratch.partitions[0]);
    if (p->id.empty()) return RM_BAD_INPUT;
    if (m.find_partition(p->id)) return RM_DUPLICATE;
    if (p->bps.empty()) return RM_BAD_INPUT;
    for (const auto &b : p->bps)
        if (m.find_bp(b->id) == nullptr) return RM_NOT_FOUND;
    for (const auto &s : p->switches)
        if (m.find_switch(s->id) == nullptr) return RM_NOT_FOUND;
    // Whatever state the line gave, a new partition starts at 0, the one state pm_create_partition
    // accepts.
    p->state = 0;
    // The control system knows its I/O-node sets per base partition: the
    // I/O nodes of the first base partition.
    if (p->ionode_sets == 0)
        for (const auto &nc : m.find_bp(p->bps[0]->id)->nodecards)
            p->ionode_sets += static_cast<int>(nc->ionodes.size());
    // Has to come before the move, which leaves p null.
    m.mark_components(*p, false);
    m.partitions.push_back(std::move(p));
    return 0;
}

// The return value becomes the answer's rc and out its payload. For example, "fail rm_get_jobs 1
// after 2 rc -5" lets two calls through and answers the third with -5.
int Server::control(const std::string &args, std::string &out, bool &stop) {
    std::istringstream in(args);
    std::string what;
    in >> what;
    if (what == "fail") {
        Fault f;
        std::string word;
        in >> f.fn >> f.count;
        if (f.fn.empty() || f.count <= 0) return RM_BAD_INPUT;
        while (in >> word) {
            if (word == "after")
                in >> f.after;
            else if (word == "rc")
                in >> f.rc;
            else
                return RM_BAD_INPUT;
        }
        m.faults.push_back(f);
        return 0;
    }
    if (what == "add") {
        std::string why;
        std::string line = rest_of(in);
        // Apart from the refused machine line, the line goes straight into the live machine, with
        // no scratch copy as in add_partition.
        if (line.compare(0, 7, "machine") == 0 || !parse_line(line, m, why)) {
            out = why + "\n";
            return RM_BAD_INPUT;
        }
        return 0;
    }
    if (what == "wire" || what == "bp" || what == "switch") {
        std::string id;
        int state = 0;
        if (!(in >> id >> state)) return RM_BAD_INPUT;
        if (what == "wire") {
            Wire *w = m.find_wire(id);
            if (w == nullptr) return RM_NOT_FOUND;
            w->state = state;
        } else if (what == "switch") {
            Switch *s = m.find_switch(id);
            if (s == nullptr) return RM_NOT_FOUND;
            s->state = state;
        } else {
            BP *b = m.find_bp(id);
            if (b == nullptr) return RM_NOT_FOUND;
            b->state = state;
            std::string word;
            int v = 0;
            // Optional name and number pairs follow the state, as in "bp R000 0 sdb 2".
            while (in >> word >> v) {
                if (word == "item2010")
                    b->item2010 = v;
                else if (word == "sdb")
                    b->sdb = v;
                else
                    return RM_BAD_INPUT;
            }
        }
        return 0;
    }
    if (what == "dump") {
        out = dump_partitions(m);
        return 0;
    }
    if (what == "describe") {
        out = serialize(m, true);
        return 0;
    }
    if (what == "stop") {
        stop = true;
        return 0;
    }
    return RM_BAD_INPUT;
}

std::string Server::handle(const std::string &request, bool &stop) {
    std::istringstream in(request);
    std::string fn;
    in >> fn;
    // Control requests go ahead of the fault check and carry no local faults, so a describe or
    // dump uses up none of the pending ones.
    if (fn == "ctl") {
        std::string out;
        int rc = control(rest_of(in), out, stop);
        return answer(rc, out);
    }
    if (!served_by_simulator(fn)) return answer(RM_BAD_INPUT, "");
    int rc = due_fault(fn);
    if (rc != 0) return answer(rc, local_faults());
    std::string out;
    if (fn == "rm_get_ZB") {
        out = serialize(m, false);
    } else if (fn == "rm_get_jobs") {
        // serialize writes a whole machine, so the jobs are copied into one that is otherwise
        // empty, and the machine line at its head is cut off.
        Machine jobs;
        for (const auto &j : m.jobs) jobs.jobs.push_back(std::make_unique<Job>(*j));
        std::string all = serialize(jobs, false);
        out = all.substr(all.find('\n') + 1);
    } else if (fn == "rm_get_partitions") {
        // One bit per state: mask 5 picks the partitions in states 0 and 2. The range test on the
        // state keeps the shift within an int.
        int mask = 0;
        in >> mask;
        for (const auto &p : m.partitions)
            if (p->state >= 0 && p->state < 31 && (mask & (1 << p->state)))
                out += partition_line(*p) + "\n";
    } else if (fn == "rm_get_partition") {
        std::string id = unescape(rest_of(in));
        Partition *p = m.find_partition(id);
        if (p == nullptr) return answer(RM_NOT_FOUND, local_faults());
        out = partition_line(*p) + "\n";
    } else if (fn == "rm_add_partition") {
        rc = add_partition(rest_of(in));
    } else {
        // >> splits at blanks, so ids and values travel escaped and are decoded only after
        // reading: "My%20Part" is one word here.
        std::string id, a, b;
        in >> id;
        id = unescape(id);
        Partition *p = m.find_partition(id);
        if (p == nullptr) return answer(RM_NOT_FOUND, local_faults());
        if (fn == "rm_remove_partition") {
            // The marks come off while the partition still exists; the erase below frees what p
            // points to.
            m.mark_components(*p, true);
            for (auto it = m.partitions.begin(); it != m.partitions.end(); ++it)
                if (it->get() == p) {
                    m.partitions.erase(it);
                    break;
                }
        } else if (fn == "rm_modify_partition") {
            // The image kinds must be consecutive and no more than three, since the distance from
            // RM_MODIFY_MLOADER_IMAGE is the index into the partition's images.
            int kind = -1;
            in >> kind >> a;
            a = unescape(a);
            if (kind == RM_MODIFY_OWNER)
                p->owner = a;
            else if (kind >= RM_MODIFY_MLOADER_IMAGE && kind <= RM_MODIFY_ION_LOAD_IMAGE)
                p->images[kind - RM_MODIFY_MLOADER_IMAGE] = a;
            else if (kind == RM_MODIFY_BOOT_OPTIONS)
                p->boot = a;
            else
                rc = RM_BAD_INPUT;
        } else if (fn == "rm_add_part_user" || fn == "rm_remove_part_user") {
            in >> a;
            a = unescape(a);
            if (a.empty()) return answer(RM_BAD_INPUT, local_faults());
            // Adding a user who is already listed succeeds and changes nothing; removing one who
            // is not listed gives RM_NOT_FOUND.
            auto &u = p->users;
            auto at = u.begin();
            while (at != u.end() && *at != a) ++at;
            if (fn == "rm_add_part_user") {
                if (at == u.end()) u.push_back(a);
            } else if (at == u.end()) {
                rc = RM_NOT_FOUND;
            } else {
                u.erase(at);
            }
        } else if (fn == "pm_create_partition") {
            // Creation goes from 0 straight to 2, with no state between, while destruction sets 0
            // from whatever state it finds. Components hold their own copy of the state, so
            // mark_components follows each change.
            if (p->state != 0) {
                rc = RM_FAILED;
            } else {
                p->state = 2;
                m.mark_components(*p, false);
            }
        } else if (fn == "pm_destroy_partition") {
            p->state = 0;
            m.mark_components(*p, false);
        }
    }
    return answer(rc, out + local_faults());
}

}  // namespace zbsim
