// mzfs: the fair-share allocation and use of users and groups; for an
// administrator also the save (-s), reset (-r) and restore (-r file) of the
// central manager's fair-share history. The central manager decides who
// may do what, from the connection's identity, and where its save files
// are; the command reports its answer.
//
//   mzfs [ -? | -H | -v | -s savedir | -r [savedfile] | [-u userlist] [-g grouplist] ]
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzFsFormat.h"
#include "commands/MzGetOpt.h"
#include "commands/ReservationCmd.h"
#include "commands/MzqFormat.h"
#include "coremz/api/MzFairShare.h"
#include "coremz/api/MzQuery.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const uint64_t PLAIN = D_ALWAYS | D_NOHEADER;
const char *cmdName = "mzfs";

void short_usage() {
    dprintfx(MSG, 1, 46, "Usage: %1$s", cmdName);
    static const struct {
        int number;
        const char *text;
    } pieces[] = {{47, " ["},       {53, " -?"}, {52, " |"},  {51, " -H"},
                  {52, " |"},       {54, " -v"}, {52, " |"},  {56, " -s"},
                  {75, " savedir"}, {52, " |"},  {97, " -r"}, {76, " [savedfile]"},
                  {52, " |"},       {47, " ["},  {99, " -u"}, {111, " userlist"},
                  {48, " ]"},       {47, " ["},  {90, " -g"}, {112, " grouplist"},
                  {48, " ]"},       {48, " ]"}};
    for (const auto &p : pieces) dprintfx(MSG, 1, p.number, "%s", p.text);
    dprintfx(PLAIN, "\n");
}

[[noreturn]] void usage(CmdFrontEnd &fe, int status) {
    short_usage();
    fe.finish(status);
}

void extended_usage() {
    short_usage();
    extended_help_opening(
        " -v  Displays the name of the command, release number, service level,\n     service "
        "level date, and lowest level of the operating system to\n     run this release.");
    // Each option's paragraph: its letter and value pieces of set 1, then
    // its text between empty lines.
    struct Piece {
        int number;
        const char *text;
    };
    static const struct {
        Piece letter, value;
        UsageText text;
    } paragraphs[] = {
        {{56, " -s"},
         {75, " savedir"},
         {57, 1,
          "     Saves a snapshot of the historic CPU data in the specified directory.\n     The "
          "central manager must be able to write to the savedir directory.\n     The "
          "directory does not need to be accessible on the node where the\n     command is "
          "issued."}},
        {{97, " -r"},
         {76, " [savedfile]"},
         {57, 2,
          "     Resets fair share scheduling by either clearing all historic CPU data,\n     or "
          "restoring fair share scheduling to a state corresponding to a file\n     "
          "previously saved by the mzfs -s command. The savedfile file must be\n     "
          "readable by the central manager. A full path name should be specified\n     for "
          "the file. The file does not need to be accessible on the node where\n     the "
          "command is issued."}},
        {{99, " -u"},
         {111, " userlist"},
         {57, 3,
          "     Is a blank-delimited list of users. Fair share allocation and\n     utilization "
          "information for these users will be displayed."}},
        {{90, " -g"},
         {112, " grouplist"},
         {57, 4,
          "     Is a blank-delimited list of Mirozen groups. Fair share allocation\n     and "
          "utilization information for these groups will be displayed."}},
    };
    for (const auto &p : paragraphs) {
        dprintfx(MSG, 1, p.letter.number, "%s", p.letter.text);
        dprintfx(MSG, 1, p.value.number, "%s", p.value.text);
        print_usage_texts({USAGE_BREAK, p.text, USAGE_BREAK});
    }
}

void free_strings(char **list) { free_list(list); }

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(cmdName, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv);
    char **users = nullptr, **groups = nullptr;
    int user_count = 0, group_count = 0;
    bool u_given = false, g_given = false, s_given = false, r_given = false;
    MZ_FAIR_SHARE_PARMS parms = {0, nullptr, nullptr};
    std::string savedir, savedfile;
    // -r takes an optional value: the next word when it is no option.
    MzGetOpt opts(argc, argv, "?Hvs:r*u*g*");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        switch (c) {
            case '?':
                usage(fe, 0);
            case 'H':
                extended_usage();
                fe.finish(0);
            case 'v':
                CmdFrontEnd::versionLine(cmdName);
                fe.finish(0);
            case 'u':
            case 'g': {
                if (s_given || r_given) usage(fe, 1);
                bool user = c == 'u';
                (user ? u_given : g_given) = true;
                char **cursor = opts.listCursor();
                if (cursor == nullptr || *cursor == nullptr || **cursor == '-') {
                    if (user)
                        rescmd::no_userlist(cmdName);
                    else
                        rescmd::no_value_plain(cmdName, "grouplist", "-g");
                    usage(fe, 1);
                }
                char **&list = user ? users : groups;
                int &count = user ? user_count : group_count;
                free_strings(list);
                list = GetStrings2(&cursor, &count);
                opts.resume(cursor);
                if (count < 1) {
                    (user ? rescmd::user_list_errors : rescmd::group_list_errors)(cmdName);
                    fe.finish(1);
                }
                break;
            }
            case 's':
                if (u_given || g_given || r_given || s_given) usage(fe, 1);
                s_given = true;
                parms.operation = 1;
                savedir = opts.value();
                break;
            case 'r': {
                if (u_given || g_given || s_given || r_given) usage(fe, 1);
                r_given = true;
                parms.operation = 0;
                char **cursor = opts.listCursor();
                if (cursor != nullptr && *cursor != nullptr && **cursor != '-') {
                    savedfile = *cursor;
                    cursor++;
                }
                opts.resume(cursor);
                break;
            }
            default:
                usage(fe, 1);
        }
    }
    if (!opts.operands().empty()) usage(fe, 1);

    if (s_given || r_given) {
        if (s_given) parms.savedir = const_cast<char *>(savedir.c_str());
        if (!savedfile.empty()) parms.savedfile = const_cast<char *>(savedfile.c_str());
        MzError *error = nullptr;
        fe.setDefault(CmdFrontEnd::QUIET);
        int rc = mz_fair_share(340, &error, &parms);
        fe.setDefault(CmdFrontEnd::OUTPUT);
        if (rc != 0) {
            free(mz_error(&error, 1));
            if (rc == -43 || rc == -42 || rc == -38)
                dprintfx(MSG, 1, 155, "%1$s: Check the %2$s log for more information.\n", cmdName,
                         "central manager");
            fe.finish(1);
        }
        if (s_given) {
            free(mz_error(&error, 1));
        } else {
            delete error;
            dprintfx(MSG, 1, 78, "%1$s: request has been sent to Mirozen.\n", cmdName);
        }
        fe.finish(0);
    }

    void *query = mz_query(10);
    if (query == nullptr) InternalErrors();
    int rc = u_given   ? mz_set_request(query, 8, users, 0)
             : g_given ? mz_set_request(query, 16, groups, 0)
                       : mz_set_request(query, 1, nullptr, 0);
    if (u_given && g_given && rc == 0) rc = mz_set_request(query, 16, groups, 0);
    if (rc != 0) {
        free(mz_error(nullptr, 1));
        InternalErrors();
    }
    int obj_count = 0, err_code = 0;
    fe.setDefault(CmdFrontEnd::QUIET);
    void *fs = mz_get_objs(query, 2, nullptr, &obj_count, &err_code);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    free_strings(users);
    free_strings(groups);
    if (err_code != 0) {
        delete MzError::takePending();
        switch (err_code) {
            case -40:
                dprintfx(MSG, 1, 153,
                         "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n",
                         cmdName);
                break;
            case -39:
                dprintfx(MSG, 1, 80,
                         "%1$s: The scheduler in use does not support this function. This "
                         "function is only available under the \"%2$s\" scheduler.\n",
                         cmdName, "BACKFILL");
                break;
            case -41:
                dprintfx(MSG, 1, 23,
                         "%1$s: 2512-025 Only the Mirozen administrator is permitted to issue "
                         "this command.\n",
                         cmdName);
                break;
            default:
                dprintfx(MSG, 1, 38, "%1$s: 2512-041 Failed to connect to Mirozen.\n", cmdName);
        }
        fe.finish(1);
    }
    if (obj_count != 1 || fs == nullptr) {
        mz_free_objs(query);
        mz_deallocate(query);
        fe.finish(0);
    }
    FairShareListing listing;
    mz_get_data(fs, 4900, &listing.now);
    mz_get_data(fs, 4901, &listing.total_shares);
    mz_get_data(fs, 4902, &listing.interval);
    int n = 0;
    mz_get_data(fs, 4903, &n);
    char **names = nullptr;
    int *types = nullptr, *allocated = nullptr, *used = nullptr, *used_zb = nullptr;
    mz_get_data(fs, 4904, &names);
    mz_get_data(fs, 4905, &types);
    mz_get_data(fs, 4906, &allocated);
    mz_get_data(fs, 4907, &used);
    mz_get_data(fs, 4908, &used_zb);
    for (int i = 0; i < n && names != nullptr && names[i] != nullptr; i++)
        listing.entries.push_back({names[i], types ? types[i] : 0, allocated ? allocated[i] : 0,
                                   used ? used[i] : 0, used_zb ? used_zb[i] : 0});
    free_list(names);
    free(types);
    free(allocated);
    free(used);
    free(used_zb);
    listing.zorbane = fair_share_zorbane_column();
    dprintfx(PLAIN, "%s", listing.text().c_str());
    mz_free_objs(query);
    mz_deallocate(query);
    fe.finish(0);
}
