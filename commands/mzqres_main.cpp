// mzqres: lists advance reservations: a table with one row per
// reservation (or per requested occurrence), a long block (-l) or a raw
// "!"-separated line (-r) per reservation, selected by owner, group,
// machine, base partition or id, perhaps narrowed to a time window.
//
//   mzqres { -? | -H | -v | -W | [ -l | -r ] [ -s ] [ [ -u userlist ]
//            [ -g grouplist ] [ -h all | -h hostlist ]
//            [ -B all | -B base_partition_list ] [ -b begin_time ]
//            [ -e end_time ] | -R reservationlist ] }
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "commands/UsageWords.h"
#include "commands/MzqresListing.h"
#include "commands/ReservationCmd.h"
#include "coremz/api/MzQuery.h"
#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Reservation.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"

namespace {

// Turns the command line into a query to the central manager and prints the reservations that come
// back. parseArgs fills a QresArgs and ends the command on bad input; main then completes the ids,
// sets the query's filters, collects the objects and passes them to the mzqres listing code as a
// table, long blocks or raw lines. The helpers that refuse input share the file-wide front
// pointer, which main must set before parsing. Status 1 marks a refused command line or a failed
// query, while an empty result ends with 0.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
// Lacks D_NLS, and the calls differ accordingly: with MSG a set and a message number stand before
// the format, with PLAIN the format follows directly. Swapping the flags without changing the
// arguments would make dprintfx misread them.
const uint64_t PLAIN = D_ALWAYS | D_NOHEADER;
const char *const program = "mzqres";
// Null until main points it at its local front end. usageExit goes through it, so neither that
// function nor badTime may be called earlier.
CmdFrontEnd *front = nullptr;

// The parameter is unused, since the name comes from the file-wide constant. It is there because
// this function is also passed as a callback to the front end and to rescmd::take_names.
void usage(const char *) {
    usage_opening(program);
    // The %0 in the text pairs with the one entry in the list after it, so a further placeholder
    // needs a further entry.
    print_usage_words(
        "-W | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g grouplist ] [ -h all | -h hostlist ] [ -B "
        "all | -B %0 ] [ -b begin_time ] [ -e end_time ] | -R reservationlist ] }\n",
        {{42, 14, " base_partition_list"}});
}

void extended(const char *p) {
    usage(p);
    extended_help_opening(
        " -v  Produces the name of the command, release number, service level,\n     service "
        "level date, and lowest level of the operating system to\n     run this release.");
    // Each entry pairs an option label with its message. The first label is empty because that
    // text already contains -W itself. RESERVATION_ID_PARTS has to stay last, as the -R text
    // before it ends in "where:" and is continued by it.
    print_option_help(
        {{"",
          {1, 73,
           " -W  Specifies that the width of columns in tabular output will be\n     increased to "
           "fit widest entry."}},
         {"-l",
          {52, 1,
           "  Specifies that a long listing be generated for each\n     reservation to be "
           "queried."}},
         {"-r",
          {52, 2,
           "  Specifies raw mode for output. Each reservation will occupy\n     one line with the "
           "output fields separated by an exclamation point(!)."}},
         {"-s",
          {52, 3,
           "  Specifies that short hostnames will be used in the output\n     of machine names."}},
         {"-u userlist\n\n",
          {52, 4,
           "     Specifies a blank-delimited list of users. Reservations\n     to be queried are "
           "owned by one of these users."}},
         {"-g grouplist\n\n",
          {52, 5,
           "     Specifies a blank-delimited list of Mirozen groups.\n     Reservations to be "
           "queried are owned by one of these groups."}},
         {"-h all\n-h hostlist\n\n",
          {52, 6,
           "     Specifies a blank-delimited list of machines or all machines. Reservations\n     "
           "to be queried use one or more of these machines."}},
         {"-B all\n-B base_partition_list\n\n",
          {52, 30,
           "     Specifies all or a blank-delimited list of base partitions\n     in the Zorbane "
           "system. Reservations to be queried use\n     one or more of these base partitions.\n"}},
         {"-b begin_time\n\n",
          {52, 7,
           "     Reservations to be queried are active at or after the\n     specified begin "
           "time.\n     The -b flag can be used in conjunction with the -e flag to query\n     "
           "reservations expected to be active between the begin and end\n     times. The "
           "begin_time should be specified using the format\n     [mm/dd[/[cc]yy] ]HH:MM. Hours "
           "must be specified using a 24-hour\n     clock. If begin_time is not specified, "
           "reservations which begin\n     at any time are considered."}},
         {"-e end_time\n\n",
          {52, 8,
           "     Reservations to be queried are active at or before the\n     specified end "
           "time.\n     The -e flag can be used in conjunction with the -b flag to query\n     "
           "reservations expected to be active between the begin and end\n     times. The "
           "end_time should be specified using the format\n     [mm/dd[/[cc]yy] ]HH:MM. Hours "
           "must be specified using a 24-hour\n     clock. If end_time is not specified, "
           "reservations which end\n     at any time are considered."}},
         {"-R reservationlist\n\n",
          {52, 9,
           "     Specifies a blank-delimited list of reservation IDs to be\n     queried. Input "
           "for "
           "reservation IDs takes the form [host.]rid[.r]\n     where:"}},
         RESERVATION_ID_PARTS});
}

// Being noreturn, this relies on finish() ending the process. Callers put no break or return after
// it, so control coming back would run on into code that expects valid options.
[[noreturn]] void usageExit() {
    usage(program);
    front->finish(1);
}

// The caller picks the message set and number, while the fallback text is the same for each of
// them. The usage text follows the message, and the command ends with status 1.
[[noreturn]] void badTime(int set, int number) {
    dprintfx(MSG, set, number,
             "%1$s: 2512-891  The time must be specified using the format:  "
             "[mm/dd[/[cc]yy] ]HH:MM.\n",
             program);
    usageExit();
}

// Takes one or two words, so that a date and a time may be given unquoted: 10:30 is one word,
// 12/24 10:30 is two. No word at all is reported as a bad time, whereas three or more bring up the
// usage text.
int64_t takeTime(MzGetOpt &opts) {
    rescmd::Words w = rescmd::take_list(opts);
    if (w.words.empty()) badTime(43, 30);
    if (w.words.size() > 2) usageExit();
    std::string text = rescmd::joined(w.words);
    int64_t t = cvt_dateTime_to_utc(text.c_str(), program);
    // A negative result from the conversion marks text that is no valid time, so the value
    // returned is zero or more.
    if (t < 0) badTime(43, 30);
    return t;
}

void noReservations() {
    dprintfx(MSG, 52, 29, "%1$s: There is currently no reservation status to report.\n", program);
}

// What the command line asks for.
struct QresArgs {
    mzqres::Options o;
    // These record that an option was given, apart from what its list holds. main chooses the
    // query filters by them.
    bool seen_u = false, seen_g = false, seen_h = false, seen_B = false, seen_l = false,
         seen_r = false;
    Vector<string> users, groups, hosts, partitions;
    // The ids as typed, without empty words. main completes them with host and ending later.
    std::vector<std::string> ids;

    QresArgs() : users(0, 5), groups(0, 5), hosts(0, 5), partitions(0, 5) {}
};

// The options and the checks between them; a usage error ends the command.
void parseArgs(CmdFrontEnd &fe, int argc, char **argv, QresArgs &a) {
    MzGetOpt opts(argc, argv, "lrsu*g*h*b*e*R*B*W");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        switch (c) {
            case 'l':
            case 'r': {
                // The long and the raw form exclude each other.
                bool is_long = c == 'l';
                // The bits can be or-ed because a mix of both forms ends the command just below.
                // What leaves parseArgs is 0 for the table, 2 for long or 4 for raw, and a
                // repeated -l stays 2.
                a.o.query_mode |= is_long ? 2 : 4;
                if (is_long ? a.seen_r : a.seen_l) {
                    dprintfx(MSG, 1, 35,
                             "%1$s: 2512-038 The %2$s option and the %3$s option are not "
                             "compatible.\n",
                             program, is_long ? "-l" : "-r", is_long ? "-r" : "-l");
                    usageExit();
                }
                (is_long ? a.seen_l : a.seen_r) = true;
                break;
            }
            case 's':
                a.o.s = true;
                break;
            case 'W':
                a.o.W = true;
                break;
            case 'b':
                a.o.b = true;
                a.o.begin = takeTime(opts);
                break;
            case 'e':
                a.o.e = true;
                a.o.end = takeTime(opts);
                break;
            case 'u': {
                // The list is assigned and not appended, so a repeated -u replaces the earlier
                // names. The same holds for -g, -h and -B.
                a.users = rescmd::take_names(fe, opts, program, usage,
                                             {rescmd::no_userlist, rescmd::user_list_errors});
                a.seen_u = true;
                break;
            }
            case 'g': {
                a.groups = rescmd::take_names(fe, opts, program, usage, rescmd::group_list("-g"));
                a.seen_g = true;
                break;
            }
            case 'h':
            case 'B': {
                bool host = c == 'h';
                (host ? a.hosts : a.partitions) = rescmd::take_names(
                    fe, opts, program, usage,
                    host ? rescmd::ListRefusals{rescmd::no_hostlist, rescmd::host_list_errors}
                         : rescmd::ListRefusals{rescmd::no_partition_list,
                                                rescmd::partition_list_errors});
                (host ? a.seen_h : a.seen_B) = true;
                // Tested after either option has been noted, so the order in which -h and -B are
                // given does not matter.
                if (a.seen_h && a.seen_B) {
                    rescmd::not_compatible(program, "-B", "-h");
                    usageExit();
                }
                break;
            }
            case 'R': {
                rescmd::Words w = rescmd::take_list(opts);
                if (w.words.empty()) {
                    rescmd::no_value_a(program, "reservationlist", "-R");
                    usageExit();
                }
                // There were words here, but none of them is a name, as with -R "". That gets the
                // message about bad ids instead of the one about a missing value.
                if (!w.any_name()) {
                    dprintfx(MSG, 14, 642,
                             "%1$s: 2512-252 Encountered one or more errors while processing "
                             "the list of reservation IDs.\n",
                             program);
                    fe.finish(1);
                }
                // Starts afresh, so with -R 1 -R 2 just 2 remains. Empty words among real ones are
                // dropped silently.
                a.ids.clear();
                for (const std::string &id : w.words)
                    if (!id.empty()) a.ids.push_back(id);
                a.o.R = true;
                break;
            }
            default:
                usageExit();
        }
    }
    // This command takes no plain operands, so a stray word after the options is refused.
    if (!opts.operands().empty()) usageExit();
    // These checks wait until the loop is over because options may come in any order: -e can
    // follow -R and -b.
    if (a.o.R) {
        // Together with -R a begin time needs an end time, and main later relies on this when it
        // tests o.e alone.
        if (a.o.b && !a.o.e) badTime(49, 4);
        // The window must have a length: -b 10:00 -e 10:00 is refused, while an end of 10:01 on
        // the same day passes.
        if (a.o.b && a.o.e && a.o.end <= a.o.begin) badTime(49, 4);
        // An id that already names one occurrence cannot be combined with a time window. One such
        // id is enough to end the command, even if the others are fine.
        if (a.o.b || a.o.e)
            for (const std::string &id : a.ids)
                if (parseReservationIdType(id.c_str()) == RESERVATION_ID_OCCURRENCE) {
                    dprintfx(MSG, 14, 642,
                             "%1$s: 2512-252 Encountered one or more errors while processing "
                             "the list of reservation IDs.\n",
                             program);
                    fe.finish(1);
                }
        if (a.seen_u || a.seen_g || a.seen_h || a.seen_B) {
            rescmd::not_compatible(program, "-R", "-u, -g, -h, -B, -b, -e");
            usageExit();
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    // Must come before parseArgs, whose error paths use this pointer. fe lives until main ends, so
    // the pointer stays valid throughout.
    front = &fe;
    fe.openWithConfiguration(argc, argv, usage, extended);

    QresArgs a;
    parseArgs(fe, argc, argv, a);
    // A non-const reference, unlike the aliases below, because main still changes query_mode and
    // zorbane before the listing is made.
    mzqres::Options &o = a.o;
    const bool seen_u = a.seen_u, seen_g = a.seen_g, seen_h = a.seen_h, seen_B = a.seen_B;
    const Vector<string> &users = a.users, &groups = a.groups, &hosts = a.hosts,
                         &partitions = a.partitions;
    const std::vector<std::string> &ids = a.ids;

    const std::string local_host = fe.process()->hostName().data();
    std::vector<std::string> requested;  // full ids, with their occurrence
    Vector<string> query_ids(0, 5);
    for (const std::string &id : ids) {
        string full(id.c_str());
        int occurrence = -1;
        // One id that cannot be completed ends the command before a query is made, so no partial
        // list is shown.
        if (formFullRid(full, string(local_host.c_str()), &occurrence) < 0) {
            dprintfx(MSG, 43, 25,
                     "%1$s: 2512-870 Encountered one or more errors while processing the list of "
                     "reservation IDs.\n",
                     program);
            fe.finish(1);
        }
        // Two lists grow side by side: requested keeps the occurrence for pairing with the
        // results, while query_ids gets the id with the occurrence cut off, which is what the
        // query is given.
        requested.push_back(full.data());
        query_ids.insert(cut_occurrence_id(full));
    }
    // unique removes neighbours only, hence the sort first. With local host h, the words 1 and
    // h.1.r both become h.1.r and are kept once. The order is that of text, so h.10.r comes before
    // h.2.r.
    std::sort(requested.begin(), requested.end());
    requested.erase(std::unique(requested.begin(), requested.end()), requested.end());

    void *query = mz_query(RESERVATIONS);
    if (query == nullptr) InternalErrors();
    // Builds the null-terminated array of char pointers that mz_set_request takes. The pointers
    // lead into keep, which must outlive their use and must not be changed meanwhile.
    auto words_of = [](const Vector<string> &v, std::vector<std::string> &keep) {
        keep.clear();
        for (int i = 0; i < v.size(); i++) keep.push_back(v[i].data());
        // The pointers are taken in a second loop on purpose. A push_back may move the strings to
        // new storage, and pointers to short strings taken before that would then dangle.
        std::vector<char *> out;
        for (std::string &s : keep) out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    };
    // One store for each list, declared outside the branches so that the strings outlast the
    // blocks that use them.
    std::vector<std::string> k1, k2, k3;
    if (seen_B) {
        // Every reservation is asked for; those using a listed base
        // partition are kept below.
        mz_set_request(query, QUERY_ALL, nullptr, ALL_DATA);
    } else if (!o.R && !seen_u && !seen_g && !seen_h) {
        mz_set_request(query, QUERY_ALL, nullptr, ALL_DATA);
    } else if (!o.R) {
        // The filters are separate requests on the same query, so -u, -g and -h can be given
        // together. Each uses its own store, because refilling a shared one would invalidate the
        // strings of the request before.
        if (seen_u) {
            std::vector<char *> w = words_of(users, k1);
            mz_set_request(query, QUERY_USER, w.data(), ALL_DATA);
        }
        if (seen_g) {
            std::vector<char *> w = words_of(groups, k2);
            mz_set_request(query, QUERY_GROUP, w.data(), ALL_DATA);
        }
        if (seen_h) {
            std::vector<char *> w = words_of(hosts, k3);
            mz_set_request(query, QUERY_HOST, w.data(), ALL_DATA);
        }
    } else {
        // parseArgs has refused -R together with -u, -g, -h or -B, so the ids are the sole filter
        // here.
        std::vector<char *> w = words_of(query_ids, k1);
        mz_set_request(query, QUERY_RESERVATION_ID, w.data(), ALL_DATA);
    }

    int count = 0, error = 0;
    std::vector<const Reservation *> objects;
    // mz_get_objs runs the query and gives the first object, and mz_next_obj gives each further
    // one until null. The continue statements in the body still go through mz_next_obj.
    for (void *obj = mz_get_objs(query, MZ_CM, nullptr, &count, &error); obj != nullptr;
         obj = mz_next_obj(query)) {
        // A void pointer carries no type, so it is first turned back into an Element, and the
        // dynamic cast then gives null for an object that is no Reservation.
        Reservation *r = dynamic_cast<Reservation *>(static_cast<Element *>(obj));
        if (r == nullptr) continue;
        // The user, group and host lists are passed empty, which leaves the base partitions as the
        // one criterion given.
        if (seen_B && !r->selectReservation(Vector<string>(0, 5), Vector<string>(0, 5),
                                            Vector<string>(0, 5), partitions))
            continue;
        objects.push_back(r);
    }
    // Tested before the empty list is, as otherwise a lost connection would be reported as having
    // no reservations. MZQ_NONE_MATCHED is left out because a query that matches nothing is an
    // ordinary result.
    if (error < 0 && error != MZQ_NONE_MATCHED) {
        dprintfx(MSG, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on "
                 "host %3$s.\n",
                 program, "Miroz_negotiator", fe.process()->cmHostName().data());
        fe.finish(1);
    }
    // Also reached when objects did arrive but none of them uses a partition listed with -B.
    if (objects.empty()) {
        noReservations();
        mz_free_objs(query);
        mz_deallocate(query);
        fe.finish(0);
    }

    // Listed ids with a time window are shown in the long form, whatever form was chosen before.
    // Testing o.e suffices, since -b with -R was refused unless -e came with it.
    if (o.R && o.e) o.query_mode = 2;
    // Zorbane support is the configuration's, as for mzstatus.
    if (MzConfig *config = MzConfig::current())
        o.zorbane = config->param_bool("ZORBANE_ENABLED", false);
    // The objects were queried without occurrences, so the requested ids, which still have them,
    // are brought together with the results here.
    std::vector<mzqres::Listed> listed =
        mzqres::pair_requested(objects, requested, o.R, local_host);
    std::string out;
    if (o.query_mode == 2 || o.query_mode == 4) {
        int shown = 0;
        for (const mzqres::Listed &l : listed) {
            std::string text = o.query_mode == 2 ? mzqres::long_form(l, o) : mzqres::raw_form(l, o);
            // A form may come back empty for an entry. Counting just the non-empty ones lets the
            // message about nothing to report appear in place of blank output.
            if (!text.empty()) shown++;
            out += text;
        }
        if (shown == 0) {
            noReservations();
        } else {
            // The text is passed as an argument and not as the format, so a percent sign in a name
            // or other field is printed as it stands.
            dprintfx(PLAIN, "%s", out.c_str());
        }
    } else {
        mzqres::Table table(o);
        // Gathering comes before any printing, because with -W the columns are widened to fit the
        // widest entry and the header must agree with the rows.
        for (const mzqres::Listed &l : listed) table.gather(l);
        // Just with -R does an empty table turn into the message. Otherwise the header and
        // separator are printed even when no row was gathered.
        if (o.R && table.rows() == 0) {
            noReservations();
        } else {
            dprintfx(PLAIN, "%s", table.header().c_str());
            dprintfx(PLAIN, "%s", table.separator().c_str());
            dprintfx(PLAIN, "%s", table.body().c_str());
        }
    }
    // Negative codes other than MZQ_NONE_MATCHED have already ended the command, so this handles a
    // positive code that came along with usable objects. The pointer returned by mz_error is owned
    // here and is freed at once.
    if (error > 0) {
        MzError *none = nullptr;
        free(mz_error(&none, 1));
    }
    // Comes after the output, since the listing was built from pointers to objects that belong to
    // this query. The objects are released first and the query itself after them.
    mz_free_objs(query);
    mz_deallocate(query);
    fe.finish(0);
}
