// The option parser of the commands.
//
// The letters string names each option letter; a letter followed by ':'
// takes one value (the rest of the word, "-Xname", or the next word), a
// letter followed by '*' takes a list: the words after it up to the next
// word that begins with '-' (which may be none), a letter followed by '#'
// takes signed words: its first word may begin with a sign ("+30", "-",
// "-nodeA"; a word that is itself one of the letters, "-n", is the next
// option instead), then the words up to the next word that begins with '-'
// (signedWords()). Letters without a value
// may be grouped ("-lx"). A word that is no option is an operand; operands
// are collected in order wherever they stand. "--" ends the options: every
// word after it is an operand.
//
//     MzGetOpt opts(argc, argv, "lu*X:");
//     for (int c; (c = opts.next()) != MzGetOpt::END;) {
//         switch (c) {
//             case 'u': { char **cur = opts.listCursor(); users = GetStrings(&cur);
//                         opts.resume(cur); break; }
//             case 'X': cluster = opts.value(); break;
//             case MzGetOpt::UNKNOWN: ... opts.letter() ...
//         }
//     }
#ifndef COMMANDS_MZGETOPT_H
#define COMMANDS_MZGETOPT_H

#include <vector>

class MzGetOpt {
  public:
    enum {
        END = -1,      // no more options
        UNKNOWN = -2,  // a letter the letters string does not name (letter())
        MISSING = -3   // a value option without its value (letter())
    };

    // argv[0] is the program; the vector ends with a null word.
    MzGetOpt(int argc, char **argv, const char *letters);

    // The next option letter, or one of the codes above.
    int next();
    // The letter of the last option (also for UNKNOWN and MISSING).
    int letter() const { return _letter; }
    // The value of the last ':' option.
    const char *value() const { return _value; }

    // For a '*' option: a cursor on its first word, for the operand
    // routines; resume(cursor) goes on after the words they took. A caller
    // that does not resume takes the whole list as list() gives it.
    char **listCursor();
    void resume(char **cursor);
    // The words of the last '*' option as a malloc'd, null-terminated list
    // of malloc'd texts (the list may be empty); freed with freelist.
    char **list();
    static void freelist(char **list);

    // The words of the last '#' option (perhaps none).
    const std::vector<char *> &signedWords() const { return _signed; }

    // The operands seen so far (all of them once next() gave END).
    const std::vector<char *> &operands() const { return _operands; }

  private:
    // 0: no such letter; ':' value; '*' list; '#' signed words; '.' plain.
    char kind(char c) const;
    // Moves past the words of the current list option.
    void skipList();

    int _argc;
    char **_argv;
    const char *_letters;
    int _index = 1;                // the word being read
    const char *_group = nullptr;  // the rest of a group of letters
    int _letter = 0;
    const char *_value = nullptr;
    int _list_start = -1;  // first word of the last list option
    bool _list_pending = false;
    bool _no_more_options = false;
    std::vector<char *> _operands;
    std::vector<char *> _signed;
};

#endif
