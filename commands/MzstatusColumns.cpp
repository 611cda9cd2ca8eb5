#include "commands/MzstatusColumns.h"

#include "commands/MzqFormat.h"
#include "commands/MzstatusRecord.h"
#include "coremz/runtime/Catalog.h"

DISPLAY_RECORD dispRecs[MZSTATUS_COLUMNS];

namespace {

const struct {
    const char *header;
    int number, width;
} defaults[MZSTATUS_COLUMNS] = {
    {"Name", 213, 25},
    {"Schedd", 214, 6},
    {"InQ", 215, 4},
    {"Act", 216, 3},
    {"Startd", 217, 6},
    {"Run", 218, 3},
    {"LdAvg", 219, 5},
    {"Idle", 220, 4},
    {"Arch", 221, 9},
    {"OpSys", 222, 9},
    {"Name", 213, 12},
    {"Base Partitions", 223, 13},
    {"c-nodes", 224, 10},
    {"InQ", 215, 3},
    {"Run", 218, 3},
    {"Machine", 225, 30},
    {"Consumable Resource(Available, Total)", 226, -49},
    {"Floating Resource", 227, 30},
    {"Available", 228, 13},
    {"Total", 229, 13},
    {"Name", 56, 25},
    {"ScA", 57, 4},
    {"StA", 58, 4},
    {"Schedd", 59, 8},
    {"Startd", 60, 8},
    {"InQ", 61, 7},
    {"Act", 62, 7},
    {"Run", 63, 7},
    {"LdAvg", 64, 7},
    {"Idle", 65, 5},
    {"OpSys", 66, 8},
    {"Arch", 67, 8},
    {"FreeVMemory", 68, 12},
    {"Memory", 69, 12},
    {"FreeDisk", 70, 12},
    {"MaxT", 71, 5},
    {"Cpus", 72, 5},
    {"CustMetric", 73, 12},
    {"ClusterName", 149, 12},
};

}  // namespace

void init_default_disp_recs() {
    for (int i = 0; i < MZSTATUS_COLUMNS; i++)
        set_disp_rec(&dispRecs[i], defaults[i].header, 15, defaults[i].number, defaults[i].width);
    MzstatusState &st = mzstatusState();
    if (st.ShortFormat_wide) dispRecs[2].width = dispRecs[3].width = dispRecs[5].width = 6;
    if (st.F_resource_larger) dispRecs[18].width = dispRecs[19].width = 20;
    if (st.F_FORMAT_load_avg_large) dispRecs[28].width = 11;
    if (st.F_FORMAT_virt_mem_64) dispRecs[32].width = 20;
    if (st.F_FORMAT_real_mem_64) dispRecs[33].width = 20;
    if (st.F_FORMAT_exe_disk_64) dispRecs[34].width = 20;
}

std::string column_header(int column) {
    DISPLAY_RECORD *r = &dispRecs[column];
    std::string text = Catalog::message(r->catalog_set, r->catalog_number, r->header).data();
    resize_disp_rec(r, text.c_str());
    return column_text(column, text);
}

std::string column_text(int column, const std::string &text, bool right) {
    string out;
    print_with_width(out, &dispRecs[column], text.c_str(), right ? 1 : 0);
    return out.data();
}

std::string separator_piece(int column) {
    std::string piece = Catalog::message(15, 212, "-").data();
    string out;
    print_separator(out, &dispRecs[column], piece.c_str());
    return out.data();
}

std::string table_line(const std::string &joined) {
    return mzqMsg(15, 6, "%1$s\n", joined.c_str());
}
