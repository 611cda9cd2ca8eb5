// mzmodify: changes one setting of one queued job step. The new value is
// checked here, then one request goes to the central manager through the
// core library's mz_modify; with -X once for each cluster named.
//
//   mzmodify [-q] [-X cluster_name] {-c n | -m n | -W min | -C class | -a account |
//            -s sysprio | -p {preempt|nopreempt} | -k keyword=value} jobstep
//
// Exit status 0 when every request was sent, 1 otherwise. Every message
// goes to standard output.
#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "coremz/api/MzModify.h"
#include "coremz/config/Expr.h"
#include "coremz/config/ExprEval.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/jcf/JcfValueParsers.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzModifyParms.h"

namespace {

// Turns the command line into one Request, held by a Modify object, and passes it to mz_modify
// once, or once for each cluster collected from -X. main lets CmdFrontEnd handle the general
// arguments first, then reads the options; one that changes a setting is counted before its value
// is checked, so a second is refused whatever its value. Errors leave through CmdFrontEnd::finish,
// which does not return. Sending waits until all options are read, so a bad one anywhere on the
// line prevents it. The target cluster travels in the environment variable MZ_CLUSTER_LIST.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const uint64_t PLAIN = D_ALWAYS | D_NOHEADER;

// The line is put together from small pieces printed in order. Brackets, braces and bars are
// pieces of their own, so a new option needs its separator beside it and the pairs must stay
// balanced.
void usage(const char *program) {
    usage_opening(program);
    print_usage_texts({{1, 47, " ["},
                       {1, 70, " -q"},
                       {1, 48, " ]"},
                       {1, 47, " ["},
                       {38, 30, " -X cluster_name"},
                       {1, 48, " ]"},
                       {1, 49, " {"},
                       {38, 14, " -c consumable_cpus"},
                       {1, 52, " |"},
                       {38, 15, " -m consumable_real_memory"},
                       {1, 52, " |"},
                       {38, 20, " -W wclimit_add_min"},
                       {1, 52, " |"},
                       {38, 21, " -C job_class"},
                       {1, 52, " |"},
                       {38, 22, " -a account_no"},
                       {1, 52, " |"},
                       {38, 28, " -s q_sysprio"},
                       {1, 52, " |"},
                       {38, 26, " -p {preempt|nopreempt}"},
                       {1, 52, " |"},
                       {38, 32, " -k keyword=value"},
                       {1, 50, " }"},
                       {1, 74, " jobstep"},
                       {1, 50, " }"},
                       USAGE_NEWLINE});
}

// Prints the usage first, so the long help begins with the same line as -?. The keyword names in
// the text are typed out, not taken from keyword_rules, so a change to that table does not show up
// here by itself.
void extended(const char *program) {
    usage(program);
    extended_help_opening();
    print_usage_texts(
        {USAGE_QUIET,
         USAGE_BREAK,
         {38, 30, " -X cluster_name"},
         USAGE_BREAK,
         {38, 31,
          "     Indicates that the job step specified by jobstep should be modified\n     in "
          "the remote cluster specified by cluster_name.\n\n"},
         {38, 14, " -c consumable_cpus"},
         USAGE_BREAK,
         {38, 17,
          "     Specifies the consumable cpu value.\n\n\t        Allows the CPU resource "
          "requirement to be reset to the specified value.\n\t        This value can be any "
          "integer equal or greater than zero (0) and should\n\t        follow the rules for "
          "the resources keyword in the job command file.\n\n"},
         {38, 15, " -m consumable_real_memory"},
         USAGE_BREAK,
         {38, 18,
          "     Specifies the consumable real memory value.\n\n\t        Allows the real "
          "memory requirement to be reset to the specified value.\n\t        No units should "
          "be specified, as megabytes (MB) is assumed.\n\t        This value can be any "
          "integer greater than zero (0) and should\n\t        follow the rules for the "
          "resources keyword in the job command file.\n\n"},
         {38, 20, " -W wclimit_add_min"},
         USAGE_BREAK,
         {38, 23,
          "     Specifies the additional time in minutes to add to the wall clock "
          "limits.\n\n\t        Both the hard and soft limits will be increased by the "
          "specified value.\n\t        This value can be any integer greater than 0.\n\n\t    "
          "    The increase will only be effective if a limit is originally set and\n\t      "
          "  not already exceeded. Please avoid making this modification right before\n\t    "
          "    a limit is going to expire. Due to the inter-daemon communication delays,\n\t  "
          "      a last minute modification may not succeed, even when it appears to be "
          "successful.\n\n"},
         {38, 21, " -C job_class"},
         USAGE_BREAK,
         {38, 24,
          "     Specifies the job class name.\n\n\t        Allows the job class name to be "
          "reset to the specified value.\n\n"},
         {38, 22, " -a account_no"},
         USAGE_BREAK,
         {38, 25,
          "     Specifies the account number.\n\n\t        Allows the account number to be "
          "reset to the specified value.\n\n"},
         {38, 28, " -s q_sysprio"},
         USAGE_BREAK,
         {38, 29,
          "     For Backfill scheduling only, specifies the system priority.\n\nAllows the "
          "system priority of the step to be modified.\n\n"},
         {38, 26, " -p preempt|nopreempt"},
         USAGE_BREAK,
         {38, 27,
          "     For Backfill scheduling only, specifies if the job step is "
          "preemptable.\n\nAllows the job step to be marked as preemptable or non "
          "preemptable.\n\n"},
         {38, 32, " -k keyword=value .."},
         USAGE_BREAK,
         {38, 50,
          "     Allows an arbitrary JCF keyword to be changed.\n\n     Valid values for "
          "'keyword' are:\n          account_no\n          zb_connection\n          "
          "zb_partition\n          zb_rotate\n          zb_shape\n          zb_size\n          "
          "zb_requirements\n          class\n          cluster_option\n          "
          "consumableCpus\n          consumableMemory\n          node_resources\n          "
          "preemptable\n          resources\n          sysprio\n          wclimit_add\n       "
          "   dstg_resources\n          wall_clock_limit\n          startdate\n"},
         {38, 19,
          " jobstep\n\nIs the name of a job step to be modified using the form "
          "host.jobid.stepid\nhost   : the name of machine to which the job was submitted.\nThe "
          "default is the local machine.\njobid  : the job ID assigned to the job when it was "
          "submitted\nusing the mzsubmit command. jobid is required.\nstepid : the step ID "
          "assigned to the job when it was submitted\nusing the mzsubmit command. stepid is "
          "required.\n"}});
}

// What the request will carry: the type code and the value, in the form
// mz_modify takes for that type.
struct Request {
    // Stays 0 until an option has been accepted. main sends only after at least one modifying
    // option, and such an option either sets the type or ends the program, so 0 is never sent.
    int type = 0;
    int int_value = 0;
    int64_t int64_value = 0;
    string text;
    // Returns a pointer into this object, so the Request must outlive the mz_modify call and stay
    // unchanged during it. The type alone selects the member: SYSPRIO gives the int,
    // CONSUMABLE_MEMORY the 64-bit number, and a type not named here goes out as text. A new
    // numeric type therefore has to be added to these conditions too.
    void *value() {
        if (type == MzModifyParms::CONSUMABLE_CPUS || type == MzModifyParms::WCLIMIT_ADD_MIN ||
            type == MzModifyParms::PREEMPTABLE || type == MzModifyParms::SYSPRIO ||
            type == MzModifyParms::ZB_SIZE || type == MzModifyParms::ZB_CONNECTION ||
            type == MzModifyParms::ZB_ROTATE || type == MzModifyParms::ZB_PARTITION_TYPE)
            return &int_value;
        if (type == MzModifyParms::CONSUMABLE_MEMORY) return &int64_value;
        return const_cast<char *>(text.data());
    }
};

// The -k keywords: the request type each sets and how its value is read
// (the text itself, or checked and converted). A name is matched in any
// case unless exact.
enum class Value {
    // Passed on unchecked by this command. For a keyword such as startdate, a complaint about the
    // value can only come back from mz_modify.
    TEXT,
    NUMBER,
    MEMORY,
    YES_NO,
    SYSPRIO,
    // Checked only: the text is sent as typed, as it is for REQUIREMENTS. The other checked kinds
    // send the converted number.
    SHAPE,
    CONNECTION,
    PARTITION_TYPE,
    TRUE_FALSE,
    REQUIREMENTS
};

// type and value must fit together through Request::value(). The kinds that fill int_value need a
// type which that method maps to the int, and MEMORY needs the one it maps to the 64-bit number;
// otherwise the raw text would be sent.
struct KeywordRule {
    const char *name;
    bool exact;
    int type;
    Value value;
};

// The exact rows compare letter by letter: "CLASS=x" finds class, but "Resources=..." finds no row
// and is refused as an unknown keyword.
const KeywordRule keyword_rules[] = {
    {"consumableCpus", false, MzModifyParms::CONSUMABLE_CPUS, Value::NUMBER},
    {"consumableMemory", false, MzModifyParms::CONSUMABLE_MEMORY, Value::MEMORY},
    {"wclimit_add", false, MzModifyParms::WCLIMIT_ADD_MIN, Value::NUMBER},
    {"wall_clock_limit", false, MzModifyParms::WALL_CLOCK_LIMIT, Value::TEXT},
    {"startdate", false, MzModifyParms::STARTDATE, Value::TEXT},
    {"class", false, MzModifyParms::JOB_CLASS, Value::TEXT},
    {"account_no", false, MzModifyParms::ACCOUNT_NO, Value::TEXT},
    {"preemptable", false, MzModifyParms::PREEMPTABLE, Value::YES_NO},
    {"sysprio", false, MzModifyParms::SYSPRIO, Value::SYSPRIO},
    {"zb_size", false, MzModifyParms::ZB_SIZE, Value::NUMBER},
    {"zb_shape", false, MzModifyParms::ZB_SHAPE, Value::SHAPE},
    {"zb_connection", false, MzModifyParms::ZB_CONNECTION, Value::CONNECTION},
    {"zb_partition_type", false, MzModifyParms::ZB_PARTITION_TYPE, Value::PARTITION_TYPE},
    {"zb_user_list", false, MzModifyParms::ZB_USER_LIST, Value::TEXT},
    {"zb_partition", false, MzModifyParms::ZB_PARTITION, Value::TEXT},
    {"zb_rotate", false, MzModifyParms::ZB_ROTATE, Value::TRUE_FALSE},
    {"zb_requirements", false, MzModifyParms::ZB_REQUIREMENTS, Value::REQUIREMENTS},
    {"resources", true, MzModifyParms::RESOURCES, Value::TEXT},
    {"dstg_resources", false, MzModifyParms::DSTG_RESOURCES, Value::TEXT},
    {"node_resources", true, MzModifyParms::NODE_RESOURCES, Value::TEXT},
    {"cluster_option", true, MzModifyParms::CLUSTER_OPTION, Value::TEXT},
};

class Modify {
  public:
    // Keeps a reference to the front end and its program name, so the CmdFrontEnd must live longer
    // than this object.
    explicit Modify(CmdFrontEnd &fe) : _fe(fe), _program(fe.program()) {}

    // For -k, name is the keyword as the user typed it, so the message repeats their spelling; the
    // option letters pass a fixed name.
    [[noreturn]] void invalid(const char *value, const char *name) {
        dprintfx(MSG, 1, 37,
                 "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
                 _program, value, name);
        notSent();
    }
    // Also reached from send while clusters are being worked through. It ends the program there,
    // so the clusters after the failing one are not tried.
    [[noreturn]] void notSent() {
        dprintfx(MSG, 1, 79, "%1$s: request has not been sent to Mirozen.\n", _program);
        _fe.finish(1);
    }
    [[noreturn]] void usageExit() {
        usage(_program);
        _fe.finish(1);
    }

    // A second modifying option is refused.
    void modifying(int letter) {
        // The first call sees 0 and passes, the second sees 1 and is refused. Calls are counted,
        // not letters, so -c 4 -c 5 is refused just like -c 4 -m 100.
        if (_modifying++ > 0) {
            dprintfx(MSG, 1, 36,
                     "%1$s: 2512-039 The -%2$c option is not compatible with any of the following "
                     "options: %3$s.\n",
                     _program, letter, "-x, -c, -m, -W, -C, -a, -s, -p");
            usageExit();
        }
    }

    // The test for an empty string comes first, so an empty argument such as -m "" is refused
    // without depending on what IsStringOfDigits says about it.
    static bool digits(const char *s) { return *s != '\0' && IsStringOfDigits(s); }

    // -s: a 32-bit number, one leading "-" allowed, then digits only.
    static bool sysprioOption(const char *s, int &out) {
        // out is written before the form is checked, so it means something only when the result is
        // true. "-5" leaves "5" and passes with -5; "+5" keeps its plus sign and fails;
        // "9999999999" has the right form but is too large for 32 bits.
        int err = 0;
        out = atoi32x(s, &err);
        const char *rest = *s == '-' ? s + 1 : s;
        return err == 0 && digits(rest);
    }
    // -k sysprio: leading white space, one sign, then digits only.
    static bool sysprioKeyword(const char *s, int &out) {
        while (isspace(static_cast<unsigned char>(*s))) s++;
        // A plus sign is allowed here, unlike for -s: " +5" becomes 5. Only one sign is skipped,
        // so "+-5" leaves "-5", which is not all digits, and fails.
        const char *rest = (*s == '+' || *s == '-') ? s + 1 : s;
        int err = 0;
        out = atoi32x(s, &err);
        return err == 0 && digits(rest);
    }

    // The requirements must be a truth value over Memory: the text is
    // parsed on its own as the right-hand side of a statement and
    // evaluated with Memory = 0.
    static bool requirementsValid(const char *value) {
        // A plain text search, in any case and at any position, comes before the parser. "(Disk >
        // 3)" ends here because the word never occurs.
        bool has_memory = false;
        for (const char *p = value; *p != '\0' && !has_memory; p++)
            has_memory = strncasecmp(p, "Memory", 6) == 0;
        if (!has_memory) return false;
        CONTEXT *c = create_context();
        // Gives Memory a value, so that an expression naming it can be evaluated at all.
        EXPR *memory = scan_rhs("Memory", "0");
        // The value is parsed as it stands, with nothing put around it. Enclosing it in
        // parentheses would let a text with unbalanced ones, such as "(Memory > 1)) || (1", pass
        // as well-formed.
        EXPR *dummy = scan_rhs("DUMMY", value);
        bool ok = false;
        if (memory != nullptr && dummy != nullptr) {
            store_stmt_c(memory, c);
            store_stmt_c(dummy, c);
            // Once stored, the statements belong to the context. Clearing the pointers keeps the
            // clean-up below from freeing them a second time.
            memory = dummy = nullptr;
            int err = 0;
            ELEM *e = eval_c("DUMMY", c, nullptr, nullptr, &err);
            // The type of the result counts, not its truth. "(Memory >= 1024)" is false with
            // Memory at 0 and still accepted, while "Memory + 1" gives a number and is refused.
            ok = e != nullptr && err == 0 && e->type == EXPR_BOOL;
            if (e != nullptr) free_elem(e);
        }
        // Reached with a pointer still set only when the other text did not parse, so nothing was
        // stored and the one that did parse is freed here.
        if (memory != nullptr) free_expr(memory);
        if (dummy != nullptr) free_expr(dummy);
        free_context(c);
        return ok;
    }

    // Words of a choice (any case) and their values; false when none matches.
    struct Word {
        const char *word;
        int value;
    };
    // N is taken from the array itself, so a word table needs no end marker. out keeps its old
    // value when no word matches.
    template <int N>
    static bool choice(const char *s, const Word (&words)[N], int &out) {
        for (const Word &w : words)
            if (stricmp(s, w.word) == 0) {
                out = w.value;
                return true;
            }
        return false;
    }

    void keyword(const char *arg) {
        string key, value;
        // Anything but 1 means the argument is not of the form keyword=value, and the usage is
        // shown. A well-formed pair with an unknown keyword is treated differently further down:
        // it gets the "not sent" line and no usage.
        if (get_keyword_value_pair(arg, key, value) != 1) {
            dprintfx(MSG, 1, 150, "%1$s: %2$s is not a valid keyword assignment.\n", _program, arg);
            usageExit();
        }
        // Both pointers lead into the local strings above and are good only until this method
        // ends.
        const char *k = key.data(), *v = value.data();
        auto is = [&](const char *name) { return stricmp(k, name) == 0; };
        Request &r = request;
        // Stored for every kind, before the rule is known. The kinds sent as text need nothing
        // more, and for the numeric ones Request::value() does not look at it.
        r.text = value;
        const KeywordRule *rule = nullptr;
        for (const KeywordRule &kr : keyword_rules)
            if (kr.exact ? key == kr.name : is(kr.name)) {
                rule = &kr;
                break;
            }
        if (rule == nullptr) {
            dprintfx(MSG, 1, 150, "%1$s: %2$s is not a valid keyword assignment.\n", _program, arg);
            notSent();
        }
        static const Word yes_no[] = {{"yes", 1}, {"no", 0}};
        // The numbers go into the request unchanged, so "Prefer_Torus" is sent as 3. They are not
        // consecutive, and a word's position in the table has no meaning.
        static const Word connections[] = {{"torus", 1}, {"mesh", 0}, {"prefer_torus", 3}};
        static const Word partition_types[] = {
            {"HPC", 0}, {"HTC_SMP", 1}, {"HTC_DUAL", 2}, {"HTC_VN", 3}, {"HTC_LINUX_SMP", 4}};
        static const Word true_false[] = {{"true", 1}, {"false", 0}};
        bool valid = true;
        switch (rule->value) {
            case Value::TEXT:
                break;
            case Value::NUMBER:
                valid = digits(v);
                // Converted only after the digit check, so a value like "4x" is refused and not
                // cut down to 4.
                if (valid) r.int_value = atoix(v);
                break;
            case Value::MEMORY: {
                int err = 0;
                valid = digits(v);
                // Reads 32 bits although the field holds 64, so the keyword has a smaller range
                // than -m: 5000000000 is accepted by -m, while consumableMemory=9999999999 sets
                // err and is refused.
                if (valid) r.int64_value = atoi32x(v, &err);
                valid = valid && err == 0;
                break;
            }
            case Value::YES_NO:
                valid = choice(v, yes_no, r.int_value);
                break;
            case Value::SYSPRIO:
                valid = sysprioKeyword(v, r.int_value);
                break;
            case Value::SHAPE: {
                std::vector<int> parts;
                // Only the number of dimensions matters here: "1x2x3" gives 3 and passes, "1x2"
                // does not. parts is then dropped and the text itself is sent.
                valid = parseDimension(v, parts) == 3;
                break;
            }
            case Value::CONNECTION:
                valid = choice(v, connections, r.int_value);
                break;
            case Value::PARTITION_TYPE:
                valid = choice(v, partition_types, r.int_value);
                break;
            case Value::TRUE_FALSE:
                valid = choice(v, true_false, r.int_value);
                break;
            case Value::REQUIREMENTS:
                valid = requirementsValid(v);
                break;
        }
        if (!valid) invalid(v, k);
        // Reached only with a valid value, because invalid does not return.
        r.type = rule->type;
    }

    // Called once for each -X, adding to clusters each time. It runs while options are still being
    // read, so its errors appear before those of options further right.
    void cluster(const char *word) {
        if (strcmp(word, "any") == 0) {
            dprintfx(MSG, 1, 141,
                     "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this "
                     "command.\n",
                     _program, word);
            usageExit();
        }
        MzConfig *config = MzNetProcess::theConfig;
        // adopt takes over the reference that this_cluster returned. Without a configuration the
        // holder stays empty, which leads to the same message as having no multicluster.
        RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(
            config != nullptr ? config->this_cluster() : nullptr, "mzmodify");
        // local is tested first, so an empty holder is never followed.
        RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(
            local && local->multicluster != 0 ? local->getMCluster() : nullptr, "mzmodify");
        if (!mc) {
            local.release();  // finish leaves by exit
            dprintfx(MSG, 15, 137, "%1$s: No multicluster environment found.\n", "mzmodify");
            _fe.finish(1);
        }
        if (strcmp(word, "all") == 0) {
            // GetClusters reads a null-terminated word list through a cursor, in the manner of
            // argv, so the single word is dressed up as such a list.
            char *words[] = {const_cast<char *>("all"), nullptr};
            char **cursor = words;
            GetClusters(&cursor, local.get(), clusters);
        } else {
            clusters.insert(string(word));
        }
    }

    // One send; exits 1 when the request was not sent. A refusal is shown
    // with its reasons and makes the command's exit status 1 after the
    // last send.
    void send(char *step) {
        // p holds a pointer into request, and both arrays end with a null pointer, since mz_modify
        // is given no counts. All of this needs to last only for the call.
        MzModifyParam p{request.type, request.value()};
        MzModifyParam *params[] = {&p, nullptr};
        char *steps[] = {step, nullptr};
        MzError *err = nullptr;
        int rc = mz_modify(MZ_MODIFY_VERSION, &err, params, steps);
        if (rc == MZ_MODIFY_SENT) {
            if (!quiet) dprintfx(MSG, 1, 78, "%1$s: request has been sent to Mirozen.\n", _program);
            // Another cluster's answer says where it went.
            if (err != nullptr && !quiet)
                mz_free_text(mz_error(&err, 1));
            else
                delete err;
            return;
        }
        if (rc == MZ_MODIFY_REFUSED) {
            // Printed even with -q, because a refusal is a failure and the user must see that the
            // request did arrive.
            dprintfx(MSG, 1, 78, "%1$s: request has been sent to Mirozen.\n", _program);
            mz_free_text(mz_error(&err, 1));
            // Remembered instead of ending the program, so the remaining clusters still get their
            // request and main turns it into status 1 at the end.
            _refused = true;
            return;
        }
        // Any other result means the request did not get through: the reasons are printed first,
        // then the "not sent" line, and the program ends.
        mz_free_text(mz_error(&err, 1));
        notSent();
    }
    static void mz_free_text(char *t) { free(t); }

    Request request;
    bool quiet = false;
    // Empty means that no -X was given; main then sends once without touching the environment.
    SimpleVector<string> clusters{0, 5};
    int modifyingCount() const { return _modifying; }
    bool refused() const { return _refused; }

  private:
    CmdFrontEnd &_fe;
    const char *_program;
    int _modifying = 0;
    bool _refused = false;
};

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe("mzmodify", CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    const char *program = fe.program();
    fe.checkArguments(argc, argv);
    // Has to come before the getopt loop. getopt returns '?' for an unknown option as well as for
    // -? itself, and in the loop both would end with status 1, where asking for the usage must
    // give 0.
    fe.usageOnQuestion(argc, argv, [program] { usage(program); });
    if (!fe.processObject()) fe.finish(1);

    Modify m(fe);
    int c;
    while ((c = getopt(argc, argv, "qv?Hc:m:W:C:a:s:X:p:k:")) != -1) {
        switch (c) {
            case 'c':
                // Counted before the value is looked at, so with two modifying options the user
                // reads about the conflict and not about the second value.
                m.modifying(c);
                if (!Modify::digits(optarg)) m.invalid(optarg, "ConsumableCpus");
                m.request.type = MzModifyParms::CONSUMABLE_CPUS;
                m.request.int_value = atoix(optarg);
                break;
            case 'm':
                m.modifying(c);
                if (!Modify::digits(optarg)) m.invalid(optarg, "ConsumableMemory");
                m.request.type = MzModifyParms::CONSUMABLE_MEMORY;
                // Reads 64 bits, so 5000000000 megabytes is carried in full.
                m.request.int64_value = atoi64(optarg);
                break;
            case 'W':
                m.modifying(c);
                m.request.type = MzModifyParms::WCLIMIT_ADD_MIN;
                m.request.int_value = atoix(optarg);
                break;
            case 'C':
                m.modifying(c);
                m.request.type = MzModifyParms::JOB_CLASS;
                m.request.text = optarg;
                break;
            case 'a':
                m.modifying(c);
                m.request.type = MzModifyParms::ACCOUNT_NO;
                m.request.text = optarg;
                break;
            case 's':
                m.modifying(c);
                // May write int_value even when it fails, which does no harm because invalid ends
                // the program.
                if (!Modify::sysprioOption(optarg, m.request.int_value))
                    m.invalid(optarg, "q_sysprio");
                m.request.type = MzModifyParms::SYSPRIO;
                break;
            case 'p':
                m.modifying(c);
                // These words belong to -p alone; the preemptable keyword takes yes and no for the
                // same 1 and 0.
                if (stricmp(optarg, "preempt") == 0)
                    m.request.int_value = 1;
                else if (stricmp(optarg, "nopreempt") == 0)
                    m.request.int_value = 0;
                else
                    m.invalid(optarg, "Preemptable");
                m.request.type = MzModifyParms::PREEMPTABLE;
                break;
            case 'k':
                m.modifying(c);
                // Sets the request type itself, taken from the rule it finds, so nothing is set
                // here.
                m.keyword(optarg);
                break;
            case 'X':
                // Not counted as a modifying option, so -X on its own still ends with the usage.
                m.cluster(optarg);
                break;
            case 'q':
                m.quiet = true;
                break;
            case 'v':
                CmdFrontEnd::versionLine(program);
                // finish does not return, so control does not fall into the next case.
                fe.finish(0);
            case 'H':
                extended(program);
                fe.finish(0);
            default:
                // Covers unknown letters and options whose argument is missing.
                m.usageExit();
        }
    }
    // One operand, and a modifying option: a request with nothing to change
    // is not sent.
    if (argc - optind != 1 || m.modifyingCount() == 0) m.usageExit();
    char *step = argv[optind];

    if (m.clusters.size() == 0) {
        m.send(step);
    } else {
        // putenv puts the given string itself into the environment, not a copy, so this one is
        // static to stay valid after the loop.
        static char cleared[] = "MZ_CLUSTER_LIST=";
        for (int i = 0; i < m.clusters.size(); i++) {
            string setting = string("MZ_CLUSTER_LIST=") + m.clusters[i];
            // A heap copy, for the same reason: setting is gone at the end of each iteration,
            // while the environment would still point at it.
            char *kept = strdup(setting.data());
            putenv(kept);
            // send is not told the cluster. The variable set just above is the only thing that
            // differs between the sends, so it must be set before this call.
            m.send(step);
            // Empties the list again, so that the choice of one cluster does not stay in force
            // after its send.
            putenv(cleared);
        }
    }
    // If the first of two clusters refuses and the second accepts, both have been asked and the
    // status is 1. A request that could not be sent never gets this far.
    fe.finish(m.refused() ? 1 : 0);
}
