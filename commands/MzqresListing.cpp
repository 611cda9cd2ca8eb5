#include "commands/MzqresListing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/Reservation.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/debug.h"

namespace mzqres {

namespace {

std::string text_of(const string &s) { return s.data(); }

std::string nls_time(int64_t t) {
    char buf[NLS_TIME_SIZE];
    return NLS_Time_r(buf, static_cast<time_t>(t));
}

std::string cat(int set, int number, const char *fmt, const char *a) {
    string out;
    dprintfToBuf(out, 3, set, number, fmt, a);
    return out.data();
}

std::string cat_num(int set, int number, const char *fmt, long a) {
    string out;
    dprintfToBuf(out, 3, set, number, fmt, a);
    return out.data();
}

std::string piece(DISPLAY_RECORD &r, const std::string &text, int right) {
    string out;
    print_with_width(out, &r, text.c_str(), right);
    return out.data();
}

std::string base_of(const std::string &full) {
    return cut_occurrence_id(string(full.c_str())).data();
}

// The id shown for a listed object: the reservation's own, or with the
// requested occurrence number.
std::string shown_id(const Listed &l) {
    std::string id = text_of(l.r->id);
    if (l.r->reservation_type == Reservation::RECURRING && l.requested_occurrence >= 0)
        id = base_of(id) + "." + std::to_string(l.requested_occurrence);
    return id;
}

bool outside_window(const Reservation *r, const Options &o) {
    const int64_t start = r->start_time;
    if (o.b) {
        if (r->reservation_type == Reservation::RECURRING) {
            if (r->expiration != -1 && r->expiration <= o.begin) return true;
        } else if (start + int64_t(r->duration / 60) * 60 <= o.begin) {
            return true;
        }
    }
    if (o.e && start >= o.end) return true;
    return false;
}

std::vector<std::string> list_of(const Vector<string> &v, int list_type, bool shorten) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) {
        std::string s = text_of(v[i]);
        if (shorten && (list_type == 4 || list_type == 8)) s = chop_domain(s, list_type);
        out.push_back(s);
    }
    return out;
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

std::string binding_text(int mode) {
    if (mode & Reservation::BIND_FIRM) return "firm";
    if (mode & Reservation::BIND_SOFT) return "soft";
    return "firm (by default)";
}

}  // namespace

const char *reservation_state_string(int state, bool long_names) {
    static const char *const names[] = {"WAITING",       "SETUP",  "ACTIVE",
                                        "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    static const char *const shorts[] = {"W", "S", "A", "AS", "CA", "C"};
    if (state < 0 || state > 5) return long_names ? "UNDEFINED" : "U";
    return long_names ? names[state] : shorts[state];
}

std::string table_start(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min);
    return buf;
}

std::string chop_domain(const std::string &name, int list_type) {
    if (list_type == 4) return name.substr(0, name.find('.'));
    if (list_type != 8) return name;
    size_t step_dot = name.rfind('.');
    if (step_dot == std::string::npos || step_dot == 0) return name;
    size_t job_dot = name.rfind('.', step_dot - 1);
    if (job_dot == std::string::npos) return name;
    std::string host = name.substr(0, job_dot);
    host = host.substr(0, host.find('.'));
    return host + name.substr(job_dot);
}

std::string numbers_to_shape(const int *shape) {
    if (shape == nullptr) return "";
    char buf[20];
    snprintf(buf, sizeof buf, "%dx%dx%d", shape[0], shape[1], shape[2]);
    return buf;
}

std::string enum_to_connection(int connection) {
    switch (connection) {
        case 0:
            return "MESH";
        case 1:
            return "TORUS";
        case 2:
            return "";
        default:
            return "<unknown>";
    }
}

std::vector<Listed> pair_requested(const std::vector<const Reservation *> &objects,
                                   std::vector<std::string> requested, bool with_R,
                                   const std::string &local_host) {
    std::vector<Listed> out;
    for (const Reservation *r : objects) {
        if (!with_R) {
            out.push_back({r, -1});
            continue;
        }
        string own = r->id;
        formFullRid(own, string(local_host.c_str()));
        const std::string base = base_of(own.data());
        for (auto it = requested.begin(); it != requested.end();) {
            if (base_of(*it) != base) {
                ++it;
                continue;
            }
            int occurrence = -1;
            string full(it->c_str());
            formFullRid(full, string(local_host.c_str()), &occurrence);
            out.push_back({r, occurrence});
            it = requested.erase(it);
        }
    }
    return out;
}

Table::Table(const Options &o) : _o(o) {
    set_disp_rec(&_cols[0], "ID", 52, 36, 24);
    set_disp_rec(&_cols[1], "Owner", 52, 37, 10);
    set_disp_rec(&_cols[2], "ST", 52, 38, 2);
    set_disp_rec(&_cols[3], "Start Time", 52, 39, 11);
    set_disp_rec(&_cols[4], "Duration", 52, 40, 8);
    set_disp_rec(&_cols[5], "#Nodes", 52, 41, 6);
}

void Table::gather(const Listed &l) {
    const Reservation *r = l.r;
    if (outside_window(r, _o)) return;
    Row row;
    std::string id = trunc_reservation_id(r->id, _o.W ? 0 : 24).data();
    if (r->reservation_type == Reservation::RECURRING && l.requested_occurrence >= 0)
        id += "." + std::to_string(l.requested_occurrence);
    row.id = id;
    row.owner = text_of(r->owner);
    row.state = reservation_state_string(r->state, false);
    row.start = table_start(r->start_time);
    row.duration = r->duration / 60;
    row.nodes = r->reserved_nodes.size();
    if (_o.W) {
        resize_disp_rec(&_cols[0], row.id.c_str());
        resize_disp_rec(&_cols[1], row.owner.c_str());
    }
    _rows.push_back(row);
}

std::string Table::header() {
    std::string line;
    for (int i = 0; i < 6; i++) {
        string text;
        dprintfToBuf(text, 3, _cols[i].catalog_set, _cols[i].catalog_number, "%s", _cols[i].header);
        resize_disp_rec(&_cols[i], text.data());
        if (i > 0) line += " ";
        line += piece(_cols[i], text.data(), 0);
    }
    return line + "\n";
}

std::string Table::separator() const {
    string dash;
    dprintfToBuf(dash, 3, 52, 43, "-");
    std::string line;
    for (int i = 0; i < 6; i++) {
        string s;
        DISPLAY_RECORD c = _cols[i];
        print_separator(s, &c, dash.data());
        if (i > 0) line += " ";
        line += s.data();
    }
    return line + "\n";
}

std::string Table::body() const {
    std::string out;
    for (const Row &row : _rows) {
        DISPLAY_RECORD c[6];
        std::copy(_cols, _cols + 6, c);
        std::string line = piece(c[0], row.id, 0) + " " + piece(c[1], row.owner, 0) + " " +
                           piece(c[2], row.state, 0) + " " + piece(c[3], row.start, 0) + " " +
                           piece(c[4], std::to_string(row.duration), 1) + " " +
                           piece(c[5], std::to_string(row.nodes), 1);
        out += line + "\n";
    }
    return out;
}

std::string long_form(const Listed &l, const Options &o) {
    const Reservation *r = l.r;
    if (outside_window(r, o)) return "";
    std::string id = shown_id(l);
    if (o.s) id = trunc_reservation_id(string(id.c_str()), int(id.size())).data();
    const int64_t start = r->start_time;
    const long minutes = r->duration / 60;
    std::vector<std::string> users = list_of(r->users, 1, o.s);
    std::vector<std::string> groups = list_of(r->groups, 2, o.s);
    std::vector<std::string> nodes = list_of(r->reserved_nodes, 4, o.s);
    std::vector<std::string> steps = list_of(r->bound_step_ids, 8, o.s);
    auto lines = [](const std::vector<std::string> &v) {
        std::string out;
        for (const std::string &s : v) out += cat(52, 28, "                   %1$s\n", s.c_str());
        return out;
    };
    std::string out;
    out += cat(52, 11, "=============== Reservation %1$s ===============\n", id.c_str());
    out += cat(52, 12, "               ID: %1$s\n", id.c_str());
    out += cat(52, 13, "    Creation Time: %1$s\n", nls_time(r->creation_time).c_str());
    out += cat(52, 14, "            Owner: %1$s\n", r->owner.data());
    out += cat(52, 15, "            Group: %1$s\n", r->group.data());
    out += cat(52, 16, "       Start Time: %1$s\n", nls_time(start).c_str());
    out += cat_num(52, 17, "         Duration: %1$ld minutes\n", minutes);
    out += cat(52, 18, "Expected End Time: %1$s\n", nls_time(start + minutes * 60).c_str());
    out += cat(52, 19, "           SHARED: %1$s\n", yes_no(r->mode & Reservation::SHARED).c_str());
    out += cat(52, 20, "   REMOVE_ON_IDLE: %1$s\n",
               yes_no(r->mode & Reservation::REMOVE_ON_IDLE).c_str());
    out += cat(52, 54, "   Binding Method: %1$s\n", binding_text(r->mode).c_str());
    out += cat(52, 21, "           Status: %1$s\n", reservation_state_string(r->state, true));
    out += cat(52, 22, "      Modified By: %1$s\n", r->last_modified_by.data());
    out += cat(52, 23, "Modification Time: %1$s\n", nls_time(r->modification_time).c_str());
    out += cat_num(52, 24, "            Users: %1$ld\n", long(users.size())) + lines(users);
    out += cat_num(52, 25, "           Groups: %1$ld\n", long(groups.size())) + lines(groups);
    out += cat_num(52, 26, "            Nodes: %1$ld\n", long(nodes.size())) + lines(nodes);
    out += cat_num(52, 27, "        Job Steps: %1$ld\n", long(steps.size())) + lines(steps);
    return out;
}

std::string raw_form(const Listed &l, const Options &o) {
    const Reservation *r = l.r;
    if (outside_window(r, o)) return "";
    std::string id = shown_id(l);
    if (o.s) id = trunc_reservation_id(string(id.c_str()), int(id.size())).data();
    const int64_t start = r->start_time;
    const long minutes = r->duration / 60;
    std::vector<std::string> fields;
    auto joined = [](const std::vector<std::string> &v) {
        std::string out;
        for (size_t i = 0; i < v.size(); i++) {
            if (i > 0) out += cat(1, 120, ",", "");
            out += cat(14, 419, "%1$s", v[i].c_str());
        }
        return out;
    };
    auto add = [&](const std::string &s) { fields.push_back(cat(14, 419, "%1$s", s.c_str())); };
    auto add_num = [&](long n) { fields.push_back(cat_num(14, 644, "%1$ld", n)); };
    add(id);
    add(nls_time(r->creation_time));
    add(r->owner.data());
    add(r->group.data());
    add(nls_time(start));
    add_num(minutes);
    add(nls_time(start + minutes * 60));
    add(yes_no(r->mode & Reservation::REMOVE_ON_IDLE));
    add(yes_no(r->mode & Reservation::SHARED));
    add(reservation_state_string(r->state, true));
    add(r->last_modified_by.data());
    add(nls_time(r->modification_time));
    std::vector<std::string> users = list_of(r->users, 1, o.s);
    std::vector<std::string> groups = list_of(r->groups, 2, o.s);
    std::vector<std::string> nodes = list_of(r->reserved_nodes, 4, o.s);
    std::vector<std::string> steps = list_of(r->bound_step_ids, 8, o.s);
    add_num(long(users.size()));
    fields.push_back(joined(users));
    add_num(long(groups.size()));
    fields.push_back(joined(groups));
    add_num(long(nodes.size()));
    fields.push_back(joined(nodes));
    add_num(long(steps.size()));
    fields.push_back(joined(steps));
    std::string out;
    for (size_t i = 0; i < fields.size(); i++) {
        if (i > 0) out += cat(14, 645, "!", "");
        out += fields[i];
    }
    return out + "\n";
}

int CalculateOid(bool recurring, const RecurringSchedule *S, int D, int64_t T0, int64_t X,
                 int current_occurrence, const int64_t *begin, const int64_t *end, int64_t now,
                 int *first, int *last) {
    if (begin != nullptr && *begin <= 0) return -1;
    if (end != nullptr && *end <= 0) return -1;
    if (begin != nullptr && end != nullptr && *begin > *end) return -1;
    if (!recurring) {
        *first = 0;
        *last = 0;
        return 0;
    }
    if (S == nullptr) return -1;
    auto index_of_next = [&](int64_t t) { return S->indexAtTime(S->nextOccurrence(t)); };
    auto first_after = [&](int64_t ref) {
        int i = index_of_next(ref);
        if (i < 0) return -1;
        if (i == 0) return 0;
        return S->timeAtIndex(i - 1) + D < ref ? i : i - 1;
    };
    int f;
    if (begin == nullptr && end == nullptr) {
        f = first_after(now);
    } else if (end == nullptr) {
        if (T0 >= *begin)
            f = 0;
        else if (X != -1 && X < *begin)
            f = -1;
        else
            f = first_after(*begin);
    } else if (begin == nullptr) {
        f = T0 > *end ? -1 : (current_occurrence >= 0 ? current_occurrence : 0);
    } else {
        if (T0 > *end)
            f = -1;
        else if (T0 >= *begin)
            f = 0;
        else if (X != -1 && X < *begin)
            f = -1;
        else
            f = first_after(*begin);
    }
    int l;
    if (end != nullptr) {
        int64_t L = (X != -1 && X <= *end) ? X : *end;
        int64_t t = S->nextOccurrence(L);
        l = S->indexAtTime(S->timeAtIndex(S->indexAtTime(t) - 1));
    } else if (X == -1) {
        l = -2;
    } else {
        int64_t t = S->nextOccurrence(X);
        l = X >= t ? S->indexAtTime(t) : S->indexAtTime(S->timeAtIndex(S->indexAtTime(t) - 1));
    }
    *first = f;
    *last = l;
    return f;
}

}  // namespace mzqres
