// The command-line support routines every command program links: operand
// lists, display columns, number clamps, the exit status, the command-line
// character check, the -f/-r category list and the central-manager record.
//
// Operand cursor: the address of a position in the argument vector (which
// ends with a null word). A routine takes the words from there and leaves
// the cursor on the first word it did not take. Every routine but GetProcs
// stops at a word that begins with '-'.
//
// Text list: a malloc'd array of malloc'd texts ended by a null pointer;
// the caller frees the texts and the array (free_list). Lists built from
// operands start with room for 128 texts plus the terminator and grow by 32.
#ifndef COMMANDS_CMDSUPPORT_H
#define COMMANDS_CMDSUPPORT_H

#include <initializer_list>
#include <cstdio>

#include "coremz/runtime/string.h"
#include "util/SimpleVector.h"

class MzCluster;

// One job or step identifier. step_number -1: the whole job. host points
// at a text the process keeps until it ends (not owned by the record).
struct PROC_ID {
    int job_number;
    int step_number;
    char *host;
};

enum { OPERAND_LIST_START = 128, OPERAND_LIST_GROWTH = 32 };

char **GetHosts(char ***cursor, int adjust);
char **GetHosts2(char ***cursor, int *count);
char **GetStrings(char ***cursor);
char **GetStrings2(char ***cursor, int *count);
int GetProcs(char ***cursor, PROC_ID **list);
int GetProcs2(char ***cursor, PROC_ID **list, int *count);
// The -X operands: "all" expands to the clusters of the multicluster
// environment, "any" ends the program with status 1; names are stripped and
// added once each.
void GetClusters(char ***cursor, MzCluster *local, SimpleVector<string> &clusters);
int CreateSteplistJoblist(char ***steps, char ***jobs, PROC_ID *ids);
int CreateSteplistJoblist2(char ***steps, char ***jobs, PROC_ID *ids, int *step_count,
                           int *job_count);
void add_string_to_list(char ***list, const char *text);
char **create_new_list(const char *text);
int size_of_list(void **list);
// Frees a text list and its texts (null is ignored).
void free_list(char **list);

// Host names and identifiers as the core completes and parses them.
// adjustHostName replaces name by the host's canonical name when the
// resolver knows it. ConvertToProcId parses [host.]job[.step]; a missing
// host is the local host. Null for anything else (a number that does not
// fit, a negative or empty part).
void adjustHostName(string &name);
PROC_ID *ConvertToProcId(const char *text);

// ---------------------------------------------------------------- columns

struct DISPLAY_RECORD {
    const char *header;
    int catalog_set;
    int catalog_number;
    // > 0 pads and truncates, < 0 pads to the magnitude, 0 as it is.
    int width;
};

void set_disp_rec(DISPLAY_RECORD *r, const char *header, int set, int number, int width);
void resize_disp_rec(DISPLAY_RECORD *r, const char *text);
void print_with_width(string &out, DISPLAY_RECORD *r, const char *text, int right);
void print_separator(string &out, DISPLAY_RECORD *r, const char *piece);
char *trunc_string(char *text, int n);
int p_imax(int a, int b);
int z_imax(int a, int b);
double p_dmax(double a, double b);
void NewLine();

// One piece of a usage text: catalog message number of set, with its
// default text, or plain text when set is 0. The texts are printed as they
// stand (they have no conversions).
struct UsageText {
    int set;
    int number;
    const char *text;
};
// Pieces that often stand between the others.
inline constexpr UsageText USAGE_NEWLINE{0, 0, "\n"};
inline constexpr UsageText USAGE_BREAK{0, 0, "\n\n"};
// The extended help's paragraph of the quiet option, -q.
inline constexpr UsageText USAGE_QUIET{
    1, 71, " -q  Specifies quiet mode: print no messages other than error messages."};
// Prints the pieces in order, without headers.
void print_usage_texts(std::initializer_list<UsageText> texts);

// The opening pieces of a catalog usage line: "Usage: <program> { -? |
// -H | -v |" (set 1, numbers 46, 49, 53, 52, 51, 54).
void usage_opening(const char *program);
// The opening of an extended help: an empty line, "Options:" and the -?,
// -H and -v paragraphs (set 1, numbers 66, 68, 67, 124), each followed by
// an empty line; version_text replaces the default text of the -v one.
void extended_help_opening(const char *version_text = nullptr);

void set_rc(int rc);
int get_rc();
[[noreturn]] void OutOfMemory();
[[noreturn]] void InternalErrors();

int NLS_CommandLineCheck(int argc, char **argv, const char *program);

// The category words ("%name") at the cursor: each passed to check (with
// the categories stored so far), which gives the category bit or -1. At most
// capacity entries are stored; a further word is refused as invalid. 0, or
// -1 when a word is invalid, repeated or beyond the array, or when there is
// no word at all.
enum { USER_FORMAT_CAPACITY = 32 };
typedef int (*UserFormatCheck)(const char *word, int *categories, int count);
int GetUserFormatList(char ***cursor, int *categories, int *count, UserFormatCheck check,
                      int capacity = USER_FORMAT_CAPACITY);

enum { CM_RECORD_SIZE = 256 };
FILE *OpenCmFile(const char *directory, const char *mode);
// The first 256 bytes of directory/Miroz_CM without trailing blanks and
// newlines, as a malloc'd text; "" for an empty file, null when it cannot
// be read.
char *ReadCmRec(const char *directory);

#endif
