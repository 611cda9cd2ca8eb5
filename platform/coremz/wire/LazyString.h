// A text member most objects leave empty: the text is made on the heap when
// it is first set, so an empty one costs a pointer instead of a whole
// string. Readers see the text, or a shared empty text when none was ever
// set; an empty text and one never set are the same to every reader and on
// the wire.
//
// In describe(), text.visit(v, specno) stands for v.field(specno, text).
//
// Like a string member, a text is read and written under its owner's lock.
#ifndef COREMZ_LAZYSTRING_H
#define COREMZ_LAZYSTRING_H

#include <utility>

#include "coremz/runtime/string.h"
#include "coremz/wire/Context.h"

class LazyString {
  public:
    LazyString() = default;
    LazyString(const char *s) { *this = s; }
    LazyString(const string &s) { *this = s; }
    LazyString(const LazyString &o) { *this = o.str(); }
    LazyString(LazyString &&o) noexcept : _text(o._text) { o._text = nullptr; }
    ~LazyString() { delete _text; }

    LazyString &operator=(const LazyString &o) {
        if (this != &o) *this = o.str();
        return *this;
    }
    LazyString &operator=(LazyString &&o) noexcept {
        std::swap(_text, o._text);
        return *this;
    }
    LazyString &operator=(const string &s) {
        if (s.empty())
            clear();
        else if (_text != nullptr)
            *_text = s;
        else
            _text = new string(s);
        return *this;
    }
    LazyString &operator=(const char *s) {
        if (s == nullptr || *s == '\0')
            clear();
        else if (_text != nullptr)
            *_text = s;
        else
            _text = new string(s);
        return *this;
    }

    // The text (the shared empty text when none was set).
    const string &str() const { return _text != nullptr ? *_text : empty_text(); }
    operator const string &() const { return str(); }
    // The text to change in place, made when missing.
    string &edit() {
        if (_text == nullptr) _text = new string;
        return *_text;
    }
    // Shows the text to v as field specno (describe()): a visitor that may
    // write it gets the text itself, or a new one that is kept when it is
    // left non-empty; any other the text or the shared empty one.
    void visit(FieldVisitor &v, MZ_Specification specno) {
        if (_text != nullptr) {
            v.field(specno, *_text);
        } else if (!v.writes_field(specno)) {
            v.field(specno, const_cast<string &>(empty_text()));  // not written
        } else {
            string text;
            v.field(specno, text);
            if (!text.empty()) _text = new string(std::move(text));
        }
    }
    // Lets an empty text go (after decoding, say).
    void drop_if_empty() {
        if (_text != nullptr && _text->empty()) {
            delete _text;
            _text = nullptr;
        }
    }
    bool made() const { return _text != nullptr; }

    // The string's reading members.
    const char *data() const { return str().data(); }
    const char *chars() const { return str().chars(); }
    int length() const { return str().length(); }
    int len() const { return str().len(); }
    bool empty() const { return _text == nullptr || _text->empty(); }
    template <class I>
    char operator[](I i) const {
        return str()[i];
    }
    int find(char c, int start = 0) const { return str().find(c, start); }
    int find(const char *s, int start = 0) const { return str().find(s, start); }
    int rfind(char c) const { return str().rfind(c); }
    string substr(int pos, int len = -1) const { return str().substr(pos, len); }
    int compare(const string &o) const { return str().compare(o); }
    int compare(const char *s) const { return str().compare(s); }
    int caseCompare(const string &o) const { return str().caseCompare(o); }
    int caseCompare(const char *s) const { return str().caseCompare(s); }
    bool isint() const { return str().isint(); }
    int toint() const { return str().toint(); }

    // Changing members.
    LazyString &operator+=(const string &s) {
        if (!s.empty()) edit() += s;
        return *this;
    }
    LazyString &operator+=(const char *s) {
        if (s != nullptr && *s != '\0') edit() += s;
        return *this;
    }
    LazyString &operator+=(char c) {
        edit() += c;
        return *this;
    }
    void clear() {
        delete _text;
        _text = nullptr;
    }

    friend bool operator==(const LazyString &a, const LazyString &b) { return a.str() == b.str(); }
    friend bool operator==(const LazyString &a, const string &b) { return a.str() == b; }
    friend bool operator==(const string &a, const LazyString &b) { return a == b.str(); }
    friend bool operator==(const LazyString &a, const char *b) { return a.str() == b; }
    friend bool operator==(const char *a, const LazyString &b) { return a == b.str(); }
    friend bool operator!=(const LazyString &a, const LazyString &b) { return !(a == b); }
    friend bool operator!=(const LazyString &a, const string &b) { return !(a == b); }
    friend bool operator!=(const string &a, const LazyString &b) { return !(a == b); }
    friend bool operator!=(const LazyString &a, const char *b) { return !(a == b); }
    friend bool operator!=(const char *a, const LazyString &b) { return !(a == b); }
    friend bool operator<(const LazyString &a, const LazyString &b) { return a.str() < b.str(); }
    friend string operator+(const LazyString &a, const string &b) { return a.str() + b; }
    friend string operator+(const LazyString &a, const char *b) { return a.str() + b; }
    friend string operator+(const string &a, const LazyString &b) { return a + b.str(); }
    friend string operator+(const char *a, const LazyString &b) { return a + b.str(); }

  private:
    static const string &empty_text() {
        static const string *const empty = new string;
        return *empty;
    }
    string *_text = nullptr;
};

#endif
