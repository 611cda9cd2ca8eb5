/*
 * Turns class data into the text of a class query: a table with one row a class, a long block of
 * labelled lines, and closing notes on constrained slot counts. The table works on a shared
 * ClassColumns: defaults are set first, a measuring pass over the rows in mode 8 fits the columns,
 * the header is made next and may resize them again, and the rows are printed last. The long block
 * needs no such state and reads its values by field number through mz_get_data. Wording goes
 * through message catalog lookups that carry a default text.
 */
#include "commands/MzClassFormat.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "commands/MzqFormat.h"
#include "coremz/api/MzQuery.h"
#include "coremz/runtime/Nls.h"

namespace {

// The largest signed 32-bit value; cpu_text shows this and anything above it as unlimited.
const int UNLIMITED_SECONDS = 2147483647;

// Lays text out in the column r describes. A right of 1 is passed for the CPU and slot columns, 0
// for the name and description.
std::string piece(DISPLAY_RECORD &r, const std::string &text, int right) {
    string out;
    print_with_width(out, &r, text.c_str(), right);
    return out.data();
}

// Both special cases are tested before formatting: -1 gives "undefined", 2147483647 gives
// "unlimited", and 2147483646 is still formatted as a time.
std::string cpu_text(int64_t seconds) {
    if (seconds < 0) return "undefined";
    if (seconds >= UNLIMITED_SECONDS) return "unlimited";
    return format_time(seconds);
}

// Without wide, 10000 becomes "9999+", which keeps to the 5 characters of the default slot
// columns; with wide it stays "10000". A negative count shows as "0" either way.
std::string slots_text(int slots, bool wide) {
    if (slots < 0) return "0";
    if (!wide && slots > 9999) return "9999+";
    return std::to_string(slots);
}

std::string quoted_join(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); i++) {
        if (i > 0) out += ", ";
        out += "\"" + names[i] + "\"";
    }
    return out;
}

// mz_get_data readers: the value or the fallback when the object has none.
std::string get_text(void *obj, int field) {
    char *v = nullptr;
    mz_get_data(obj, field, &v);
    // The text is copied before v is freed, since the caller of mz_get_data owns it. A null v
    // becomes an empty string, and freeing null does nothing.
    std::string out = v != nullptr ? v : "";
    free(v);
    return out;
}

int get_int(void *obj, int field) {
    // The start value is the fallback, so a missing field and a stored 0 look the same to callers.
    int v = 0;
    mz_get_data(obj, field, &v);
    return v;
}

int64_t get_long(void *obj, int field) {
    // Falls back to -1, not 0 as get_int does, so a missing amount or limit reaches the formatters
    // as a negative number.
    int64_t v = -1;
    mz_get_data(obj, field, &v);
    return v;
}

std::string get_list(void *obj, int field) {
    char **list = nullptr;
    mz_get_data(obj, field, &list);
    // The names are joined into a new string before the list is freed; a list left null gives an
    // empty string.
    std::string out = strings_to_string(list);
    free_list(list);
    return out;
}

// Walks a list held by obj: first fetches the opening element and next each later one. Every
// element adds "name(amount) ", so a resource "cpus" of 4 gives "cpus(4) " with its trailing
// blank, and no elements give an empty string.
std::string resources_text(void *obj, int first, int next) {
    std::string out;
    void *r = nullptr;
    mz_get_data(obj, first, &r);
    while (r != nullptr) {
        std::string name = get_text(r, 3000);
        int64_t amount = get_long(r, 3002);
        out += name + "(";
        // These three names, compared without regard to case, have their amounts shortened as byte
        // sizes; other amounts print as plain numbers.
        if (strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
            strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
            strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0) {
            string b;
            out += AbbreviatedByteFormat3(b, amount).data();
        } else {
            out += std::to_string(amount);
        }
        out += ") ";
        // Cleared before the call so that a fetch that sets nothing ends the loop instead of
        // handling the same element again. The next element is asked of obj, not of r.
        r = nullptr;
        mz_get_data(obj, next, &r);
    }
    return out;
}

// The shape shared by the limit formatters, which write into the string they are given; it lets
// the table in ClassLongBlock name one for each limit.
typedef string &(*LimitFormat)(string &, int64_t);

// A limit takes two neighbouring fields, so only the first is passed: 3716 reads 3716 and 3717.
// Each value gets its own string, as both are needed at once for the joined text.
std::string limit_pair(void *obj, int hard, LimitFormat format) {
    string a, b;
    format(a, get_long(obj, hard));
    format(b, get_long(obj, hard + 1));
    return std::string(a.data()) + ", " + b.data();
}

// Takes the value as text only, so callers convert numbers first. The format is the default for
// message number in set 7 and must keep its single %1$s.
std::string key_line(int number, const char *format, const std::string &value) {
    return mzqMsg(7, number, format, value.c_str());
}

}  // namespace

// Records 0 to 5 are the first header line and 6 to 11 the second, so records i and i + 6 describe
// the same column. ClassTableHeader relies on this layout.
void ClassColumns::init_default_disp_recs() {
    static const struct {
        const char *header;
        int number, width;
    } defaults[12] = {{"Name", 64, 15}, {"MaxJobCPU", 65, 14},  {"MaxProcCPU", 67, 14},
                      {"Free", 69, 5},  {"Max", 71, 5},         {"Description", 73, -21},
                      {" ", 74, 15},    {"d+hh:mm:ss", 66, 14}, {"d+hh:mm:ss", 68, 14},
                      {"Slots", 70, 5}, {"Slots", 72, 5},       {" ", 74, -21}};
    for (int i = 0; i < 12; i++)
        set_disp_rec(&recs[i], defaults[i].header, 7, defaults[i].number, defaults[i].width);
}

// The closing quote is dropped only when there was an opening one: "abc" in quotes becomes abc,
// while abc followed by a lone quote is unchanged. A single quote alone gives an empty string.
std::string RemoveQuotes(const char *text) {
    if (text == nullptr) return "";
    if (text[0] != '"') return text;
    std::string out(text + 1);
    if (!out.empty() && out.back() == '"') out.pop_back();
    return out;
}

std::string pad_class_user_name(const char *name, int width) {
    const std::string n = name != nullptr ? name : "";
    // The 5 is the length of "User ". For "ann" and width 20 this leaves 12 blanks, and 12 + 5 + 3
    // fills the width; a name longer than 15 characters gets no blanks and is cut at the end.
    int blanks = width - 5 - int(n.size());
    std::string out = (blanks > 0 ? std::string(size_t(blanks), ' ') : std::string()) + "User " + n;
    if (width >= 0 && out.size() > size_t(width)) out.resize(size_t(width));
    return out;
}

// The list ends at a null pointer, and a null list counts as empty. Each name is followed by a
// blank, so "a" and "b" give "a b " with one at the end.
std::string strings_to_string(char **list) {
    std::string out;
    for (char **p = list; p != nullptr && *p != nullptr; p++) {
        out += *p;
        out += " ";
    }
    return out;
}

// Mode 8 only fits the columns to this class and returns an empty string; other modes return the
// row, without a newline. Both passes need the same wide setting, because texts are shortened
// before they are measured.
std::string FormatClassShortRecord(ClassColumns &cols, int mode, bool wide, const char *name,
                                   int64_t job_cpu, int64_t proc_cpu, int free_slots, int max_slots,
                                   const char *description) {
    std::string n = name != nullptr ? name : "";
    std::string d = description != nullptr ? description : "";
    if (!wide) {
        // A name of 16 characters or more keeps its first 14 plus "-", 15 in all, the default
        // width of the name column.
        if (n.size() > 15) n = n.substr(0, 14) + "-";
        if (d.size() > 256) d = d.substr(0, 255) + "-";
    }
    // Runs after the shortening, which cannot touch this 10-character name, and before the
    // measuring, so the column has room for the star.
    if (n == "data_stage") n = "*" + n;
    const std::string job = cpu_text(job_cpu), proc = cpu_text(proc_cpu);
    const std::string fr = slots_text(free_slots, wide), mx = slots_text(max_slots, wide);
    // The two CPU columns are not measured and keep the width they already have.
    if (mode == 8) {
        resize_disp_rec(&cols.recs[0], n.c_str());
        resize_disp_rec(&cols.recs[3], fr.c_str());
        resize_disp_rec(&cols.recs[4], mx.c_str());
        resize_disp_rec(&cols.recs[5], d.c_str());
        return "";
    }
    return piece(cols.recs[0], n, 0) + " " + piece(cols.recs[1], job, 1) + " " +
           piece(cols.recs[2], proc, 1) + " " + piece(cols.recs[3], fr, 1) + " " +
           piece(cols.recs[4], mx, 1) + " " + piece(cols.recs[5], d, 0);
}

std::string ClassTableHeader(ClassColumns &cols) {
    // The second header line starts from the widths the measuring pass left on the first, so that
    // pass has to come before this call.
    for (int i = 0; i < 6; i++) cols.recs[i + 6].width = cols.recs[i].width;
    std::string out;
    for (int line = 0; line < 2; line++) {
        std::string text;
        for (int i = line * 6; i < line * 6 + 6; i++) {
            DISPLAY_RECORD &r = cols.recs[i];
            std::string head = mzcatgets(r.catalog_set, r.catalog_number, r.header);
            // The heading comes from the catalog and may be longer than the default text, so the
            // record is fitted to it before it is printed.
            resize_disp_rec(&r, head.c_str());
            const int col = i % 6;
            if (col > 0) text += " ";
            text += piece(r, head, col == 0 || col == 5 ? 0 : 1);
        }
        out += mzqMsg(7, 11, "%1$s\n", text.c_str());
    }
    // Made after the loop, so the dashes follow the widths of records 0 to 5 as the headings left
    // them; rows printed later use the same widths.
    const std::string dash = mzcatgets(7, 75, "-");
    std::string sep;
    for (int i = 0; i < 6; i++) {
        string s;
        print_separator(s, &cols.recs[i], dash.c_str());
        if (i > 0) sep += " ";
        sep += s.data();
    }
    out += mzqMsg(7, 11, "%1$s\n", sep.c_str());
    return out;
}

// Every label is padded on the left to 20 characters so that the colons line up; a new line should
// keep to that. The Allow_Scale_Across line appears only when scale_across is set.
std::string ClassLongBlock(void *c, bool scale_across) {
    std::string o;
    const std::string name = get_text(c, 3700);
    o += mzqMsg(7, 12, "=============== Class %1$s ===============\n", name.c_str());
    o += key_line(5, "                Name: %1$s\n", name);
    o += key_line(6, "            Priority: %1$s\n", std::to_string(get_int(c, 3701)));
    o += key_line(7, "       Exclude_Users: %1$s\n", get_list(c, 3702));
    o += key_line(8, "       Include_Users: %1$s\n", get_list(c, 3703));
    o += key_line(13, "      Exclude_Groups: %1$s\n", get_list(c, 3704));
    o += key_line(14, "      Include_Groups: %1$s\n", get_list(c, 3705));
    o += key_line(82, "          Exclude_Zb: %1$s\n", get_list(c, 3759));
    o += key_line(83, "          Include_Zb: %1$s\n", get_list(c, 3760));
    o += key_line(10, "               Admin: %1$s\n", get_list(c, 3706));
    if (scale_across)
        o += key_line(84, "  Allow_Scale_Across: %1$s\n", get_int(c, 3761) ? "True" : "False");
    o += key_line(88, "            Max_node: %1$s\n", std::to_string(get_int(c, 3767)));
    o += key_line(19, "             Maxjobs: %1$s\n", std::to_string(get_int(c, 3711)));
    // Resource lines pass two field numbers, the one that opens the list and the one that steps
    // through it; swapping them would break the walk.
    o += key_line(35, "Resource_requirement: %1$s\n", resources_text(c, 3712, 3713));
    o += key_line(76, "   Node Resource Req: %1$s\n", resources_text(c, 3747, 3748));
    o += key_line(85, "       Max Resources: %1$s\n", resources_text(c, 3762, 3763));
    o += key_line(86, "  Max Node Resources: %1$s\n", resources_text(c, 3764, 3765));
    // The temporary string behind c_str() lives until the whole statement ends, and RemoveQuotes
    // returns a copy, so no pointer is left dangling.
    o += key_line(20, "       Class_comment: %1$s\n", RemoveQuotes(get_text(c, 3714).c_str()));
    o += key_line(36, "      Class_ckpt_dir: %1$s\n", get_text(c, 3715));
    // Rows are printed in table order. The third column is the first field of each pair, and
    // limit_pair adds 1 for the second, so 3745 also covers 3746.
    static const struct {
        int number;
        const char *format;
        int hard;
        LimitFormat kind;
    } limits[] = {
        {53, "          Ckpt_limit: %1$s\n", 3716, FormatTimeLimit},
        {45, "    Wall_clock_limit: %1$s\n", 3718, FormatTimeLimit},
        {63, "Def_wall_clock_limit: %1$s\n", 3745, FormatTimeLimit},
        {46, "       Job_cpu_limit: %1$s\n", 3720, FormatTimeLimit},
        {47, "           Cpu_limit: %1$s\n", 3722, FormatTimeLimit},
        {48, "          Data_limit: %1$s\n", 3724, FormatByteLimit},
        {77, "            As_limit: %1$s\n", 3749, FormatByteLimit},
        {78, "         Nproc_limit: %1$s\n", 3751, FormatUnitLimit},
        {79, "       Memlock_limit: %1$s\n", 3753, FormatByteLimit},
        {80, "         Locks_limit: %1$s\n", 3755, FormatUnitLimit},
        {81, "        Nofile_limit: %1$s\n", 3757, FormatUnitLimit},
        {49, "          Core_limit: %1$s\n", 3726, FormatByteLimit},
        {50, "          File_limit: %1$s\n", 3728, FormatByteLimit},
        {51, "         Stack_limit: %1$s\n", 3730, FormatByteLimit},
        {52, "           Rss_limit: %1$s\n", 3732, FormatByteLimit},
    };
    for (const auto &l : limits) o += key_line(l.number, l.format, limit_pair(c, l.hard, l.kind));
    o += key_line(29, "                Nice: %1$s\n", std::to_string(get_int(c, 3734)));
    o += key_line(30, "          Free_slots: %1$s\n", std::to_string(get_int(c, 3735)));
    o += key_line(31, "       Maximum_slots: %1$s\n", std::to_string(get_int(c, 3736)));
    o += key_line(39, "     Max_total_tasks: %1$s\n", std::to_string(get_int(c, 3739)));
    o += key_line(61, " Max_proto_instances: %1$s\n", std::to_string(get_int(c, 3742)));
    o += key_line(87, " Stripe_min_networks: %1$s\n", get_int(c, 3766) ? "True" : "False");
    o += key_line(40, "       Preempt_class: %1$s\n", get_text(c, 3740));
    o += key_line(41, "         Start_class: %1$s\n", get_text(c, 3741));
    void *u = nullptr;
    mz_get_data(c, 3743, &u);
    while (u != nullptr) {
        char *user = nullptr;
        mz_get_data(u, 5000, &user);
        // A record without a user name prints nothing, but the walk still goes on to the next one.
        // Width 20 puts the colon after the user in line with those of the labels above.
        if (user != nullptr)
            o += mzqMsg(7, 62,
                        "%1$s: maxidle(%2$d) maxqueued(%3$d) maxjobs(%4$d) max_total_tasks(%5$d)\n",
                        pad_class_user_name(user, 20).c_str(), get_int(u, 5001), get_int(u, 5002),
                        get_int(u, 5003), get_int(u, 5004));
        free(user);
        u = nullptr;
        mz_get_data(c, 3744, &u);
    }
    return o;
}

// The bits are tested one by one, so a class can enter several lists in one call. Names are
// copied, and a name added twice is kept twice.
void ClassConstraintNotes::add(const char *name, int bits) {
    if (name == nullptr) return;
    if (bits & FREE_BY_MAX_STARTERS) _free_by_starters.push_back(name);
    if (bits & MAX_BY_MAX_STARTERS) _max_by_starters.push_back(name);
    if (bits & FREE_BY_MAXJOBS) _free_by_maxjobs.push_back(name);
}

void ClassConstraintNotes::clear() {
    _max_by_starters.clear();
    _free_by_starters.clear();
    _free_by_maxjobs.clear();
}

// With a null selected every recorded name is reported, in the order added. Otherwise selected
// must end in a null pointer, and its order decides the order of the names; those not recorded for
// a kind are passed over.
std::string ClassConstraintNotes::notes(char **selected) const {
    static const struct {
        // A pointer to member names the list without tying it to an object, so one static table
        // serves all instances.
        std::vector<std::string> ClassConstraintNotes::*list;
        int singular_number;
        const char *singular;
        int plural_number;
        const char *plural;
    } kinds[] = {
        {&ClassConstraintNotes::_max_by_starters, 56,
         "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS "
         "limit(s).\n",
         55,
         "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS "
         "limit(s).\n"},
        {&ClassConstraintNotes::_free_by_starters, 58,
         "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
         57,
         "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS "
         "limit(s).\n"},
        {&ClassConstraintNotes::_free_by_maxjobs, 60,
         "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n", 59,
         "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n"},
    };
    std::string out;
    bool first = true;
    for (const auto &k : kinds) {
        const std::vector<std::string> &list = this->*k.list;
        std::vector<std::string> names;
        if (selected == nullptr) {
            names = list;
        } else {
            for (char **s = selected; *s != nullptr; s++)
                for (const std::string &n : list)
                    if (n == *s) {
                        names.push_back(n);
                        // One match is enough, so a name recorded twice is listed once for each
                        // time it is selected.
                        break;
                    }
        }
        if (names.empty()) continue;
        // The dashed line is printed once, ahead of the first note that has names; with no notes
        // at all the result stays empty.
        if (first)
            out += mzcatgets(14, 377,
                             "----------------------------------------------------------------"
                             "----------------\n");
        first = false;
        const std::string joined = quoted_join(names);
        // The wording follows the names left after selection, not the whole list: with "a" and "b"
        // recorded and only "b" selected, the singular text is used.
        out += names.size() == 1 ? mzqMsg(7, k.singular_number, k.singular, joined.c_str())
                                 : mzqMsg(7, k.plural_number, k.plural, joined.c_str());
    }
    return out;
}
