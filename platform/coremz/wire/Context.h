// The base of every routable object: reference counted, routed field by
// field under specification numbers.
//
// On a stream an object's value is a sequence of (specification number,
// value) items ended by the number 0. A reader hands each number to
// decode(); a number missing from the field-number table, a value the
// object refuses, or a stream that ends before the 0 makes the read fail.
//
// Classes describe their routed fields once, in describe(); encode, decode,
// fetch and insert work from that description unless a class overrides
// them.
#ifndef COREMZ_CONTEXT_H
#define COREMZ_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "coremz/wire/Element.h"
#include "coremz/wire/Specification.h"
#include "coremz/wire/Vector.h"

class Thread;
class NameRef;
class Context;

// What describe() presents: each routed field with its specification
// number. An object member is routed in place (decoding reads into it).
class FieldVisitor {
  public:
    virtual ~FieldVisitor() {}
    virtual void field(MZ_Specification specno, int &v) = 0;
    virtual void field(MZ_Specification specno, int64_t &v) = 0;
    virtual void field(MZ_Specification specno, double &v) = 0;
    virtual void field(MZ_Specification specno, string &v) = 0;
    virtual void field(MZ_Specification specno, Vector<string> &v) = 0;
    virtual void field(MZ_Specification specno, Vector<int> &v) = 0;
    virtual void object(MZ_Specification specno, Context *obj) = 0;
    // Whether object() for specno needs the object itself (to read into it
    // or to hand it out). A visitor that only writes or lists the fields
    // answers false: a member record made on first use is then shown by
    // its defaults instead of being made (coremz/wire/LazyRecord.h).
    virtual bool needs_object(MZ_Specification) const { return true; }
    // Whether field() for specno may change the value (it reads into it).
    // A text made on first use is shown to the others as the shared empty
    // text (coremz/wire/LazyString.h).
    virtual bool writes_field(MZ_Specification specno) const { return needs_object(specno); }
    // Whether this visitor takes the field of specno at all (a writer under
    // a data filter takes only those asked for): a value that is costly to
    // make need not be made for a visitor that passes it over.
    virtual bool takes_field(MZ_Specification) const { return true; }
};

class Context : public Element {
  public:
    Context();
    ~Context() override;
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    int type() const override { return MZ_ContextType; }
    int sub_type() const override { return MZ_ContextType; }
    const char *type_name() const override { return "Context"; }
    // Objects live by their reference count; deallocate leaves them alone.
    void deallocate() override {}
    void clear() override {}
    // The items and the end number; when decoding, verify_content() last.
    int route(MzStream &s) override;

    // Writes every described field (peer-version rule applied).
    virtual int encode(MzStream &s);
    // Reads the value of one item: an object field in place, anything
    // else as a plain value handed to insert().
    virtual int decode(MZ_Specification specno, MzStream &s);
    // A new element holding the field (an object field: the object
    // itself, which deallocate leaves alone); null when not a field.
    virtual Element *fetch(MZ_Specification specno);
    // A new element holding the attribute of that name (addAttribute); the
    // caller frees it with deallocate() (an object attribute is the object
    // itself, which deallocate leaves alone). Null when there is none.
    virtual Element *fetch(const char *name);
    // do_insert, then the value's deallocate(); do_insert's result.
    virtual int insert(MZ_Specification specno, Element *value);
    // Stores the value into the described field; 0 for a number that is
    // not a field or a value of the wrong kind.
    virtual int do_insert(MZ_Specification specno, Element *value);
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    virtual int routeFastPath(MzStream &) { return 1; }
    virtual Element *fetch_reference(NameRef *) { return nullptr; }
    virtual int get_ref(const char *label);
    virtual int rel_ref(const char *label);
    virtual int display_ref();
    virtual void contextLock(MzStream *) {}
    virtual void contextReadLock(MzStream *) {}
    virtual void contextUnLock(MzStream *) {}

    // Used by the routable lists.
    // A new element naming this object (the caller frees it); integer 0.
    virtual Element *key() { return allocate_int(0); }
    virtual int matches(Element *) { return 0; }
    virtual int enableRoute() { return 1; }

    // Writes the number and the element fetch(specno) gives.
    int route_variable(MzStream &s, MZ_Specification specno);
    // The same, with the routing trace of each item ("Routed ..." under
    // D_XDR, the failure message otherwise) naming caller.
    int route_variable(MzStream &s, MZ_Specification specno, const char *caller);

    // Named attributes (the object owns them; a second one of the same
    // name replaces the first).
    void addAttribute(const char *name, Element *value);

    // An empty object of a type, through the context factory.
    static Context *allocate_context(MZ_Type type);

    // The last known protocol version of the peer of the calling thread;
    // -1 when there is no such peer.
    static int peer_last_known_version();
    // True when a setting that peers know from version first on may be
    // sent to the calling thread's peer.
    static bool peer_knows(int first);
    // Whether the transaction the calling thread runs lets element e go
    // out on its stream (its enableRoute); 1 when the thread runs none.
    // List writers ask it besides the element's own enableRoute.
    static int transaction_allows(Element *e);

    // How the two questions above are answered. The layers that own peers
    // and transactions install them (the machine table and the transaction
    // base do it when they are linked in); without them there is no peer
    // and every element may go.
    static int (*peer_version_of_thread)(Thread *record);
    static int (*transaction_of_thread_allows)(Thread *record, Element *e);

    // Every described field, for comparisons and dumps.
    void visit_fields(FieldVisitor &v) { describe(v); }

    // Objects alive in the process (for leak checks).
    static int live_objects() { return live_count.load(); }

  protected:
    virtual void describe(FieldVisitor &) {}
    // The signature the routing traces name.
    string encode_signature() const;
    // A compact form of the described fields: each value plainly in
    // description order (doubles as their bits, text lists as vectors, an
    // object field as 1 and its own compact form, or 0 without an
    // object). Reading refuses an object field the object lacks.
    int route_described_fields(MzStream &s);
    // The same, where a decoded text of number kept must equal what the
    // field holds (when it holds any): a different one stops the decoding
    // there, so that no value of the record is taken after it, sets
    // *differed and fails.
    int route_described_fields(MzStream &s, MZ_Specification kept, bool *differed);
    // Whether this object's class describes specno as a plain field (so
    // decode() need not look for an object field of that number).
    bool described_as_plain_field(MZ_Specification specno);
    // Whether the plain values read from a stream may be kept and stored
    // together, in one walk of the fields, before the next item read the
    // long way (an object field, a number the class takes itself) and at
    // the end. Only for a class whose describe() names the same fields
    // whatever their values, and whose decode(), insert() and do_insert()
    // are Context's own for every plain number but those stores_alone()
    // names (they are not called for the values stored together).
    virtual bool stores_values_together() const { return false; }
    // Of a class that stores values together, the numbers its own
    // decode(), insert() or do_insert() take (read and stored one at a
    // time, in their order among the object's other items).
    virtual bool stores_alone(MZ_Specification) const { return false; }
    // Of a class that stores values together, whether a text value read
    // from a stream may be stored (asked of every text of a group before
    // any value of the group is stored; a refusal refuses the object).
    virtual bool accepts_text(MZ_Specification, const string &) { return true; }

  private:
    // The class's lists of plain field numbers (made on first use).
    const void *class_fields();
    // Every object pays for these (a step holds some thirty objects), so
    // they are kept small: the count is atomic rather than locked, and the
    // named attributes, which few objects have, live in a block of their
    // own made on the first one. The count comes last: a subclass whose
    // first member is four bytes wide places it in the padding after it.
    struct Attributes {
        std::vector<string> names;
        std::vector<Element *> values;
    };
    Attributes *attributes = nullptr;
    std::atomic<int> ref_count;
    static std::atomic<int> live_count;
};

// The label a trace prints for a reference holder ("NULL" for none).
inline const char *ref_label(const char *label) { return label ? label : "NULL"; }

#endif
