/*
 * Turns the records of one query answer into text on a path picked by format and kind, and adds
 * each answer's counts to _run. Job command files and the standard tables return early from
 * display(). The long, raw, custom and preemption output shares two passes, since a table's widths
 * must be known before its heading. scheddSummary() reads _run, so it belongs after the last
 * display() call.
 */
#include "commands/MzqJobInfo.h"

#include "commands/MzqCustomListing.h"
#include "commands/MzqFormat.h"
#include "commands/MzqLongListing.h"
#include "commands/MzqPreemptListing.h"
#include "commands/MzqScheddListing.h"
#include "commands/MzqTesselStat.h"
#include "coremz/runtime/debug.h"

namespace {

std::string noStatus() {
    return mzqMsg(14, 3, "%1$s: There is currently no job status to report.\n", dprintf_command());
}

}  // namespace

std::string MzqJobInfo::display(const MzqRecords &recs) {
    std::string out;
    MzqCounts counts;
    if (_format == FORMAT_JCF) {
        for (const MzqJobRec *j : recs.jobs()) {
            counts.total++;
            out += DisplayUsersJCF(j->job);
        }
        _run.add(counts);
        return out;
    }
    if (_format == FORMAT_STANDARD && _kind == KIND_SCHEDD) {
        MzqScheddListing listing(_wide);
        out = listing.lines(recs.steps(), counts);
        _run.add(counts);
        return out;
    }
    if (_format == FORMAT_STANDARD && _kind != KIND_PREEMPT) {
        MzqListing listing(_wide, _kind == KIND_ZORBANE);
        out = listing.standard(recs.steps(), counts);
        _run.add(counts);
        if (out.empty()) return _kind == KIND_SCHEDD ? "" : noStatus();
        if (_kind != KIND_SCHEDD) out += "\n" + MzqListing::summary(counts, _query_all);
        return out;
    }
    // First pass: count, print what prints at once, measure for -W.
    std::vector<const MzqStepRec *> listed;
    MzqLongListing long_listing(_kind == KIND_SCHEDD ? MzqLongListing::KIND_SCHEDD : _kind, false);
    MzqCustomListing custom(_categories, _wide);
    for (const MzqStepRec *s : recs.steps()) {
        // count() filters as well as counts: a step in an unlisted state stays out of listed, so
        // the second pass sees the same steps as the first.
        if (s == nullptr || s->job == nullptr || !MzqListing::count(*s, counts)) continue;
        listed.push_back(s);
        if (_format == FORMAT_LONG) out += long_listing.step(s);
        if (_format == FORMAT_RAW) out += custom.raw(s);
        // Under -W the widths come from the values, so each listed step is measured before
        // header() runs.
        if (_format == FORMAT_CUSTOM && _wide) custom.measure(s);
    }
    // Second pass: the tables.
    if (_kind == KIND_PREEMPT) {
        MzqListing ids(_wide);
        for (const MzqStepRec *s : listed) {
            MzqPreemptListing p;
            out += ids.idString(*s, 24, 18, 5) + ":\n";
            out += p.header();
            out += p.separator();
            out += p.history(s);
        }
    } else if (_format == FORMAT_CUSTOM && !listed.empty()) {
        out += custom.header();
        out += custom.separator();
        for (const MzqStepRec *s : listed) out += custom.line(s);
    }
    _run.add(counts);
    if (_format != FORMAT_RAW && _kind != KIND_SCHEDD)
        out += "\n" + MzqListing::summary(counts, _query_all);
    return out;
}

std::string MzqJobInfo::scheddSummary() const {
    // Under FORMAT_JCF total counts jobs, and this test comes first, so an empty -d query still
    // gets the message.
    if (_run.total <= 0) return noStatus();
    if (_format == FORMAT_JCF) return "";
    return "\n" + MzqListing::summary(_run, _query_all);
}
