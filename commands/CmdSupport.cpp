/*
 * Holds the helpers that commands share for reading operands, laying out columns and printing
 * usage texts. The operand readers take a cursor into argv, move it past the words they accept and
 * leave it on the word that stopped them, so that the caller's parsing can go on from there. Text
 * lists end with a null pointer and identifier lists with a record whose job number is 0; the
 * zeroed spare slot kept by make_room provides both ends. Helpers that report failure to the
 * caller return null or a status, while those that call OutOfMemory end the process.
 */
#include "commands/CmdSupport.h"

#include <netdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;

// The null test comes first because argv ends with a null pointer. An empty word does not end the
// operands.
bool ends_operands(const char *word) { return word == nullptr || word[0] == '-'; }

void no_memory_message() {
    dprintfx(MSG, 1, 11, "%1$s: 2512-010 Unable to allocate memory.\n", dprintf_command());
}

// A zeroed array of start + 1 slots of size bytes.
void *new_array(size_t size) { return calloc(OPERAND_LIST_START + 1, size); }

// Makes room for index `used` in an array of capacity slots (plus the
// terminator): grows by 32 and zeroes the new slots. False when it cannot.
template <class T>
bool make_room(T *&array, int used, int &capacity) {
    // With capacity 4, indexes 0 to 3 hold entries and index 4 is the zero end. At used 4 the
    // array grows to 36 entries and slots 4 to 36 are cleared, so the list stays terminated.
    if (used < capacity) return true;
    int grown = capacity + OPERAND_LIST_GROWTH;
    T *p = static_cast<T *>(realloc(array, sizeof(T) * (grown + 1)));
    // A failed realloc leaves the old block valid and array still points to it, so the caller can
    // free it.
    if (p == nullptr) return false;
    memset(p + used, 0, sizeof(T) * (grown + 1 - used));
    array = p;
    capacity = grown;
    return true;
}

// The words at the cursor, each through transform, as a text list.
template <class F>
char **collect(char ***cursor, int *count, F transform) {
    if (count) *count = 0;
    // At the end of argv the result is null, but at an option word it is an empty list, which the
    // caller still has to free.
    if (cursor == nullptr || *cursor == nullptr || **cursor == nullptr) return nullptr;
    char **list = static_cast<char **>(new_array(sizeof(char *)));
    if (list == nullptr) {
        no_memory_message();
        return nullptr;
    }
    int n = 0, capacity = OPERAND_LIST_START;
    while (!ends_operands(**cursor)) {
        if (!make_room(list, n, capacity)) {
            no_memory_message();
            free_list(list);
            return nullptr;
        }
        list[n] = transform(**cursor);
        // The failed slot is null and so ends the list, which lets free_list release just the
        // entries before it.
        if (list[n] == nullptr) {
            no_memory_message();
            free_list(list);
            return nullptr;
        }
        n++;
        (*cursor)++;
    }
    if (count) *count = n;
    return list;
}

// Entries are separate heap copies, because free_list frees them one by one.
char *as_typed(const char *w) { return strdup(w); }
char *adjusted(const char *w) {
    string name(w);
    adjustHostName(name);
    return strdup(name.data());
}

// Host texts of identifiers, kept for the life of the process.
const char *kept_host(const std::string &h) {
    // Elements of a std::set do not move on later inserts, so a returned pointer stays valid. The
    // set is on the heap and is not destroyed at exit, and equal hosts share one text.
    static std::mutex m;
    static std::set<std::string> *hosts = new std::set<std::string>;
    std::lock_guard<std::mutex> l(m);
    return hosts->insert(h).first->c_str();
}

bool parse_number(const std::string &s, int &out) {
    // INT_MAX, 2147483647, has ten digits, so a longer text is refused before any arithmetic, even
    // one padded with zeros.
    if (s.empty() || s.size() > 10) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > INT_MAX) return false;
    out = int(v);
    return true;
}

// Returns 1 on success, also for an empty list, and 0 after a message. One bad word discards the
// whole list and leaves the cursor on that word.
int get_procs(char ***cursor, PROC_ID **list, int *count, bool stop_at_option) {
    if (count) *count = 0;
    PROC_ID *ids = static_cast<PROC_ID *>(new_array(sizeof(PROC_ID)));
    if (list) *list = ids;
    if (ids == nullptr) {
        no_memory_message();
        return 0;
    }
    if (cursor == nullptr || *cursor == nullptr) return 1;
    int n = 0, capacity = OPERAND_LIST_START;
    // Without stop_at_option a word starting with '-' is handed to ConvertToProcId like the
    // others.
    while (**cursor != nullptr && !(stop_at_option && (**cursor)[0] == '-')) {
        PROC_ID *id = ConvertToProcId(**cursor);
        if (id == nullptr) {
            dprintfx(MSG, 12, 8,
                     "%1$s: 2512-232 The format of character string specified \"%2$s\" is not "
                     "valid for a Mirozen job or job step.\n",
                     dprintf_command(), **cursor);
            free(ids);
            if (list) *list = nullptr;
            return 0;
        }
        if (!make_room(ids, n, capacity)) {
            free(id);
            no_memory_message();
            free(ids);
            if (list) *list = nullptr;
            return 0;
        }
        ids[n++] = *id;
        // Just the record is freed: its copy in ids still uses the host text, which belongs to
        // kept_host and must not be freed by callers.
        free(id);
        // make_room may have moved the array, so the caller's pointer is refreshed after each
        // entry.
        if (list) *list = ids;
        (*cursor)++;
    }
    if (count) *count = n;
    return 1;
}

}  // namespace

void free_list(char **list) {
    if (list == nullptr) return;
    for (char **p = list; *p; p++) free(*p);
    free(list);
}

char **GetStrings(char ***cursor) { return collect(cursor, nullptr, as_typed); }
char **GetStrings2(char ***cursor, int *count) { return collect(cursor, count, as_typed); }
char **GetHosts(char ***cursor, int adjust) {
    // Only the value 1 asks for canonical names; other values keep the words as typed, whereas
    // GetHosts2 adjusts without being asked.
    return adjust == 1 ? collect(cursor, nullptr, adjusted) : collect(cursor, nullptr, as_typed);
}
char **GetHosts2(char ***cursor, int *count) { return collect(cursor, count, adjusted); }

// No count is given here, so the caller finds the end by the record with job number 0.
int GetProcs(char ***cursor, PROC_ID **list) { return get_procs(cursor, list, nullptr, false); }
int GetProcs2(char ***cursor, PROC_ID **list, int *count) {
    return get_procs(cursor, list, count, true);
}

// Replaces the name with the resolver's canonical name. When the lookup fails or gives no such
// name, it stays as it was. The call can wait on the network.
void adjustHostName(string &name) {
    if (name.empty()) return;
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    if (getaddrinfo(name.data(), nullptr, &hints, &res) != 0) return;
    // The first result is the one that carries the canonical name. It is taken over before
    // freeaddrinfo releases the memory that holds it.
    if (res != nullptr && res->ai_canonname != nullptr && *res->ai_canonname)
        name = res->ai_canonname;
    if (res) freeaddrinfo(res);
}

// Reads the text from its end. "node.12.3" gives host node, job 12, step 3; "node.12" gives job 12
// and step -1, meaning no step; "12.3" gives job 12, step 3 on the local host. The caller frees
// the record but not its host.
PROC_ID *ConvertToProcId(const char *text) {
    if (text == nullptr || *text == '\0') return nullptr;
    // Up to two trailing numeric parts: the job and the step.
    std::string t(text);
    std::string parts[2];
    int numeric = 0;
    std::string rest = t;
    // Stopping at two numbers keeps digits in the host: "a.1.2.3" is job 2, step 3 on host "a.1".
    while (numeric < 2) {
        size_t dot = rest.rfind('.');
        std::string last = dot == std::string::npos ? rest : rest.substr(dot + 1);
        int dummy;
        // A part that is not a number belongs to the host. If it is the last part, as in
        // "node.12x", no number has been found and the text is refused below.
        if (!parse_number(last, dummy)) break;
        parts[numeric++] = last;
        if (dot == std::string::npos) {
            rest.clear();
            break;
        }
        rest = rest.substr(0, dot);
        if (rest.empty()) return nullptr;  // ".12"
    }
    if (numeric == 0) return nullptr;
    int job = 0, step = -1;
    // The parts were stored from right to left, so with two of them the step is parts[0] and the
    // job is parts[1].
    if (numeric == 2) {
        parse_number(parts[1], job);
        parse_number(parts[0], step);
    } else {
        parse_number(parts[0], job);
    }
    if (job == 0) return nullptr;  // job number 0 ends an identifier list
    std::string host = rest;
    if (host.empty()) {
        // Set by CmdFrontEnd::processObject; while it is null or empty, an identifier without a
        // host is refused.
        const char *local = OfficialHostname;
        host = local != nullptr ? local : "";
        if (host.empty()) return nullptr;
    }
    PROC_ID *id = static_cast<PROC_ID *>(malloc(sizeof(PROC_ID)));
    if (id == nullptr) return nullptr;
    id->job_number = job;
    id->step_number = step;
    id->host = const_cast<char *>(kept_host(host));
    return id;
}

// Adds to clusters without clearing it, so names already there also count as duplicates. The local
// cluster may be null.
void GetClusters(char ***cursor, MzCluster *local, SimpleVector<string> &clusters) {
    if (cursor == nullptr || *cursor == nullptr) return;
    auto add = [&](const string &name) {
        for (int i = 0; i < clusters.size(); i++)
            if (clusters[i] == name) return;
        clusters.insert(name);
    };
    while (!ends_operands(**cursor)) {
        string word(**cursor);
        word.strip();
        if (word == "any") {
            dprintfx(D_ALWAYS | D_NOHEADER,
                     "The reserved word \"%1$s\" is not a valid value for -X for this command.\n",
                     "any");
            // Ends the process instead of returning, so callers get no chance to clean up or print
            // their usage.
            exit(1);
        }
        // The word itself is not stored: it becomes the single name of the multicluster object, or
        // nothing when there is none.
        if (word == "all") {
            RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(
                local != nullptr && local->multicluster != 0 ? local->getMCluster() : nullptr,
                "GetClusters");
            if (mc) add(mc->name());
        } else if (!word.empty()) {
            add(word);
        }
        (*cursor)++;
    }
}

// Sorts identifiers by their step: job 12 on host node goes to the jobs as "node.12" when its step
// is -1, and to the steps as "node.12.3" when its step is 3. It returns 0 both for an empty list
// and when memory runs out, with the outputs then null and 0.
int CreateSteplistJoblist2(char ***steps, char ***jobs, PROC_ID *ids, int *step_count,
                           int *job_count) {
    if (steps) *steps = nullptr;
    if (jobs) *jobs = nullptr;
    if (step_count) *step_count = 0;
    if (job_count) *job_count = 0;
    if (ids == nullptr || ids[0].job_number == 0) return 0;
    char **sl = static_cast<char **>(new_array(sizeof(char *)));
    char **jl = static_cast<char **>(new_array(sizeof(char *)));
    if (sl == nullptr || jl == nullptr) {
        free(sl);
        free(jl);
        no_memory_message();
        return 0;
    }
    int ns = 0, nj = 0, cs = OPERAND_LIST_START, cj = OPERAND_LIST_START;
    for (PROC_ID *id = ids; id->job_number != 0; id++) {
        // Room is made in both lists before it is known which one the identifier goes to.
        if (!make_room(sl, ns, cs) || !make_room(jl, nj, cj)) {
            free_list(sl);
            free_list(jl);
            no_memory_message();
            return 0;
        }
        // Such records are left out without a message. The length limit keeps the text inside buf:
        // 255 characters of host, two dots, two numbers of up to ten digits and the end take 278
        // of the 288 bytes.
        if (id->job_number < 0 || id->host == nullptr || strlen(id->host) >= 256) continue;
        char buf[256 + 32];
        if (id->step_number == -1) {
            snprintf(buf, sizeof buf, "%s.%d", id->host, id->job_number);
            jl[nj++] = strdup(buf);
        } else if (id->step_number >= 0) {
            snprintf(buf, sizeof buf, "%s.%d.%d", id->host, id->job_number, id->step_number);
            sl[ns++] = strdup(buf);
        }
        // A failed strdup leaves null in the last slot used, where free_list stops, so both lists
        // can be released as usual.
        if ((nj > 0 && jl[nj - 1] == nullptr) || (ns > 0 && sl[ns - 1] == nullptr)) {
            free_list(sl);
            free_list(jl);
            no_memory_message();
            return 0;
        }
    }
    // A list the caller did not ask for is freed here; the others become the caller's, to be
    // released with free_list.
    if (steps)
        *steps = sl;
    else
        free_list(sl);
    if (jobs)
        *jobs = jl;
    else
        free_list(jl);
    if (step_count) *step_count = ns;
    if (job_count) *job_count = nj;
    return 1;
}

int CreateSteplistJoblist(char ***steps, char ***jobs, PROC_ID *ids) {
    return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

// Appends a copy of text unless it is already present. The list has to come from malloc, as from
// create_new_list, and may move, so other copies of the old pointer are no longer valid. A null
// list is not created here.
void add_string_to_list(char ***list, const char *text) {
    if (list == nullptr || *list == nullptr || text == nullptr) return;
    int n = 0;
    for (; (*list)[n] != nullptr; n++)
        if (strcmp((*list)[n], text) == 0) return;
    // Two slots beyond the n entries: one for the new text and one for the null end.
    char **p = static_cast<char **>(realloc(*list, sizeof(char *) * (n + 2)));
    if (p == nullptr) OutOfMemory();
    p[n] = p[n + 1] = nullptr;
    *list = p;
    p[n] = strdup(text);
    if (p[n] == nullptr) OutOfMemory();
}

char **create_new_list(const char *text) {
    if (text == nullptr) return nullptr;
    // One slot for the text and a zeroed one for the end, so the result suits add_string_to_list
    // and free_list.
    char **list = static_cast<char **>(calloc(2, sizeof(char *)));
    if (list == nullptr) OutOfMemory();
    list[0] = strdup(text);
    if (list[0] == nullptr) OutOfMemory();
    return list;
}

int size_of_list(void **list) {
    if (list == nullptr) return 0;
    int n = 0;
    while (list[n] != nullptr) n++;
    return n;
}

// ---------------------------------------------------------------- columns

void set_disp_rec(DISPLAY_RECORD *r, const char *header, int set, int number, int width) {
    r->header = header;
    r->catalog_set = set;
    r->catalog_number = number;
    // The sign chooses the layout in print_with_width: a positive width pads and cuts, a negative
    // one pads without cutting, and 0 prints the text as it is.
    r->width = width;
}

// Widens a column to fit text and does not narrow it, keeping the sign: -8 with a text of 12
// characters becomes -12, and 8 with one of 5 stays 8. A width of 0 turns positive, so longer
// texts are cut from then on.
void resize_disp_rec(DISPLAY_RECORD *r, const char *text) {
    int len = text ? int(strlen(text)) : 0;
    int mag = r->width < 0 ? -r->width : r->width;
    if (len > mag) mag = len;
    r->width = r->width < 0 ? -mag : mag;
}

// Builds the format from the width: 10 gives "%-10.10s", and -10 gives "%-10s". A nonzero right
// drops the "-" and so aligns to the right.
void print_with_width(string &out, DISPLAY_RECORD *r, const char *text, int right) {
    string fmt("%");
    if (right == 0) fmt += "-";
    int w = r->width;
    if (w > 0)
        fmt += string::format("%d.%ds", w, w);
    else if (w < 0)
        fmt += string::format("%ds", -w);
    else
        fmt += "s";
    dprintfToBuf(out, 3, fmt.data(), text ? text : "");
}

void print_separator(string &out, DISPLAY_RECORD *r, const char *piece) {
    int mag = r->width < 0 ? -r->width : r->width;
    // The first piece is written here and the loop adds the rest, so a width of 0 still gets one
    // piece, and 4 or -4 gets four.
    out = piece ? piece : "";
    for (int i = 1; i < mag; i++) out += piece ? piece : "";
}

char *trunc_string(char *text, int n) {
    // The buffer is shared by all calls: a cut result is overwritten by the next cut and has to be
    // used or copied first.
    static char buffer[4096];
    if (text == nullptr) return text;
    // A shorter text is returned itself, not copied. "abcdef" with n 4 comes back as "abcd" in the
    // buffer, and a negative n gives an empty text.
    if (int(strlen(text)) < n) return text;
    if (n < 0) n = 0;
    if (n > 4095) n = 4095;
    memcpy(buffer, text, size_t(n));
    buffer[n] = '\0';
    return buffer;
}

// These return the smaller value, with a negative a replaced by 0, or by -1 in z_imax: p_imax(7,
// 5) is 5 and p_imax(-3, 5) is 0. A negative b is not replaced.
int p_imax(int a, int b) { return a < 0 ? 0 : (a < b ? a : b); }
int z_imax(int a, int b) { return a < 0 ? -1 : (a < b ? a : b); }
double p_dmax(double a, double b) { return a < 0 ? 0.0 : (a < b ? a : b); }

void NewLine() { dprintfx(MSG, 15, 6, "%1$s\n", ""); }

namespace {
int _rc = 0;
}
void set_rc(int rc) { _rc = rc; }
int get_rc() { return _rc; }

// Does not return, so callers go on to use the pointer they tested without another check.
void OutOfMemory() {
    no_memory_message();
    exit(1);
}

void InternalErrors() {
    dprintfx(MSG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", dprintf_command());
    exit(1);
}

// Returns the first nonzero result, so words after a refused one are not looked at. The program
// word argv[0] is checked too.
int NLS_CommandLineCheck(int argc, char **argv, const char *program) {
    for (int i = 0; i < argc && argv != nullptr; i++) {
        int rc = nls_verify_string(program, argv[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

// Reads the words starting with '%'. A bad one does not stop the loop, so each gets its own
// message, and the result is -1 if at least one was refused. With no such word at the cursor the
// result is 0 and the count 0.
int GetUserFormatList(char ***cursor, int *categories, int *count, UserFormatCheck check,
                      int capacity) {
    *count = 0;
    if (cursor == nullptr || *cursor == nullptr || **cursor == nullptr) return -1;
    int rc = 0, n = 0;
    for (; **cursor != nullptr && (**cursor)[0] == '%'; (*cursor)++) {
        if (n >= capacity) {
            // No room for another category: refused like an invalid one.
            dprintfx(MSG, 15, 88,
                     "%1$s: 2512-296 An invalid category associated with -f or -r option has "
                     "been specified.\n",
                     dprintf_command());
            rc = -1;
            // The cursor moves in the loop header, so the refused word is still passed over. With
            // capacity 2, a third category is reported and the count stays 2.
            continue;
        }
        int bit = check != nullptr ? check(**cursor + 1, categories, n) : -1;
        bool repeated = false;
        // Skipped for -1, so that two invalid categories are not also reported as duplicates.
        for (int i = 0; i < n && bit != -1; i++) repeated = repeated || categories[i] == bit;
        // Invalid and repeated categories are stored and counted too, so the array is meaningful
        // just when the result is 0.
        categories[n++] = bit;
        if (bit == -1) {
            dprintfx(MSG, 15, 88,
                     "%1$s: 2512-296 An invalid category associated with -f or -r option has "
                     "been specified.\n",
                     dprintf_command());
            rc = -1;
        } else if (repeated) {
            dprintfx(MSG, 15, 85,
                     "%1$s: 2512-293 A duplicate category associated with -f or -r option has "
                     "been specified.\n",
                     dprintf_command());
            rc = -1;
        }
    }
    *count = n;
    return rc;
}

FILE *OpenCmFile(const char *directory, const char *mode) {
    if (directory == nullptr) return nullptr;
    std::string path = std::string(directory) + "/Miroz_CM";
    // A file created here gets mode 0644, since fopen asks for 0666 and the mask removes write
    // access for group and others. The mask belongs to the whole process, so it is put back right
    // after.
    mode_t old = umask(022);
    FILE *f = fopen(path.c_str(), mode);
    umask(old);
    return f;
}

// Returns a heap copy for the caller to free. A file that cannot be opened gives null, while an
// empty one gives an empty text.
char *ReadCmRec(const char *directory) {
    FILE *f = OpenCmFile(directory, "rb");
    if (f == nullptr) return nullptr;
    char buf[CM_RECORD_SIZE];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    // fread adds no terminator, so the length comes from n. The text is then cut at the first zero
    // byte and its trailing blanks and line ends are dropped.
    std::string rec(buf, n);
    size_t end = rec.find('\0');
    if (end != std::string::npos) rec.resize(end);
    while (!rec.empty() &&
           (rec.back() == '\n' || rec.back() == '\r' || rec.back() == ' ' || rec.back() == '\t'))
        rec.pop_back();
    return strdup(rec.c_str());
}

void print_usage_texts(std::initializer_list<UsageText> texts) {
    const uint64_t msg = D_ALWAYS | D_NOHEADER | D_NLS, plain = D_ALWAYS | D_NOHEADER;
    // The texts are the tables' own, without conversions: each is its own
    // format, as the catalog's messages are.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    for (const UsageText &t : texts) {
        // Set 0 marks a text outside the catalog, printed without D_NLS and therefore without set
        // and message numbers.
        if (t.set == 0)
            dprintfx(plain, t.text);
        else
            dprintfx(msg, t.set, t.number, t.text);
    }
#pragma GCC diagnostic pop
}

// Prints "Usage: mzhold { -? | -H | -v |" for mzhold. It ends on an open bar, so the caller has to
// add its own options and close the brace.
void usage_opening(const char *program) {
    const uint64_t msg = D_ALWAYS | D_NOHEADER | D_NLS;
    dprintfx(msg, 1, 46, "Usage: %1$s", program);
    print_usage_texts({{1, 49, " {"},
                       {1, 53, " -?"},
                       {1, 52, " |"},
                       {1, 51, " -H"},
                       {1, 52, " |"},
                       {1, 54, " -v"},
                       {1, 52, " |"}});
}

void extended_help_opening(const char *version_text) {
    // A command can pass its own wording for -v; either text goes out under the same message
    // number, 124 of set 1.
    if (version_text == nullptr)
        version_text =
            " -v  Outputs the name of the command, release number, service level,\n     service "
            "level date, and operating system used to build the command.";
    print_usage_texts({USAGE_NEWLINE,
                       {1, 66, "Options:"},
                       USAGE_BREAK,
                       {1, 68, " -?  Provides a short usage message."},
                       USAGE_BREAK,
                       {1, 67, " -H  Provides extended help information."},
                       USAGE_BREAK,
                       {1, 124, version_text},
                       USAGE_BREAK});
}
