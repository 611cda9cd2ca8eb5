#include "coremz/wire/Element.h"

#include <cstdio>
#include <cstring>

#include "coremz/wire/Context.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"
#include "util/SimpleVector.h"

namespace {

thread_local int decode_depth = 0;
thread_local bool failure_reported = false;
// The failure reported, as "what (value)".
thread_local char failure_text[160] = "";

// Values only: what an untyped place may create.
Element *new_plain(int type) {
    switch (type) {
        case MZ_IntegerElement:
            return new IntegerElement();
        case MZ_Int64Element:
            return new Int64Element();
        case MZ_FloatElement:
            return new FloatElement();
        case MZ_StringElement:
            return new StringElement();
        case MZ_ArrayElement:
            return new ArrayElement(MZ_NullType);
        default:
            return nullptr;
    }
}

int decode_typed(MzStream &s, Element *&e, Element::TypeFilter accepts, Element::Filter keep) {
    RouteDecodeScope depth;
    if (depth.too_deep()) return route_failure("objects nested too deeply", 0);
    int type = 0;
    if (!s.route(type)) return route_failure("stream ended before a type code", 0);
    if (type == MZ_NullType) {
        if (e != nullptr) return route_failure("no element where an object is expected", type);
        return 1;
    }
    if (e != nullptr) {
        if (e->sub_type() != type) return route_failure("unexpected type on the stream", type);
        return e->route(s) ? 1 : route_failure("failed to read the value", type);
    }
    // The place says which types it takes before anything is made.
    if (accepts != nullptr && !accepts(type)) return route_failure("type not allowed here", type);
    Element *made = new_plain(type);
    if (made == nullptr && keep != nullptr)
        made = Context::allocate_context(static_cast<MZ_Type>(type));
    if (made == nullptr) return route_failure("unknown or not allowed type", type);
    if (keep != nullptr && !Element::is_plain_type(type)) {
        Element *kept = keep(made);
        if (kept == nullptr) {
            Element::discard(made);
            return route_failure("type not allowed here", type);
        }
        made = kept;
    }
    if (!made->route(s)) {
        Element::discard(made);
        return route_failure("failed to read the value", type);
    }
    e = made;
    return 1;
}

}  // namespace

RouteDecodeScope::RouteDecodeScope() {
    if (decode_depth++ == 0) route_failure_reset();
}

RouteDecodeScope::~RouteDecodeScope() { decode_depth--; }

bool RouteDecodeScope::too_deep() const { return decode_depth > Element::MAX_DECODE_DEPTH; }

void route_failure_reset() {
    failure_reported = false;
    failure_text[0] = '\0';
}

const char *route_failure_reason() { return failure_text; }

int route_failure(const char *what, long value) {
    if (!failure_reported) {
        failure_reported = true;
        snprintf(failure_text, sizeof failure_text, "%s (%ld)", what, value);
        dprintfx(D_ALWAYS, "%s: Decoding failed: %s (%ld)\n", dprintf_command(), what, value);
    }
    return 0;
}

int Element::route_encode(MzStream &s, Element *e) {
    int type = e ? e->sub_type() : MZ_NullType;
    if (!s.route(type)) return 0;
    return e ? e->route(s) : 1;
}

int Element::route_decode(MzStream &s, Element *&e) { return decode_typed(s, e, nullptr, nullptr); }

int Element::route_decode(MzStream &s, Element *&e, Filter accept) {
    return decode_typed(s, e, nullptr, accept);
}

int Element::route_decode(MzStream &s, Element *&e, TypeFilter accepts, Filter keep) {
    return decode_typed(
        s, e, accepts, keep ? keep : [](Element *x) { return x; });
}

bool Element::is_plain_type(int type) {
    return type == MZ_IntegerElement || type == MZ_Int64Element || type == MZ_FloatElement ||
           type == MZ_StringElement || type == MZ_ArrayElement;
}

void Element::discard(Element *e) {
    if (e == nullptr) return;
    // Most of what is discarded is a plain value, told by its type code
    // without a cast (every object's type code is MZ_ContextType).
    if (e->type() != MZ_ContextType) {
        e->deallocate();
        return;
    }
    Context *c = dynamic_cast<Context *>(e);
    if (c != nullptr) {
        // Nobody holds a fresh object; one held elsewhere is left alone.
        if (c->display_ref() == 0) delete c;
        return;
    }
    e->deallocate();
}

Element *Element::allocate_int(int v) { return new IntegerElement(v); }
Element *Element::allocate_int64(int64_t v) { return new Int64Element(v); }
Element *Element::allocate_float(double v) { return new FloatElement(v); }
Element *Element::allocate_string(const string &v) { return new StringElement(v); }
Element *Element::allocate_string(const char *v) { return new StringElement(string(v ? v : "")); }

Element *Element::allocate_array(int memberType, const std::vector<Element *> &members, int own) {
    ArrayElement *a = new ArrayElement(memberType);
    for (Element *m : members) a->append(own ? m : m->copy());
    return a;
}

Element *Element::allocate_array(const std::vector<string> &texts) {
    ArrayElement *a = new ArrayElement(MZ_StringElement);
    for (const string &t : texts) a->append(new StringElement(t));
    return a;
}

Element *Element::allocate_array(const std::vector<int> &values) {
    ArrayElement *a = new ArrayElement(MZ_IntegerElement);
    for (int v : values) a->append(new IntegerElement(v));
    return a;
}

Element *Element::allocate_array(int memberType, GenericVector *values) {
    if (values == nullptr) return nullptr;
    if (memberType == MZ_StringElement) {
        SimpleVector<string> *texts = dynamic_cast<SimpleVector<string> *>(values);
        if (texts == nullptr) return nullptr;
        ArrayElement *a = new ArrayElement(MZ_StringElement);
        for (int i = 0; i < texts->size(); i++) a->append(new StringElement((*texts)[i]));
        return a;
    }
    if (memberType == MZ_IntegerElement) {
        SimpleVector<int> *ints = dynamic_cast<SimpleVector<int> *>(values);
        if (ints == nullptr) return nullptr;
        ArrayElement *a = new ArrayElement(MZ_IntegerElement);
        for (int i = 0; i < ints->size(); i++) a->append(new IntegerElement((*ints)[i]));
        return a;
    }
    return nullptr;
}

void Element::trace_sdo(int specno) {
    dprintfx(D_SDO, "SDO encode var: %s(%d)\n", specification_name(specno), specno);
}

int IntegerElement::route(MzStream &s) { return s.route(value); }

int Int64Element::to_int(int &v) {
    v = static_cast<int>(value);
    return 1;
}

int Int64Element::route(MzStream &s) { return s.route(value); }

int FloatElement::route(MzStream &s) {
    // The bits of the double travel as one 64-bit integer.
    int64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    if (!s.route(bits)) return 0;
    std::memcpy(&value, &bits, sizeof bits);
    return 1;
}

int StringElement::to_int(int &v) {
    if (!value.isint()) return 0;
    v = value.toint();
    return 1;
}

int StringElement::route(MzStream &s) { return s.route(value); }

ArrayElement::~ArrayElement() { clear(); }

void ArrayElement::clear() {
    for (Element *m : members) delete m;
    members.clear();
}

void ArrayElement::to_string(string &out) {
    out = "";
    for (size_t i = 0; i < members.size(); i++) {
        string t;
        members[i]->to_string(t);
        if (i) out += " ";
        out += t;
    }
}

Element *ArrayElement::copy() {
    ArrayElement *a = new ArrayElement(member_type);
    for (Element *m : members) a->append(m->copy());
    return a;
}

void ArrayElement::texts(std::vector<string> &out) const {
    out.clear();
    for (Element *m : members) {
        string t;
        m->to_string(t);
        out.push_back(t);
    }
}

void ArrayElement::ints(std::vector<int> &out) const {
    out.clear();
    for (Element *m : members) {
        int v = 0;
        m->to_int(v);
        out.push_back(v);
    }
}

int ArrayElement::to_vector(GenericVector &out) {
    if (SimpleVector<string> *texts = dynamic_cast<SimpleVector<string> *>(&out)) {
        if (!members.empty() && member_type != MZ_StringElement) return 0;
        texts->clear();
        for (Element *m : members) {
            string t;
            m->to_string(t);
            texts->insert(t);
        }
        return 1;
    }
    if (SimpleVector<int> *ints = dynamic_cast<SimpleVector<int> *>(&out)) {
        if (!members.empty() && member_type != MZ_IntegerElement) return 0;
        ints->clear();
        for (Element *m : members) {
            int v = 0;
            m->to_int(v);
            ints->insert(v);
        }
        return 1;
    }
    return 0;
}

bool ArrayElement::member_type_allowed(int t) {
    return t == MZ_IntegerElement || t == MZ_StringElement || t == MZ_FloatElement ||
           t == MZ_Int64Element;
}

// Member type, count, then each member's value. Members are read one at a
// time, so a count larger than what follows fails when the stream ends,
// never allocates for the count up front.
int ArrayElement::route(MzStream &s) {
    int mtype = member_type;
    if (!s.route(mtype)) return 0;
    if (!member_type_allowed(mtype))
        return route_failure("array of a type that arrays do not hold", mtype);
    int n = count();
    if (!s.route(n)) return 0;
    if (n < 0) return route_failure("negative array count", n);
    if (mzstream_encoding(s)) {
        for (Element *m : members)
            if (!m->route(s)) return 0;
        return 1;
    }
    clear();
    member_type = mtype;
    for (int i = 0; i < n; i++) {
        Element *m = new_plain(mtype);
        if (!m->route(s)) {
            delete m;
            return 0;
        }
        members.push_back(m);
    }
    return 1;
}

bool mzstream_encoding(MzStream &s) { return s.isEncoding(); }

bool mzstream_decoding(MzStream &s) { return s.isDecoding(); }
