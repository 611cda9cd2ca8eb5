// Test helpers: every described field of an object as "<name>=<value>"
// lines (objects' fields nested), and a round trip of an object through a
// memory XDR record.
#ifndef COREMZ_CONTEXTDUMP_TESTUTIL_H
#define COREMZ_CONTEXTDUMP_TESTUTIL_H

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "coremz/wire/Context.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"

class FieldDump : public FieldVisitor {
  public:
    void field(MZ_Specification specno, int &v) override { add(specno, string(v)); }
    void field(MZ_Specification specno, int64_t &v) override {
        add(specno, string(static_cast<long long>(v)));
    }
    void field(MZ_Specification specno, double &v) override { add(specno, string(v)); }
    void field(MZ_Specification specno, string &v) override { add(specno, "'" + v + "'"); }
    void field(MZ_Specification specno, Vector<string> &v) override {
        string all;
        for (int i = 0; i < v.size(); i++) all += "[" + v[i] + "]";
        add(specno, all);
    }
    void field(MZ_Specification specno, Vector<int> &v) override {
        string all;
        for (int i = 0; i < v.size(); i++) all += string("[") + v[i] + "]";
        add(specno, all);
    }
    bool needs_object(MZ_Specification) const override { return false; }
    void object(MZ_Specification specno, Context *obj) override {
        if (obj == nullptr) {
            add(specno, "none");
            return;
        }
        add(specno, "{");
        obj->visit_fields(*this);
        add(specno, "}");
    }
    std::vector<string> lines;

  private:
    void add(MZ_Specification specno, const string &v) {
        lines.push_back(string(specification_name(specno)) + "=" + v);
    }
};

inline std::vector<string> field_dump(Context &c) {
    FieldDump d;
    c.visit_fields(d);
    return d.lines;
}

inline Vector<string> text_vector(std::initializer_list<const char *> items) {
    Vector<string> v;
    for (const char *t : items) v.insert(string(t));
    return v;
}

// An encoded record in memory.
struct WireRecord {
    datum block{nullptr, 0};
    WireRecord() = default;
    WireRecord(const WireRecord &) = delete;
    WireRecord &operator=(const WireRecord &) = delete;
    ~WireRecord() { std::free(block.dptr); }
};

// Writes e as a typed element into w; true on success.
inline bool encode_element(WireRecord &w, Element *e) {
    MzStream out(&w.block, 0);
    bool ok = Element::route_encode(out, e);
    out.endofrecord(1);
    return ok;
}

// Reads a typed object of class T from w (created through the factory);
// null when the read failed.
template <class T>
T *decode_object(WireRecord &w) {
    MzStream in(&w.block, 1);
    Element *got = nullptr;
    if (!Element::route_decode(in, got,
                               [](Element *e) -> Element * { return dynamic_cast<T *>(e); }))
        return nullptr;
    return dynamic_cast<T *>(got);
}

// The same from the first n bytes of w only.
template <class T>
T *decode_prefix(WireRecord &w, int n) {
    datum part{static_cast<char *>(std::malloc(n > 0 ? n : 1)), n};
    for (int i = 0; i < n; i++) part.dptr[i] = w.block.dptr[i];
    T *got = nullptr;
    {
        MzStream in(&part, 1);
        Element *e = nullptr;
        if (Element::route_decode(in, e,
                                  [](Element *x) -> Element * { return dynamic_cast<T *>(x); }))
            got = dynamic_cast<T *>(e);
    }
    std::free(part.dptr);
    return got;
}

#endif
