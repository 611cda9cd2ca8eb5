// Reading job command files and NQS scripts into statements.
//
// A job command file is a shell script whose statements are comment lines
// "# @ keyword = value" (blanks around "#", "@" and "=" optional). Keywords
// match without regard to case; values are trimmed of blanks and kept as
// written otherwise. "# @ queue" ends a step; the lines after the last queue
// statement are the job's script. Any other line beginning with "#" is a
// comment.
//
// An NQS script gives its options as "#@$-option value" lines; the whole
// script is the job's one step.
#ifndef COREMZ_JCFREADER_H
#define COREMZ_JCFREADER_H

#include "coremz/jcf/JcfError.h"
#include "coremz/runtime/string.h"

#include <cstdio>
#include <vector>

enum { JCF_FILE_JCF = 1, JCF_FILE_NQS = 2 };

// 1 for a comment line: its first non-blank character is "#" and it is not
// a statement ("#", blanks, "@") nor an NQS option line; else 0.
int ckcommentln(const char *line);

// The kind of the file from the current position: JCF_FILE_NQS (2) for an
// NQS script (option lines and no statement), JCF_FILE_JCF (1) otherwise,
// -1 when it cannot be read or is not a text file. The file is put back
// where it was.
int type_of_input_file(FILE *fp);

// The statements as a null-ended malloc'ed array of malloc'ed strings in
// pairs, keyword then value, in file order (queue statements included, with
// an empty value). Keywords are as written. Null when the file cannot be
// read, is not text or holds no statement. `type` and `flags` are not used
// (pass the file type and 0). Free the list with free_statement_list.
char **read_tressik_file(FILE *fp, int type, int flags);
// The same for an NQS script: option name (with its dash) and value.
char **read_nqs_file(FILE *fp, int flags);
void free_statement_list(char **list);

struct JcfStatement {
    string keyword;  // as written
    string value;    // trimmed
    int line = 0;
    bool hasEquals = false;
};

// The text of one file, split into lines.
struct JcfSource {
    string name;
    std::vector<string> lines;  // without their line ends
    std::vector<long> offsets;  // byte offset of each line in text
    string text;                // the whole file as read
};

class JcfReader {
  public:
    // Reads the whole stream. Fails (err names the file and the first bad
    // line) on a read error or on bytes that no text file holds: NUL and
    // control characters other than tab, line and page ends, backspace and
    // escape.
    static bool load(FILE *fp, const char *name, JcfSource &out, JcfError &err);
    // Opens and reads a file by path.
    static bool loadFile(const char *path, JcfSource &out, JcfError &err);
    static int typeOf(const JcfSource &src);
    // Job command file statements, in file order.
    static void statements(const JcfSource &src, std::vector<JcfStatement> &out);
    // NQS option lines, in file order.
    static void nqsStatements(const JcfSource &src, std::vector<JcfStatement> &out);
    // Splits a line as a statement; false when it is none.
    static bool parseStatementLine(const char *line, string &keyword, string &value,
                                   bool &hasEquals);
};

#endif
