/*
 * Turns a machine's state into a block of key lines in two steps. CreateMachStatusLong copies and
 * derives the values into a MACH_STATUS_LONG, with helpers for the class lists and switch
 * networks; LongBlockWriter then renders that record through write_block. The labels come from
 * LongLines, a table filled at first use and shared by the whole process, while value texts and
 * the work buffer live in the writer's Cache from one block to the next. The finished block goes
 * to a plain string or to BlockText, whose pieces must be read before its next append or clear.
 */
#include "commands/MzstatusLongListing.h"

#include <strings.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands/MzqFormat.h"
#include "commands/MzstatusRecord.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/runtime/Catalog.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMachine.h"

const char *RSetSupportTypeName(int type) {
    switch (type) {
        case 0:
            return "RSET_MCM_AFFINITY";
        case 1:
            return "RSET_CONSUMABLE_CPUS";
        case 2:
            return "RSET_USER_DEFINED";
        case 3:
            return "RSET_NONE";
    }
    // Any value outside 0 to 3 reads as "RSET_NONE", the same as 3, so callers always get a
    // printable name.
    return "RSET_NONE";
}

// Gathers one entry per network in the order the networks are first met, then joins them. A null
// machine returns before out is cleared, so the old text stays in it, unlike MachineClassLists,
// which clears its outputs first.
void MachineConnectivityInfo(MzMachine *m, std::string &out) {
    if (m == nullptr) return;
    std::vector<std::pair<unsigned long, int>> entries;
    // The null cursor makes the first next() start at the head of the list; later calls move on
    // from where the cursor stands.
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
         a = m->adapter_list._list.next(cur)) {
        // The list mixes adapter kinds; only switch adapters carry a network id, so the others are
        // passed over.
        MzSwitchAdapter *s = dynamic_cast<MzSwitchAdapter *>(a);
        if (s == nullptr) continue;
        int up = s->ready ? 1 : 0;
        bool merged = false;
        for (auto &e : entries)
            if (e.first == s->network_id) {
                // One ready adapter is enough to mark a network connected, and a later one that is
                // not ready never resets the flag. Adapters 5 (not ready), 7 (ready) and 5 (ready)
                // give "5:1,7:1".
                if (up) e.second = 1;
                merged = true;
            }
        if (!merged) entries.push_back({s->network_id, up});
    }
    out.clear();
    for (size_t i = 0; i < entries.size(); i++) {
        if (i > 0) out += ",";
        out += std_format("%llu:%d", static_cast<unsigned long long>(entries[i].first),
                          entries[i].second);
    }
}

namespace {

// "name(count) " appended to out.
void append_counted(std::string &out, const string &name, int64_t count) {
    // The longest 64-bit number takes 20 characters with its sign, so to_chars cannot run out of
    // room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(count));
    out += name.data();
    out += '(';
    out.append(buf, size_t(r.ptr - buf));
    out += ") ";
}

// As the text's data() would be taken: up to its first NUL.
void assign(std::string &to, const string &from) { to.assign(from.data()); }

}  // namespace

// Works from parallel vectors indexed by class: names, configured counts, counts in use and flags.
// The first two lists hold "name(count) " entries and the last two bare names, each entry followed
// by a space.
void MachineClassLists(MzMachine *m, std::string &configured, std::string &available,
                       std::string &draining, std::string &drained) {
    configured.clear();
    available.clear();
    draining.clear();
    drained.clear();
    // A starter limit of -1 leaves all four lists empty. Any other negative limit counts as no
    // limit and becomes INT_MAX on the next line.
    if (m == nullptr || m->status_max_starters == -1) return;
    int s = m->status_max_starters < 0 ? INT_MAX : m->status_max_starters;
    // Used as one more bound in the minimum below: INT_MAX has no effect, while 0 forces the
    // configured count down to 0 unless the class's own count is negative.
    int runs_here = m->status_startd_runs_here ? INT_MAX : 0;
    int n = m->status_class_names.size();
    // The names set the number of classes; a shorter companion vector reads as 0 past its end
    // instead of being indexed out of range.
    auto at = [](const Vector<int> &v, int i) { return i < v.size() ? v[i] : 0; };
    // The sum covers all classes, draining ones included, because they all draw on the same
    // starters. It is kept in 64 bits so that adding many ints cannot overflow.
    int64_t in_use_all = 0;
    for (int i = 0; i < n; i++) in_use_all += at(m->status_class_in_use, i);
    const char *state = m->startd_state.data();
    const bool down = strcmp(state, "Down") == 0;
    int64_t free_starters = 0;
    // Free starters stay 0 unless the startd runs here and its state is none of Down, Suspend,
    // Drain or Flush; with 0, no class is listed as available.
    if (m->status_startd_runs_here && !down && strcmp(state, "Suspend") != 0 &&
        strcmp(state, "Drain") != 0 && strcmp(state, "Flush") != 0) {
        free_starters = int64_t(s) - in_use_all;
        if (free_starters < 0) free_starters = 0;
    }
    for (int i = 0; i < n; i++) {
        const string &name = m->status_class_names[i];
        int conf = at(m->status_class_configured, i), used = at(m->status_class_in_use, i);
        int flags = at(m->status_class_flags, i);
        // The configured count is capped by the machine's limit: 4 configured with a limit of 2 is
        // shown as 2. A count of 0 drops the class from the list.
        int64_t count = std::min<int64_t>({conf, s, runs_here});
        if (count != 0) append_counted(configured, name, count);
        if (!(flags & MzMachine::STATUS_CLASS_DRAINING)) {
            // A class offers its own unused room, capped by the machine's free starters. With a
            // limit of 10 and 7 in use in all, 3 are free; a class with 5 configured and 1 used
            // has room for 4 and shows 3. The free starters are not reduced from class to class,
            // so the counts shown may add up to more than are free.
            int64_t room = int64_t(conf) - used;
            if (room < 0) room = 0;
            int64_t c = std::min(room, free_starters);
            if (c != 0) append_counted(available, name, c);
        }
        // A draining class counts as drained once nothing runs in it. On a machine that is Down,
        // neither list gets a name.
        if (!down && (flags & MzMachine::STATUS_CLASS_DRAINING)) {
            std::string &to = used == 0 ? drained : draining;
            to += name.data();
            to += ' ';
        }
    }
}

// Both machine and record must be non-null, as they are used at once; only the cluster may be
// null, which leaves the two priority expressions empty. Since the record may hold the previous
// machine's values, each branch that has nothing to store must clear its field.
void CreateMachStatusLong(MzMachine *m, MACH_STATUS_LONG *r, const std::string &,
                          MzCluster *cluster) {
    // Every field is set in place: a record filled for one machine after
    // another keeps the room of its texts.
    assign(r->name, m->name());
    r->machine = r->name;
    r->running_tasks = m->startd_running;
    r->schedd_avail = m->schedd_state == MzMachine::SCHEDD_DOWN ? 0 : 1;
    r->startd_avail = m->startd_state == "Down" ? 0 : 1;
    // The state text depends on the task count as well, so running_tasks has to be set before
    // this.
    r->state = StartdStateText(m->startd_state.data(), r->running_tasks);
    assign(r->opsys, m->opsys);
    assign(r->arch, m->architecture);
    // The same -1 test as in MachineClassLists: without a starter limit, the start expression and
    // the machine mode are left blank too.
    bool policy = m->status_max_starters != -1;
    if (policy) {
        assign(r->start, m->status_start_expr);
        assign(r->machine_mode, m->status_machine_mode);
    } else {
        r->start.clear();
        r->machine_mode.clear();
    }
    r->suspend.clear();
    r->cont.clear();
    r->vacate.clear();
    r->kill.clear();
    if (cluster != nullptr) {
        assign(r->machprio, cluster->machprio);
        assign(r->sysprio, cluster->sysprio);
    } else {
        r->machprio.clear();
        r->sysprio.clear();
    }
    r->virtual_memory = m->swap_space;
    r->entered_state = m->startd_enteredstate;
    r->disk = m->disk;
    r->keyboard_idle = m->keyboard_idle > 9999 ? 9999 : m->keyboard_idle;
    r->tmp = m->tmp;
    r->load_average = m->load_average < 0 ? 0 : m->load_average;
    r->free_real_memory = m->free_real_memory;
    r->pages_freed = m->pages_freed;
    r->pages_scanned = m->pages_scanned;
    r->pages_paged_in = m->pages_paged_in;
    r->pages_paged_out = m->pages_paged_out;
    r->large_page_size = m->large_page_size;
    r->large_page_count = m->large_page_count;
    r->large_page_free = m->large_page_free;
    r->total_memory = m->total_real_memory;
    MachineClassLists(m, r->configured_classes, r->available_classes, r->draining_classes,
                      r->drained_classes);
    r->pool.clear();
    for (int i = 0; i < m->pool_list.size(); i++) {
        char buf[16];
        auto e = std::to_chars(buf, buf + sizeof buf, m->pool_list[i]).ptr;
        r->pool.append(buf, size_t(e - buf));
        r->pool += ' ';
    }
    MachineConnectivityInfo(m, r->fabric_connectivity);
    if (m->adapter_list.count() == 0) {
        r->adapter.clear();
    } else {
        // Adapters with the same text are listed once, at the place where the text first appears.
        std::vector<std::string> adapters;
        UiLink<MzAdapter> *cur = nullptr;
        for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
             a = m->adapter_list._list.next(cur)) {
            std::string t = a->text().data();
            if (std::find(adapters.begin(), adapters.end(), t) == adapters.end())
                adapters.push_back(t);
        }
        r->adapter = VectorStringToChar3(adapters, 1);
    }
    r->feature.clear();
    for (int i = 0; i < m->feature_list.size(); i++) {
        r->feature += m->feature_list[i].data();
        r->feature += ' ';
    }
    r->consumable_resources = VectorStringToChar4(MachineResourceTexts(m), " ", 2048);
    // Type 0 is the one named "RSET_MCM_AFFINITY", and write_block prints the Mcms line on that
    // name, so the two tests must stay in step.
    if (m->rset_support_type == 0) {
        std::string t = MachineMcmText(m);
        for (char &ch : t)
            if (ch == '\n' || ch == '\t') ch = ' ';
        // Each pass turns the first run of four spaces into one and searches again from the start,
        // so a replacement can join the spaces after it: ten spaces become 7, then 4, then 1. Two
        // or three spaces in a row are left alone. Tabs and newlines must already be spaces for
        // this to count them.
        for (size_t p; (p = t.find("    ")) != std::string::npos;) t.replace(p, 4, " ");
        r->mcms = t;
    } else {
        r->mcms.clear();
    }
    r->rset_support_type = RSetSupportTypeName(m->rset_support_type);
    r->memory = m->real_memory;
    r->max_starters = m->status_max_starters;
    // A negative limit means unlimited and is printed as INT_MAX, whereas max_starters above keeps
    // its negative value.
    r->max_dstg_starters = m->status_max_dstg_starters < 0 ? INT_MAX : m->status_max_dstg_starters;
    r->prestarted_starters = m->status_prestarted_starters;
    // Relies on startd_avail having been set above; a machine whose startd is Down gets 0 instead
    // of its last configuration time.
    r->config_time = r->startd_avail ? m->startd_configtime : 0;
    r->cpus = m->cpus;
    r->speed = m->machine_speed;
    assign(r->subnet, m->subnet);
    r->master_mach_priority = m->master_node_exclusive ? 1.0 : 0.0;
    r->custom_metric = m->custom_metric;
    r->schedd_running = m->schedd_running;
    r->pending = m->schedd_pending;
    r->starting = m->schedd_starting;
    r->idle = m->schedd_idle;
    r->unexpanded = m->schedd_unexpanded;
    r->held = m->schedd_held;
    r->removed = m->schedd_removed;
    r->removed_pending = m->schedd_remove_pending;
    r->completed = m->schedd_completed;
    r->total_jobs = m->schedd_queued;
    r->schedd_state = ScheddStateText(m->schedd_state);
    r->time_stamp = m->status_time_stamp;
    // A step id that occurs several times in the machine's list is shown once, in the order first
    // met. The reservations below are taken as they come, repeats included.
    std::vector<std::string> steps;
    for (int i = 0; i < m->status_running_steps.size(); i++) {
        std::string id = m->status_running_steps[i].data();
        if (std::find(steps.begin(), steps.end(), id) == steps.end()) steps.push_back(id);
    }
    r->running_steps = VectorStringToChar4(steps, " ", 0);
    std::vector<std::string> reservations;
    Vector<string> &rl = m->get_reservation_list();
    for (int i = 0; i < rl.size(); i++) reservations.push_back(rl[i].data());
    r->reservations = VectorStringToChar4(reservations, " ", 0);
    r->reservation_permitted = m->status_reservation_permitted;
    r->smt = m->smt_state == 1 ? "Enabled" : m->smt_state == 0 ? "Disabled" : "Not Supported";
    assign(r->power_policy, m->status_power_policy);
    // Must follow the assignment of power_policy, which it reads back from the record. The
    // comparison ignores case, so "OFF" also gives a power mode of "unknown".
    if (strcasecmp(r->power_policy.c_str(), "off") == 0)
        r->power_mode = "unknown";
    else
        assign(r->power_mode, m->status_power_mode);
}

namespace {

// The key lines of the block: message number, its one conversion and its
// default text.
struct LineText {
    int number;
    const char *conv;
    const char *text;
};

// Every number that write_block prints through its helpers needs an entry here, below
// LongLines::NUMBERS. The conversion must occur literally in the default text and fit the helper
// used: "%1$s" for texts, "%1$d" or "%1$lld" for integers, "%1$f" for reals. The order of the
// entries does not matter; the order of the output is set in write_block.
const LineText kLineTexts[] = {
    {8, "%1$s", "Name                = %1$s\n"},
    {9, "%1$s", "Machine             = %1$s\n"},
    {10, "%1$s", "Arch                = %1$s\n"},
    {11, "%1$s", "OpSys               = %1$s\n"},
    {12, "%1$s", "SYSPRIO             = %1$s\n"},
    {13, "%1$s", "MACHPRIO            = %1$s\n"},
    {116, "%1$s", "VirtualMemory       = %1$s\n"},
    {117, "%1$s", "Disk                = %1$s\n"},
    {16, "%1$d", "KeyboardIdle        = %1$d\n"},
    {118, "%1$s", "Tmp                 = %1$s\n"},
    {18, "%1$f", "LoadAvg             = %1$f\n"},
    {19, "%1$s", "ConfiguredClasses   = %1$s\n"},
    {20, "%1$s", "AvailableClasses    = %1$s\n"},
    {21, "%1$s", "DrainingClasses     = %1$s\n"},
    {22, "%1$s", "DrainedClasses      = %1$s\n"},
    {23, "%1$s", "Pool                = %1$s\n"},
    {92, "%1$s", "FabricConnectivity  = %1$s\n"},
    {24, "%1$s", "Adapter             = %1$s\n"},
    {25, "%1$s", "Feature             = %1$s\n"},
    {26, "%1$d", "Max_Starters        = %1$d\n"},
    {244, "%1$d", "Max_Dstg_Starters   = %1$d\n"},
    {131, "%1$d", "Prestarted_Starters = %1$d\n"},
    {130, "%1$s", "Total Memory        = %1$s\n"},
    {119, "%1$s", "Memory              = %1$s\n"},
    {120, "%1$s", "FreeRealMemory      = %1$s\n"},
    {127, "%1$s", "LargePageSize       = %1$s\n"},
    {128, "%1$s", "LargePageMemory     = %1$s\n"},
    {129, "%1$s", "FreeLargePageMemory = %1$s\n"},
    {121, "%1$lld", "PagesFreed          = %1$lld\n"},
    {122, "%1$lld", "PagesScanned        = %1$lld\n"},
    {123, "%1$lld", "PagesPagedIn        = %1$lld\n"},
    {124, "%1$lld", "PagesPagedOut       = %1$lld\n"},
    {98, "%1$s", "ConsumableResources = %1$s\n"},
    {28, "%1$s", "ConfigTimeStamp     = %1$s\n"},
    {29, "%1$d", "Cpus                = %1$d\n"},
    {30, "%1$f", "Speed               = %1$f\n"},
    {31, "%1$s", "Subnet              = %1$s\n"},
    {32, "%1$f", "MasterMachPriority  = %1$f\n"},
    {33, "%1$d", "CustomMetric        = %1$d\n"},
    {34, "%1$d", "StartdAvail         = %1$d\n"},
    {35, "%1$s", "State               = %1$s\n"},
    {36, "%1$s", "EnteredCurrentState = %1$s\n"},
    {37, "%1$s", "START               = %1$s\n"},
    {38, "%1$s", "SUSPEND             = %1$s\n"},
    {39, "%1$s", "CONTINUE            = %1$s\n"},
    {40, "%1$s", "VACATE              = %1$s\n"},
    {41, "%1$s", "KILL                = %1$s\n"},
    {82, "%1$s", "Machine Mode        = %1$s\n"},
    {230, "%1$d", "Running Tasks       = %1$d\n"},
    {43, "%1$d", "ScheddAvail         = %1$d\n"},
    {44, "%1$s", "ScheddState         = %1$s\n"},
    {45, "%1$d", "ScheddRunning       = %1$d\n"},
    {46, "%1$d", "Pending             = %1$d\n"},
    {47, "%1$d", "Starting            = %1$d\n"},
    {48, "%1$d", "Idle                = %1$d\n"},
    {49, "%1$d", "Unexpanded          = %1$d\n"},
    {50, "%1$d", "Held                = %1$d\n"},
    {51, "%1$d", "Removed             = %1$d\n"},
    {52, "%1$d", "RemovedPending      = %1$d\n"},
    {53, "%1$d", "Completed           = %1$d\n"},
    {54, "%1$d", "TotalJobs           = %1$d\n"},
    {132, "%1$s", "Running Steps       = %1$s\n"},
    {133, "%1$s", "ReservationPermitted= %1$s\n"},
    {134, "%1$s", "Reservations        = %1$s\n"},
    {211, "%1$s", "SMT                 = %1$s\n"},
    {246, "%1$s", "PowerMgmtPolicy     = %1$s\n"},
    {247, "%1$s", "Power Mode          = %1$s\n"},
    {55, "%1$s", "TimeStamp           = %1$s\n"},
};

const char kSeparator[] =
    "==============================================================================="
    "\n";

// The texts of the key lines, read from the catalog once per process and
// found by message number: a line whose text holds its one conversion and
// no other '%' is its text before and after it; any other is formatted the
// usual way.
class LongLines {
  public:
    struct Line {
        const char *conv = nullptr;
        const char *text = nullptr;  // the default text
        // True when head and tail can be used as they stand; false sends the line through mzqMsg
        // each time it is printed.
        bool split = false;
        std::string head, tail;
    };
    // Size of the table indexed directly by message number. The largest number in use is 247, and
    // neither the constructor nor operator[] checks the range.
    enum { NUMBERS = 256 };

    // Cuts each text around its conversion so that printing needs no format parsing. "Cpus
    // = %1$d\n" becomes the head "Cpus                = " and the tail "\n".
    LongLines() {
        for (const LineText &t : kLineTexts) {
            Line &l = _lines[t.number];
            l.conv = t.conv;
            l.text = t.text;
            string text = Catalog::message(15, t.number, t.text);
            const char *all = text.data();
            const char *at = strstr(all, t.conv);
            // conv and text are already stored at this point, so a line left unsplit here still
            // has what the formatted path needs.
            if (at == nullptr) continue;
            const size_t n = strlen(t.conv);
            // Another '%' before or after the conversion, such as a "%%", only comes out right
            // through the formatter, so such a text is not split.
            if (memchr(all, '%', size_t(at - all)) != nullptr || strchr(at + n, '%') != nullptr)
                continue;
            l.split = true;
            // head and tail must be copies, as the catalog text they are cut from is a local that
            // ends with this pass of the loop.
            l.head.assign(all, size_t(at - all));
            l.tail.assign(at + n);
        }
        _separator = mzqMsg(15, 74, "%s", kSeparator);
    }
    const Line &operator[](int number) const { return _lines[number]; }
    const std::string &separator() const { return _separator; }

    static const LongLines &get() {
        // A function-local static is built on the first call, and only once even if several
        // threads arrive together. Lines split then keep their wording for the rest of the
        // process.
        static const LongLines lines;
        return lines;
    }

  private:
    Line _lines[NUMBERS];
    std::string _separator;
};

// "%f" of v.
void append_real(std::string &o, double v) {
    // The largest double prints as 309 digits, a point and six decimals, 317 characters with a
    // sign, so every finite value fits.
    char buf[400];
    int n = snprintf(buf, sizeof buf, "%f", v);
    if (n > 0) o.append(buf, std::min(size_t(n), sizeof buf - 1));
}

}  // namespace

const std::string &LongSeparator() { return LongLines::get().separator(); }

namespace {

// Printed one piece at a time. The printer copies each piece and writes it
// in one call: pieces of 60 KB were three writes each, 940 for ten thousand
// machines, and a file took the small writes at half the speed of large
// ones. The allocator maps the first copy of this size on its own and then
// raises its mapping threshold past it, so the later copies reuse the room
// of the one before.
constexpr size_t kPiece = 1024 * 1024;
constexpr size_t kChunkStep = 2 * 1024 * 1024;

}  // namespace

// Each chunk has to be released the way it was obtained, which its mapped flag records; munmap
// also needs the size that was mapped.
BlockText::~BlockText() {
    for (const Chunk &c : _chunks) {
        if (c.mapped)
            munmap(c.base, c.size);
        else
            delete[] c.base;
    }
}

// Ends the open piece, if there is one, so calling it again does nothing. The byte for the NUL is
// always there because append asks for one more than the text needs. The length is taken before
// the NUL is written and so leaves it out.
void BlockText::close_piece() {
    if (_piece == nullptr) return;
    _lengths.push_back(size_t(_at - _piece));
    *_at++ = '\0';
    _pieces.push_back(_piece);
    _piece = nullptr;
}

// Moves writing to a chunk with at least need bytes. The open piece is closed first, since a piece
// must be contiguous and cannot run on into another chunk; what is left of the old chunk stays
// unused.
void BlockText::next_chunk(size_t need) {
    close_piece();
    // After clear, the chunks already made are walked again in order. If the next one is too
    // small, a new chunk is added at the end and writing jumps there, passing over those between
    // until the next clear.
    if (_chunk + 1 < _chunks.size() && _chunks[_chunk + 1].size >= need) {
        _chunk++;
    } else {
        // The first chunk of 2 MB, the others of 8; one text longer than
        // that has a chunk of its own size.
        size_t size = _chunks.empty() ? kChunkStep : 4 * kChunkStep;
        // Rounds up to a whole number of 2 MB steps: a need of 9 MB exceeds the usual 8 and gets
        // 10.
        if (size < need) size = (need + kChunkStep - 1) / kChunkStep * kChunkStep;
        Chunk c{nullptr, size, false};
        // Mapped with its pages made at once: one fault for every four
        // kilobytes written was half of the command's page faults.
        void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (m != MAP_FAILED) {
            c.base = static_cast<char *>(m);
            c.mapped = true;
        } else {
            // When the mapping is refused, ordinary heap memory serves instead, and mapped stays
            // false so that the destructor uses delete[].
            c.base = new char[size];
        }
        _chunks.push_back(c);
        _chunk = _chunks.size() - 1;
    }
    _at = _chunks[_chunk].base;
    _end = _at + _chunks[_chunk].size;
}

// Adds one text without ever splitting it between pieces. An empty text returns early, so no empty
// piece is created.
void BlockText::append(const char *text, size_t n) {
    if (n == 0) return;
    // The limit is tested before writing, not after, so a piece may pass it by part of one text:
    // at 1,048,575 bytes it still takes a text of 5,000 whole and is closed by the next append.
    if (_piece != nullptr && size_t(_at - _piece) >= kPiece) close_piece();
    // Room for the text and the NUL that ends its piece.
    if (_at == nullptr || size_t(_end - _at) < n + 1) next_chunk(n + 1);
    // Has to come after next_chunk, which may have closed the piece and moved the write position.
    if (_piece == nullptr) _piece = _at;
    std::memcpy(_at, text, n);
    _at += n;
}

// Rewinds to the first chunk without freeing or wiping anything. Pointers handed out earlier still
// point into the chunks, but later appends overwrite what they show.
void BlockText::clear() {
    _pieces.clear();
    _lengths.clear();
    _piece = nullptr;
    _chunk = 0;
    if (_chunks.empty()) {
        _at = _end = nullptr;
    } else {
        _at = _chunks[0].base;
        _end = _at + _chunks[0].size;
    }
}

// Closes the open piece first, so that the last text is included and ends in a NUL. Text appended
// afterwards starts a new piece.
const std::vector<const char *> &BlockText::pieces() {
    close_piece();
    return _pieces;
}

const std::vector<size_t> &BlockText::lengths() {
    close_piece();
    return _lengths;
}

// The texts of the values seen last, kept: most machines of a cluster share
// their time stamps, sizes and figures.
struct LongBlockWriter::Cache {
    struct Text {
        // Tells an empty slot from one that holds the value 0, which is a valid key.
        bool set = false;
        int64_t key = 0;
        std::string text;
    };
    struct Real {
        bool set = false;
        double key = 0;
        std::string text;
    };
    // Each printed field has a slot of its own, so two fields with different values on every
    // machine do not push each other out.
    Text config_time, entered_state, time_stamp;
    Text large_page_size, large_page_memory, free_large_page_memory;
    Real load_average, speed, master_mach_priority;
    std::vector<char> room;  // the block being written
};

LongBlockWriter::LongBlockWriter() : _cache(new Cache()) {}
// Defined here because destroying the unique_ptr needs the complete Cache, which the header only
// declares.
LongBlockWriter::~LongBlockWriter() = default;

namespace {

// Formats only when the value differs from the one last seen in this slot. The returned reference
// is to the slot's text and changes with the next new value; bytes_text and real_text work the
// same way.
const std::string &time_text(LongBlockWriter::Cache::Text &c, int64_t when) {
    if (!c.set || c.key != when) {
        c.text = NlsTime(when);
        c.key = when;
        c.set = true;
    }
    return c.text;
}

const std::string &bytes_text(LongBlockWriter::Cache::Text &c, int64_t v) {
    if (!c.set || c.key != v) {
        string out;
        AbbreviatedByteFormat2(out, v);
        c.text.assign(out.data(), size_t(out.length()));
        c.key = v;
        c.set = true;
    }
    return c.text;
}

const std::string &real_text(LongBlockWriter::Cache::Real &c, double v) {
    // Compared bit for bit: equal values with other bits (0.0 and -0.0)
    // print differently.
    if (!c.set || std::memcmp(&c.key, &v, sizeof v) != 0) {
        c.text.clear();
        append_real(c.text, v);
        c.key = v;
        c.set = true;
    }
    return c.text;
}

// Raises negative figures to 0 before they are printed or multiplied.
int64_t pos(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

namespace {

// Writes a block through a cursor into a buffer kept from one block to the
// next, and appends it to the text at once when done: a block is some
// seventy lines of three pieces each, and the text's own append checks and
// moves its length for every piece.
class BlockSink {
  public:
    explicit BlockSink(std::vector<char> &room) : _room(room) {
        // Only ever grows the buffer, so one enlarged by a long block keeps its size for later
        // ones. Writing starts at offset 0 and replaces the previous block.
        if (_room.size() < 4096) _room.resize(4096);
    }
    BlockSink(const BlockSink &) = delete;
    BlockSink &operator=(const BlockSink &) = delete;

    void put(const char *text, size_t n) {
        // Doubling keeps the number of moves low, and the second bound covers a single large text:
        // at offset 4,000 of 4,096, a text of 10,000 bytes needs 14,000, more than the doubled
        // 8,192. The text must not lie in the buffer itself, as resizing may move it.
        if (_room.size() - _at < n) _room.resize(std::max(_room.size() * 2, _at + n));
        std::memcpy(_room.data() + _at, text, n);
        _at += n;
    }
    void put(const std::string &text) { put(text.data(), text.size()); }
    void put(char c) { put(&c, 1); }
    void number(long long v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        put(buf, size_t(r.ptr - buf));
    }
    size_t size() const { return _at; }

  private:
    std::vector<char> &_room;
    size_t _at = 0;
};

// Writes the block of rec into c.room; its length.
size_t write_block(LongBlockWriter::Cache &c, const MACH_STATUS_LONG &rec) {
    using Cache = LongBlockWriter::Cache;
    const MACH_STATUS_LONG *r = &rec;
    const LongLines &lines = LongLines::get();
    BlockSink o(c.room);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    auto s = [&](int n, const char *v, size_t len) {
        const LongLines::Line &l = lines[n];
        if (l.split) {
            o.put(l.head);
            o.put(v, len);
            o.put(l.tail);
        } else {
            // The formatter needs a NUL-terminated string, which v need not be: sized passes a
            // bare buffer and a length. Hence the temporary copy.
            o.put(mzqMsg(15, n, l.text, std::string(v, len).c_str()));
        }
    };
    auto str = [&](int n, const std::string &v) { s(n, v.data(), v.size()); };
    auto d = [&](int n, long long v) {
        const LongLines::Line &l = lines[n];
        if (l.split) {
            o.put(l.head);
            o.number(v);
            o.put(l.tail);
        } else if (strcmp(l.conv, "%1$d") == 0) {
            // A variadic "%1$d" reads an int, so the value is narrowed to match; the "%1$lld"
            // lines pass the long long unchanged.
            o.put(mzqMsg(15, n, l.text, int(v)));
        } else {
            o.put(mzqMsg(15, n, l.text, v));
        }
    };
    auto f = [&](int n, Cache::Real &cache, double v) {
        const LongLines::Line &l = lines[n];
        if (l.split) {
            o.put(l.head);
            o.put(real_text(cache, v));
            o.put(l.tail);
        } else {
            o.put(mzqMsg(15, n, l.text, v));
        }
    };
#pragma GCC diagnostic pop
    // A size in kb or mb.
    auto sized = [&](int n, int64_t v, const char *unit) {
        char buf[32];
        // Holds back four bytes for the blank and the two letters of the unit, so 2048 with "kb"
        // becomes "2048 kb". No NUL is added; the length goes along instead.
        auto e = std::to_chars(buf, buf + sizeof buf - 4, static_cast<long long>(v)).ptr;
        *e++ = ' ';
        *e++ = unit[0];
        *e++ = unit[1];
        s(n, buf, size_t(e - buf));
    };
    str(8, r->name);
    str(9, r->machine);
    str(10, r->arch);
    str(11, r->opsys);
    str(12, r->sysprio);
    str(13, r->machprio);
    sized(116, pos(r->virtual_memory), "kb");
    sized(117, r->disk, "kb");
    d(16, r->keyboard_idle);
    sized(118, r->tmp, "kb");
    f(18, c.load_average, r->load_average);
    str(19, r->configured_classes);
    str(20, r->available_classes);
    str(21, r->draining_classes);
    str(22, r->drained_classes);
    str(23, r->pool);
    str(92, r->fabric_connectivity);
    str(24, r->adapter);
    str(25, r->feature);
    d(26, r->max_starters);
    d(244, r->max_dstg_starters);
    d(131, r->prestarted_starters);
    sized(130, pos(r->total_memory), "mb");
    sized(119, pos(r->memory), "mb");
    sized(120, r->free_real_memory, "mb");
    // A page size of 0 or less prints as "undefined", while the two memory lines below still print
    // a figure, computed with the size taken as 0.
    if (r->large_page_size <= 0)
        s(127, "undefined", 9);
    else
        str(127, bytes_text(c.large_page_size, r->large_page_size));
    // The counts are in pages, so they are multiplied by the page size in 64 bits: 4 pages of
    // 16,777,216 give 67,108,864 to be abbreviated.
    str(128, bytes_text(c.large_page_memory, pos(r->large_page_size) * pos(r->large_page_count)));
    str(129,
        bytes_text(c.free_large_page_memory, pos(r->large_page_size) * pos(r->large_page_free)));
    d(121, r->pages_freed);
    d(122, r->pages_scanned);
    d(123, r->pages_paged_in);
    d(124, r->pages_paged_out);
    str(98, r->consumable_resources);
    str(28, time_text(c.config_time, r->config_time));
    d(29, r->cpus);
    // This line and the Mcms line have fixed labels that do not go through the catalog table. The
    // 22 is the label's length and must change with it.
    o.put("RSetSupportType     = ", 22);
    o.put(r->rset_support_type);
    o.put('\n');
    if (r->rset_support_type == "RSET_MCM_AFFINITY") {
        o.put("Mcms                = ", 22);
        o.put(r->mcms);
        o.put('\n');
    }
    f(30, c.speed, r->speed);
    str(31, r->subnet);
    f(32, c.master_mach_priority, r->master_mach_priority);
    d(33, r->custom_metric);
    d(34, r->startd_avail);
    str(35, r->state);
    str(36, time_text(c.entered_state, r->entered_state));
    str(37, r->start);
    str(38, r->suspend);
    str(39, r->cont);
    str(40, r->vacate);
    str(41, r->kill);
    str(82, r->machine_mode);
    d(230, r->running_tasks);
    d(43, r->schedd_avail);
    str(44, r->schedd_state);
    d(45, r->schedd_running);
    d(46, r->pending);
    d(47, r->starting);
    d(48, r->idle);
    d(49, r->unexpanded);
    d(50, r->held);
    d(51, r->removed);
    d(52, r->removed_pending);
    d(53, r->completed);
    d(54, r->total_jobs);
    str(132, r->running_steps);
    s(133, r->reservation_permitted ? "T" : "F", 1);
    str(134, r->reservations);
    str(211, r->smt);
    str(246, r->power_policy);
    str(247, r->power_mode);
    str(55, time_text(c.time_stamp, r->time_stamp));
    return o.size();
}

}  // namespace

void LongBlockWriter::append(std::string &out, const MACH_STATUS_LONG &record) {
    size_t n = write_block(*_cache, record);
    // The buffer's address is taken only after write_block returns, since writing may have resized
    // it. The block is added behind what out already holds, with no separator.
    out.append(_cache->room.data(), n);
}

void LongBlockWriter::append(BlockText &out, const MACH_STATUS_LONG &record) {
    size_t n = write_block(*_cache, record);
    // The block goes in as a single text, so it never straddles two pieces.
    out.append(_cache->room.data(), n);
}

std::string DisplayLongFormat(const MACH_STATUS_LONG *r) {
    if (r == nullptr) return LongSeparator();
    std::string o;
    // The temporary writer starts with an empty cache, so nothing is reused between calls; for
    // many machines, one LongBlockWriter kept across them saves that work.
    LongBlockWriter().append(o, *r);
    return o;
}
