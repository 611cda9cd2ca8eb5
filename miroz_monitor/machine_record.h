// The machine pane's records: one per machine of the last query (and a
// placeholder for each expected machine the central manager did not
// report), their selection, order and display lines.
#ifndef MIROZ_MONITOR_MACHINE_RECORD_H
#define MIROZ_MONITOR_MACHINE_RECORD_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MzMachine;

struct GuiStatusLine {
    std::string name;
    int cpus = 0;
    std::string schedd_state;
    int schedd_avail = 0;
    int schedd_running = 0;
    int schedd_queued = 0;
    int startd_running = 0;
    int machine_priority = 0;
    std::string startd_state;
    int startd_avail = 0;
    double load_avg = 0;
    int keyboard_idle = 0;
    std::string arch, opsys;
    int max_starters = 0;
    int free_windows = -1;
    int64_t disk = 0, memory = 0, swap = 0;
    int custom_metric = 0;
    std::string cluster_name;
};

using StatusList = std::vector<std::unique_ptr<GuiStatusLine>>;

// The schedd state's text of a state number.
std::string schedd_state_text(int state);
// The short form a state column shows.
std::string status_shorten(const std::string &state);
// Fills a record from a machine of an answer.
void fill_status_line(GuiStatusLine &r, MzMachine *m, const std::string &cluster);
// A placeholder in state Down.
std::unique_ptr<GuiStatusLine> dummy_status_line(const std::string &name, const std::string &arch,
                                                 const std::string &opsys);
// Whether a record passes the selection code (texts for codes 9 and 10).
bool machine_passes(int code, const GuiStatusLine &r, const std::string &opsys,
                    const std::string &arch);

// Completes a refresh's records: a placeholder for the central manager
// when nothing was reported, the records sorted by name, then (serving the
// local cluster) a placeholder for each expected machine not reported, in
// the configuration's order. Placeholders are shown when show_placeholders.
void add_placeholders(StatusList &whole, std::vector<GuiStatusLine *> &shown, bool local,
                      const std::string &central_manager, const std::vector<std::string> &expected,
                      bool show_placeholders);

// The display line of a record (idle above 9999 is lowered in the record),
// or with null the heading.
std::string format_status_gui(GuiStatusLine *r);

// Sorts the displayed records (pointers into the whole list) by the codes
// with their messages; -1 keeps a code.
void sort_machines(std::vector<GuiStatusLine *> &list, int primary, int secondary);
bool machine_sort_known(int code);

#endif
