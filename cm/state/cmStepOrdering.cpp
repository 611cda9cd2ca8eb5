// Orders of the negotiator's step queues, timed queues, job trees and
// machine paths.
//
// A compare function gets the element in the container first and the
// searched key second: negative puts the element before the key, 0 means
// equal. Ids are compared as text, so step 10 of a job sorts between its
// steps 1 and 2.
#include <sys/time.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "cm/state/IdNumberText.h"
#include "cm/state/StepIdKey.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"

namespace {

const cmStep *as_step(const void *p) { return static_cast<const cmStep *>(p); }

// The host of a job's id (Job::id).
const string &id_host_of(const Job *j) {
    return j->id_host.empty() ? j->schedd_host : j->id_host.str();
}

// An id as the pieces Job::id and Step::id join ("<host>" ".<job>" and
// "<job id>" ".<step>"), so that two ids compare as their texts do without
// either text being written out: the trees compare ids a dozen times or
// more for each look-up, and the intake of a schedd's whole queue makes
// tens of thousands of look-ups. The ".<number>" pieces are those the job
// and the step made when they arrived (IdNumberText) while they still
// stand for the numbers; any other is written out here.
class IdPieces {
  public:
    explicit IdPieces(const cmJob *j) { add_job(j, &j->number_text); }
    explicit IdPieces(const cmStep *s) {
        const Job *j = s->_job;
        if (j != nullptr && s->number_text.holds(j->number, s->number)) {
            add_host(j);
            put(s->number_text.text(), s->number_text.length());
            _last = s->number_text.step_length();
            return;
        }
        if (j != nullptr) add_job(j, job_text_of(s));
        if (s->number_text.holds_step(s->number)) {
            put(s->number_text.step_text(), s->number_text.step_length());
        } else {
            add_number(s->number, nullptr, _step_digits);
        }
        _last = _len[_count - 1];
    }
    explicit IdPieces(const string &text) { add(text.data(), text.length()); }

    // The ".<job>" piece a step's job made, when the step's job is the
    // negotiator's job the step is linked to (a core job has none).
    static const IdNumberText *job_text_of(const cmStep *s) {
        const cmJob *cj = s->getCmJob();
        return cj != nullptr && static_cast<const Job *>(cj) == s->_job ? &cj->number_text
                                                                        : nullptr;
    }

    // strcmp's order of the two joined texts.
    static int compare(const IdPieces &x, const IdPieces &y) {
        int xi = 0, yi = 0, xo = 0, yo = 0;
        for (;;) {
            while (xi < x._count && xo == x._len[xi]) xi++, xo = 0;
            while (yi < y._count && yo == y._len[yi]) yi++, yo = 0;
            if (xi == x._count || yi == y._count)
                return (xi == x._count ? 0 : 1) - (yi == y._count ? 0 : 1);
            int n = std::min(x._len[xi] - xo, y._len[yi] - yo);
            int c = std::memcmp(x._part[xi] + xo, y._part[yi] + yo, size_t(n));
            if (c != 0) return c < 0 ? -1 : 1;
            xo += n;
            yo += n;
        }
    }

    // The ".<step>" pieces of two steps of one job: what decides between
    // them once the job's id they share is passed.
    static int compare_last(const IdPieces &x, const IdPieces &y) {
        const int xl = x._last, yl = y._last;
        const char *xp = x._part[x._count - 1] + x._len[x._count - 1] - xl;
        const char *yp = y._part[y._count - 1] + y._len[y._count - 1] - yl;
        int c = std::memcmp(xp, yp, size_t(std::min(xl, yl)));
        if (c != 0) return c < 0 ? -1 : 1;
        return (xl > yl) - (xl < yl);
    }

    // The joined text's first 16 bytes, big-endian, padded with zeros.
    void key(uint64_t &high, uint64_t &low) const {
        unsigned char bytes[16] = {};
        size_t at = 0;
        for (int i = 0; i < _count && at < sizeof bytes; i++) {
            const size_t n = std::min(sizeof bytes - at, size_t(_len[i]));
            std::memcpy(bytes + at, _part[i], n);
            at += n;
        }
        high = low = 0;
        for (int i = 0; i < 8; i++) {
            high = high << 8 | bytes[i];
            low = low << 8 | bytes[8 + i];
        }
    }

  private:
    // A text piece ends at a NUL, as for strcmp.
    void add(const char *p, int n) {
        n = int(strnlen(p, size_t(n > 0 ? n : 0)));
        if (n == 0) return;
        put(p, n);
    }
    void put(const char *p, int n) {
        _part[_count] = p;
        _len[_count] = n;
        _count++;
    }
    // ".<n>": never empty and without a NUL.
    void add_number(int n, const IdNumberText *made, char (&digits)[16]) {
        if (made != nullptr && made->holds(n)) {
            put(made->text(), made->length());
            return;
        }
        digits[0] = '.';
        std::to_chars_result r = std::to_chars(digits + 1, digits + sizeof digits, n);
        put(digits, int(r.ptr - digits));
    }
    void add_host(const Job *j) {
        const string &host = id_host_of(j);
        add(host.data(), host.length());
    }
    void add_job(const Job *j, const IdNumberText *made) {
        add_host(j);
        add_number(j->number, made, _job_digits);
    }

    // Set up to _count only: host, ".<job>", ".<step>"; or host and
    // ".<job>.<step>" in one piece.
    const char *_part[3];
    int _len[3];
    int _count = 0;
    int _last = 0;  // a step's: the length of ".<step>" at the end
    char _job_digits[16];
    char _step_digits[16];
};

// An id as its host and the rest in one made text, when the object's
// number texts stand for the numbers it holds: the common case once a job
// is taken in, compared as two runs of bytes and no text written out.
struct MadeId {
    const char *host;
    int host_len;
    const char *rest;  // ".<job>" or ".<job>.<step>": no NUL, never empty
    int rest_len;
};

// A text piece ends at a NUL, as for strcmp.
void set_host(MadeId &m, const Job *j) {
    const string &host = id_host_of(j);
    m.host = host.data();
    m.host_len = int(strnlen(host.data(), size_t(host.length() > 0 ? host.length() : 0)));
}

bool made_id(const cmStep *s, MadeId &m) {
    const Job *j = s->_job;
    if (j == nullptr || !s->number_text.holds(j->number, s->number)) return false;
    set_host(m, j);
    m.rest = s->number_text.text();
    m.rest_len = s->number_text.length();
    return true;
}

bool made_id(const cmJob *j, MadeId &m) {
    if (!j->number_text.holds(j->number)) return false;
    set_host(m, j);
    m.rest = j->number_text.text();
    m.rest_len = j->number_text.length();
    return true;
}

// Eight bytes as a number that orders as they do.
uint64_t ordered_word(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

uint32_t ordered_word4(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

// memcmp's sign for n bytes, in line: the ids' pieces are a few dozen
// bytes, for which a library call costs more than the comparing.
int bytes_order(const char *a, const char *b, int n) {
    if (n >= 8) {
        int i = 0;
        for (; i + 8 <= n; i += 8) {
            const uint64_t x = ordered_word(a + i), y = ordered_word(b + i);
            if (x != y) return x < y ? -1 : 1;
        }
        if (i < n) {
            // The last eight bytes, overlapping those found equal.
            const uint64_t x = ordered_word(a + n - 8), y = ordered_word(b + n - 8);
            if (x != y) return x < y ? -1 : 1;
        }
        return 0;
    }
    if (n >= 4) {
        // The first four bytes and the last four, overlapping.
        for (int i : {0, n - 4}) {
            const uint32_t x = uint32_t(ordered_word4(a + i)), y = uint32_t(ordered_word4(b + i));
            if (x != y) return x < y ? -1 : 1;
        }
        return 0;
    }
    for (int i = 0; i < n; i++)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    return 0;
}

// strcmp's order of the joined id and the text k: k ends at its length or
// at its first NUL, and the id holds none, so a NUL in k differs from the
// id's byte there as the end of k would.
int compare_made(const MadeId &x, const char *k, int kl) {
    if (kl < 0) kl = 0;
    int n = std::min(x.host_len, kl);
    int c = bytes_order(x.host, k, n);
    if (c != 0) return c;
    if (kl < x.host_len) return 1;
    k += n;
    kl -= n;
    n = std::min(x.rest_len, kl);
    c = bytes_order(x.rest, k, n);
    if (c != 0) return c;
    if (kl < x.rest_len) return 1;
    return kl == x.rest_len || k[n] == '\0' ? 0 : -1;
}

// The order of the texts ".<a>" and ".<b>" when what follows each is the
// end of the id or a "." (which sorts below every digit), worked out from
// the numbers: "-" sorts below the digits, and of two digit runs the
// shorter, scaled by ten to the longer's length, is first unless it then
// exceeds the longer (a run that is the other's start is first).
int number_text_order(int a, int b) {
    if (a == b) return 0;
    if ((a < 0) != (b < 0)) return a < 0 ? -1 : 1;
    static const uint64_t ten[] = {1,      10,      100,      1000,      10000,
                                   100000, 1000000, 10000000, 100000000, 1000000000};
    uint64_t u = a < 0 ? uint64_t(-int64_t(a)) : uint64_t(a);
    uint64_t v = b < 0 ? uint64_t(-int64_t(b)) : uint64_t(b);
    int du = 1, dv = 1;
    while (du < 10 && u >= ten[du]) du++;
    while (dv < 10 && v >= ten[dv]) dv++;
    if (du < dv) return u * ten[dv - du] <= v ? -1 : 1;
    if (du > dv) return u < v * ten[du - dv] ? -1 : 1;
    return u < v ? -1 : 1;
}

// The order of two jobs' id hosts: 0 when they are the same text, 2 when
// one is the other's start (the pieces after them then decide).
int host_order(const Job *a, const Job *b) {
    MadeId x, y;
    set_host(x, a);
    set_host(y, b);
    const int c = bytes_order(x.host, y.host, std::min(x.host_len, y.host_len));
    return c != 0 ? c : (x.host_len == y.host_len ? 0 : 2);
}

int by_id(const cmStep *a, const cmStep *b) {
    const Job *ja = a->_job, *jb = b->_job;
    if (ja != nullptr && jb != nullptr) {
        // Under one host an id is ".<job>.<step>": the numbers decide.
        if (ja == jb) return number_text_order(a->number, b->number);
        const int h = host_order(ja, jb);
        if (h == 0) {
            const int c = number_text_order(ja->number, jb->number);
            return c != 0 ? c : number_text_order(a->number, b->number);
        }
        if (h != 2) return h;
    }
    const IdPieces p(a), q(b);
    return ja == jb ? IdPieces::compare_last(p, q) : IdPieces::compare(p, q);
}

int job_by_id(const cmJob *a, const cmJob *b) {
    const int h = a == b ? 0 : host_order(a, b);
    if (h == 0) return number_text_order(a->number, b->number);
    if (h != 2) return h;
    return IdPieces::compare(IdPieces(a), IdPieces(b));
}

bool favoured(const cmStep *s) { return (s->flags & Step::FLAG_FAVORED) != 0; }

bool favoured_user(const cmStep *s) {
    return s->_user_rec != nullptr && (s->_user_rec->flags & UserRec::FLAG_FAVORED) != 0;
}

int64_t job_queue_date(const cmStep *s) { return s->_job ? s->_job->queue_date : 0; }

// Dates compared whole, as the timed queues that order by them take them
// (a date past 2038 cut to 32 bits would come first and be due at once).
int date_order(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int step_compare(const void *a, const void *b) { return by_id(as_step(a), as_step(b)); }

void step_id_key(const cmStep *s, uint64_t &high, uint64_t &low) { IdPieces(s).key(high, low); }

int step_compare_qsort(const void *a, const void *b) {
    return step_compare(*static_cast<cmStep *const *>(a), *static_cast<cmStep *const *>(b));
}

int step_id_compare(const void *step, const void *id) {
    const string &key = *static_cast<const string *>(id);
    MadeId x;
    if (made_id(as_step(step), x)) return compare_made(x, key.data(), key.length());
    return IdPieces::compare(IdPieces(as_step(step)), IdPieces(key));
}

int step_prio_compare(const void *pa, const void *pb) {
    const cmStep *a = as_step(pa), *b = as_step(pb);
    if (favoured(a) != favoured(b)) return favoured(a) ? -1 : 1;
    if (favoured_user(a) != favoured_user(b)) return favoured_user(a) ? -1 : 1;
    if (a->sysprio != b->sysprio) return a->sysprio < b->sysprio ? 1 : -1;
    if (a->_order_date != b->_order_date) return a->_order_date < b->_order_date ? -1 : 1;
    if (a->_sequence_number != b->_sequence_number)
        return a->_sequence_number < b->_sequence_number ? -1 : 1;
    return 0;
}

int step_uprio_compare(const void *pa, const void *pb) {
    const cmStep *a = as_step(pa), *b = as_step(pb);
    if (favoured(a) != favoured(b)) return favoured(a) ? -1 : 1;
    if (a->user_priority != b->user_priority) return a->user_priority > b->user_priority ? -1 : 1;
    if (a->computed_sysprio != b->computed_sysprio)
        return a->computed_sysprio > b->computed_sysprio ? -1 : 1;
    int64_t qa = job_queue_date(a), qb = job_queue_date(b);
    if (qa != qb) return qa < qb ? -1 : 1;
    return by_id(a, b);
}

int step_preempted_prio_compare(const void *pa, const void *pb) {
    const cmStep *a = as_step(pa), *b = as_step(pb);
    dprintfx(D_FULLDEBUG, "%s preemptingStepId is %s\n", a->id().data(), a->_preemptor.data());
    dprintfx(D_FULLDEBUG, "%s preemptingStepId is %s\n", b->id().data(), b->_preemptor.data());
    bool user_a = a->_preemptor.empty(), user_b = b->_preemptor.empty();
    if (user_a && user_b) {
        dprintfx(D_FULLDEBUG, "Both steps are user preempted, so use step_prio_compare.\n");
        return step_prio_compare(a, b);
    }
    if (!user_a && !user_b) {
        dprintfx(D_FULLDEBUG, "Both steps are system preempted, so use step_prio_compare.\n");
        return step_prio_compare(a, b);
    }
    if (!user_a) {
        dprintfx(D_FULLDEBUG,
                 "Step 1 is system preempted and step 2 is user preempted, so put step 2 first, "
                 "return 1 from "
                 "step_preempted_prio_compare.\n");
        return 1;
    }
    dprintfx(D_FULLDEBUG,
             "Step 1 is user preempted and step 2 is system preempted, so put step 1 first, return "
             "-1 from "
             "step_preempted_prio_compare.\n");
    return -1;
}

int step_date_compare(const void *pa, const void *pb) {
    const cmStep *a = as_step(pa), *b = as_step(pb);
    int c = date_order(a->_deferred_until, b->_deferred_until);
    return c != 0 ? c : by_id(a, b);
}

int job_compare(const void *a, const void *b) {
    return job_by_id(static_cast<const cmJob *>(a), static_cast<const cmJob *>(b));
}

int job_id_compare(const void *job, const void *id) {
    const cmJob *j = static_cast<const cmJob *>(job);
    const string &key = *static_cast<const string *>(id);
    MadeId x;
    if (made_id(j, x)) return compare_made(x, key.data(), key.length());
    return IdPieces::compare(IdPieces(j), IdPieces(key));
}

int job_date_compare(const void *pa, const void *pb) {
    const cmJob *a = static_cast<const cmJob *>(pa), *b = static_cast<const cmJob *>(pb);
    int c = date_order(a->inactive_due_time.tv_sec, b->inactive_due_time.tv_sec);
    return c != 0 ? c : job_compare(a, b);
}

int machine_prio_compare(const void *pa, const void *pb) {
    const cmMachine *a = static_cast<const cmMachine *>(pa),
                    *b = static_cast<const cmMachine *>(pb);
    if (b->machprio > a->machprio) return 1;
    if (a->machprio > b->machprio) return -1;
    return strcmpx(a->name().data(), b->name().data());
}

int machine_index_compare(const void *pa, const void *pb) {
    const cmMachine *a = static_cast<const cmMachine *>(pa),
                    *b = static_cast<const cmMachine *>(pb);
    if (a->machine_index < b->machine_index) return 1;
    if (a->machine_index > b->machine_index) return -1;
    return 0;
}

int reservation_id_compare(const void *reservation, const void *id) {
    return static_cast<const Reservation *>(reservation)
        ->id.compare(*static_cast<const string *>(id));
}
