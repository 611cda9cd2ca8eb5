/*
 * Turns step records into a table of eight columns, keeping the order of the records. lines()
 * filters and counts the steps, settles the column widths and only then formats heading, separator
 * and rows through line(), with the texts of a row coming from values(). The widths live in the
 * object, so what one call widens stays for the next.
 */
#include "commands/MzqScheddListing.h"

#include "commands/MzqFormat.h"
#include "commands/MzqStateNames.h"
#include "coremz/runtime/Catalog.h"

MzqScheddListing::MzqScheddListing(bool wide)
    : _wide(wide), _cols{{"Id", 768, 17, true},         {"Owner", 769, 9, true},
                         {"Submitted", 770, 11, false}, {"ST", 771, 2, false},
                         {"PRI", 772, 3, false},        {"Class", 773, 8, true},
                         {"Running On", 774, 10, true}, {"Job CPU", 775, 13, false}} {}

std::string MzqScheddListing::jobCpu(const MzqStepRec &s) {
    if (!s.has_usage) return "none recorded";
    const rusage64 &u = s.usage.step_rusage;
    // Both times are summed before the cut to whole seconds: 1.6 s user and 0.7 s system give 2.3,
    // shown as 2, where cutting each first would give 1.
    double seconds = double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec) +
                     double(u.ru_stime.tv_usec) * 0.000001 + double(u.ru_utime.tv_usec) * 0.000001;
    return std_format("%-13.13s", format_time(int64_t(seconds)).c_str());
}

std::vector<std::string> MzqScheddListing::values(const MzqStepRec &s) const {
    int active = 0, idle = 0;
    std::string st = GetStepStatus(s.state, s.flags, 2, &active, &idle, s.preempt_reason);
    MzqListing ids(_wide);
    // The order must match _cols, since line() pairs texts and widths by index.
    return {ids.idString(s, 17, 12, 4),
            s.job ? s.job->owner : "",
            ShortDateString(s.job ? s.job->queue_date : 0),
            st,
            std::to_string(s.user_priority),
            s.class_name,
            MzqListing::runningOn(s, active, idle),
            jobCpu(s)};
}

std::string MzqScheddListing::line(const std::vector<std::string> &v) const {
    std::string out;
    for (int i = 0; i < COLS; i++) {
        if (i) out += ' ';
        out += FitColumn(v[size_t(i)], _cols[i].width);
    }
    return out + "\n";
}

std::string MzqScheddListing::lines(const std::vector<MzqStepRec *> &steps, MzqCounts &counts) {
    std::vector<const MzqStepRec *> listed;
    // A step without a job is dropped before count() sees it, so it is missing from the totals
    // too.
    for (const MzqStepRec *s : steps)
        if (s && s->job && MzqListing::count(*s, counts)) listed.push_back(s);
    if (listed.empty()) return "";
    if (_wide)
        for (const MzqStepRec *s : listed) {
            std::vector<std::string> v = values(*s);
            for (int i = 0; i < COLS; i++)
                if (_cols[i].grows) WidenColumn(_cols[i].width, v[size_t(i)].size());
        }
    std::vector<std::string> heads, seps;
    std::string dash = Catalog::message(14, 783, "-").data();
    // By reference, so that the widened width is still there when line() runs; the dashes are made
    // after widening to span the final width.
    for (Column &c : _cols) {
        std::string h = Catalog::message(14, c.number, c.header).data();
        WidenColumn(c.width, h.size());
        heads.push_back(h);
        std::string sep;
        for (int k = 0, n = c.width < 0 ? -c.width : c.width; k < n; k++) sep += dash;
        seps.push_back(sep);
    }
    std::string out = line(heads) + line(seps);
    for (const MzqStepRec *s : listed) out += line(values(*s));
    return out;
}
