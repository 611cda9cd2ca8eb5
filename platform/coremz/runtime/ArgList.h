// An argument vector for starting a program directly (never through a
// shell): owned copies of the words, kept NUL-terminated and followed by a
// null pointer so that argv() can be handed to exec.
#ifndef COREMZ_ARGLIST_H
#define COREMZ_ARGLIST_H

#include <vector>

class ArgList {
  public:
    ArgList();
    ~ArgList();

    ArgList(const ArgList &) = delete;
    ArgList &operator=(const ArgList &) = delete;

    // Appends one argument: the first len bytes of text. Gives 0, or -1 when
    // text is null, len is negative or the bytes hold a NUL.
    int add(const char *text, int len);

    // Appends the words of a command line. Words are separated by blanks
    // (space, tab, newline, carriage return); nothing else is special:
    // quotes, backslashes, '$', '*', ';' and the like are ordinary
    // characters, so every word reaches the program exactly as written.
    // Gives 0, -1 for a null line, -2 when the line holds no word.
    // The first word names the program; a line that comes from outside this
    // process must be checked by the caller before it is split.
    int make(const char *commandLine);

    // Null-terminated vector of the arguments, valid until the list changes.
    char *const *argv() const { return _argv.data(); }
    int count() const { return (int)_argv.size() - 1; }
    // Argument i, null outside 0..count()-1.
    const char *arg(int i) const;

    // Removes every argument.
    void clear();

  private:
    std::vector<char *> _argv;  // always ends with a null pointer
};

#endif
