// A list of associations: each pairs an object with an attribute record
// that belongs to that pairing alone (a machine with its usage on one
// node, a cluster with its usage record). The association holds one
// reference on each; the list never frees objects or attributes itself.
//
// On a stream (the list routing protocol, RoutedList.h): tagged form 2003
// locate value (only to peers that know it), 2002 merge mode, 2001
// followed by (key, object, attribute) triples and the string ".end of
// attributed list.". Fast form: plain ints (locate value, merge mode,
// count), then per entry the key, the type code, the object's and the
// attribute's fast forms. A fast entry whose type code is not its
// object's fails the read.
//
// A reader obtains the object of an unmatched key from T::locate(Element&)
// when the list's _locate_by_key is set (an unknown object fails the read),
// otherwise from T::allocate(Element&) where the class has it (a class
// without one, or a null result, fails the read). The list takes its own
// reference and releases the one locate handed out, none for allocate.
#ifndef COREMZ_ATTRIBUTEDLIST_H
#define COREMZ_ATTRIBUTEDLIST_H

#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/RoutedList.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/UiList.h"

#include <vector>

#define ENDOFATTRIBUTEDLIST ".end of attributed list."

template <class T>
T *attributed_list_allocate(Element &key) {
    if constexpr (requires(Element & k) { T::allocate(k); })
        return T::allocate(key);
    else
        return nullptr;
}

inline constexpr RoutedList::Form attributed_list_form{MZ_AttributedListLocate, 0,
                                                       MZ_AttributedListMergeMode,
                                                       MZ_AttributedListItems, ENDOFATTRIBUTEDLIST};

template <class T, class U>
class AttributedList : public RoutedList {
  public:
    class AttributedAssociation {
      public:
        explicit AttributedAssociation(T &object) : _object(&object), _attribute(new U()) {
            _attribute->get_ref(__PRETTY_FUNCTION__);
            _object->get_ref(__PRETTY_FUNCTION__);
        }
        ~AttributedAssociation() {
            _attribute->rel_ref(__PRETTY_FUNCTION__);
            _object->rel_ref(__PRETTY_FUNCTION__);
        }
        AttributedAssociation(const AttributedAssociation &) = delete;
        AttributedAssociation &operator=(const AttributedAssociation &) = delete;
        T *_object;
        U *_attribute;
    };

    AttributedList() {}
    ~AttributedList() override { destroy_all(); }

    int sub_type() const override { return MZ_AttributedList; }
    const char *type_name() const override { return "AttributedList"; }
    const Form &form() const override { return attributed_list_form; }

    UiList<AttributedAssociation> _associations;

    int count() const { return _associations.count(); }

    // Appends an association for the object (with a new attribute).
    AttributedAssociation *add(T &object) {
        AttributedAssociation *a = new AttributedAssociation(object);
        _associations.insert_last(a);
        return a;
    }

    // The association holding this very object, walking round from the
    // cursor; 1 with the cursor on it, 0 with the cursor where it started.
    int find(T &object, UiLink<AttributedAssociation> *&cursor) {
        int n = _associations.count();
        if (n == 0) return 0;
        if (cursor == nullptr || cursor->element == nullptr) {
            cursor = nullptr;
            _associations.next(cursor);
        }
        UiLink<AttributedAssociation> *start = cursor;
        for (int i = 0; i < n; i++) {
            if (cursor->element && cursor->element->_object == &object) return 1;
            if (_associations.next(cursor) == nullptr) {
                cursor = nullptr;
                _associations.next(cursor);
            }
            if (cursor == start) break;
        }
        cursor = start;
        return 0;
    }

    Element *fetch(MZ_Specification specno) override {
        if (specno == MZ_AttributedListLocate) return allocate_int(_locate_by_key);
        static const char *sig = __PRETTY_FUNCTION__;
        dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 31, 3,
                 "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
                 sig, specification_name(specno), static_cast<long>(specno));
        dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), sig, specification_name(specno), static_cast<long>(specno));
        return nullptr;
    }
    Element *fetch(const char *name) override { return Context::fetch(name); }

    int insert(MZ_Specification specno, Element *value) override {
        int n = 0;
        if (specno == MZ_AttributedListLocate && value && value->to_int(n)) _locate_by_key = n;
        Element::discard(value);
        return 1;
    }

  protected:
    int take_setting(MZ_Specification specno, int value) override {
        if (specno != MZ_AttributedListLocate) return RoutedList::take_setting(specno, value);
        _locate_by_key = value;
        return 1;
    }

  private:
    void destroy_all() {
        while (_associations.count() > 0) delete _associations.delete_first();
    }

    AttributedAssociation *find_match(Element *key) {
        UiLink<AttributedAssociation> *cur = nullptr;
        for (int i = 0, n = _associations.count(); i < n; i++) {
            AttributedAssociation *a = _associations.next(cur);
            if (a == nullptr || a->_object == nullptr) break;
            if (a->_object->matches(key)) return a;
        }
        return nullptr;
    }

    // Reads one object and its attribute, in the tagged or the fast form.
    static int read_into(MzStream &s, Context *obj, bool fast) {
        if (fast) return obj->routeFastPath(s);
        Element *target = obj;
        return Element::route_decode(s, target);
    }

    int read_entry(MzStream &s, Element &key, int type, int m, bool fast) {
        AttributedAssociation *a = (m == 1 || m == 2) ? find_match(&key) : nullptr;
        if (a == nullptr && m == 2) {
            // Read completely into scratch records, then dropped.
            T scratch_object;
            U scratch_attribute;
            if (fast && type != scratch_object.sub_type())
                return route_failure("list entry of a type not allowed here", type);
            return read_into(s, &scratch_object, fast) && read_into(s, &scratch_attribute, fast)
                       ? 1
                       : route_failure("failed to read a list entry", 0);
        }
        if (a == nullptr) {
            // With the locate flag only a known object will do; without it
            // the class makes one where it can.
            // The look-up hands out a reference, given back once the list
            // holds its own.
            T *obj =
                _locate_by_key ? context_list_locate<T>(key) : attributed_list_allocate<T>(key);
            RefHolder<T> located =
                RefHolder<T>::adopt(_locate_by_key ? obj : nullptr, __PRETTY_FUNCTION__);
            if (obj == nullptr) return route_failure("no object for a list entry", 0);
            a = add(*obj);
        }
        if (fast && type != a->_object->sub_type())
            return route_failure("list entry of a type not allowed here", type);
        if (!read_into(s, a->_object, fast) || !read_into(s, a->_attribute, fast))
            return route_failure("failed to read a list entry", 0);
        return 1;
    }

    void outgoing(std::vector<Outgoing> &out) override {
        UiLink<AttributedAssociation> *cur = nullptr;
        for (int i = 0, n = _associations.count(); i < n; i++) {
            AttributedAssociation *a = _associations.next(cur);
            if (a == nullptr || a->_object == nullptr) break;
            if (a->_object->enableRoute() == 1) out.push_back({a->_object, a});
        }
    }

    // The object and its attribute, without their context locks.
    int encode_entry(MzStream &s, const Outgoing &o, bool fast) override {
        AttributedAssociation *a = static_cast<AttributedAssociation *>(o.entry);
        if (fast)
            return a->_object->routeFastPath(s) &&
                   (a->_attribute == nullptr || a->_attribute->routeFastPath(s));
        return Element::route_encode(s, a->_object) && Element::route_encode(s, a->_attribute);
    }

    int decode_entry(MzStream &s, Element &key, int type, int m, bool fast) override {
        return read_entry(s, key, type, m, fast);
    }

    void clear_entries() override { destroy_all(); }
};

// The same list for holders that treat it as a set of objects (each
// object at most once, which the holder keeps so); it routes and merges
// exactly as the list does.
template <class T, class U>
class AttributedSet : public AttributedList<T, U> {
  public:
    AttributedSet() {}
    ~AttributedSet() override {}
};

#endif
