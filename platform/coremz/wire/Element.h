// Typed values: the polymorphic element that objects route, evaluate and
// keep, and its plain kinds (integer, 64-bit integer, float, string, array
// of plain values).
//
// On a stream an element is its type code (an XDR int, the sub_type())
// followed by its value; route() routes the value alone. route_encode()
// and route_decode() add the type code. Type code 0 stands for "no
// element".
#ifndef COREMZ_ELEMENT_H
#define COREMZ_ELEMENT_H

#include <cstdint>
#include <vector>

#include "coremz/wire/MzType.h"
#include "coremz/runtime/string.h"

class MzStream;
class GenericVector;
class Context;
struct ELEM;
template <class T>
class Vector;
// The expression operators; defined by the expression evaluator.
enum Operator : int;

class Element {
  public:
    Element() {}
    virtual ~Element() {}

    virtual int type() const = 0;
    virtual int sub_type() const { return type(); }
    virtual const char *type_name() const { return type_to_string(sub_type()); }
    virtual void to_string(string &out) { out = ""; }
    virtual int to_int(int &) { return 0; }
    virtual int to_int64(long &) { return 0; }
    virtual int to_float(double &) { return 0; }
    virtual int to_vector(GenericVector &) { return 0; }
    virtual int to_ELEM(ELEM *&) { return 0; }
    // Frees a value; objects with a reference count ignore it.
    virtual void deallocate() { delete this; }
    // Routes the value (without the type code) in the stream's direction.
    virtual int route(MzStream &s) = 0;
    virtual Element *arithmetic(Element *, Operator) { return nullptr; }
    virtual Element *logical(Element *, Operator) { return nullptr; }
    virtual Element *unary_plus() { return nullptr; }
    virtual Element *unary_minus() { return nullptr; }
    virtual Element *unary_not() { return nullptr; }
    virtual Element *eval(Vector<Context *> &) { return nullptr; }
    virtual Element *copy() { return this; }
    virtual void clear() = 0;

    // Writes the type code of e (0 for null) and then its value.
    static int route_encode(MzStream &s, Element *e);
    // Reads one element. With e non-null the type on the stream must be
    // e's and the value is read into e. With e null a new element is made:
    // only plain values (integer, 64-bit, float, string, array) and "no
    // element" (e stays null); objects are made only by the typed forms
    // below. Returns 0 on failure, leaving e as it was (a new element that
    // failed is freed).
    static int route_decode(MzStream &s, Element *&e);
    // As route_decode, but with e null an object of any type whose made
    // object the filter accepts may be created (through the context
    // factory). The filter returns the object to keep, or null to refuse;
    // it is asked before the object's value is read. Plain values are made
    // as by route_decode, without asking it.
    typedef Element *(*Filter)(Element *);
    static int route_decode(MzStream &s, Element *&e, Filter accept);
    // For places that take only some types: with e null the type code on
    // the stream must pass accepts before anything is made (plain values
    // too); an object that was made must then pass keep, as above.
    typedef bool (*TypeFilter)(int type);
    static int route_decode(MzStream &s, Element *&e, TypeFilter accepts, Filter keep);
    // Whether a type code names a plain value (integer, 64-bit, float,
    // string, array).
    static bool is_plain_type(int type);
    // Frees an element that route_decode made and nobody holds yet.
    static void discard(Element *e);

    static Element *allocate_int(int v);
    static Element *allocate_int64(int64_t v);
    static Element *allocate_float(double v);
    static Element *allocate_string(const string &v);
    static Element *allocate_string(const char *v);
    // An array of plain values of memberType (29 or 55, also 27 and 88).
    // With own != 0 the array takes the given elements; otherwise it
    // stores copies.
    static Element *allocate_array(int memberType, const std::vector<Element *> &members,
                                   int own = 1);
    static Element *allocate_array(const std::vector<string> &texts);
    static Element *allocate_array(const std::vector<int> &values);
    // An array of copies of the values of a vector of texts (memberType 55,
    // a SimpleVector<string> or Vector<string>) or of ints (29); null for
    // any other pairing.
    static Element *allocate_array(int memberType, GenericVector *values);

    // "SDO encode var: %s(%d)\n" under D_SDO.
    static void trace_sdo(int specno);

    // Nesting depth of route_decode on this thread (bounded).
    enum { MAX_DECODE_DEPTH = 64 };
};

class IntegerElement : public Element {
  public:
    explicit IntegerElement(int v = 0) : value(v) {}
    int type() const override { return MZ_IntegerElement; }
    void to_string(string &out) override { out = string(value); }
    int to_int(int &v) override {
        v = value;
        return 1;
    }
    int to_int64(long &v) override {
        v = value;
        return 1;
    }
    int to_float(double &v) override {
        v = value;
        return 1;
    }
    int route(MzStream &s) override;
    Element *copy() override { return new IntegerElement(value); }
    void clear() override { value = 0; }
    int value;
};

class Int64Element : public Element {
  public:
    explicit Int64Element(int64_t v = 0) : value(v) {}
    int type() const override { return MZ_Int64Element; }
    void to_string(string &out) override { out = string(static_cast<long long>(value)); }
    int to_int(int &v) override;
    int to_int64(long &v) override {
        v = static_cast<long>(value);
        return 1;
    }
    int to_float(double &v) override {
        v = static_cast<double>(value);
        return 1;
    }
    int route(MzStream &s) override;
    Element *copy() override { return new Int64Element(value); }
    void clear() override { value = 0; }
    int64_t value;
};

class FloatElement : public Element {
  public:
    explicit FloatElement(double v = 0) : value(v) {}
    int type() const override { return MZ_FloatElement; }
    void to_string(string &out) override { out = string(value); }
    int to_float(double &v) override {
        v = value;
        return 1;
    }
    int route(MzStream &s) override;
    Element *copy() override { return new FloatElement(value); }
    void clear() override { value = 0; }
    double value;
};

class StringElement : public Element {
  public:
    StringElement() {}
    explicit StringElement(const string &v) : value(v) {}
    int type() const override { return MZ_StringElement; }
    void to_string(string &out) override { out = value; }
    int to_int(int &v) override;
    int route(MzStream &s) override;
    Element *copy() override { return new StringElement(value); }
    void clear() override { value = ""; }
    string value;
};

// A list of plain values of one member type. The array owns its members.
class ArrayElement : public Element {
  public:
    explicit ArrayElement(int memberType) : member_type(memberType) {}
    ~ArrayElement() override;
    int type() const override { return MZ_ArrayElement; }
    // The members' texts separated by blanks.
    void to_string(string &out) override;
    int route(MzStream &s) override;
    Element *copy() override;
    void clear() override;

    int count() const { return static_cast<int>(members.size()); }
    Element *member(int i) const { return members[i]; }
    // Appends; the array takes e.
    void append(Element *e) { members.push_back(e); }
    // Texts of the members (string arrays) or integer values.
    void texts(std::vector<string> &out) const;
    // Replaces the contents of a SimpleVector<string> (string members) or
    // SimpleVector<int> (integer members) by the members' values; 0 when
    // the vector is of another kind or does not fit the members. An empty
    // array fits both.
    int to_vector(GenericVector &out) override;
    void ints(std::vector<int> &out) const;

    static bool member_type_allowed(int t);

    int member_type;
    std::vector<Element *> members;
};

// Routing helpers shared by every routed class.
// Direction of a stream.
bool mzstream_encoding(MzStream &s);
bool mzstream_decoding(MzStream &s);
// Reports a failed read once per outermost decode (D_ALWAYS) and gives 0.
int route_failure(const char *what, long value);
// Clears the "already reported" mark; route_decode calls it at its
// outermost level.
void route_failure_reset();
// What the failure reported on this thread since that mark was last
// cleared said ("what (value)"); "" when there was none.
const char *route_failure_reason();

// Marks one level of decoding on this thread; the outermost level clears
// the "already reported" mark. Past MAX_DECODE_DEPTH levels too_deep().
class RouteDecodeScope {
  public:
    RouteDecodeScope();
    ~RouteDecodeScope();
    bool too_deep() const;
    RouteDecodeScope(const RouteDecodeScope &) = delete;
    RouteDecodeScope &operator=(const RouteDecodeScope &) = delete;
};

#endif
