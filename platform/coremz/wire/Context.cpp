#include "coremz/wire/Context.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coremz/runtime/Thread.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

std::atomic<int> Context::live_count{0};

namespace {

// Writes each described field as its number and a typed element.
class EncodeVisitor : public FieldVisitor {
  public:
    // The object's signature and the peer's version are taken when first
    // needed: most fields need neither, and this runs for every object sent.
    EncodeVisitor(MzStream &s, std::function<string()> signature)
        : s(s), signature(std::move(signature)) {}

    void field(MZ_Specification specno, int &v) override { put(specno, new IntegerElement(v)); }
    void field(MZ_Specification specno, int64_t &v) override { put(specno, new Int64Element(v)); }
    void field(MZ_Specification specno, double &v) override { put(specno, new FloatElement(v)); }
    void field(MZ_Specification specno, string &v) override { put(specno, new StringElement(v)); }
    void field(MZ_Specification specno, Vector<string> &v) override {
        put(specno, Element::allocate_array(MZ_StringElement, &v));
    }
    void field(MZ_Specification specno, Vector<int> &v) override {
        put(specno, Element::allocate_array(MZ_IntegerElement, &v));
    }
    bool needs_object(MZ_Specification) const override { return false; }
    void object(MZ_Specification specno, Context *obj) override {
        if (obj == nullptr || !ok || !sendable(specno)) return;
        int tag = specno;
        ok = s.route(tag) && Element::route_encode(s, obj);
        trace(specno);
    }

    bool ok = true;

  private:
    bool sendable(MZ_Specification specno) {
        int first = specification_first_version(specno);
        if (first == 0) return true;
        if (!version_known) {
            version = Context::peer_last_known_version();
            version_known = true;
        }
        return version < 0 || version >= first;
    }
    void put(MZ_Specification specno, Element *e) {
        if (ok && sendable(specno)) {
            int tag = specno;
            ok = s.route(tag) && Element::route_encode(s, e);
            trace(specno);
        }
        delete e;
    }
    // The names are looked up only for a trace that is written: this runs
    // for every field of every object sent.
    void trace(MZ_Specification specno) {
        if (ok) {
            if (dprintf_flag_is_set(D_XDR))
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
    void object(MZ_Specification specno, Context *) override {
        // Object fields are read in place by decode(), never inserted.
        if (specno == want) found = true;
    }
    MZ_Specification want;
    Element *value;
    bool found = false;
    bool ok = false;
};

// Stores the plain values of one object that were read from a stream, all
// in one walk of its fields; each value is stored as InsertVisitor would
// store it alone.
class StoreAllVisitor : public FieldVisitor {
  public:
    struct Item {
        int specno;
        Element *value;
        bool ok;
    };
    // The items are sorted by number, each number once.
    explicit StoreAllVisitor(std::vector<Item> &items) : items(items) {}
    void field(MZ_Specification specno, int &v) override { store(specno, v); }
    void field(MZ_Specification specno, int64_t &v) override { store(specno, v); }
    void field(MZ_Specification specno, double &v) override { store(specno, v); }
    void field(MZ_Specification specno, string &v) override { store(specno, v); }
    void field(MZ_Specification specno, Vector<string> &v) override { store(specno, v); }
    void field(MZ_Specification specno, Vector<int> &v) override { store(specno, v); }
    bool needs_object(MZ_Specification) const override { return false; }
    bool writes_field(MZ_Specification specno) const override { return find(specno) != nullptr; }
    // A value for an object field is refused, as InsertVisitor refuses it.
    void object(MZ_Specification, Context *) override {}

  private:
    Item *find(MZ_Specification specno) const {
        auto at = std::lower_bound(items.begin(), items.end(), static_cast<int>(specno),
                                   [](const Item &i, int n) { return i.specno < n; });
        if (at == items.end() || at->specno != static_cast<int>(specno)) return nullptr;
        return &*at;
    }
    template <class T>
    void store(MZ_Specification specno, T &v) {
        Item *i = find(specno);
        if (i == nullptr) return;
        // A number described twice gets the value twice, as alone.
        InsertVisitor one(specno, i->value);
        one.field(specno, v);
        i->ok = i->ok || one.ok;
    }
    std::vector<Item> &items;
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
    void field(MZ_Specification, string &v) override { ok = ok && s.route(v); }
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

  private:
    MzStream &s;
};

// The numbers a class describes as plain fields (never as an object), so
// that decoding one of them need not look for an object to read into. A
// class describes each number one way only, whatever the object's values;
// a number not in the list is looked up the long way. Made once per class
// from the first object of it that is decoded, and kept for the process.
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

struct PlainFields {
    std::shared_mutex m;
    std::unordered_map<std::type_index, const std::vector<int> *> by_class;
};

PlainFields &plain_fields() {
    static PlainFields *table = new PlainFields();
    return *table;
}

}  // namespace

bool Context::described_as_plain_field(MZ_Specification specno) {
    // The lists of the classes decoded last on this thread, at hand (an
    // object and the objects it holds take turns).
    struct Recent {
        const std::type_info *cls;
        const std::vector<int> *list;
    };
    constexpr int RECENT = 4;
    thread_local Recent recent[RECENT] = {};
    thread_local int next_recent = 0;
    const std::type_info &cls = typeid(*this);
    const std::vector<int> *list = nullptr;
    for (const Recent &r : recent)
        if (r.cls == &cls) list = r.list;
    if (list == nullptr) {
        PlainFields &t = plain_fields();
        {
            std::shared_lock<std::shared_mutex> l(t.m);
            auto it = t.by_class.find(std::type_index(cls));
            if (it != t.by_class.end()) list = it->second;
        }
        if (list == nullptr) {
            PlainFieldsVisitor v;
            describe(v);
            std::vector<int> *made = new std::vector<int>();
            std::sort(v.plain.begin(), v.plain.end());
            std::sort(v.objects.begin(), v.objects.end());
            // A number described both ways is left to the long way.
            for (int n : v.plain)
                if (!std::binary_search(v.objects.begin(), v.objects.end(), n)) made->push_back(n);
            std::unique_lock<std::shared_mutex> l(t.m);
            auto it = t.by_class.emplace(std::type_index(cls), made);
            if (!it.second) delete made;
            list = it.first->second;
        }
        recent[next_recent] = {&cls, list};
        next_recent = (next_recent + 1) % RECENT;
    }
    return std::binary_search(list->begin(), list->end(), static_cast<int>(specno));
}

int Context::route_described_fields(MzStream &s) {
    if (!mzstream_encoding(s) && !mzstream_decoding(s)) return 0;
    PlainVisitor v(s);
    describe(v);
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
    // Plain values kept for one walk of the fields at the end (classes that
    // allow it): a walk for each value costs the square of the field count.
    bool together = stores_values_together();
    std::vector<StoreAllVisitor::Item> values;
    struct Discard {
        std::vector<StoreAllVisitor::Item> &values;
        ~Discard() {
            for (auto &i : values) Element::discard(i.value);
        }
    } discard{values};
    for (;;) {
        int tag = 0;
        if (!s.route(tag)) return route_failure("stream ended inside an object", 0);
        if (tag == 0) break;
        if (!specification_known(tag)) return route_failure("unknown specification number", tag);
        MZ_Specification specno = static_cast<MZ_Specification>(tag);
        if (together && described_as_plain_field(specno)) {
            Element *value = nullptr;
            if (!Element::route_decode(s, value))
                return route_failure("failed to read an item", tag);
            values.push_back({tag, value, false});
            continue;
        }
        if (!decode(specno, s)) return route_failure("failed to read an item", tag);
    }
    if (!values.empty()) {
        // By number; a number sent twice keeps its last value, as it would
        // have been stored last.
        std::stable_sort(values.begin(), values.end(),
                         [](const StoreAllVisitor::Item &a, const StoreAllVisitor::Item &b) {
                             return a.specno < b.specno;
                         });
        size_t kept = 0;
        for (size_t i = 0; i < values.size(); i++) {
            if (kept > 0 && values[kept - 1].specno == values[i].specno) {
                Element::discard(values[kept - 1].value);
                values[kept - 1] = values[i];
            } else {
                values[kept++] = values[i];
            }
        }
        values.resize(kept);
        for (auto &i : values)
            if (!accepts_value(static_cast<MZ_Specification>(i.specno), i.value))
                return route_failure("value refused", i.specno);
        StoreAllVisitor store(values);
        describe(store);
        for (auto &i : values)
            if (!i.ok) return route_failure("value refused", i.specno);
    }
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

int Context::route_variable(MzStream &s, MZ_Specification specno, const char *caller) {
    int rc = route_variable(s, specno);
    if (rc) {
        if (dprintf_flag_is_set(D_XDR))
            dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(),
                     specification_name(specno), static_cast<long>(specno), caller);
    } else
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2,
                 "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(specno), static_cast<long>(specno), caller);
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
