/*
 * Keeps a payload's list of failed destinations and turns error codes into text. reportFailures
 * installs a list, runs the virtual reportFailure on it and then empties it; an override reads the
 * entries through failedCount and getErrorMachine. One mutex guards each access to the list, the
 * other keeps whole reports from overlapping.
 */
#include "coremz/wire/HierarchicalData.h"

HierarchicalData::~HierarchicalData() {}

int HierarchicalData::failedCount() {
    std::lock_guard<std::mutex> l(_list_mutex);
    return int(_failed.size());
}

int HierarchicalData::getErrorMachine(int index, string &name, int &code) {
    std::lock_guard<std::mutex> l(_list_mutex);
    if (index < 0 || index >= int(_failed.size())) return 0;
    name = _failed[index].first;
    code = _failed[index].second;
    return 1;
}

void HierarchicalData::addErrorMachine(const string &name, int code) {
    std::lock_guard<std::mutex> l(_list_mutex);
    _failed.emplace_back(name, code);
}

void HierarchicalData::clearErrorMachines() {
    std::lock_guard<std::mutex> l(_list_mutex);
    _failed.clear();
}

void HierarchicalData::hicErrorString(int code, string &text) {
    static const struct {
        int bit;
        const char *text;
    } bits[] = {{HIC_REFUSED, "refused by the destination"},
                {HIC_DELIVERY_FAILED, "delivery failed at the destination"},
                {HIC_NO_ADDRESS, "destination has no address"},
                {HIC_UNREACHABLE, "cannot connect"},
                {HIC_RELEASE_ONLY, "release only"}};
    text = "";
    int known = 0;
    for (const auto &b : bits) {
        known |= b.bit;
        if (!(code & b.bit)) continue;
        if (!text.empty()) text += ", ";
        text += b.text;
    }
    // Bits outside the table are shown together in hex: 0x48 gives "cannot connect, unknown error
    // 0x40".
    if (code & ~known) {
        if (!text.empty()) text += ", ";
        text += string::format("unknown error 0x%x", code & ~known);
    }
    if (text.empty()) text = "no error";
}

void HierarchicalData::reportFailures(const std::vector<std::pair<string, int> > &failed) {
    std::lock_guard<std::mutex> report(_report_mutex);
    {
        // The list lock is released before reportFailure runs, because the list methods an
        // override calls take it again and std::mutex is not recursive.
        std::lock_guard<std::mutex> l(_list_mutex);
        _failed = failed;
    }
    reportFailure();
    clearErrorMachines();
}
