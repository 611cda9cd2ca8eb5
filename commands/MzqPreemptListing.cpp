/*
 * Lays out preemption events as a table of five columns. The constructor sets the smallest widths,
 * header() widens them to fit the catalog's titles, and separator() and history() use whatever
 * widths stand then. Call header() first, or translated titles may not line up with the rows.
 */
#include "MzqPreemptListing.h"

#include "MzqFormat.h"
#include "coremz/runtime/Catalog.h"

MzqPreemptListing::MzqPreemptListing()
    : _cols{{"Event", 838, 5},
            {"Time", 833, 11},
            {"Preemptor", 834, 64},
            {"Preemptor End", 835, 14},
            {"ST", 836, 2}} {}

std::string MzqPreemptListing::header() {
    std::string out;
    for (int i = 0; i < 5; i++) {
        std::string h = Catalog::message(14, _cols[i].number, _cols[i].header).data();
        if (int(h.size()) > _cols[i].width) _cols[i].width = int(h.size());
        if (i) out += ' ';
        out += FitColumn(h, _cols[i].width);
    }
    return out + "\n";
}

std::string MzqPreemptListing::separator() {
    std::string dash = Catalog::message(14, 783, "-").data();
    std::string out;
    for (int i = 0; i < 5; i++) {
        if (i) out += ' ';
        for (int k = 0; k < _cols[i].width; k++) out += dash;
    }
    return out + "\n";
}

std::string MzqPreemptListing::history(const MzqStepRec *s) const {
    if (s == nullptr || s->job == nullptr) return "";
    std::string out;
    // Declared outside the record loop so that values carry over: after "A#1#p#e#R" the record
    // "B#2" prints B, 2, p, e, R.
    std::string fields[5];
    const std::string &h = s->preempt_history;
    size_t at = 0;
    while (at < h.size()) {
        size_t end = h.find('\n', at);
        if (end == std::string::npos) end = h.size();
        std::string record = h.substr(at, end - at);
        at = end + 1;
        if (record.empty()) continue;
        size_t f = 0;
        // With f equal to the record's size a last empty field is still read: "A#" clears the
        // second field, while "A" leaves it as it was.
        for (int i = 0; i < 5 && f <= record.size(); i++) {
            size_t hash = record.find('#', f);
            if (hash == std::string::npos) hash = record.size();
            fields[i] = record.substr(f, hash - f);
            f = hash + 1;
        }
        std::string line;
        for (int i = 0; i < 5; i++) {
            if (i) line += ' ';
            line += FitColumn(fields[i], _cols[i].width);
        }
        out += line + "\n";
    }
    return out + "\n";
}
