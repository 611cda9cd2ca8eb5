/*
 * Builds the standard machine table as one string from sorted records. StandardTable raises the
 * wide flag, resets the column widths, widens the name column when W_option is set, and then has
 * DisplayShortFormat make the header and one line per record. The widths are shared state, so all
 * names are measured before the first line is made.
 */
#include "commands/MzstatusShortListing.h"

#include "commands/MzqFormat.h"
#include "commands/MzstatusColumns.h"

std::string load_text(double stored) {
    double shown = p_dmax(stored, 99999);
    const char *f = p_ndec(stored);
    // p_ndec's format has its decimals digit at index 2: for 123.456 it is "%.1f", which gives one
    // decimal and the text 123.5.
    int decimals = f[2] == '2' ? 2 : f[2] == '1' ? 1 : 0;
    return std_format("%.*f", decimals, shown);
}

void Set_ShortFormat_Flags(const std::vector<MACH_STATUS_SHORT> &records) {
    for (const MACH_STATUS_SHORT &r : records)
        if (r.in_queue > 9999 || r.active > 999 || r.running > 999)
            mzstatusState().ShortFormat_wide = 1;
}

std::string DisplayShortFormat(int type, const MACH_STATUS_SHORT *r) {
    if (type == 1) {
        std::string line;
        for (int c = 0; c <= 9; c++) {
            if (c > 0) line += " ";
            line += column_header(c);
        }
        return table_line(line);
    }
    // The header needs no record, so null is turned away only after type 1 has been served.
    if (r == nullptr) return "";
    if (type == 8) {
        resize_disp_rec(&dispRecs[0], r->name.c_str());
        return "";
    }
    if (type != 4) return "";
    std::string load = load_text(r->load_average);
    std::string line = column_text(0, r->name);
    line += " " + column_text(1, ShortenState(r->schedd_state.c_str()));
    line += " " + column_text(2, std::to_string(p_imax(r->in_queue, 999999)), true);
    line += " " + column_text(3, std::to_string(p_imax(r->active, 999999)), true);
    line += " " + column_text(4, ShortenState(r->startd_state.c_str()));
    line += " " + column_text(5, std::to_string(p_imax(r->running, 999999)), true);
    line += " " + column_text(6, load);
    line += " " + column_text(7, std::to_string(p_imax(r->idle, 9999)), true);
    line += " " + column_text(8, r->arch);
    line += " " + column_text(9, r->opsys);
    return table_line(line);
}

std::string StandardTable(const std::vector<MACH_STATUS_SHORT> &records) {
    Set_ShortFormat_Flags(records);
    init_default_disp_recs();
    if (mzstatusState().W_option)
        for (const MACH_STATUS_SHORT &r : records) DisplayShortFormat(8, &r);
    std::string out = DisplayShortFormat(1, nullptr);
    for (const MACH_STATUS_SHORT &r : records) out += DisplayShortFormat(4, &r);
    return out;
}
