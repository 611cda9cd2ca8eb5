/*
 * Turns a stream into checked text lines, and those lines into keyword and value pairs. Loading
 * reads everything from the stream's current position, rejects non-text bytes and records the
 * lines; the statement and option scanners then work on that result alone and never touch the
 * stream. The C-style functions at the end wrap these steps for callers that hold a FILE pointer,
 * and they drop the error details, leaving just null or -1. Lists they return belong to the
 * caller.
 */
#include "coremz/jcf/JcfReader.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *skipBlanks(const char *p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// After the "#", blanks and "@" of a statement or option line: the rest of
// the line, or null when the line is neither.
const char *afterAt(const char *line) {
    // Traced on "# @ queue", the result points at " queue" with its blank still there. "## @ x"
    // gives null, because the character after the first "#" is another "#" and not "@".
    const char *p = skipBlanks(line);
    if (*p != '#') return nullptr;
    p = skipBlanks(p + 1);
    if (*p != '@') return nullptr;
    return p + 1;
}

bool isNqsLine(const char *line) {
    const char *p = skipBlanks(line);
    // Unlike a statement, "#@$" must be written without blanks inside; blanks before it are
    // allowed. The && chain stops at the end of a short line, so no byte past the terminator is
    // read.
    return p[0] == '#' && p[1] == '@' && p[2] == '$';
}

// The cast to unsigned char is needed because isspace is undefined for negative values, which
// bytes above 0x7f have where char is signed. Text of blanks alone gives an empty string.
std::string trim(const char *b, const char *e) {
    while (b < e && isspace(static_cast<unsigned char>(*b))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(e[-1]))) --e;
    return std::string(b, e);
}

// Splits an NQS option line "#@$-q batch" into "-q" and "batch"; false for
// any other line and for the bare "#@$" that ends the options.
bool parseNqsLine(const char *line, string &name, string &value) {
    if (!isNqsLine(line)) return false;
    // The 3 steps over "#@$", which isNqsLine has just confirmed. For "#@$-r  my job " the name
    // becomes "-r" and the value "my job", with its inner blank kept; "#@$-eo" gives an empty
    // value.
    const char *p = skipBlanks(line) + 3;
    p = skipBlanks(p);
    if (*p != '-') return false;
    const char *b = p;
    while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    name = std::string(b, p).c_str();
    value = trim(p, p + strlen(p)).c_str();
    return true;
}

char **toList(const std::vector<JcfStatement> &st) {
    if (st.empty()) return nullptr;
    // Two slots per statement and one for the closing null, so 8 statements take 17. calloc zeroes
    // them all, which supplies that null and lets a half-filled list be freed.
    char **list = static_cast<char **>(calloc(st.size() * 2 + 1, sizeof(char *)));
    if (!list) return nullptr;
    size_t n = 0;
    for (const JcfStatement &s : st) {
        list[n] = strdup(s.keyword.data());
        // n moves on even when strdup failed, so the failed slot is list[n - 1]. The check after
        // the loop needs this to notice a failure on the very last string, where n already equals
        // the full count.
        if (!list[n++]) break;
        list[n] = strdup(s.value.data());
        if (!list[n++]) break;
    }
    if (n != st.size() * 2 || !list[n - 1]) {
        free_statement_list(list);
        return nullptr;
    }
    return list;
}

}  // namespace

int ckcommentln(const char *line) {
    if (line == nullptr) return 0;
    const char *p = skipBlanks(line);
    if (*p != '#') return 0;
    if (afterAt(line) != nullptr) return 0;  // a statement, or an NQS option line
    return 1;
}

bool JcfReader::parseStatementLine(const char *line, string &keyword, string &value,
                                   bool &hasEquals) {
    const char *p = afterAt(line);
    // A "$" directly after the "@" marks an NQS option, which is not a statement. On false the
    // output arguments are left as they were.
    if (p == nullptr || *p == '$') return false;
    // The first "=" splits the line, so "arguments = a = b" has the value "a = b". Without an "=",
    // as in "# @ queue", the whole rest is the keyword.
    const char *eq = strchr(p, '=');
    const char *end = p + strlen(p);
    hasEquals = eq != nullptr;
    keyword = trim(p, eq ? eq : end).c_str();
    value = eq ? trim(eq + 1, end).c_str() : "";
    return true;
}

bool JcfReader::load(FILE *fp, const char *name, JcfSource &out, JcfError &err) {
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
        // The cap keeps the text length and the line lengths within int, which the casts below
        // rely on. It is tested before appending, so the buffer never grows beyond it.
        if (text.size() + n > static_cast<size_t>(INT_MAX / 2)) {
            err = JcfError(name, 0, "", "the file is too large to be a job command file");
            return false;
        }
        text.append(buf, n);
    }
    // fread returns 0 both at the end and on an error; ferror tells them apart.
    if (ferror(fp)) {
        err = JcfError(name, 0, "", string::format("the file cannot be read: %s", strerror(errno)));
        return false;
    }
    JcfSource src;
    src.name = name;
    int line = 1;
    size_t start = 0;
    // Runs one step past the text and treats that position as a line end, so a last line without
    // "\n" is still recorded. For "a\nb" this gives two lines; for "a\n" start equals the size at
    // that step and no empty second line appears.
    for (size_t i = 0; i <= text.size(); ++i) {
        unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : '\n';
        if (c == '\n') {
            if (i < text.size() || start < text.size()) {
                std::string l = text.substr(start, i - start);
                if (!l.empty() && l.back() == '\r') l.pop_back();
                src.lines.push_back(string(l.data(), static_cast<int>(l.size())));
                src.offsets.push_back(static_cast<long>(start));
            }
            start = i + 1;
            ++line;
            continue;
        }
        if (c < 0x20 && c != '\t' && c != '\r' && c != '\f' && c != '\v' && c != '\b' &&
            c != 0x1b) {
            err = JcfError(name, line, "",
                           c == 0 ? string("the file is not a text file (it holds a NUL byte)")
                                  : string::format("the file is not a text file (it holds the "
                                                   "control character 0x%02x)",
                                                   c));
            return false;
        }
        if (c == 0x7f) {
            err = JcfError(name, line, "",
                           "the file is not a text file (it holds the control character 0x7f)");
            return false;
        }
    }
    src.text = string(text.data(), static_cast<int>(text.size()));
    // The result is assigned after every check has passed, so a failed load leaves out unchanged.
    out = src;
    return true;
}

bool JcfReader::loadFile(const char *path, JcfSource &out, JcfError &err) {
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        err =
            JcfError(path, 0, "", string::format("the file cannot be opened: %s", strerror(errno)));
        return false;
    }
    bool ok = load(fp, path, out, err);
    fclose(fp);
    return ok;
}

int JcfReader::typeOf(const JcfSource &src) {
    bool nqs = false;
    for (const string &l : src.lines) {
        string k, v;
        bool eq;
        // One statement settles the type wherever it stands, while the NQS answer has to wait
        // until all lines were seen.
        if (parseStatementLine(l, k, v, eq)) return JCF_FILE_JCF;
        if (isNqsLine(l)) nqs = true;
    }
    return nqs ? JCF_FILE_NQS : JCF_FILE_JCF;
}

void JcfReader::statements(const JcfSource &src, std::vector<JcfStatement> &out) {
    out.clear();
    for (size_t i = 0; i < src.lines.size(); ++i) {
        JcfStatement s;
        if (parseStatementLine(src.lines[i], s.keyword, s.value, s.hasEquals)) {
            // load keeps blank lines too, so index plus one is the true line number in the text.
            s.line = static_cast<int>(i) + 1;
            out.push_back(s);
        }
    }
}

void JcfReader::nqsStatements(const JcfSource &src, std::vector<JcfStatement> &out) {
    out.clear();
    for (size_t i = 0; i < src.lines.size(); ++i) {
        JcfStatement s;
        if (parseNqsLine(src.lines[i], s.keyword, s.value)) {
            s.line = static_cast<int>(i) + 1;
            s.hasEquals = true;
            out.push_back(s);
        }
    }
}

int type_of_input_file(FILE *fp) {
    if (fp == nullptr) return -1;
    long pos = ftell(fp);
    JcfSource src;
    JcfError err;
    bool ok = JcfReader::load(fp, "", src, err);
    // Reading to the end sets the stream's end-of-file flag, which is cleared so that the caller
    // can read on. On a stream that cannot seek, ftell gives -1 and the position is not restored.
    clearerr(fp);
    if (pos >= 0) fseek(fp, pos, SEEK_SET);
    return ok ? JcfReader::typeOf(src) : -1;
}

namespace {

// The statements of the file as pick finds them; null when it cannot be read.
char **read_statement_list(FILE *fp, void (*pick)(const JcfSource &, std::vector<JcfStatement> &)) {
    if (fp == nullptr) return nullptr;
    JcfSource src;
    JcfError err;
    // The stream is left where reading stopped; to read it again the caller has to rewind it
    // first.
    if (!JcfReader::load(fp, "", src, err)) return nullptr;
    std::vector<JcfStatement> st;
    pick(src, st);
    return toList(st);
}

}  // namespace

char **read_tressik_file(FILE *fp, int type, int flags) {
    (void)type;
    (void)flags;
    return read_statement_list(fp, JcfReader::statements);
}

char **read_nqs_file(FILE *fp, int flags) {
    (void)flags;
    return read_statement_list(fp, JcfReader::nqsStatements);
}

void free_statement_list(char **list) {
    if (list == nullptr) return;
    // Stops at the first null, so it also frees a list that toList could not finish.
    for (char **p = list; *p; ++p) free(*p);
    free(list);
}
