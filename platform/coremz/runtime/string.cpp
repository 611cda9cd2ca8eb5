/*
 * Implements an owned byte string together with free helpers for C strings and number parsing.
 * Length-changing edits mostly go through assign and append, which keep three rules: _len stays
 * below _cap, the byte at _len is NUL, and _cap above INLINE_SIZE means that the union holds a
 * heap pointer. Growth, moves and destruction read that capacity to decide who frees what, so _cap
 * and the union have to change together. printf-style calls build their result in a separate
 * buffer before they touch the target, and integer parsing shares one clamping routine.
 */
#include "coremz/runtime/string.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Formats into small when the text fits (out then points at small), else
// into a fresh heap buffer (never into the target, whose text may be one of
// the arguments) that the caller frees when out differs from small. Returns
// the length, or -1 when the format is bad.
int formatAlloc(char **out, const char *fmt, va_list ap, char (&small)[256]) {
    *out = nullptr;
    if (fmt == nullptr) return -1;
    va_list cp;
    // vsnprintf uses up the list it is given, so each pass works on its own copy and ap stays
    // unread for a second pass.
    va_copy(cp, ap);
    int n = vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    if (n < 0) return -1;
    // n leaves out the terminator: 255 characters still fit in the 256 bytes, while 256 take the
    // heap path with a buffer of 257.
    if (n < static_cast<int>(sizeof small)) {
        *out = small;
        return n;
    }
    char *buf = new char[static_cast<size_t>(n) + 1];
    {
        va_copy(cp, ap);
        int m = vsnprintf(buf, static_cast<size_t>(n) + 1, fmt, cp);
        va_end(cp);
        // Both passes must agree on the length, since n is what the caller uses to read the text.
        // A mismatch is reported like a bad format, and the buffer is freed here because the
        // caller gets no pointer to it.
        if (m != n) {
            delete[] buf;
            return -1;
        }
    }
    *out = buf;
    return n;
}

// Hands the formatted text to use (false, and use not called, when the format
// is bad), then frees it.
template <class Use>
bool formatted(const char *fmt, va_list ap, Use use) {
    char small[256];
    char *text;
    int n = formatAlloc(&text, fmt, ap, small);
    if (n < 0) return false;
    // The text is valid only while use runs, so use must copy what it wants to keep.
    use(text, n);
    if (text != small) delete[] text;
    return true;
}

// Leading integer of s like atoi (blanks, sign, digits), clamped to [lo, hi].
// *state: 0 a number was read and fits, 1 no digits, 2 out of range.
long long parseLeading(const char *s, long long lo, long long hi, int *state) {
    *state = 1;
    if (s == nullptr) return 0;
    while (isspace(static_cast<unsigned char>(*s))) s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    if (!isdigit(static_cast<unsigned char>(*s))) return 0;
    *state = 0;
    // Largest magnitude allowed for this sign. Negating lo itself would overflow for LLONG_MIN,
    // hence the detour by one: for INT_MIN, -(lo + 1) is 2147483647, and adding 1 as unsigned
    // gives 2147483648.
    unsigned long long limit =
        neg ? static_cast<unsigned long long>(-(lo + 1)) + 1 : static_cast<unsigned long long>(hi);
    unsigned long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); s++) {
        unsigned d = static_cast<unsigned>(*s - '0');
        // Tests v * 10 + d > limit without computing it, as the product could wrap. With limit
        // 2147483647 and v 214748364, the digit 7 gives (limit - 7) / 10 = 214748364 and passes,
        // while 8 gives 214748363 and is out of range.
        if (v > (limit - d) / 10) {
            *state = 2;
            return neg ? lo : hi;
        }
        v = v * 10 + d;
    }
    // The magnitude of lo has no positive signed counterpart at full width, so that one value is
    // returned directly instead of being negated.
    if (neg) return v == limit ? lo : -static_cast<long long>(v);
    return static_cast<long long>(v);
}

bool wholeInt(const char *s) {
    if (s == nullptr) return false;
    if (*s == '+' || *s == '-') s++;
    // Without this test a lone sign, or an empty text, would skip the loop below and count as a
    // number.
    if (*s == '\0') return false;
    for (; *s; s++)
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

}  // namespace

// ---- construction ---------------------------------------------------------

string::string() : _len(0), _cap(INLINE_SIZE) { _u.in_place[0] = '\0'; }

string::string(const char *s) : string() {
    if (s) assign(s, static_cast<int>(strlen(s)));
}

// A negative len means "measure s"; a null s gives an empty text whatever len says.
string::string(const char *s, int len) : string() {
    if (s == nullptr) return;
    if (len < 0) len = static_cast<int>(strlen(s));
    assign(s, len);
}

string::string(const string &o) : string() { assign(o.buf(), o._len); }

string::string(string &&o) noexcept : string() {
    if (!o.on_heap()) {
        // The whole inline buffer at once: a copy of a fixed size is a few
        // moves, where one of the text's length is a call.
        memcpy(_u.in_place, o._u.in_place, INLINE_SIZE);
        _len = o._len;
    } else {
        // The pointer must be taken before the source is emptied below: in_place shares its bytes
        // with heap, so writing the NUL would damage it. Putting the source's capacity back to
        // INLINE_SIZE gives up its ownership, otherwise both destructors would free the same
        // buffer.
        _u.heap = o._u.heap;
        _len = o._len;
        _cap = o._cap;
        o._cap = INLINE_SIZE;
    }
    o._len = 0;
    o._u.in_place[0] = '\0';
}

// The number constructors start from the empty text and append, so the printf conversion alone
// decides the form.
string::string(int n) : string() { appendf("%d", n); }
string::string(long n) : string() { appendf("%ld", n); }
string::string(long long n) : string() { appendf("%lld", n); }
string::string(unsigned int n) : string() { appendf("%u", n); }
string::string(unsigned long n) : string() { appendf("%lu", n); }
string::string(unsigned long long n) : string() { appendf("%llu", n); }
string::string(double d) : string() { appendf("%g", d); }

string::~string() { release_heap(); }

// ---- storage --------------------------------------------------------------

void string::reserve(int cap) {
    // cap counts bytes including the terminator, unlike _len.
    if (cap <= _cap) return;
    // At least doubling keeps growth by single characters from copying the text each time: from 24
    // bytes a request for 25 gives 48, while a request for 100 gives exactly 100.
    int ncap = _cap * 2 > cap ? _cap * 2 : cap;
    char *nd = new char[static_cast<size_t>(ncap)];
    // The order matters from here on. The text is copied while the old buffer still exists,
    // release_heap() needs the old _cap to know whether there is anything to free, and storing the
    // new pointer overwrites the inline bytes.
    memcpy(nd, buf(), static_cast<size_t>(_len) + 1);
    release_heap();
    _u.heap = nd;
    _cap = ncap;
}

void string::assign(const char *s, int len) {
    if (len < 0) len = 0;
    // Strictly less, because the terminator needs a byte too: 23 characters are the most that fit
    // inline. A heap buffer that is large enough is kept, even for a text that would fit in place.
    if (len < _cap) {
        char *d = buf();
        memmove(d, s, static_cast<size_t>(len));  // s may lie inside our text
        d[len] = '\0';
        _len = len;
        return;
    }
    // The new buffer is filled before the old one is released, since s may point into the old one.
    char *nd = new char[static_cast<size_t>(len) + 1];
    memcpy(nd, s, static_cast<size_t>(len));
    nd[len] = '\0';
    release_heap();
    _u.heap = nd;
    _cap = len + 1;  // above INLINE_SIZE: len is at least the old capacity
    _len = len;
}

void string::append(const char *s, int len) {
    if (s == nullptr || len <= 0) return;
    // s may point into our own text, which reserve() can move.
    const char *old = buf();
    // The offset is noted before reserve() runs, because afterwards the old address may be freed
    // or, for an inline text, hold the heap pointer instead of characters.
    bool inside = s >= old && s < old + _cap;
    ptrdiff_t off = s - old;
    reserve(_len + len + 1);
    char *d = buf();
    if (inside) s = d + off;
    memmove(d + _len, s, static_cast<size_t>(len));
    _len += len;
    // Written last: when the text is appended to itself, the new characters start where the old
    // terminator stood.
    d[_len] = '\0';
}

// ---- assignment and concatenation -----------------------------------------

string &string::operator=(const string &o) {
    if (this != &o) assign(o.buf(), o._len);
    return *this;
}

string &string::operator=(string &&o) noexcept {
    if (this == &o) return *this;
    // Three cases follow. With both texts inline the fixed-size buffer is copied. An inline source
    // going into a heap target uses assign, which finds room in the larger buffer and so allocates
    // nothing, as noexcept needs. A heap source hands over its buffer once our own is released.
    if (!o.on_heap() && !on_heap()) {
        memcpy(_u.in_place, o._u.in_place, INLINE_SIZE);
        _len = o._len;
    } else if (!o.on_heap()) {
        assign(o._u.in_place, o._len);
    } else {
        release_heap();
        _u.heap = o._u.heap;
        _len = o._len;
        _cap = o._cap;
        o._cap = INLINE_SIZE;
    }
    // The source ends as an empty inline text, ready for reuse. As in the move constructor, this
    // write comes after the pointer has been taken.
    o._len = 0;
    o._u.in_place[0] = '\0';
    return *this;
}

// A null pointer empties the text. s may point into this string, as assign copes with overlap.
string &string::operator=(const char *s) {
    if (s == nullptr)
        clear();
    else
        assign(s, static_cast<int>(strlen(s)));
    return *this;
}

string &string::operator+=(const string &o) {
    append(o.buf(), o._len);
    return *this;
}
string &string::operator+=(const char *s) {
    if (s) append(s, static_cast<int>(strlen(s)));
    return *this;
}
string &string::operator+=(char c) {
    // c is a parameter with its own storage, so its address never lies inside our text.
    append(&c, 1);
    return *this;
}

namespace {
// The decimal digits of n as printf's %d, %ld, %u ... give them, without a
// format to parse (ids are made of numbers, millions of times a cycle).
template <class N>
int decimal(char (&digits)[24], N n) {
    // to_chars writes no terminator, which is why the length is returned. The longest results,
    // -9223372036854775808 and 18446744073709551615, take 20 characters, so 24 bytes cannot run
    // out.
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
    return static_cast<int>(r.ptr - digits);
}
}  // namespace

// The narrower kinds print the same digits once widened.
string &string::operator+=(int n) { return *this += static_cast<long long>(n); }
string &string::operator+=(long n) { return *this += static_cast<long long>(n); }
string &string::operator+=(long long n) {
    char digits[24];
    append(digits, decimal(digits, n));
    return *this;
}
string &string::operator+=(unsigned int n) { return *this += static_cast<unsigned long long>(n); }
string &string::operator+=(unsigned long n) { return *this += static_cast<unsigned long long>(n); }
string &string::operator+=(unsigned long long n) {
    char digits[24];
    append(digits, decimal(digits, n));
    return *this;
}
// Doubles keep the printf route, so an appended value reads the same as one given to the
// constructor.
string &string::operator+=(double d) { return appendf("%g", d); }

namespace {
// a followed by b, for every kind the right side of += takes.
template <class A, class B>
string joined(const A &a, const B &b) {
    // The constructor accepts a string or a C string for a, and the type of b picks the +=
    // overload, so each operator+ below gives the text that += would.
    string r(a);
    r += b;
    return r;
}
}  // namespace

string operator+(const string &a, const string &b) { return joined(a, b); }
string operator+(const string &a, const char *b) { return joined(a, b); }
string operator+(const char *a, const string &b) { return joined(a, b); }
string operator+(const string &a, char c) { return joined(a, c); }
string operator+(const string &a, int n) { return joined(a, n); }
string operator+(const string &a, long n) { return joined(a, n); }
string operator+(const string &a, long long n) { return joined(a, n); }
string operator+(const string &a, unsigned int n) { return joined(a, n); }
string operator+(const string &a, unsigned long n) { return joined(a, n); }
string operator+(const string &a, unsigned long long n) { return joined(a, n); }
string operator+(const string &a, double d) { return joined(a, d); }

// ---- comparison -----------------------------------------------------------

int string::compare(const string &o) const {
    int n = _len < o._len ? _len : o._len;
    // The common prefix decides first, then the shorter text sorts first: "ab" against "abc" ties
    // over 2 bytes and gives -1. NUL bytes inside the text take part, because both lengths are
    // known.
    int c = memcmp(buf(), o.buf(), static_cast<size_t>(n));
    if (c != 0) return c < 0 ? -1 : 1;
    return _len < o._len ? -1 : (_len > o._len ? 1 : 0);
}
// Here the comparison ends at the first NUL on either side, as s carries no length. A null s
// counts as "", and the result is reduced to -1, 0 or 1.
int string::compare(const char *s) const {
    int c = strcmpx(buf(), s ? s : "");
    return (c > 0) - (c < 0);
}
// Passes on what strcasecmp returns, so callers may rely on its sign but not on its size.
int string::caseCompare(const string &o) const { return strcasecmp(buf(), o.buf()); }
int string::caseCompare(const char *s) const { return strcasecmp(buf(), s ? s : ""); }

// The operators are thin readings of compare, so ordering and equality cannot disagree for the
// same pair of operand types.
bool operator==(const string &a, const string &b) { return a.compare(b) == 0; }
bool operator==(const string &a, const char *b) { return a.compare(b) == 0; }
bool operator==(const char *a, const string &b) { return b.compare(a) == 0; }
bool operator!=(const string &a, const string &b) { return a.compare(b) != 0; }
bool operator!=(const string &a, const char *b) { return a.compare(b) != 0; }
bool operator!=(const char *a, const string &b) { return b.compare(a) != 0; }
bool operator<(const string &a, const string &b) { return a.compare(b) < 0; }
bool operator>(const string &a, const string &b) { return a.compare(b) > 0; }
bool operator<=(const string &a, const string &b) { return a.compare(b) <= 0; }
bool operator>=(const string &a, const string &b) { return a.compare(b) >= 0; }
bool operator<(const string &a, const char *b) { return a.compare(b) < 0; }
bool operator>(const string &a, const char *b) { return a.compare(b) > 0; }
bool operator<=(const string &a, const char *b) { return a.compare(b) <= 0; }
bool operator>=(const string &a, const char *b) { return a.compare(b) >= 0; }
// With the C string on the left the operands are swapped and the test is mirrored: a < b is asked
// as b.compare(a) > 0.
bool operator<(const char *a, const string &b) { return b.compare(a) > 0; }
bool operator>(const char *a, const string &b) { return b.compare(a) < 0; }
bool operator<=(const char *a, const string &b) { return b.compare(a) >= 0; }
bool operator>=(const char *a, const string &b) { return b.compare(a) <= 0; }

// ---- access and search ----------------------------------------------------

char string::operator[](int i) const { return i >= 0 && i < _len ? buf()[i] : '\0'; }
// An unsigned index needs just the upper test. _len is never negative, so the cast keeps its
// value.
char string::operator[](unsigned int i) const {
    return i < static_cast<unsigned>(_len) ? buf()[i] : '\0';
}
char string::operator[](long i) const { return i >= 0 && i < _len ? buf()[i] : '\0'; }
char string::operator[](unsigned long i) const {
    return i < static_cast<unsigned long>(_len) ? buf()[i] : '\0';
}
char string::operator[](long long i) const { return i >= 0 && i < _len ? buf()[i] : '\0'; }
char string::operator[](unsigned long long i) const {
    return i < static_cast<unsigned long long>(_len) ? buf()[i] : '\0';
}

int string::find(char c, int start) const {
    if (start < 0) start = 0;
    for (int i = start; i < _len; i++)
        if (buf()[i] == c) return i;
    return -1;
}

int string::find(const char *s, int start) const {
    if (s == nullptr) return -1;
    if (start < 0) start = 0;
    // Keeps buf() + start within the text. start equal to _len is allowed and points at the
    // terminator, where an empty s is found.
    if (start > _len) return -1;
    // strstr stops at a NUL, so a match lying behind a NUL byte inside the text is not found,
    // whereas the char overload scans the full length.
    const char *p = strstr(buf() + start, s);
    return p ? static_cast<int>(p - buf()) : -1;
}

int string::rfind(char c) const {
    for (int i = _len - 1; i >= 0; i--)
        if (buf()[i] == c) return i;
    return -1;
}

string string::substr(int pos, int len) const {
    // A negative pos moves to 0 without shortening len: substr(-3, 3) gives the first three
    // characters.
    if (pos < 0) pos = 0;
    if (pos >= _len) return string();
    int avail = _len - pos;
    // A negative len means the rest of the text. Comparing with avail, rather than adding pos and
    // len, avoids overflow for a huge len.
    if (len < 0 || len > avail) len = avail;
    return string(buf() + pos, len);
}

// ---- editing --------------------------------------------------------------

int string::replace(const char *from, const char *to) {
    // An empty from would match at each position without moving i forward, and the loop would
    // never end.
    if (from == nullptr || *from == '\0') return 0;
    if (to == nullptr) to = "";
    int flen = static_cast<int>(strlen(from));
    int tlen = static_cast<int>(strlen(to));
    // The result is built apart from the text, so from and to may point into this string while it
    // is being read.
    string out;
    int count = 0;
    int i = 0;
    // When from is longer than the text the bound is negative and the loop does not run.
    while (i <= _len - flen) {
        if (memcmp(buf() + i, from, static_cast<size_t>(flen)) == 0) {
            out.append(to, tlen);
            // Continues behind the match and never looks at the inserted text: "aaaa" with "aa"
            // replaced by "a" gives "aa" and a count of 2.
            i += flen;
            count++;
        } else {
            out.append(buf() + i, 1);
            i++;
        }
    }
    if (count == 0) return 0;
    // Fewer than flen characters are left here, too few for another match, and they are copied
    // unchanged.
    out.append(buf() + i, _len - i);
    *this = static_cast<string &&>(out);
    return count;
}

int string::replace(char from, char to) {
    if (from == '\0') return 0;
    int count = 0;
    for (int i = 0; i < _len; i++)
        if (buf()[i] == from) {
            buf()[i] = to;
            count++;
        }
    return count;
}

string &string::strip() {
    int b = 0, e = _len;
    while (b < e && isspace(static_cast<unsigned char>(buf()[b]))) b++;
    while (e > b && isspace(static_cast<unsigned char>(buf()[e - 1]))) e--;
    // The source lies inside our own buffer and is no longer than the text, so assign shifts it
    // down in place without allocating.
    assign(buf() + b, e - b);
    return *this;
}

string &string::strtrunc(char c) {
    int i = find(c);
    if (i >= 0) truncate(i);
    return *this;
}

// A text already at or over width is left alone, as is any text when width is zero or negative.
string &string::margin(int width) {
    while (_len < width) append(" ", 1);
    return *this;
}

string &string::plus(int n) {
    // Runs over _len bytes rather than up to a NUL, so bytes that an earlier shift turned into NUL
    // can be shifted back.
    for (int i = 0; i < _len; i++)
        buf()[i] = static_cast<char>(static_cast<unsigned char>(buf()[i]) + n);
    return *this;
}

namespace {
// The ctype functions are defined for unsigned char values and EOF; a plain char above 127 may be
// negative, so each byte is converted first.
void mapBytes(char *text, int len, int (*to)(int)) {
    for (int i = 0; i < len; i++)
        text[i] = static_cast<char>(to(static_cast<unsigned char>(text[i])));
}
}  // namespace

string &string::toLower() {
    mapBytes(buf(), _len, tolower);
    return *this;
}

string &string::toUpper() {
    mapBytes(buf(), _len, toupper);
    return *this;
}

// Keeps the capacity: a heap buffer stays with the string and serves the next text.
void string::clear() {
    _len = 0;
    buf()[0] = '\0';
}

// Can shorten but never lengthen; a negative len empties the text.
void string::truncate(int len) {
    if (len < 0) len = 0;
    if (len < _len) {
        _len = len;
        buf()[len] = '\0';
    }
}

// ---- numbers --------------------------------------------------------------

bool string::isint() const { return static_cast<int>(strlen(buf())) == _len && wholeInt(buf()); }
// The conversions go through the C helpers, so a leading number is enough and out-of-range values
// are clamped.
int string::toint() const { return atoix(buf()); }
long long string::toint64() const { return atoi64(buf()); }

double string::tofloat() const {
    char *end = nullptr;
    double d = strtod(buf(), &end);
    // strtod leaves end at the start when it could read no number.
    return end == buf() ? 0.0 : d;
}

// ---- formatting -----------------------------------------------------------

string &string::sprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Inside the class this name finds the member below, not the C library function.
    vsprintf(fmt, ap);
    va_end(ap);
    return *this;
}

string &string::vsprintf(const char *fmt, va_list ap) {
    // Formatting is complete before assign changes anything, which is what lets an argument be
    // this string's own text.
    if (!formatted(fmt, ap, [this](const char *text, int n) { assign(text, n); })) clear();
    return *this;
}

string &string::appendf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vappendf(fmt, ap);
    va_end(ap);
    return *this;
}

string &string::vappendf(const char *fmt, va_list ap) {
    // A text printed as it is ("%s"), often a whole listing, is copied
    // rather than measured and formatted twice.
    if (fmt != nullptr && fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
        va_list cp;
        va_copy(cp, ap);
        // Read from a copy, so the caller's list is not advanced.
        const char *text = va_arg(cp, const char *);
        va_end(cp);
        if (text == nullptr) text = "(null)";
        // append handles a text that points into this string, so s.appendf("%s", s.data()) doubles
        // s.
        append(text, int(strlen(text)));
        return *this;
    }
    // The result is ignored on purpose of the contract: a bad format leaves the contents as they
    // were, where vsprintf empties them.
    formatted(fmt, ap, [this](const char *text, int n) { append(text, n); });
    return *this;
}

string string::format(const char *fmt, ...) {
    string r;
    va_list ap;
    va_start(ap, fmt);
    r.vsprintf(fmt, ap);
    va_end(ap);
    return r;
}

// ---- C-string helpers -----------------------------------------------------

namespace {
// The comparisons below treat a null text as an empty one: when either side
// is null the order is settled here (*order), and true is returned.
bool nullOrder(const char *a, const char *b, int *order) {
    // Null against null or "" gives 0, null against "a" gives -1, and "a" against null gives 1.
    if (a == nullptr)
        *order = (b == nullptr || *b == '\0') ? 0 : -1;
    else if (b == nullptr)
        *order = *a == '\0' ? 0 : 1;
    else
        return false;
    return true;
}
}  // namespace

int strcmpx(const char *a, const char *b) {
    int order = 0;
    return nullOrder(a, b, &order) ? order : strcmp(a, b);
}

int strncmpx(const char *a, const char *b, int n) {
    int order = 0;
    // Zero characters compare equal, null or not. The test must come before the cast below, which
    // would turn a negative n into a huge count.
    if (n <= 0) return 0;
    return nullOrder(a, b, &order) ? order : strncmp(a, b, static_cast<size_t>(n));
}

int strcasecmpx(const char *a, const char *b) {
    int order = 0;
    return nullOrder(a, b, &order) ? order : strcasecmp(a, b);
}

int stricmp(const char *a, const char *b) { return strcasecmpx(a, b); }

int strincmp(const char *a, const char *b, int n) {
    int order = 0;
    if (n <= 0) return 0;
    return nullOrder(a, b, &order) ? order : strncasecmp(a, b, static_cast<size_t>(n));
}

char *strdupx(const char *s) { return s ? strdup(s) : nullptr; }

int strlenx(const char *s) { return s ? static_cast<int>(strlen(s)) : 0; }

// dst must have room for src and its terminator; no size is passed to check against. A null src
// writes an empty text.
char *strcpyx(char *dst, const char *src) {
    if (dst == nullptr) return nullptr;
    return strcpy(dst, src ? src : "");
}

char *strncpyx(char *dst, const char *src, int n) {
    if (dst == nullptr || n <= 0) return dst;
    // At most n bytes are written: a shorter src is padded with NULs, one of n or more characters
    // leaves dst without a terminator.
    return strncpy(dst, src ? src : "", static_cast<size_t>(n));
}

// dst must already hold a terminated text with room behind it. A null src leaves it unchanged.
char *strcatx(char *dst, const char *src) {
    if (dst == nullptr) return nullptr;
    return src ? strcat(dst, src) : dst;
}

const char *strrchrx(const char *s, int c) { return s ? strrchr(s, c) : nullptr; }

int atoix(const char *s) {
    int st;
    // The value is clamped to the int range before the cast, so nothing is lost by it.
    return static_cast<int>(parseLeading(s, INT_MIN, INT_MAX, &st));
}

int atoi32x(const char *s, int *err) {
    int st;
    long long v = parseLeading(s, INT_MIN, INT_MAX, &st);
    // parseLeading accepts anything behind the digits, so the text is walked again with the same
    // steps to see where it ends: "  12  " stays 0, "12abc" becomes state 1 with the value 0.
    if (st == 0 && s != nullptr) {
        // Anything but trailing blanks after the number makes it not numeric.
        const char *p = s;
        while (isspace(static_cast<unsigned char>(*p))) p++;
        if (*p == '+' || *p == '-') p++;
        while (isdigit(static_cast<unsigned char>(*p))) p++;
        while (isspace(static_cast<unsigned char>(*p))) p++;
        if (*p != '\0') {
            st = 1;
            v = 0;
        }
    }
    // err may be null when the caller needs just the value.
    if (err) *err = st;
    return static_cast<int>(v);
}

long long atoi64(const char *s) {
    int st;
    return parseLeading(s, LLONG_MIN, LLONG_MAX, &st);
}

string itoa(long long n) { return string(n); }

bool isint(const char *s) { return wholeInt(s); }

// Unlike isint, a sign is refused here, so "-1" is false.
bool IsStringOfDigits(const char *s) {
    if (s == nullptr || *s == '\0') return false;
    for (; *s; s++)
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}
