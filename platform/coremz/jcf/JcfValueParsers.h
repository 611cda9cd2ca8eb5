// Value grammars of job command file statements. Each parser takes the value
// as written (blanks around it already trimmed), returns true and fills its
// result, or returns false and leaves a one-line reason in `why` (without
// file, line or keyword, which the caller adds). A parser never leaves a
// half-filled result behind a false return: the result object is written
// only on success.
#ifndef COREMZ_JCFVALUEPARSERS_H
#define COREMZ_JCFVALUEPARSERS_H

#include "coremz/runtime/string.h"

#include <cstdint>
#include <ctime>
#include <vector>

// ---- numbers and units ------------------------------------------------

// A whole decimal number, optionally signed, from min to max.
bool jcfParseInt(const char *text, long long min, long long max, long long &out, string &why);

// Bytes in one unit: b 1, w 4 (a 32-bit word), kb/kw, mb/mw, gb/gw, tb/tw,
// pb/pw, eb/ew in powers of 1024 of those. Any case. 0 when the text is not
// a unit.
long long jcfUnitBytes(const char *unit);

// "N", "N unit" or "Nunit": an amount of storage in bytes. Without a unit the
// number counts `defaultUnit` bytes. Fails on a bad unit, a negative number
// or a value beyond 64 bits.
bool jcfParseBytes(const char *text, long long defaultUnit, long long &bytes, string &why);

// ---- limits -----------------------------------------------------------

enum JcfLimitKind {
    JCF_LIMIT_TIME,   // "[[hh:]mm:]ss" in seconds
    JCF_LIMIT_SIZE,   // bytes, with the units of jcfParseBytes
    JCF_LIMIT_COUNT,  // a plain count, no unit
};

constexpr long long JCF_LIMIT_UNSET = -1;
constexpr long long JCF_LIMIT_UNLIMITED = INT64_MAX;

struct JcfLimit {
    bool set = false;
    long long hard = JCF_LIMIT_UNSET;
    long long soft = JCF_LIMIT_UNSET;
};

// "hard", "hard,soft" or ",soft". Each part is a value of its kind or
// "unlimited" / "rlim_infinity" (any case). A missing soft limit equals the
// hard one; a missing hard limit stays unset. A soft limit above the hard
// one is refused.
bool jcfParseLimit(const char *text, JcfLimitKind kind, JcfLimit &out, string &why);
// One part of a limit (no comma).
bool jcfParseLimitValue(const char *text, JcfLimitKind kind, long long &out, string &why);

// ---- consumable resources -------------------------------------------

// Letters first, then letters, digits, "_", "-" or ".".
bool IsAValidConsumableResourceName(const char *name);
// Resources counted in megabytes, whose amounts may carry a storage unit.
bool jcfIsMemoryResource(const char *name);

struct JcfResourceEntry {
    string name;
    long long amount = 0;  // megabytes for memory resources, else a count
    int nameFlag = 0;      // 1 not a valid name, 2 named before (first kept)
    int amountFlag = 0;    // 1 not a valid amount, 2 beyond INT64_MAX (clamped)
};

// "Name(value[ unit]) Name(value) ...". Returns 0 when the text could be
// read (per-entry faults are in the flags), 1 on a syntax error (why says
// where).
int jcfScanResources(const char *text, std::vector<JcfResourceEntry> &out, string &why);

// The C form used by the daemons. `mode` 1 converts storage units of memory
// resources into megabytes (the only mode); `reserved` is 0. Fills the count
// and arrays allocated with malloc (the caller frees each name and each
// array) and *result: 0 read, 1 syntax error, 2 out of memory. Returns
// *result.
int ParseConsumableResourceNameCount(const char *text, int mode, int *count, char ***names,
                                     long long **amounts, int **nameFlags, int **amountFlags,
                                     int *result, int reserved);

struct JcfResource {
    string name;
    long long amount = 0;
};

// The resources statement as the parser takes it: any flagged fault but
// "named before" and "clamped" fails; those two add a note.
bool jcfParseResources(const char *text, std::vector<JcfResource> &out, std::vector<string> &notes,
                       string &why);

// ---- nodes, tasks, networks ------------------------------------------

struct JcfNodeRange {
    int min = -1;  // -1: not given
    int max = -1;
};

// "min", "min,max" or ",max"; each at least 1, min not above max.
bool jcfParseNode(const char *text, JcfNodeRange &out, string &why);

// A blocking factor (a number of at least 1) or "unlimited".
struct JcfBlocking {
    int type = 0;  // 0 not given, 1 unlimited, 2 factor
    int factor = 0;
};
bool jcfParseBlocking(const char *text, JcfBlocking &out, string &why);

// "{(0,3) (1,2)}": the task ids per node; together exactly 0 .. N-1.
struct JcfTaskGeometry {
    std::vector<std::vector<int>> nodes;
    int taskCount = 0;
};
bool jcfParseTaskGeometry(const char *text, JcfTaskGeometry &out, string &why);

enum JcfNetUsage { JCF_NET_USAGE_UNSET = -1, JCF_NET_SHARED = 0, JCF_NET_NOT_SHARED = 1 };
enum JcfNetMode { JCF_NET_MODE_UNSET = -1, JCF_NET_IP = 0, JCF_NET_US = 1 };
enum JcfNetLevel {
    JCF_NET_LEVEL_UNSET = -1,
    JCF_NET_LOW = 0,
    JCF_NET_AVERAGE = 1,
    JCF_NET_HIGH = 2
};

struct JcfNetwork {
    string protocol;  // "MPI", "VOLI" or "MPI_VOLI", from the keyword
    string type;      // adapter or network type
    int usage = JCF_NET_USAGE_UNSET;
    int mode = JCF_NET_MODE_UNSET;
    int level = JCF_NET_LEVEL_UNSET;
    int instances = -1;         // -1 not given
    bool instancesMax = false;  // instances=max
    int rcxtblocks = -1;        // -1 not given
};

// "type,usage,mode,level,instances=N|max,rcxtblocks=N": the type is
// required, every other item may be empty or left out; the keyed items may
// stand anywhere after the type.
bool jcfParseNetwork(const char *text, const char *protocol, JcfNetwork &out, string &why);

// ---- dates --------------------------------------------------------------

// "mm/dd/yyyy hh:mm:ss" and its shorter forms: the date alone, the time
// alone, a two-digit year, a time without seconds; date and time in either
// order.
struct JcfStartDate {
    bool hasDate = false, hasTime = false;
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    // Local time of the start. A missing date is the day of `now`; a missing
    // time is midnight. -1 when the time cannot be represented.
    time_t toTime(time_t now) const;
};
bool jcfParseStartDate(const char *text, JcfStartDate &out, string &why);

// ---- Zorbane and MCM --------------------------------------------------

// "XxYxZ" (x or X between the numbers, any count of parts): the numbers.
// Returns the number of parts, 0 when the text is not of that form.
int parseDimension(const char *text, std::vector<int> &parts);
// The C form: *parts is a malloc'ed array the caller frees (null for 0).
int parseDimension(const char *text, int **parts);

// Exactly three parts, each at least 1.
bool jcfParseZbShape(const char *text, int &x, int &y, int &z, string &why);

struct JcfMcmOptions {
    int mem = -1;   // 0 mcm_mem_req, 1 mcm_mem_pref, 2 mcm_mem_none
    int sni = -1;   // 3 mcm_sni_req, 4 mcm_sni_pref, 5 mcm_sni_none
    int task = -1;  // 6 mcm_distribute, 7 mcm_accumulate
};
// Blank-separated options; a second option of the same group is ignored
// with a note. A word that names no option fails.
bool jcfParseMcmOptions(const char *text, JcfMcmOptions &out, std::vector<string> &notes,
                        string &why);

// ---- word choices -----------------------------------------------------

// Index of the text in the null-ended list of words (any case), or -1.
int jcfMatchWord(const char *text, const char *const *words);

// One choice of a fixed list: the value stored for each accepted word.
struct JcfChoice {
    const char *word;
    int value;
};
// The value of the matching word (any case); fails naming the accepted
// words. The list ends with a null word.
bool jcfParseChoice(const char *text, const JcfChoice *choices, int &out, string &why);

// The word lists of the enumerated keywords. Notification, checkpoint,
// hold and node usage give the numbers of the step settings; the others
// the numbers the job builder stores.
extern const JcfChoice jcfNotificationChoices[];  // always 0 error 1 start 2 never 3 complete 4
extern const JcfChoice jcfCheckpointChoices[];    // no 2 yes 3 interval 5; user_initiated 3,
                                                  // system_initiated 5 (translated)
extern const JcfChoice jcfYesNoChoices[];         // no 0 yes 1
extern const JcfChoice jcfJobTypeChoices[];       // serial 0 parallel 1 zorbane 2 mpich 3
extern const JcfChoice jcfHoldChoices[];          // user 1 system 2 usersys 3
extern const JcfChoice jcfNodeUsageChoices[];     // shared 0 not_shared 3 slice_not_shared 4
extern const JcfChoice jcfLargePageChoices[];     // y/yes 1 m/mandatory 2 n/no 3
extern const JcfChoice jcfSmtChoices[];           // yes 1 no 0 as_is 2
extern const JcfChoice jcfEnvCopyChoices[];       // all 0 master 1
extern const JcfChoice jcfZbConnectionChoices[];  // torus 1 mesh 2 prefer_torus 3
extern const JcfChoice jcfZbRotateChoices[];      // true 1 false 2
extern const JcfChoice
    jcfZbPartitionTypeChoices[];  // hpc 0 htc_smp 1 htc_dual 2 htc_vn 3 htc_linux_smp 4
extern const JcfChoice jcfMachineOrderChoices[];   // machprio 0 cpus 1
extern const JcfChoice jcfClusterOptionChoices[];  // none 0 scale_across 1

// ---- expressions ------------------------------------------------------

// A requirements or preferences text: parentheses balanced outside double
// quotes, no quote left open. The text itself is kept as written.
bool jcfCheckExpressionText(const char *text, string &why);

// One comparison of a dependency: "step_name op value".
struct JcfDependencyTerm {
    string step;
    string op;  // ==, !=, <, >, <=, >=
    int value = 0;
};
// "name op value" terms joined by && and ||, with parentheses; the step
// names in text order.
bool jcfParseDependency(const char *text, std::vector<JcfDependencyTerm> &out, string &why);

// ---- keyword=value ----------------------------------------------------

// "keyword=value": the keyword (one word, blanks around it trimmed) and the
// value (trimmed, may be empty). 1 when well formed, else 0.
int get_keyword_value_pair(const char *text, string &keyword, string &value);

#endif
