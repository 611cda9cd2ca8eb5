/*
 * Prints the usage lines and option help of the commands from short strings of words.
 * print_usage_words splits such a string and looks each word up with usage_word, so that known
 * words are printed with their catalog numbers and the rest as plain text. print_option_help uses
 * it for the first line of each paragraph and then prints the paragraph's text. The OptionHelp
 * constants are paragraphs ready to be passed to it.
 */
#include "commands/UsageWords.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "coremz/runtime/debug.h"

namespace {

// The words of the commands' usage lines and their catalog numbers.
const UsageText vocabulary[] = {
    {1, 47, " ["},
    {1, 48, " ]"},
    {1, 49, " {"},
    {1, 50, " }"},
    {1, 52, " |"},
    {1, 121, " +"},
    {1, 122, " -"},
    {1, 56, " -s"},
    {1, 59, " -l"},
    {1, 70, " -q"},
    {1, 72, " -W"},
    {1, 86, " -b"},
    {1, 87, " -d"},
    {1, 88, " -e"},
    {1, 89, " -f"},
    {1, 90, " -g"},
    {1, 91, " -h"},
    {1, 92, " -i"},
    {1, 93, " -j"},
    {1, 94, " -m"},
    {1, 95, " -n"},
    {1, 96, " -o"},
    {1, 97, " -r"},
    {1, 98, " -t"},
    {1, 99, " -u"},
    {1, 100, " -F"},
    {1, 101, " -G"},
    {1, 102, " -R"},
    {1, 103, " -U"},
    {1, 104, " begin_time"},
    {1, 105, " binding_method"},
    {1, 106, " end_time"},
    {1, 107, " expiration"},
    {1, 108, " user"},
    {1, 110, " hostlist"},
    {1, 111, " userlist"},
    {1, 112, " grouplist"},
    {1, 113, " group"},
    {1, 114, " jobstep"},
    {1, 115, " job_command_file"},
    {1, 116, " host_file"},
    {1, 117, " all"},
    {1, 118, " yes"},
    {1, 119, " no"},
    {1, 123, " reservation"},
    {1, 109, " jobsteplist"},
    {42, 1, " reservation_id"},
    {42, 2, " start_time"},
    {42, 3, " duration"},
    {42, 4, " number_of_nodes"},
    {42, 5, " reservationlist"},
    {42, 12, " base_partition_list"},
    {42, 13, " -B"},
    {42, 15, " -c"},
    {42, 16, " number_of_zb_cnodes"},
    {42, 17, " free"},
};

// The braces make a list of one, as print_usage_texts takes a list.
void print_piece(const UsageText &t) { print_usage_texts({t}); }

}  // namespace

const OptionHelp JOBSTEP_PARTS{
    "",
    {42, 7,
     "     host   - The name of the schedd machine to which the job was\n              submitted. "
     "The default is the local machine.\n     jobid  - The job ID assigned to the job when it "
     "was submitted. The\n              jobid is required.\n     stepid - The step ID assigned "
     "to the job step when it was submitted."},
    "\n"};

// A macro and not a constant, because the second paragraph below appends its oid line by joining
// string literals at compile time.
#define RESERVATION_ID_TEXT                                                                     \
    "     host - Is the name of the schedd machine to which the reservation\n            was "  \
    "submitted. The default is the local machine.\n     rid  - Is the ID assigned to the "      \
    "reservation when it was created.\n            A reservation ID is required.\n     r    - " \
    "Indicates that this is a reservation ID. Optional."
const OptionHelp RESERVATION_ID_PARTS{"", {42, 19, RESERVATION_ID_TEXT}};
const OptionHelp RESERVATION_ID_PARTS_WITH_OCCURRENCE{
    "",
    {42, 19,
     RESERVATION_ID_TEXT
     "\n     oid - Is the occurrence ID of a recurring reservation. Optional."}};
#undef RESERVATION_ID_TEXT

const OptionHelp TIME_OUT_NOTE{
    "",
    {44, 13,
     "Note that it is possible for a time out to occur while this command is waiting for a "
     "response from the Mirozen central manager. Even if a time out occurs or the command "
     "process is killed, the command may still succeed. To determine if the request has been "
     "granted, issue the mzqres command.\n"},
    "\n"};

// word need not end at length, as it may point into a longer string. Each vocabulary text starts
// with a blank, hence the + 1 on both sides: "-s" with length 2 matches " -s" of length 3.
// Comparing the lengths first keeps "user" from matching " userlist". Null means the word is not
// in the vocabulary.
const UsageText *usage_word(const char *word, size_t length) {
    for (const UsageText &t : vocabulary)
        if (strlen(t.text) == length + 1 && strncmp(t.text + 1, word, length) == 0) return &t;
    return nullptr;
}

// Blanks in words only separate, since each vocabulary piece brings its own leading blank; a
// newline is printed as a piece of its own. A word such as %0 or %1 stands for the entry of own at
// that index, counted from 0. "[ -s %0 ]" thus prints " [", " -s", the first entry of own and "
// ]".
void print_usage_words(const char *words, std::initializer_list<UsageText> own) {
    for (const char *at = words; *at != '\0';) {
        if (*at == ' ') {
            at++;
            continue;
        }
        if (*at == '\n') {
            print_usage_texts({USAGE_NEWLINE});
            at++;
            continue;
        }
        size_t length = strcspn(at, " \n");
        if (at[0] == '%' && length > 1) {
            size_t n = strtoul(at + 1, nullptr, 10);
            // An index past the end of own falls through and is treated as an ordinary word: with
            // two entries, %2 comes out as the text %2. A lone % never gets here.
            if (n < own.size()) {
                print_piece(own.begin()[n]);
                at += length;
                continue;
            }
        }
        if (const UsageText *t = usage_word(at, length)) {
            print_piece(*t);
        } else {
            // The blank is added to match the vocabulary pieces. The call passes no D_NLS and so
            // no catalog numbers, and the word goes through "%s" so that a percent sign in it is
            // not read as a format.
            std::string plain = " " + std::string(at, length);
            dprintfx(D_ALWAYS | D_NOHEADER, "%s", plain.c_str());
        }
        at += length;
    }
}

void print_option_help(std::initializer_list<OptionHelp> paragraphs) {
    for (const OptionHelp &p : paragraphs) {
        // No own list is passed here, so a word such as %0 in a paragraph's words would be printed
        // as it stands.
        print_usage_words(p.words);
        print_usage_texts({p.text, {0, 0, p.after}});
    }
}
