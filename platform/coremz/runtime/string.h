// The system's own string class, used by every program in place of the
// standard one. Short texts live in an inline buffer; longer ones on the
// heap. The text is always NUL-terminated.
#ifndef COREMZ_STRING_H
#define COREMZ_STRING_H

#include <cstddef>
#include <cstdint>
#include <cstdarg>

class string {
  public:
    enum { INLINE_SIZE = 24 };

    string();
    string(const char *s);
    string(const char *s, int len);
    string(const string &o);
    string(string &&o) noexcept;
    explicit string(int n);
    explicit string(long n);
    explicit string(long long n);
    explicit string(unsigned int n);
    explicit string(unsigned long n);
    explicit string(unsigned long long n);
    explicit string(double d);  // "%g"
    ~string();

    string &operator=(const string &o);
    string &operator=(string &&o) noexcept;
    string &operator=(const char *s);

    string &operator+=(const string &o);
    string &operator+=(const char *s);
    string &operator+=(char c);
    string &operator+=(int n);
    string &operator+=(long n);
    string &operator+=(long long n);
    string &operator+=(unsigned int n);
    string &operator+=(unsigned long n);
    string &operator+=(unsigned long long n);
    string &operator+=(double d);

    friend string operator+(const string &a, const string &b);
    friend string operator+(const string &a, const char *b);
    friend string operator+(const char *a, const string &b);
    friend string operator+(const string &a, char c);
    friend string operator+(const string &a, int n);
    friend string operator+(const string &a, long n);
    friend string operator+(const string &a, long long n);
    friend string operator+(const string &a, unsigned int n);
    friend string operator+(const string &a, unsigned long n);
    friend string operator+(const string &a, unsigned long long n);
    friend string operator+(const string &a, double d);

    // Comparison (byte-wise, like strcmp).
    friend bool operator==(const string &a, const string &b);
    friend bool operator==(const string &a, const char *b);
    friend bool operator!=(const string &a, const string &b);
    friend bool operator!=(const string &a, const char *b);
    friend bool operator<(const string &a, const string &b);
    friend bool operator>(const string &a, const string &b);
    friend bool operator<=(const string &a, const string &b);
    friend bool operator>=(const string &a, const string &b);
    // Mixed forms, so that "text" == s and s < "text" are not ambiguous with
    // the built-in pointer comparisons.
    friend bool operator==(const char *a, const string &b);
    friend bool operator!=(const char *a, const string &b);
    friend bool operator<(const string &a, const char *b);
    friend bool operator>(const string &a, const char *b);
    friend bool operator<=(const string &a, const char *b);
    friend bool operator>=(const string &a, const char *b);
    friend bool operator<(const char *a, const string &b);
    friend bool operator>(const char *a, const string &b);
    friend bool operator<=(const char *a, const string &b);
    friend bool operator>=(const char *a, const string &b);
    int compare(const string &o) const;
    int compare(const char *s) const;
    // Case-insensitive comparison; 0 when equal.
    int caseCompare(const string &o) const;
    int caseCompare(const char *s) const;

    const char *data() const { return buf(); }
    const char *chars() const { return buf(); }
    operator const char *() const { return buf(); }
    int length() const { return _len; }
    int len() const { return _len; }
    bool empty() const { return _len == 0; }
    // Character at i; '\0' outside the text. One overload per index type, so
    // that s[n] never competes with the built-in subscript of const char*.
    char operator[](int i) const;
    char operator[](unsigned int i) const;
    char operator[](long i) const;
    char operator[](unsigned long i) const;
    char operator[](long long i) const;
    char operator[](unsigned long long i) const;

    // Search: index of the first occurrence at or after start, -1 if absent.
    int find(char c, int start = 0) const;
    int find(const char *s, int start = 0) const;
    int rfind(char c) const;
    // Copy of len characters from pos (clipped to the text).
    string substr(int pos, int len = -1) const;
    // Replace every occurrence of from by to; returns the number replaced.
    int replace(const char *from, const char *to);
    int replace(char from, char to);
    // Remove leading and trailing blanks (spaces, tabs, newlines).
    string &strip();
    // Cut the text at the first occurrence of c (c itself removed).
    string &strtrunc(char c);
    // Pad with blanks on the right to at least width characters.
    string &margin(int width);
    // Add n (mod 256) to every byte; plus(-n) undoes it. The length is kept
    // even when a byte becomes NUL.
    string &plus(int n);
    string &toLower();
    string &toUpper();
    void clear();
    void truncate(int len);

    // Whole text is a (signed) decimal integer.
    bool isint() const;
    int toint() const;
    long long toint64() const;
    double tofloat() const;

    // printf-style formatting; replaces the contents (empty on a bad format).
    // An argument may be this string's own text.
    string &sprintf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    string &vsprintf(const char *fmt, va_list ap);
    // printf-style formatting appended to the contents.
    string &appendf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    string &vappendf(const char *fmt, va_list ap);

    static string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

  private:
    void assign(const char *s, int len);
    void reserve(int cap);
    void append(const char *s, int len);

    // The text is held in place while it fits (INLINE_SIZE bytes with its
    // terminator), else on the heap: a capacity above INLINE_SIZE says
    // which. Nothing points into the object itself, so a text is 32 bytes.
    bool on_heap() const { return _cap > INLINE_SIZE; }
    char *buf() { return on_heap() ? _u.heap : _u.in_place; }
    const char *buf() const { return on_heap() ? _u.heap : _u.in_place; }
    void release_heap() {
        if (on_heap()) delete[] _u.heap;
    }

    union {
        char *heap;
        char in_place[INLINE_SIZE];
    } _u;
    int _len;
    int _cap;
};

// C-string helpers that tolerate null pointers (a null text sorts before any
// other and equals only another null or "").
int strcmpx(const char *a, const char *b);
int strncmpx(const char *a, const char *b, int n);
int strcasecmpx(const char *a, const char *b);
int stricmp(const char *a, const char *b);
int strincmp(const char *a, const char *b, int n);
char *strdupx(const char *s);  // malloc'ed copy; null for null
int strlenx(const char *s);    // 0 for null
char *strcpyx(char *dst, const char *src);
char *strncpyx(char *dst, const char *src, int n);  // strncpy semantics
char *strcatx(char *dst, const char *src);
const char *strrchrx(const char *s, int c);
// Numbers from text; 0 for null or non-numeric text. Like atoi, leading
// blanks and a sign are read and reading stops at the first non-digit; a
// value out of range is clamped to the type's limits.
int atoix(const char *s);
// The whole text (blanks around it allowed) as an int. *err: 0 ok, 1 not
// numeric (result 0), 2 out of range (result clamped).
int atoi32x(const char *s, int *err);
long long atoi64(const char *s);
string itoa(long long n);
// Optional sign then at least one digit, nothing else.
bool isint(const char *s);
// At least one digit and nothing else.
bool IsStringOfDigits(const char *s);

#endif
