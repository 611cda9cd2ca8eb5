/*
 * Builds the fair-share report as one string from fields the caller has filled in. The zorbane
 * flag picks the layout twice, for the titles and again for each row, so a change of columns has
 * to be made in both places.
 */
#include "commands/MzFsFormat.h"

#include "commands/MzqFormat.h"

std::string FairShareListing::text() const {
    std::string o = std_format("Current Time: %s\n", NlsTime(now).c_str());
    o += std_format("FAIR_SHARE_TOTAL_SHARES = %d\n", total_shares);
    o += std_format("FAIR_SHARE_INTERVAL = %d hours\n", interval);
    if (zorbane) {
        o += "\nName                 Type  Allocated Shares Used Shares ZB Used Shares\n";
        o += "-------------------- ----- ---------------- ----------- --------------\n";
    } else {
        o += "\nName                 Type  Allocated Shares Used Shares\n";
        o += "-------------------- ----- ---------------- -----------\n";
    }
    for (const FairShareEntry &e : entries) {
        // The name is padded to 20 characters but not cut, so a longer one shifts its row.
        const char *type = e.type == 0 ? "user" : "group";
        if (zorbane)
            o += std_format("%-20s %-5s %16d %11d %14d\n", e.name.c_str(), type, e.allocated,
                            e.used, e.used_zb);
        else
            o += std_format("%-20s %-5s %16d %11d\n", e.name.c_str(), type, e.allocated, e.used);
    }
    return o;
}

bool fair_share_zorbane_column() { return false; }
