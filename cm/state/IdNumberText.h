// The ".<number>" piece of a job's or a step's id text, written out once so
// that the negotiator's id orders read it instead of writing the number out
// again on every comparison.
//
// It is made for the number the object holds when it arrives and stands for
// that number only: a reader first asks holds() with the number the object
// holds now and writes the text out itself when the answer is no (the number
// changed, or the text was never made). make() writes; it is called while no
// other thread can reach the object, before the object enters any index.
#ifndef CM_STATE_IDNUMBERTEXT_H
#define CM_STATE_IDNUMBERTEXT_H

#include <charconv>
#include <cstdint>
#include <cstring>

class IdNumberText {
  public:
    // The longest piece kept: "." and ten characters. A number whose text is
    // longer (below -999999999) is left unmade.
    enum { CAPACITY = 11 };

    void make(int n) {
        char buf[16];
        buf[0] = '.';
        const std::to_chars_result r = std::to_chars(buf + 1, buf + sizeof buf, n);
        const size_t len = size_t(r.ptr - buf);
        if (len > CAPACITY) {
            _len = 0;
            return;
        }
        std::memcpy(_text, buf, len);
        _len = uint8_t(len);
        _number = n;
    }

    bool holds(int n) const { return _len != 0 && _number == n; }
    const char *text() const { return _text; }
    int length() const { return _len; }

  private:
    int _number = 0;
    uint8_t _len = 0;  // 0: not made
    char _text[CAPACITY];
};

static_assert(sizeof(IdNumberText) == 16, "IdNumberText is kept on every step");

#endif
