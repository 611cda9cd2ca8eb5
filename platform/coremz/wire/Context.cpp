#include "coremz/wire/Context.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coremz/runtime/Thread.h"
#include "coremz/wire/FieldFilter.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/RouteTrace.h"
#include "coremz/wire/StreamPeek.h"
#include "coremz/runtime/debug.h"

std::atomic<int> Context::live_count{0};

namespace {

// Numbers (a sorted list) and their places in it, found by hashing: a
// class's fields are looked up by number for every value decoded and again
// as they are stored.
struct NumberIndex {
    std::vector<int> numbers;  // sorted
    std::vector<int> table;    // per slot: place + 1, or 0 (empty)
    unsigned mask = 0;

    static unsigned hash(int specno) { return static_cast<unsigned>(specno) * 2654435761u >> 7; }
    void build() {
        size_t size = 16;
        while (size < numbers.size() * 4) size *= 2;
        table.assign(size, 0);
        mask = static_cast<unsigned>(size - 1);
        for (size_t i = 0; i < numbers.size(); i++) {
            unsigned h = hash(numbers[i]) & mask;
            while (table[h] != 0) h = (h + 1) & mask;
            table[h] = static_cast<int>(i) + 1;
        }
    }
    // The place of specno in numbers, or -1.
    int place(int specno) const {
        if (table.empty()) return -1;
        for (unsigned h = hash(specno) & mask;; h = (h + 1) & mask) {
            int e = table[h];
            if (e == 0) return -1;
            if (numbers[e - 1] == specno) return e - 1;
        }
    }
    size_t size() const { return numbers.size(); }
};

const NumberIndex kNoNumbers;

// Writes each described field as its number and a typed element: the
// type code and the value as the element would write them, without making
// one (this runs for every field of every object sent).
class EncodeVisitor : public FieldVisitor {
  public:
    // The object's signature and the peer's version are taken when first
    // needed: most fields need neither.
    EncodeVisitor(MzStream &s, std::function<string()> signature)
        : s(s),
          signature(std::move(signature)),
          traced(dprintf_flag_is_set(D_XDR)),
          filter(s.fieldFilter()) {}

    void field(MZ_Specification specno, int &v) override {
        if (!ok || !sendable(specno)) return;
        // The number, the type code and the value as one piece of the
        // record's buffer where it holds them whole (nearly always).
        if (char *p = stream_room(s, 12)) {
            stream_put_word(p, static_cast<uint32_t>(specno));
            stream_put_word(p + 4, MZ_IntegerElement);
            stream_put_word(p + 8, static_cast<uint32_t>(v));
            end(specno, true);
            return;
        }
        if (head(specno, MZ_IntegerElement)) end(specno, s.route(v));
    }
    void field(MZ_Specification specno, int64_t &v) override {
        if (!ok || !sendable(specno)) return;
        if (char *p = stream_room(s, 16)) {
            const uint64_t bits = static_cast<uint64_t>(v);
            stream_put_word(p, static_cast<uint32_t>(specno));
            stream_put_word(p + 4, MZ_Int64Element);
            stream_put_word(p + 8, static_cast<uint32_t>(bits >> 32));
            stream_put_word(p + 12, static_cast<uint32_t>(bits));
            end(specno, true);
            return;
        }
        if (head(specno, MZ_Int64Element)) end(specno, s.route(v));
    }
    void field(MZ_Specification specno, double &v) override {
        if (!begin(specno, MZ_FloatElement)) return;
        // The bits of the double travel as one 64-bit integer.
        int64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        end(specno, s.route(bits));
    }
    void field(MZ_Specification specno, string &v) override {
        if (begin(specno, MZ_StringElement)) end(specno, s.route(v));
    }
    void field(MZ_Specification specno, Vector<string> &v) override {
        if (!begin(specno, MZ_ArrayElement)) return;
        bool routed = array_head(MZ_StringElement, v.size());
        for (int i = 0; routed && i < v.size(); i++) routed = s.route(v[i]) != 0;
        end(specno, routed);
    }
    void field(MZ_Specification specno, Vector<int> &v) override {
        if (!begin(specno, MZ_ArrayElement)) return;
        bool routed = array_head(MZ_IntegerElement, v.size());
        for (int i = 0; routed && i < v.size(); i++) routed = s.route(v[i]) != 0;
        end(specno, routed);
    }
    bool needs_object(MZ_Specification) const override { return false; }
    bool takes_field(MZ_Specification specno) const override {
        return filter == nullptr || filter->wants(specno);
    }
    void object(MZ_Specification specno, Context *obj) override {
        if (obj == nullptr || !ok || !sendable(specno)) return;
        int tag = specno;
        end(specno, s.route(tag) && Element::route_encode(s, obj));
    }

    bool ok = true;

  private:
    // A field goes when the reply's data filter asks for it and the peer
    // knows it.
    bool sendable(MZ_Specification specno) {
        if (filter != nullptr && !filter->wants(specno)) return false;
        int first = specification_first_version(specno);
        if (first == 0) return true;
        if (!version_known) {
            version = Context::peer_last_known_version();
            version_known = true;
        }
        return version < 0 || version >= first;
    }
    // The number and the type code of a field that goes out; false when
    // it does not go (an earlier failure, or a peer that does not know it).
    bool begin(MZ_Specification specno, int type) {
        if (!ok || !sendable(specno)) return false;
        return head(specno, type);
    }
    // The number and the type code of a field that goes.
    bool head(MZ_Specification specno, int type) {
        if (char *p = stream_room(s, 8)) {
            stream_put_word(p, static_cast<uint32_t>(specno));
            stream_put_word(p + 4, static_cast<uint32_t>(type));
            return true;
        }
        int tag = specno;
        if (s.route(tag) && s.route(type)) return true;
        end(specno, false);
        return false;
    }
    // An array's member type and count.
    bool array_head(int member_type, int count) { return s.route(member_type) && s.route(count); }
    void end(MZ_Specification specno, bool routed) {
        ok = routed;
        trace(specno);
    }
    // The names are looked up only for a trace that is written.
    void trace(MZ_Specification specno) {
        if (ok) {
            if (traced)
                dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(),
                         specification_name(specno), static_cast<long>(specno), signature().data());
        } else {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2,
                     "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     specification_name(specno), static_cast<long>(specno), signature().data());
        }
    }
    MzStream &s;
    std::function<string()> signature;
    // Whether the routing trace is on, asked once for the object's fields
    // rather than for each of them.
    const bool traced;
    const FieldFilter *filter;
    bool version_known = false;
    int version = -1;
};

// Finds one field and turns it into an element.
class FetchVisitor : public FieldVisitor {
  public:
    explicit FetchVisitor(MZ_Specification specno) : want(specno) {}
    void field(MZ_Specification specno, int &v) override {
        if (specno == want) result = new IntegerElement(v);
    }
    void field(MZ_Specification specno, int64_t &v) override {
        if (specno == want) result = new Int64Element(v);
    }
    void field(MZ_Specification specno, double &v) override {
        if (specno == want) result = new FloatElement(v);
    }
    void field(MZ_Specification specno, string &v) override {
        if (specno == want) result = new StringElement(v);
    }
    void field(MZ_Specification specno, Vector<string> &v) override {
        if (specno == want) result = Element::allocate_array(MZ_StringElement, &v);
    }
    void field(MZ_Specification specno, Vector<int> &v) override {
        if (specno == want) result = Element::allocate_array(MZ_IntegerElement, &v);
    }
    bool needs_object(MZ_Specification specno) const override { return specno == want; }
    bool writes_field(MZ_Specification) const override { return false; }
    bool takes_field(MZ_Specification specno) const override { return specno == want; }
    void object(MZ_Specification specno, Context *obj) override {
        if (specno == want) {
            result = obj;
            is_object = true;
        }
    }
    MZ_Specification want;
    Element *result = nullptr;
    bool is_object = false;
};

// Stores a value into one field.
class InsertVisitor : public FieldVisitor {
  public:
    InsertVisitor(MZ_Specification specno, Element *value) : want(specno), value(value) {}
    void field(MZ_Specification specno, int &v) override {
        if (specno != want) return;
        found = true;
        int n = 0;
        if (value && value->type() == MZ_IntegerElement && value->to_int(n)) {
            v = n;
            ok = true;
        }
    }
    void field(MZ_Specification specno, int64_t &v) override {
        if (specno != want) return;
        found = true;
        long n = 0;
        if (value && (value->type() == MZ_Int64Element || value->type() == MZ_IntegerElement) &&
            value->to_int64(n)) {
            v = n;
            ok = true;
        }
    }
    void field(MZ_Specification specno, double &v) override {
        if (specno != want) return;
        found = true;
        double d = 0;
        if (value && value->type() == MZ_FloatElement && value->to_float(d)) {
            v = d;
            ok = true;
        }
    }
    void field(MZ_Specification specno, string &v) override {
        if (specno != want) return;
        found = true;
        if (value && value->type() == MZ_StringElement) {
            value->to_string(v);
            ok = true;
        }
    }
    void field(MZ_Specification specno, Vector<string> &v) override {
        if (specno != want) return;
        found = true;
        ArrayElement *a = dynamic_cast<ArrayElement *>(value);
        if (a && (a->member_type == MZ_StringElement || a->count() == 0)) ok = a->to_vector(v) != 0;
    }
    void field(MZ_Specification specno, Vector<int> &v) override {
        if (specno != want) return;
        found = true;
        ArrayElement *a = dynamic_cast<ArrayElement *>(value);
        if (a && (a->member_type == MZ_IntegerElement || a->count() == 0))
            ok = a->to_vector(v) != 0;
    }
    bool needs_object(MZ_Specification) const override { return false; }
    bool writes_field(MZ_Specification specno) const override { return specno == want; }
    bool takes_field(MZ_Specification specno) const override { return specno == want; }
    void object(MZ_Specification specno, Context *) override {
        // Object fields are read in place by decode(), never inserted.
        if (specno == want) found = true;
    }
    MZ_Specification want;
    Element *value;
    bool found = false;
    bool ok = false;
};

// One plain value read from a stream and not stored yet: what the
// element route_decode would make holds, kept without making it.
struct PendingValue {
    int specno = 0;
    int position = 0;  // in the class's list of plain numbers
    int type = 0;      // the type code on the stream (0: no element)
    int64_t number = 0;
    double real = 0;
    string text;
    int member_type = 0;  // an array's members
    int count = 0;
    std::vector<string> texts;
    std::vector<int> ints;
    bool ok = false;
};

// The plain values of one object read from a stream and not stored yet,
// found by their number's place in the class's (sorted) list.
struct PendingValues {
    const NumberIndex *numbers = nullptr;
    std::vector<int> slot_of;  // per place in numbers: index in values, or -1
    std::vector<PendingValue> values;
    size_t used = 0;

    // Every slot is -1 between two objects (clear() puts back the ones it
    // used), so a start only grows the table: refilling it for each object
    // cost a pass over the class's whole list of numbers, however few
    // values came.
    void start(const NumberIndex *list) {
        numbers = list;
        if (slot_of.size() < list->size()) slot_of.resize(list->size(), -1);
        used = 0;
    }
    int place(int specno) const { return numbers->place(specno); }
    PendingValue *find(int specno) {
        int p = place(specno);
        return p < 0 || slot_of[p] < 0 ? nullptr : &values[slot_of[p]];
    }
    // The slot for a value of specno (a number sent twice reuses its slot:
    // the last value holds, as it would have been stored last).
    PendingValue &take(int specno, int p) {
        int k = slot_of[p];
        if (k < 0) {
            k = static_cast<int>(used++);
            if (values.size() < used) values.emplace_back();
            slot_of[p] = k;
        }
        PendingValue &v = values[k];
        v.specno = specno;
        v.position = p;
        v.type = 0;
        v.ok = false;
        return v;
    }
    void clear() {
        for (size_t i = 0; i < used; i++) slot_of[values[i].position] = -1;
        used = 0;
    }
};

// Reads one element's type code and value into p as route_decode would
// read them into a new element (the same refusals and failure reports).
int read_pending(MzStream &s, PendingValue &p) {
    int type = 0;
    if (!s.route(type)) return route_failure("stream ended before a type code", 0);
    p.type = type;
    bool routed = true;
    switch (type) {
        case MZ_NullType:
            return 1;  // refused when stored
        case MZ_IntegerElement: {
            int v = 0;
            routed = s.route(v) != 0;
            p.number = v;
            break;
        }
        case MZ_Int64Element:
            routed = s.route(p.number) != 0;
            break;
        case MZ_FloatElement: {
            int64_t bits = 0;
            routed = s.route(bits) != 0;
            std::memcpy(&p.real, &bits, sizeof bits);
            break;
        }
        case MZ_StringElement:
            routed = s.route(p.text) != 0;
            break;
        case MZ_ArrayElement: {
            int mtype = 0, n = 0;
            if (!s.route(mtype)) return route_failure("failed to read the value", type);
            if (!ArrayElement::member_type_allowed(mtype))
                return route_failure("array of a type that arrays do not hold", mtype);
            if (!s.route(n)) return route_failure("failed to read the value", type);
            if (n < 0) return route_failure("negative array count", n);
            p.member_type = mtype;
            p.count = n;
            p.texts.clear();
            p.ints.clear();
            // Members one at a time: a count larger than what follows fails
            // when the stream ends.
            for (int i = 0; routed && i < n; i++) {
                if (mtype == MZ_StringElement) {
                    p.texts.emplace_back();
                    routed = s.route(p.texts.back()) != 0;
                } else if (mtype == MZ_IntegerElement) {
                    int v = 0;
                    routed = s.route(v) != 0;
                    p.ints.push_back(v);
                } else {
                    int64_t v = 0;  // 64-bit and float members: no field takes them
                    routed = s.route(v) != 0;
                }
            }
            break;
        }
        default:
            return route_failure("unknown or not allowed type", type);
    }
    return routed ? 1 : route_failure("failed to read the value", type);
}

// Stores the pending values of one object in one walk of its fields; each
// value is taken or refused as InsertVisitor takes or refuses it alone.
class StorePendingVisitor : public FieldVisitor {
  public:
    explicit StorePendingVisitor(PendingValues &pending) : pending(pending), left(pending.used) {}
    // The values arrive in the order the writer's walk of the same
    // description sent them, so the next one in arrival order is looked at
    // first; any other number (a field that came out of order, twice, or
    // not at all) is looked up by its number.
    void field(MZ_Specification specno, int &v) override {
        PendingValue *p = next(specno);
        if (p == nullptr || p->type != MZ_IntegerElement) return;
        v = static_cast<int>(p->number);
        stored(*p);
    }
    void field(MZ_Specification specno, int64_t &v) override {
        PendingValue *p = next(specno);
        if (p == nullptr || (p->type != MZ_IntegerElement && p->type != MZ_Int64Element)) return;
        v = p->number;
        stored(*p);
    }
    void field(MZ_Specification specno, double &v) override {
        PendingValue *p = next(specno);
        if (p == nullptr || p->type != MZ_FloatElement) return;
        v = p->real;
        stored(*p);
    }
    void field(MZ_Specification specno, string &v) override {
        PendingValue *p = next(specno);
        if (p == nullptr || p->type != MZ_StringElement) return;
        // Each number here is described once: the text can move (most
        // texts are empty, read into a field left empty).
        if (!p->text.empty() || !v.empty()) v = std::move(p->text);
        stored(*p);
    }
    // An array takes exactly the storage its members need: a received
    // record is kept as long as its job is queued, and growing by the
    // increment would leave that many unused members beside every array
    // (a one-path list of executables held six texts).
    void field(MZ_Specification specno, Vector<string> &v) override {
        PendingValue *p = next(specno);
        if (p == nullptr || !is_array_of(*p, MZ_StringElement)) return;
        const int n = static_cast<int>(p->texts.size());
        Vector<string> exact(n, v.getIncrement());
        for (int i = 0; i < n; i++) exact[i] = std::move(p->texts[i]);
        exact.assign(&v);
        stored(*p);
    }
    void field(MZ_Specification specno, Vector<int> &v) override {
        PendingValue *p = next(specno);
        if (p == nullptr || !is_array_of(*p, MZ_IntegerElement)) return;
        const int n = static_cast<int>(p->ints.size());
        Vector<int> exact(n, v.getIncrement());
        for (int i = 0; i < n; i++) exact[i] = p->ints[i];
        exact.assign(&v);
        stored(*p);
    }
    bool needs_object(MZ_Specification) const override { return false; }
    bool writes_field(MZ_Specification specno) const override {
        return left != 0 && (in_turn(specno) || pending.find(specno) != nullptr);
    }
    // A field with no value to store is passed over: a class need not make
    // what it shows only to readers and writers of that field (a job's
    // environments, a step's messages) at every walk.
    bool takes_field(MZ_Specification specno) const override { return writes_field(specno); }
    // A value for an object field is refused, as InsertVisitor refuses it.
    void object(MZ_Specification, Context *) override {}

  private:
    // The value of specno still to store; none once every value is stored
    // (a reply that carries a few fields of a large class stores them
    // early in the walk, and the rest of the walk need not look).
    PendingValue *next(MZ_Specification specno) {
        if (left == 0) return nullptr;
        if (in_turn(specno)) return &pending.values[turn++];
        return pending.find(specno);
    }
    bool in_turn(MZ_Specification specno) const {
        return turn < pending.used && pending.values[turn].specno == static_cast<int>(specno);
    }
    void stored(PendingValue &p) {
        if (!p.ok) left--;
        p.ok = true;
    }
    static bool is_array_of(const PendingValue &p, int member_type) {
        return p.type == MZ_ArrayElement && (p.member_type == member_type || p.count == 0);
    }
    PendingValues &pending;
    size_t left;      // values not stored yet
    size_t turn = 0;  // the next value in arrival order
};

// Routes each described field as a plain value, in order.
class PlainVisitor : public FieldVisitor {
  public:
    explicit PlainVisitor(MzStream &s) : s(s) {}
    void field(MZ_Specification, int &v) override { ok = ok && s.route(v); }
    void field(MZ_Specification, int64_t &v) override { ok = ok && s.route(v); }
    void field(MZ_Specification, double &v) override {
        if (!ok) return;
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        ok = s.route(bits);
        if (ok && mzstream_decoding(s)) std::memcpy(&v, &bits, sizeof bits);
    }
    void field(MZ_Specification specno, string &v) override {
        if (!ok) return;
        if (specno != kept || v.empty() || !mzstream_decoding(s)) {
            ok = s.route(v);
            return;
        }
        string text;
        ok = s.route(text);
        if (ok && !(text == v)) {
            differed = true;
            ok = false;
        }
    }
    void field(MZ_Specification, Vector<string> &v) override { ok = ok && v.route(s); }
    void field(MZ_Specification, Vector<int> &v) override { ok = ok && v.route(s); }
    bool needs_object(MZ_Specification) const override { return mzstream_decoding(s); }
    void object(MZ_Specification, Context *obj) override {
        if (!ok) return;
        int present = obj != nullptr ? 1 : 0;
        ok = s.route(present);
        if (!ok || present == 0) return;
        ok = present == 1 && obj != nullptr && obj->routeFastPath(s);
    }
    bool ok = true;
    int kept = -1;  // the number of a text that must stay as it is
    bool differed = false;

  private:
    MzStream &s;
};

// The numbers a class describes as plain fields (never as an object), so
// that decoding one of them need not look for an object to read into, and
// of those the ones described once (their values can be kept and stored in
// one walk). A class describes each number one way only, whatever the
// object's values; a number not in the lists is looked up the long way.
// Made once per class from the first object of it that is decoded, and
// kept for the process.
class PlainFieldsVisitor : public FieldVisitor {
  public:
    void field(MZ_Specification specno, int &) override { add(specno); }
    void field(MZ_Specification specno, int64_t &) override { add(specno); }
    void field(MZ_Specification specno, double &) override { add(specno); }
    void field(MZ_Specification specno, string &) override { add(specno); }
    void field(MZ_Specification specno, Vector<string> &) override { add(specno); }
    void field(MZ_Specification specno, Vector<int> &) override { add(specno); }
    bool needs_object(MZ_Specification) const override { return false; }
    void object(MZ_Specification specno, Context *) override { objects.push_back(specno); }
    void add(MZ_Specification specno) { plain.push_back(specno); }
    std::vector<int> plain, objects;
};

struct ClassFields {
    std::vector<int> plain;  // sorted
    NumberIndex once;
    std::vector<int> objects;  // described as objects only, sorted
    // Whether the values read before one of those objects may wait for the
    // walk at the end (reads_objects_apart).
    bool objects_apart = false;
    bool object_only(int specno) const {
        return std::binary_search(objects.begin(), objects.end(), specno);
    }
};

// The kinds of record whose object fields are read without a look at the
// record's plain fields: a job (its steps, credential and cluster data), a
// step (its variables, nodes, adapters and usage) and a step's variables
// (its limits and shapes). Each object is read into a record of its own,
// and what links it to its parent (a step's job, a node's step) is set only
// in the parent's verify_content(), after its values are stored. So the
// plain values of such a record read before an object can wait and be
// stored with the rest in the one walk at the end, instead of a walk of all
// the fields before each object (a step has six objects, its variables
// five). Not for a kind whose decode() of an object reads its plain fields
// (a reservation makes its occurrence from its start and recurrence).
bool reads_objects_apart(int sub_type) {
    return sub_type == MZ_Job || sub_type == MZ_Step || sub_type == MZ_StepVars;
}

struct PlainFields {
    std::shared_mutex m;
    std::unordered_map<std::type_index, const ClassFields *> by_class;
};

PlainFields &plain_fields() {
    static PlainFields *table = new PlainFields();
    return *table;
}

// The lists from what the class described to v.
ClassFields *make_class_fields(PlainFieldsVisitor &v) {
    ClassFields *made = new ClassFields();
    std::sort(v.plain.begin(), v.plain.end());
    std::sort(v.objects.begin(), v.objects.end());
    // A number described both ways is left to the long way.
    for (size_t i = 0; i < v.plain.size(); i++) {
        int n = v.plain[i];
        if (std::binary_search(v.objects.begin(), v.objects.end(), n)) continue;
        bool twice =
            (i > 0 && v.plain[i - 1] == n) || (i + 1 < v.plain.size() && v.plain[i + 1] == n);
        if (made->plain.empty() || made->plain.back() != n) made->plain.push_back(n);
        // Only a number the stream may carry is kept: an item found here
        // needs no other check.
        if (!twice && specification_known(n)) made->once.numbers.push_back(n);
    }
    made->once.build();
    for (size_t i = 0; i < v.objects.size(); i++) {
        int n = v.objects[i];
        if (i > 0 && v.objects[i - 1] == n) continue;
        if (!std::binary_search(v.plain.begin(), v.plain.end(), n)) made->objects.push_back(n);
    }
    return made;
}

// The pending values of the objects being decoded on this thread, one set
// per nesting level (kept for the thread, so that their room is reused).
class PendingLevel {
  public:
    explicit PendingLevel(const NumberIndex *numbers) {
        if (levels().size() <= depth()) levels().emplace_back(new PendingValues());
        set = levels()[depth()].get();
        depth()++;
        set->start(numbers);
    }
    ~PendingLevel() {
        set->clear();
        depth()--;
    }
    PendingLevel(const PendingLevel &) = delete;
    PendingLevel &operator=(const PendingLevel &) = delete;
    PendingValues *set;

  private:
    static std::vector<std::unique_ptr<PendingValues>> &levels() {
        thread_local std::vector<std::unique_ptr<PendingValues>> all;
        return all;
    }
    static size_t &depth() {
        thread_local size_t d = 0;
        return d;
    }
};

}  // namespace

const void *Context::class_fields() {
    // The lists of the classes decoded on this thread, at hand: a table
    // hashed by the class (an object and its members are of a few dozen
    // classes that alternate: a job with its step, the step's variables,
    // nodes, tasks and their parts). A class whose slot another one holds
    // is found in the shared table and takes the slot.
    struct Recent {
        const std::type_info *cls;
        const ClassFields *fields;
    };
    enum { RECENT_BITS = 7, RECENT = 1 << RECENT_BITS };
    thread_local Recent recent[RECENT] = {};
    const std::type_info &cls = typeid(*this);
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&cls)) >> 4;
    Recent &slot = recent[key * 0x9E3779B97F4A7C15ull >> (64 - RECENT_BITS)];
    if (slot.cls == &cls) return slot.fields;
    PlainFields &t = plain_fields();
    const ClassFields *fields = nullptr;
    {
        std::shared_lock<std::shared_mutex> l(t.m);
        auto it = t.by_class.find(std::type_index(cls));
        if (it != t.by_class.end()) fields = it->second;
    }
    if (fields == nullptr) {
        PlainFieldsVisitor v;
        describe(v);
        ClassFields *made = make_class_fields(v);
        made->objects_apart = reads_objects_apart(sub_type());
        std::unique_lock<std::shared_mutex> l(t.m);
        auto it = t.by_class.emplace(std::type_index(cls), made);
        if (!it.second) delete made;
        fields = it.first->second;
    }
    slot = {&cls, fields};
    return fields;
}

bool Context::described_as_plain_field(MZ_Specification specno) {
    const ClassFields *f = static_cast<const ClassFields *>(class_fields());
    return std::binary_search(f->plain.begin(), f->plain.end(), static_cast<int>(specno));
}

int Context::route_described_fields(MzStream &s) {
    if (!mzstream_encoding(s) && !mzstream_decoding(s)) return 0;
    PlainVisitor v(s);
    describe(v);
    return v.ok ? 1 : route_failure("failed to route a compact record", sub_type());
}

int Context::route_described_fields(MzStream &s, MZ_Specification kept, bool *differed) {
    if (!mzstream_encoding(s) && !mzstream_decoding(s)) return 0;
    PlainVisitor v(s);
    v.kept = kept;
    describe(v);
    if (differed != nullptr) *differed = v.differed;
    if (v.differed) return 0;
    return v.ok ? 1 : route_failure("failed to route a compact record", sub_type());
}

Context::Context() : ref_count(0) { live_count++; }

Context::~Context() {
    if (attributes) {
        for (Element *e : attributes->values) Element::discard(e);
        delete attributes;
    }
    live_count--;
}

string Context::encode_signature() const {
    return string("virtual int ") + type_name() + "::encode(MzStream&)";
}

int Context::route(MzStream &s) {
    if (mzstream_encoding(s)) {
        int end = 0;
        return encode(s) && s.route(end);
    }
    if (!mzstream_decoding(s)) return 0;
    RouteDecodeScope scope;
    if (scope.too_deep()) return route_failure("objects nested too deeply", 0);
    // Plain values (classes that allow it) are kept and stored in one walk
    // of the fields, before the next item that is read the long way (but an
    // object of a kind that reads its objects apart) and at the end: a walk
    // for each value costs the square of the field count.
    const ClassFields *fields =
        stores_values_together() ? static_cast<const ClassFields *>(class_fields()) : nullptr;
    const bool objects_apart = fields != nullptr && fields->objects_apart;
    PendingLevel level(fields != nullptr ? &fields->once : &kNoNumbers);
    PendingValues &pending = *level.set;
    auto store_pending = [&]() -> int {
        if (pending.used == 0) return 1;
        for (size_t i = 0; i < pending.used; i++) {
            const PendingValue &v = pending.values[i];
            if (v.type == MZ_StringElement &&
                !accepts_text(static_cast<MZ_Specification>(v.specno), v.text))
                return route_failure("value refused", v.specno);
        }
        StorePendingVisitor store(pending);
        describe(store);
        for (size_t i = 0; i < pending.used; i++)
            if (!pending.values[i].ok)
                return route_failure("value refused", pending.values[i].specno);
        pending.clear();
        return 1;
    };
    for (;;) {
        int tag = 0;
        if (!s.route(tag)) return route_failure("stream ended inside an object", 0);
        if (tag == 0) break;
        // A number among the class's plain fields is known (the lists keep
        // no other); any other is checked against the table.
        int place = fields != nullptr ? pending.place(tag) : -1;
        if (place < 0 && !specification_known(tag))
            return route_failure("unknown specification number", tag);
        MZ_Specification specno = static_cast<MZ_Specification>(tag);
        if (place >= 0 && !stores_alone(specno)) {
            if (!read_pending(s, pending.take(tag, place)))
                return route_failure("failed to read an item", tag);
            continue;
        }
        // An object of a kind that reads its objects apart from its plain
        // fields is read with the values before it still kept.
        if (!(objects_apart && fields->object_only(tag)) && !store_pending()) return 0;
        if (!decode(specno, s)) return route_failure("failed to read an item", tag);
    }
    if (!store_pending()) return 0;
    if (!verify_content()) return route_failure("object content refused", sub_type());
    return 1;
}

int Context::encode(MzStream &s) {
    EncodeVisitor v(s, [this] { return encode_signature(); });
    describe(v);
    return v.ok ? 1 : 0;
}

int Context::decode(MZ_Specification specno, MzStream &s) {
    if (!described_as_plain_field(specno)) {
        FetchVisitor find(specno);
        describe(find);
        if (find.is_object) {
            Element *target = find.result;
            if (target == nullptr) return route_failure("object field without an object", specno);
            return Element::route_decode(s, target);
        }
        if (find.result) find.result->deallocate();
    }
    Element *value = nullptr;
    if (!Element::route_decode(s, value)) return 0;
    int rc = insert(specno, value);
    if (!rc) return route_failure("value refused", specno);
    return rc;
}

Element *Context::fetch(MZ_Specification specno) {
    FetchVisitor v(specno);
    describe(v);
    return v.result;
}

Element *Context::fetch(const char *name) {
    if (!attributes) return nullptr;
    for (size_t i = 0; i < attributes->names.size(); i++)
        if (strcmpx(attributes->names[i].data(), name) == 0)
            return attributes->values[i] ? attributes->values[i]->copy() : nullptr;
    return nullptr;
}

int Context::insert(MZ_Specification specno, Element *value) {
    int rc = do_insert(specno, value);
    if (value) Element::discard(value);
    return rc;
}

int Context::do_insert(MZ_Specification specno, Element *value) {
    InsertVisitor v(specno, value);
    describe(v);
    return v.ok ? 1 : 0;
}

int Context::get_ref(const char *) { return ++ref_count; }

int Context::rel_ref(const char *) {
    int n = --ref_count;
    if (n < 0) MZ_EXCEPT("Context reference count below 0");
    if (n == 0) delete this;
    return n;
}

int Context::display_ref() { return ref_count.load(); }

int Context::route_variable(MzStream &s, MZ_Specification specno) {
    int tag = specno;
    if (!s.route(tag)) return 0;
    Element *e = fetch(specno);
    int rc = Element::route_encode(s, e);
    if (e) e->deallocate();
    return rc;
}

void trace_routed_variable(int rc, MZ_Specification specno, const char *caller) {
    if (rc) {
        if (dprintf_flag_is_set(D_XDR))
            dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(),
                     specification_name(specno), static_cast<long>(specno), caller);
    } else
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2,
                 "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(specno), static_cast<long>(specno), caller);
}

int Context::route_variable(MzStream &s, MZ_Specification specno, const char *caller) {
    int rc = route_variable(s, specno);
    trace_routed_variable(rc, specno, caller);
    return rc;
}

void Context::addAttribute(const char *name, Element *value) {
    if (!attributes) attributes = new Attributes();
    for (size_t i = 0; i < attributes->names.size(); i++) {
        if (strcmpx(attributes->names[i].data(), name) == 0) {
            Element::discard(attributes->values[i]);
            attributes->values[i] = value;
            return;
        }
    }
    attributes->names.push_back(string(name ? name : ""));
    attributes->values.push_back(value);
}

// The peer is the machine the calling thread's record names (a listener
// or a queue sets it for the exchange in progress).
int (*Context::peer_version_of_thread)(Thread *) = nullptr;
int (*Context::transaction_of_thread_allows)(Thread *, Element *) = nullptr;

int Context::peer_last_known_version() {
    Thread *record = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
    if (record == nullptr || record->current_machine == nullptr || !peer_version_of_thread)
        return -1;
    return peer_version_of_thread(record);
}

int Context::transaction_allows(Element *e) {
    Thread *record = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
    if (record == nullptr || record->current_transaction == nullptr ||
        !transaction_of_thread_allows)
        return 1;
    return transaction_of_thread_allows(record, e);
}

bool Context::peer_knows(int first) {
    if (first <= 0) return true;
    int v = peer_last_known_version();
    return v < 0 || v >= first;
}
