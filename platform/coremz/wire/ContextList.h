// A list of routable objects that is itself a routable object.
//
// Per list: _delete_on_remove (elements leaving the list are freed),
// _locate_by_key (elements arriving from a peer that match no element are
// first looked up among the process's objects, for element classes with a
// static T::locate(Element&); with the flag clear, a tagged reader takes
// the element from T::allocate(Element&) for classes that have it) and
// _hold_references (the list holds one reference on each element).
//
// On a stream (the list routing protocol, RoutedList.h): tagged form 5004
// locate value (only to peers that know it), 5003 delete value, 5002 merge
// mode, 5001 followed by (key, element) pairs and the string ".end of
// context list.". Fast form: plain ints (locate value under the same peer
// rule, delete value, merge mode, count), then per element its key, its
// type code and its own fast form. Elements are written under their
// context read lock.
//
// Merge modes of a reader: 0 empty the list and append, 1 update matching
// elements and append the others, 2 update matching elements only.
//
// Freeing never goes around reference counts: a list that holds references
// frees an element by releasing its reference (the last release frees it);
// a list that holds none frees only elements nobody counts a reference on.
#ifndef COREMZ_CONTEXTLIST_H
#define COREMZ_CONTEXTLIST_H

#include <cstdio>
#include <vector>

#include "coremz/wire/Context.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/RoutedList.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/RefHolder.h"
#include "util/UiList.h"

#define ENDOFCONTEXTLIST ".end of context list."

// The existing object a key names, with a reference for the caller, for
// element classes that can look objects up; null otherwise.
template <class T>
T *context_list_locate(Element &key) {
    if constexpr (requires(Element & k) { T::locate(k); })
        return T::locate(key);
    else
        return nullptr;
}

// Whether a list of T takes an element of this type code, asked before
// anything is made: a class that declares route_type (the one code it
// travels under) takes that code alone, any other takes object types only.
// What is made is still checked to be a T before the list uses it.
template <class T>
bool list_takes_type(int type) {
    if constexpr (requires { T::route_type; })
        return type == T::route_type;
    else
        return type != MZ_NullType && !Element::is_plain_type(type);
}

template <class T>
Element *list_keeps(Element *e) {
    return dynamic_cast<T *>(e) != nullptr ? e : nullptr;
}

inline constexpr RoutedList::Form context_list_form{MZ_ContextListLocate, MZ_ContextListDelete,
                                                    MZ_ContextListMergeMode, MZ_ContextListItems,
                                                    ENDOFCONTEXTLIST};

template <class T>
class ContextList : public RoutedList {
  public:
    ContextList() : _delete_on_remove(0), _hold_references(true) {}
    ~ContextList() override {
        remove_all(__PRETTY_FUNCTION__, true);
        _list.destroy();
    }

    int sub_type() const override { return MZ_ContextList; }
    const char *type_name() const override { return "ContextList"; }
    const Form &form() const override { return context_list_form; }

    int _delete_on_remove;
    bool _hold_references;
    UiList<T> _list;

    int count() const { return _list.count(); }

    void insert_last(T *element, UiLink<T> *&cursor) {
        _list.insert_last(element, cursor);
        if (element != nullptr) {
            actionOnInsert(element);
            if (_hold_references) element->get_ref(__PRETTY_FUNCTION__);
        }
    }
    void insert_last(T *element) { insert_last(element, _list.get_cur()); }

    void clearList() { remove_all(__PRETTY_FUNCTION__, true); }

    // Unlinks the element; releases the list's reference, never frees it
    // otherwise.
    void delete_elem(T *element, UiLink<T> *&cursor) {
        if (_list.delete_elem(element, cursor) == nullptr || element == nullptr) return;
        actionOnDelete(element);
        if (_hold_references) element->rel_ref(__PRETTY_FUNCTION__);
    }

    // Unlinks every element releasing references, frees nothing else.
    void destroy(UiLink<T> *&cursor) {
        remove_all(__PRETTY_FUNCTION__, false);
        _list.destroy();
        cursor = nullptr;
    }

    virtual void actionOnInsert(T *) {}
    virtual void actionOnDelete(T *) {}

    Element *fetch(MZ_Specification specno) override {
        switch (specno) {
            case MZ_ContextListDelete:
                return allocate_int(_delete_on_remove);
            case MZ_ContextListLocate:
                return allocate_int(_locate_by_key);
            default:
                dprintfx(D_ALWAYS | D_NLS, 32, 8,
                         "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
                         specification_name(specno), static_cast<int>(specno));
                return nullptr;
        }
    }
    Element *fetch(const char *name) override { return Context::fetch(name); }

    int insert(MZ_Specification specno, Element *value) override {
        int n = 0;
        switch (specno) {
            case MZ_ContextListDelete:
                if (value && value->to_int(n)) _delete_on_remove = n;
                break;
            case MZ_ContextListLocate:
                if (value && value->to_int(n)) _locate_by_key = n;
                break;
            case MZ_ContextListItems:
                MZ_EXCEPT("list elements inserted as a value");
            default:
                std::fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(specno),
                             static_cast<int>(specno), __PRETTY_FUNCTION__);
                dprintfx(D_ALWAYS | D_NLS, 32, 9,
                         "%s: 2539-592 %s (%d) not recognized by insert()\n", dprintf_command(),
                         specification_name(specno), static_cast<int>(specno));
                break;
        }
        Element::discard(value);
        return 1;
    }

  protected:
    int take_setting(MZ_Specification specno, int value) override {
        switch (specno) {
            case MZ_ContextListDelete:
                _delete_on_remove = value;
                return 1;
            case MZ_ContextListLocate:
                _locate_by_key = value;
                return 1;
            default:
                return RoutedList::take_setting(specno, value);
        }
    }

  private:
    // Frees or releases a leaving element as the list's flags say.
    void let_go(T *e, const char *label, bool may_delete) {
        if (may_delete && _delete_on_remove) {
            if (_hold_references)
                e->rel_ref(label);
            else if (e->display_ref() == 0)
                delete e;
        } else if (_hold_references) {
            e->rel_ref(label);
        }
    }

    void remove_all(const char *label, bool may_delete) {
        while (_list.count() > 0) {
            T *e = _list.delete_first();
            if (e == nullptr) continue;
            actionOnDelete(e);
            let_go(e, label, may_delete);
        }
    }

    T *find_match(Element *key) {
        UiLink<T> *cur = nullptr;
        for (int i = 0, total = _list.count(); i < total; i++) {
            T *e = _list.next(cur);
            if (e != nullptr && e->matches(key)) return e;
        }
        return nullptr;
    }

    // A cluster or machine the process already knows, linked into the list.
    T *locate_and_link(Element &key) {
        RefHolder<T> found = RefHolder<T>::adopt(context_list_locate<T>(key), __PRETTY_FUNCTION__);
        if (found) insert_last(found.get());
        return found.get();
    }

    // Without the locate flag, a class that makes objects from keys (the
    // machines) supplies the element; the list takes the only reference.
    T *allocate_and_link(Element &key) {
        if constexpr (requires(Element & k) { T::allocate(k); }) {
            T *made = T::allocate(key);
            if (made != nullptr) insert_last(made);
            return made;
        } else {
            return nullptr;
        }
    }

    void outgoing(std::vector<Outgoing> &out) override {
        UiLink<T> *cur = nullptr;
        for (int i = 0, n = _list.count(); i < n; i++) {
            T *e = _list.next(cur);
            if (e != nullptr && e->enableRoute() && Context::transaction_allows(e))
                out.push_back({e, e});
        }
    }

    // Each element under its context read lock.
    int encode_entry(MzStream &s, const Outgoing &o, bool fast) override {
        T *e = static_cast<T *>(o.entry);
        ContextHold hold(e, ContextHold::READ, &s);
        return fast ? e->routeFastPath(s) : Element::route_encode(s, e);
    }

    int decode_entry(MzStream &s, Element &key, int type, int m, bool fast) override {
        return fast ? decode_fast_entry(s, key, type, m) : decode_tagged_entry(s, key, m);
    }

    void clear_entries() override { clearList(); }
    int delete_value() const override { return _delete_on_remove; }
    void set_delete_value(int v) override { _delete_on_remove = v; }

    int decode_tagged_entry(MzStream &s, Element &key, int m) {
        T *target = (m == 1 || m == 2) ? find_match(&key) : nullptr;
        if (target == nullptr && m != 2)
            target = _locate_by_key ? locate_and_link(key) : allocate_and_link(key);
        if (target != nullptr) {
            Element *into = target;
            return Element::route_decode(s, into);
        }
        Element *made = nullptr;
        if (!Element::route_decode(s, made, &list_takes_type<T>, &list_keeps<T>)) return 0;
        T *member = dynamic_cast<T *>(made);
        if (member == nullptr) {
            Element::discard(made);
            return route_failure("list element missing", 0);
        }
        if (m == 2)
            Element::discard(member);
        else
            insert_last(member);
        return 1;
    }

    int decode_fast_entry(MzStream &s, Element &key, int type, int m) {
        T *target = (m == 1 || m == 2) ? find_match(&key) : nullptr;
        if (target == nullptr && m != 2 && _locate_by_key) target = locate_and_link(key);
        if (target != nullptr)
            return target->routeFastPath(s) ? 1
                                            : route_failure("failed to read a list element", type);
        if (!list_takes_type<T>(type))
            return route_failure("list element of a type not allowed here", type);
        Context *c = Context::allocate_context(static_cast<MZ_Type>(type));
        T *made = c ? dynamic_cast<T *>(c) : nullptr;
        if (made == nullptr) {
            Element::discard(c);
            return route_failure("list element of a type not allowed here", type);
        }
        if (!made->routeFastPath(s)) {
            Element::discard(made);
            return route_failure("failed to read a list element", type);
        }
        if (m == 2)
            Element::discard(made);
        else
            insert_last(made);
        return 1;
    }
};

#endif
