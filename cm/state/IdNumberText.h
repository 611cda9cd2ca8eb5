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

static_assert(sizeof(IdNumberText) == 16, "IdNumberText is kept on every job");

// The ".<job>.<step>" end of a step's id text, written out once in the same
// way: the id orders then compare a step's id as its job's host and this
// one text. It stands for the two numbers it was made for only (holds());
// either piece longer than IdNumberText keeps leaves it unmade.
class StepNumberText {
  public:
    enum { CAPACITY = 2 * IdNumberText::CAPACITY };

    void make(int job, int step) {
        IdNumberText j, s;
        j.make(job);
        s.make(step);
        if (j.length() == 0 || s.length() == 0) {
            _len = 0;
            return;
        }
        std::memcpy(_text, j.text(), size_t(j.length()));
        std::memcpy(_text + j.length(), s.text(), size_t(s.length()));
        _job_len = uint8_t(j.length());
        _len = uint8_t(j.length() + s.length());
        _job = job;
        _step = step;
    }

    bool holds(int job, int step) const { return _len != 0 && _job == job && _step == step; }
    // ".<job>.<step>"
    const char *text() const { return _text; }
    int length() const { return _len; }
    // ".<step>", when the step's own number is all that is asked for.
    bool holds_step(int step) const { return _len != 0 && _step == step; }
    const char *step_text() const { return _text + _job_len; }
    int step_length() const { return _len - _job_len; }

  private:
    int _job = 0;
    int _step = 0;
    uint8_t _len = 0;  // 0: not made
    uint8_t _job_len = 0;
    char _text[CAPACITY];
};

static_assert(sizeof(StepNumberText) == 32, "StepNumberText is kept on every step");

#endif
