// A machine's run policy and consumable resources from its machine stanza.
#include <cctype>
#include <climits>
#include <cstdint>
#include <string>

#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "coremz/config/ConfigInt.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/runtime/debug.h"

namespace {

// Turns a machine's configuration stanza into its run policy, consumable resources and processor
// layout. readRunpolicy drives the work: it builds a policy apart, hands it over through
// setOwnRunpolicy, fills the resources afresh and calls readProcessorLayout for the CPU groups.
// Two scanners split the list-valued keys; an entry or group they cannot read is reported and
// dropped, and what was read before it still counts.
struct NamedCount {
    std::string name;
    long long count;
};

// The count of an entry written as ALL ("ConsumableCpus(ALL)").
constexpr long long COUNT_ALL = -2;

// "name(count) name ..." : a name without a count has def. An entry whose
// count is not a whole number in [lo, hi] is reported and skipped, and so is
// a second entry of the same name (the first is kept).
// With allow_all, a count written as ALL reads as COUNT_ALL.
std::vector<NamedCount> parse_named_counts(const ConfigStanza &s, const char *key, long long def,
                                           long long lo, long long hi, bool allow_all = false) {
    std::vector<NamedCount> out;
    const char *v = s.value(key);
    if (v == nullptr) return out;
    std::string text(v);
    size_t i = 0;
    auto report = [&](const std::string &entry, const std::string &why) {
        report_config_value(s.file(), s.line(), key, entry, why, "the entry is ignored");
    };
    while (i < text.size()) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
        if (i >= text.size()) break;
        size_t start = i;
        while (i < text.size() && !isspace(static_cast<unsigned char>(text[i])) && text[i] != '(')
            i++;
        std::string name = text.substr(start, i - start);
        long long count = def;
        // The name is empty only when an entry starts with "(": in "small (3)" the blank ends
        // small, which gets def, and "(3)" is then an entry with no name and is dropped.
        bool bad = name.empty();
        std::string entry = name;
        if (i < text.size() && text[i] == '(') {
            size_t close = text.find(')', i);
            if (close == std::string::npos) {
                report(text.substr(start), "has no closing parenthesis");
                // Without the ")" the end of this entry is unknown, so the scan stops; entries
                // already in out are kept.
                break;
            }
            std::string num = text.substr(i + 1, close - i - 1);
            entry = text.substr(start, close + 1 - start);
            std::string why;
            if (allow_all && strcasecmpx(num.c_str(), "ALL") == 0) {
                count = COUNT_ALL;
            } else if (parse_config_int(num.c_str(), lo, hi, count, why) != CONFIG_INT_OK) {
                report(entry, why.empty() ? "has no count" : why);
                bad = true;
            }
            // Moves on even past a bad entry, or the loop would read the same text again. No blank
            // is needed here: "a(1)b(2)" gives two entries.
            i = close + 1;
        }
        if (bad) continue;
        bool dup = false;
        // Only kept entries are in out, so one refused for its count does not block a later one:
        // "day(x) day(2)" gives day with 2.
        for (auto &e : out)
            if (strcasecmpx(e.name.c_str(), name.c_str()) == 0) dup = true;
        if (dup) {
            report(entry, "names an entry given before");
            continue;
        }
        out.push_back({name, count});
    }
    return out;
}

}  // namespace

// The machine owns p and the current policy is a plain pointer to it, so both are set together
// whenever the policy is replaced.
void cmMachine::setOwnRunpolicy(std::unique_ptr<MzRunpolicy> p) {
    own_runpolicy = std::move(p);
    setCurrentRunpolicy(own_runpolicy.get());
    start_expr_text = "";
}

void cmMachine::readRunpolicy(const ConfigStanza &s) {
    auto p = std::make_unique<MzRunpolicy>(s.get_string("run_policy", "general"));
    p->start_expr = s.get_string("start", "");
    // Absent and negative both mean no limit, held as INT_MAX; an explicit 0 stays 0.
    int max = s.get_int("max_starters", -1);
    p->max_starters = max < 0 ? INT_MAX : max;
    int dmax = s.get_int("max_dstg_starters", -1);
    p->max_dstg_starters = dmax < 0 ? INT_MAX : dmax;
    string mode = s.get_string("machine_mode", "general");
    if (strcasecmpx(mode.data(), "batch") == 0)
        p->machine_mode = MzRunpolicy::MODE_BATCH;
    else if (strcasecmpx(mode.data(), "interactive") == 0)
        p->machine_mode = MzRunpolicy::MODE_INTERACTIVE;
    else if (strcasecmpx(mode.data(), "general") != 0)
        report_config_value(s.file(), s.line(), "machine_mode", mode.data(),
                            "is not general, batch or interactive", "general is used");
    // "small(4) large" gives small 4 slots and large 1. The upper bound INT_MAX keeps the cast to
    // int lossless.
    for (auto &e : parse_named_counts(s, "class", 1, 0, INT_MAX))
        p->runclasses.emplace_back(string(e.name.c_str()), static_cast<int>(e.count));
    setOwnRunpolicy(std::move(p));
    resources.clear();
    // The default -1 lies outside the allowed range, so a name with no amount can be told from an
    // explicit 0, which is valid.
    for (auto &e : parse_named_counts(s, "resources", -1, 0, LLONG_MAX, true)) {
        // Tested before the negative check below, where COUNT_ALL, being -2, would be reported as
        // having no amount.
        if (e.count == COUNT_ALL) {
            if (strcasecmpx(e.name.c_str(), "ConsumableCpus") != 0) {
                report_config_value(s.file(), s.line(), "resources", e.name + "(ALL)",
                                    "ALL is the amount of ConsumableCpus only",
                                    "the entry is ignored");
                continue;
            }
            // All the machine's processors: known once its startd reports.
            MzResource *r = resources.add(string(e.name.c_str()), cpus > 0 ? cpus : 0);
            // This flag lets resetConsumableCpusToAll replace the amount with the processor count
            // the startd reports; without it that method returns at once.
            r->flags |= MzResource::RESOURCE_ALL;
            continue;
        }
        if (e.count < 0) {
            report_config_value(s.file(), s.line(), "resources", e.name, "has no amount",
                                "the entry is ignored");
            continue;
        }
        resources.add(string(e.name.c_str()), static_cast<uint64_t>(e.count));
    }
    readProcessorLayout(s);
    // This local hides the member cpus used above: from here the name means the resource, not the
    // processor count.
    MzResource *cpus = resources.getResource("ConsumableCpus", 0);
    // The amount is 64 bits wide, so it is held to INT_MAX before the cast: 5000000000 becomes
    // 2147483647. Without the resource the count is 0.
    consumable_cpus =
        cpus != nullptr ? static_cast<int>(cpus->initial > INT_MAX ? INT_MAX : cpus->initial) : 0;
}

namespace {

// "0-3,8 4-7": blank-separated groups, each of comma-separated CPU numbers
// or ranges. A group that does not read is reported and left out.
std::vector<BitArray> parse_cpu_groups(const ConfigStanza &s, const char *key, int &highest) {
    std::vector<BitArray> out;
    const char *v = s.value(key);
    if (v == nullptr) return out;
    std::string text(v);
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
        if (i >= text.size()) break;
        size_t start = i;
        while (i < text.size() && !isspace(static_cast<unsigned char>(text[i]))) i++;
        const std::string group = text.substr(start, i - start);
        BitArray cpus;
        bool bad = false;
        size_t p = 0;
        // The test is <= so that a trailing comma yields an empty item: in "0-3," p reaches 4, the
        // size, and the group is refused. For "0-3" p ends at 4, past the size of 3.
        while (p <= group.size() && !bad) {
            size_t comma = group.find(',', p);
            if (comma == std::string::npos) comma = group.size();
            const std::string item = group.substr(p, comma - p);
            const size_t dash = item.find('-');
            long long lo = 0, hi = 0;
            std::string why;
            const std::string a = item.substr(0, dash),
                              b = dash == std::string::npos ? a : item.substr(dash + 1);
            if (item.empty() || parse_config_int(a.c_str(), 0, 4095, lo, why) != CONFIG_INT_OK ||
                parse_config_int(b.c_str(), 0, 4095, hi, why) != CONFIG_INT_OK || hi < lo) {
                bad = true;
                break;
            }
            for (long long c = lo; c <= hi; c++) cpus.set(static_cast<int>(c));
            if (hi > highest) highest = static_cast<int>(hi);
            p = comma + 1;
        }
        if (bad) {
            report_config_value(s.file(), s.line(), key, group, "is not a list of CPU numbers",
                                "the group is ignored");
            continue;
        }
        out.push_back(cpus);
    }
    return out;
}

}  // namespace

void cmMachine::readProcessorLayout(const ConfigStanza &s) {
    const string rset = s.get_string("rset_support", "rset_none");
    const RSetSupportType t = rset_type_from_text(rset.data());
    // RSET_USER_DEFINED is accepted only when the text spells that keyword; other text that maps
    // to it is reported and becomes RSET_NONE.
    if (t == RSET_USER_DEFINED && strcasecmpx(rset.data(), "rset_user_defined") != 0) {
        report_config_value(s.file(), s.line(), "rset_support", rset.data(),
                            "is not a resource-set kind", "rset_none is used");
        rset_support_type = RSET_NONE;
    } else {
        rset_support_type = t;
    }
    const string smt = s.get_string("smt", "not_supported");
    if (strcasecmpx(smt.data(), "yes") == 0 || strcasecmpx(smt.data(), "on") == 0)
        smt_state = SMT_ENABLED;
    else if (strcasecmpx(smt.data(), "no") == 0 || strcasecmpx(smt.data(), "off") == 0)
        smt_state = SMT_DISABLED;
    else if (strcasecmpx(smt.data(), "not_supported") == 0)
        smt_state = SMT_NOT_SUPPORT;
    else {
        report_config_value(s.file(), s.line(), "smt", smt.data(),
                            "is not yes, no or not_supported", "not_supported is used");
        smt_state = SMT_NOT_SUPPORT;
    }
    // Both calls raise the same maximum. With mcms "0-3 4-7" and no cores it ends at 7, so the CPU
    // count below defaults to 8; with no groups at all it stays -1 and the count is 0.
    int highest = -1;
    const std::vector<BitArray> mcms = parse_cpu_groups(s, "mcms", highest);
    const std::vector<BitArray> cores = parse_cpu_groups(s, "processor_cores", highest);
    int n = s.get_int("processor_cpus", -1);
    if (n < 0) n = highest + 1;
    // An explicit processor_cpus of 0 still sets a layout; only with the key absent and no CPU
    // named is the present layout left alone.
    if (n > 0 || s.value("processor_cpus") != nullptr) setProcessorLayout(n, mcms, cores);
}
