/*
 * Translates between the text of a step's resources statement and the rows of Resources_array, in
 * both directions. resources_rows_init makes one row per configured resource and has to run first,
 * since the reader fills only rows that already exist. build_restore_resources scans a statement
 * from left to right and stores each amount as display text, while resources_text_of_rows checks
 * the rows and writes them back as one statement. Both take the lower limit for ConsumableCpus
 * from resources_cpu_mode, and both bring memory units to one form through unit_of.
 */
#include "miroz_monitor/builder_resources.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "coremz/jcf/JcfValueParsers.h"
#include "miroz_monitor/util.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

std::vector<ResourceRow> Resources_array;
int resources_cpu_mode = 0;

namespace {

// Compares the whole name, ignoring case. Only for these two resources does the code treat the
// text behind the number as a unit.
bool is_memory(const std::string &name) {
    return strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
           strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0;
}

// The unit of a memory amount in its normal form; false when invalid.
bool unit_of(const std::string &text, std::string &unit) {
    // get_unit_value is given a writable, null-terminated copy, which c_str() would not provide.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *u = get_unit_value(buf.data());
    if (!u) return false;
    // A single blank stands for a number without a unit. It becomes the empty string, so
    // resources_text_of_rows can append the result as it is.
    unit = strcmp(u, " ") == 0 ? std::string() : u;
    free(u);
    return true;
}

}  // namespace

void resources_rows_init() {
    Resources_array.clear();
    // The scheduled list may be shorter than the name list. With two names and one flag, the
    // second row gets 0 and counts as not scheduled.
    for (size_t i = 0; i < builder_info.resource_names.size(); ++i)
        Resources_array.push_back({builder_info.resource_names[i],
                                   i < builder_info.resource_is_scheduled.size()
                                       ? builder_info.resource_is_scheduled[i]
                                       : 0,
                                   std::string()});
}

void clear_Resources_array() {
    for (auto &r : Resources_array) r.value.clear();
}

// Each pass of the loop reads one name(value) entry, with i as the read position. Rows are not
// cleared first, and rows filled before an error keep their new values, so a caller that wants
// only this statement's amounts calls clear_Resources_array beforehand.
int build_restore_resources(const char *text) {
    std::string t = text ? text : "";
    size_t i = 0, n = t.size();
    auto blanks = [&] {
        while (i < n && isspace(static_cast<unsigned char>(t[i]))) ++i;
    };
    for (;;) {
        blanks();
        if (i >= n) return 0;
        if (!isalpha(static_cast<unsigned char>(t[i]))) {
            xmiroz_dprintf_nls(MSG_NLS, 33, 271,
                               "2539-191 Syntax error in resource requirement: %1$s.\n",
                               t.substr(i).c_str());
            return -1;
        }
        size_t b = i;
        while (i < n && t[i] != '(' && !isspace(static_cast<unsigned char>(t[i]))) ++i;
        std::string name = t.substr(b, i - b);
        blanks();
        if (!IsAValidConsumableResourceName(name.c_str())) {
            xmiroz_dprintf_nls(MSG_NLS, 33, 287,
                               "2539-200 The string \"%1$s\" is not a valid consumable resource "
                               "name.\n",
                               name.c_str());
            return -1;
        }
        if (i < n && t[i] == '(') {
            ++i;
            blanks();
        } else if (!(i < n && isdigit(static_cast<unsigned char>(t[i])) && i > b + name.size())) {
            xmiroz_dprintf_nls(MSG_NLS, 33, 264,
                               "2539-184 The resource requirement %1$s does not have a value.\n",
                               name.c_str());
            return -1;
        }
        bool negative = i < n && t[i] == '-';
        if (negative) ++i;
        size_t vb = i;
        while (i < n && isdigit(static_cast<unsigned char>(t[i]))) ++i;
        std::string digits = t.substr(vb, i - vb);
        // Text that ends straight after the digits is refused here: "ConsumableCpus(2" gives
        // 2539-185, whereas "ConsumableCpus(2 x" gets past this test and fails at the missing
        // parenthesis with 2539-187.
        if (digits.empty() || i >= n) {
            xmiroz_dprintf_nls(MSG_NLS, 33, 265,
                               "2539-185 The resource requirement %1$s does not have a valid "
                               "value: %2$s.\n",
                               name.c_str(), digits.empty() ? "()" : digits.c_str());
            return -1;
        }
        long value = strtol(digits.c_str(), nullptr, 10) * (negative ? -1 : 1);
        if (strcasecmp(name.c_str(), "ConsumableCpus") == 0) {
            // In mode 0 a count of 0 is allowed and -1 is refused; in the other modes 0 is refused
            // too.
            if (resources_cpu_mode == 0 && value < 0) {
                xmiroz_dprintf_nls(MSG_NLS, 33, 304,
                                   "2539-121 The resource requirement %1$s must have a value "
                                   "greater than or equal to zero.\n",
                                   name.c_str());
                return -1;
            }
            if (resources_cpu_mode != 0 && value < 1) {
                xmiroz_dprintf_nls(MSG_NLS, 33, 266,
                                   "2539-186 The resource requirement %1$s must have a value "
                                   "greater than zero.\n",
                                   name.c_str());
                return -1;
            }
        } else if (is_memory(name) && value < 1) {
            xmiroz_dprintf_nls(MSG_NLS, 33, 266,
                               "2539-186 The resource requirement %1$s must have a value greater "
                               "than zero.\n",
                               name.c_str());
            return -1;
        }
        // The row gets the number as parsed, so "007" is shown as "7".
        std::string shown = std::to_string(value);
        blanks();
        if (is_memory(name)) {
            size_t ub = i;
            // The unit ends at a blank, a digit or the closing parenthesis. For "512 MB" it is
            // lower-cased, checked as "512mb" and shown as "512 mb". When unit_of refuses it or
            // finds none, the number stands alone.
            while (i < n && t[i] != ')' && !isspace(static_cast<unsigned char>(t[i])) &&
                   !isdigit(static_cast<unsigned char>(t[i])))
                ++i;
            std::string unit, written = t.substr(ub, i - ub);
            for (char &c : written) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (i > ub && unit_of(shown + written, unit) && !unit.empty()) shown += " " + unit;
            blanks();
        }
        if (i >= n || t[i] != ')') {
            xmiroz_dprintf_nls(MSG_NLS, 33, 267,
                               "2539-187 The value of the resource requirement %1$s is not "
                               "followed by a \")\".\n",
                               name.c_str());
            return -1;
        }
        ++i;
        bool found = false;
        // A later entry overwrites an earlier one of the same name: "ConsumableCpus(1)
        // consumablecpus(2)" leaves "2".
        for (auto &r : Resources_array)
            if (strcasecmp(r.name.c_str(), name.c_str()) == 0) {
                r.value = shown;
                found = true;
            }
        if (!found)
            xmiroz_dprintf_nls(MSG_NLS, 33, 268,
                               "2539-188 The consumable resource %1$s is not defined.  It is "
                               "ignored.\n",
                               name.c_str());
    }
}

bool resources_text_of_rows(std::string &out, std::string &error) {
    std::string text;
    char buf[1024];
    for (const auto &r : Resources_array) {
        // A row holding only blanks and tabs is left out of the statement. Otherwise the leading
        // ones are dropped, so " 3" for Licenses gives "Licenses(3)".
        size_t b = r.value.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        std::string v = r.value.substr(b);
        text += r.name + "(";
        if (is_memory(r.name)) {
            // The returned string is freed here. A null result counts as no number and is refused
            // just below, as happens for "mb".
            char *number = get_int_value(v.c_str());
            std::string num = number ? number : "";
            free(number);
            if (num.empty()) {
                snprintf(buf, sizeof buf,
                         "2539-190 The value %s in the input field for %s does not start with an "
                         "integer.",
                         v.c_str(), r.name.c_str());
                error = buf;
                return false;
            }
            if (atol(num.c_str()) < 1) {
                snprintf(buf, sizeof buf,
                         "2539-186 The resource requirement %s must have a value greater than "
                         "zero.",
                         r.name.c_str());
                error = buf;
                return false;
            }
            // Number and unit are joined without a blank, so "512 mb" is written as "512mb";
            // build_restore_resources puts the blank back when it reads the statement.
            std::string unit;
            if (!unit_of(v, unit)) {
                snprintf(buf, sizeof buf,
                         "2539-189 Unexpected value %s is found in input field for %s.", v.c_str(),
                         r.name.c_str());
                error = buf;
                return false;
            }
            text += num + unit;
        } else {
            if (strcasecmp(r.name.c_str(), "ConsumableCpus") == 0) {
                long value = atol(v.c_str());
                // The same limits as in the reader, applied to the row's text: "0" passes only in
                // mode 0.
                if (resources_cpu_mode != 0 && value < 1) {
                    snprintf(buf, sizeof buf,
                             "2539-186 The resource requirement %s must have a value greater "
                             "than zero.",
                             r.name.c_str());
                    error = buf;
                    return false;
                }
                if (resources_cpu_mode == 0 && value < 0) {
                    snprintf(buf, sizeof buf,
                             "2539-121 The resource requirement %s must have a value greater "
                             "than or equal to zero.",
                             r.name.c_str());
                    error = buf;
                    return false;
                }
            }
            text += v;
        }
        text += ") ";
    }
    // The statement ends with its last ")".
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // Assigned only after each row has passed, which is what keeps out untouched on the early
    // returns.
    out = text;
    return true;
}
