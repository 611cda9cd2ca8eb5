// The long listing of the machine status command (-l): one block of key
// lines per machine, in the order of the answer.
#ifndef COMMANDS_MZSTATUSLONGLISTING_H
#define COMMANDS_MZSTATUSLONGLISTING_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MzMachine;
class MzCluster;
class BlockText;

struct MACH_STATUS_LONG {
    std::string name;
    int running_tasks = 0;
    int schedd_avail = 0;
    int startd_avail = 0;
    std::string state;
    std::string opsys, arch, machine;
    std::string start, suspend, cont, vacate, kill, machine_mode;
    std::string machprio, sysprio;
    int64_t virtual_memory = 0;
    int entered_state = 0;
    int64_t disk = 0;
    int keyboard_idle = 0;
    int64_t tmp = 0;
    double load_average = 0;
    int64_t free_real_memory = 0;
    int64_t pages_freed = 0, pages_scanned = 0, pages_paged_in = 0, pages_paged_out = 0;
    int64_t large_page_size = 0, large_page_count = 0, large_page_free = 0;
    int64_t total_memory = 0;
    std::string configured_classes, available_classes, draining_classes, drained_classes;
    std::string pool, fabric_connectivity, adapter, feature, consumable_resources, mcms;
    std::string rset_support_type;
    int64_t memory = 0;
    int max_starters = 0;
    int max_dstg_starters = 0;
    int prestarted_starters = 0;
    int config_time = 0;
    int cpus = 0;
    double speed = 0;
    std::string subnet;
    double master_mach_priority = 0;
    int custom_metric = 0;
    int schedd_running = 0, pending = 0, starting = 0, idle = 0, unexpanded = 0, held = 0;
    int removed = 0, removed_pending = 0, completed = 0, total_jobs = 0;
    std::string schedd_state;
    int time_stamp = 0;
    std::string running_steps, reservations;
    int reservation_permitted = 0;
    std::string smt, power_policy, power_mode;
};

// The name of a resource-set support type (0 "RSET_MCM_AFFINITY").
const char *RSetSupportTypeName(int type);
// "network:flag" of the machine's switch networks (flag 1: connected),
// one entry per network, joined by ",".
void MachineConnectivityInfo(MzMachine *machine, std::string &out);
// The four class lists of a machine as its run classes give them.
void MachineClassLists(MzMachine *machine, std::string &configured, std::string &available,
                       std::string &draining, std::string &drained);

void CreateMachStatusLong(MzMachine *machine, MACH_STATUS_LONG *record,
                          const std::string &clusterName, MzCluster *cluster);
// With no record the separator line, else the block.
std::string DisplayLongFormat(const MACH_STATUS_LONG *record);
// The separator line before each block.
const std::string &LongSeparator();

// Appends the blocks of many machines to one text; the texts of values that
// repeat from one machine to the next (times, sizes, figures) are made once.
class LongBlockWriter {
  public:
    LongBlockWriter();
    ~LongBlockWriter();
    LongBlockWriter(const LongBlockWriter &) = delete;
    LongBlockWriter &operator=(const LongBlockWriter &) = delete;
    // The block of record, as DisplayLongFormat makes it.
    void append(std::string &out, const MACH_STATUS_LONG &record);
    void append(BlockText &out, const MACH_STATUS_LONG &record);
    struct Cache;

  private:
    std::unique_ptr<Cache> _cache;
};

// The blocks of a whole answer, kept until it has all come (nothing of an
// answer that fails is printed), in pieces of a bounded size each ended by
// a NUL, so that each is printed as it is. The pieces lie in large chunks
// of memory whose pages are made when the chunk is mapped: some twenty
// megabytes for ten thousand machines took a page fault for every four
// kilobytes written.
class BlockText {
  public:
    BlockText() = default;
    ~BlockText();
    BlockText(const BlockText &) = delete;
    BlockText &operator=(const BlockText &) = delete;

    void append(const char *text, size_t n);
    void append(const std::string &text) { append(text.data(), text.size()); }
    // Forgets every piece (the chunks are kept for the next answer).
    void clear();
    // The pieces in order, each ended by a NUL; valid until the next
    // append or clear.
    const std::vector<const char *> &pieces();
    // The length of each piece (its NUL not counted), as pieces() is valid.
    const std::vector<size_t> &lengths();

  private:
    struct Chunk {
        char *base;
        size_t size;
        bool mapped;
    };
    void close_piece();
    void next_chunk(size_t need);
    std::vector<Chunk> _chunks;
    size_t _chunk = 0;  // the chunk written to
    std::vector<const char *> _pieces;
    std::vector<size_t> _lengths;
    char *_at = nullptr, *_end = nullptr;
    char *_piece = nullptr;  // the start of the open piece
};

#endif
