// A list of routable objects that is itself a routable object.
//
// Per list: _delete_on_remove (elements leaving the list are freed),
// _locate_by_key (elements arriving from a peer that match no element are
// first looked up among the process's objects, for element classes with a
// static T::locate(Element&); with the flag clear, a tagged reader takes
// the element from T::allocate(Element&) for classes that have it) and
// _hold_references (the list holds one reference on each element).
//
// Tagged form: 5004 locate value (only to peers that know it), 5003 delete
// value, 5002 merge mode, 5001 followed by (key, element) pairs and the
// string ".end of context list.". Fast form: plain ints (locate value under
// the same peer rule, delete value, merge mode, count), then per element
// its key, its type code and its own fast form.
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

#include "coremz/wire/Context.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"
#include "util/UiList.h"

#define ENDOFCONTEXTLIST ".end of context list."

// Sets a stream's list_locate_setting to 2 for the life of a list writer
// and puts the earlier value back on every path.
class ListLocateSettingScope {
  public:
    explicit ListLocateSettingScope(MzStream &s) : s(s), saved(s.list_locate_setting) {
        s.list_locate_setting = 2;
    }
    ~ListLocateSettingScope() { s.list_locate_setting = saved; }
    int entry_value() const { return saved; }

  private:
    MzStream &s;
    int saved;
};

// The existing object a key names, with a reference for the caller, for
// element classes that can look objects up; null otherwise.
template <class T>
T *context_list_locate(Element &key) {
    if constexpr (requires(Element & k) { T::locate(k); })
        return T::locate(key);
    else
        return nullptr;
}

// The value a writer sends for a list flag: the list's own for setting 2.
inline int list_setting_value(int setting, int own) {
    return setting == 2 ? own : (setting != 0 ? 1 : 0);
}

// Reads a list's merge mode (a typed integer element) into mode; 0 when the
// stream fails or the item is no integer.
inline int read_list_merge_mode(MzStream &s, int &mode) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    int ok = e != nullptr && e->type() == MZ_IntegerElement && e->to_int(mode);
    Element::discard(e);
    return ok;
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

template <class T>
class ContextList : public Context {
  public:
    ContextList() : _delete_on_remove(0), _locate_by_key(0), _hold_references(true) {}
    ~ContextList() override {
        remove_all(__PRETTY_FUNCTION__, true);
        _list.destroy();
    }

    int sub_type() const override { return MZ_ContextList; }
    const char *type_name() const override { return "ContextList"; }

    int _delete_on_remove;
    int _locate_by_key;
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

    int route(MzStream &s) override {
        if (!mzstream_decoding(s)) return Context::route(s);
        int saved = s.list_merge_mode;
        int rc = Context::route(s);
        s.list_merge_mode = saved;
        return rc;
    }

    int routeFastPath(MzStream &s) override {
        if (mzstream_encoding(s)) return encodeFastPath(s);
        if (mzstream_decoding(s)) return decodeFastPath(s);
        return 0;
    }

    int encode(MzStream &s) override {
        static const char *sig = __PRETTY_FUNCTION__;
        ListLocateSettingScope locate(s);
        if (Context::peer_knows(specification_first_version(MZ_ContextListLocate))) {
            if (!put_setting(s, MZ_ContextListLocate, locate.entry_value(), sig)) return 0;
        }
        if (!put_setting(s, MZ_ContextListDelete, s.list_delete_setting, sig)) return 0;
        int tag = MZ_ContextListMergeMode;
        if (!s.route(tag) || !put_int(s, s.list_merge_mode)) return 0;
        tag = MZ_ContextListItems;
        if (!s.route(tag)) return 0;
        UiLink<T> *cur = nullptr;
        int n = _list.count();
        for (int i = 0; i < n; i++) {
            T *e = _list.next(cur);
            if (e != nullptr && e->enableRoute() && Context::transaction_allows(e)) {
                Element *k = e->key();
                int ok = Element::route_encode(s, k);
                if (k) k->deallocate();
                if (!ok) return 0;
                e->contextReadLock(&s);
                ok = Element::route_encode(s, e);
                e->contextUnLock(&s);
                if (!ok) return 0;
            }
        }
        StringElement end(ENDOFCONTEXTLIST);
        return Element::route_encode(s, &end);
    }

    int decode(MZ_Specification specno, MzStream &s) override {
        if (specno == MZ_ContextListMergeMode) {
            int mode = 0;
            if (!read_list_merge_mode(s, mode))
                return route_failure("merge mode is not an integer", specno);
            s.list_merge_mode = mode;
            if (mode == 0) clearList();
            return 1;
        }
        if (specno == MZ_ContextListItems) return decode_items(s);
        return Context::decode(specno, s);
    }

    int encodeFastPath(MzStream &s) {
        ListLocateSettingScope locate(s);
        if (Context::peer_knows(specification_first_version(MZ_ContextListLocate))) {
            int v = list_setting_value(locate.entry_value(), _locate_by_key);
            if (!s.route(v)) return 0;
        }
        int del =
            s.list_delete_setting == 0 ? 0 : (s.list_delete_setting == 2 ? _delete_on_remove : 1);
        int mode = s.list_merge_mode;
        if (!s.route(del) || !s.route(mode)) return 0;
        UiList<T> sending;
        UiLink<T> *cur = nullptr;
        for (int i = 0, total = _list.count(); i < total; i++) {
            T *e = _list.next(cur);
            if (e != nullptr && e->enableRoute() && Context::transaction_allows(e))
                sending.insert_last(e);
        }
        int n = sending.count();
        if (!s.route(n)) return 0;
        cur = nullptr;
        while (T *e = sending.next(cur)) {
            Element *k = e->key();
            int ok = Element::route_encode(s, k);
            if (k) k->deallocate();
            int type = e->sub_type();
            if (!ok || !s.route(type)) return 0;
            e->contextReadLock(&s);
            ok = e->routeFastPath(s);
            e->contextUnLock(&s);
            if (!ok) return 0;
        }
        return 1;
    }

    int decodeFastPath(MzStream &s) {
        RouteDecodeScope scope;
        if (scope.too_deep()) return route_failure("objects nested too deeply", 0);
        if (Context::peer_knows(specification_first_version(MZ_ContextListLocate))) {
            if (!s.route(_locate_by_key)) return route_failure("stream ended in a list", 0);
        }
        int mode = 0;
        if (!s.route(_delete_on_remove) || !s.route(mode))
            return route_failure("stream ended in a list", 0);
        s.list_merge_mode = mode;
        if (mode == 0) clearList();
        int n = 0;
        if (!s.route(n)) return route_failure("stream ended in a list", 0);
        for (int i = 0; i < n; i++) {
            Element *k = nullptr;
            int type = 0;
            if (!Element::route_decode(s, k)) return 0;
            if (k == nullptr || !s.route(type)) {
                Element::discard(k);
                return route_failure("list entry without a key", type);
            }
            int ok = decode_fast_entry(s, *k, type, mode);
            Element::discard(k);
            if (!ok) return 0;
        }
        return 1;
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

    int put_int(MzStream &s, int v) {
        IntegerElement e(v);
        return Element::route_encode(s, &e);
    }

    int put_setting(MzStream &s, MZ_Specification specno, int setting, const char *sig) {
        if (setting == 2) return route_variable(s, specno, sig);
        int tag = specno;
        return s.route(tag) && put_int(s, setting != 0 ? 1 : 0);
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
        T *found = context_list_locate<T>(key);
        if (found != nullptr) {
            insert_last(found);
            found->rel_ref(__PRETTY_FUNCTION__);
        }
        return found;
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

    int decode_items(MzStream &s) {
        int m = s.list_merge_mode;
        for (;;) {
            Element *key = nullptr;
            if (!Element::route_decode(s, key)) return 0;
            if (key == nullptr) return 1;
            if (key->type() == MZ_StringElement) {
                string text;
                key->to_string(text);
                if (text == ENDOFCONTEXTLIST) {
                    Element::discard(key);
                    return 1;
                }
            }
            T *target = (m == 1 || m == 2) ? find_match(key) : nullptr;
            if (target == nullptr && m != 2)
                target = _locate_by_key ? locate_and_link(*key) : allocate_and_link(*key);
            int ok;
            if (target != nullptr) {
                Element *into = target;
                ok = Element::route_decode(s, into);
            } else {
                Element *made = nullptr;
                ok = Element::route_decode(s, made, &list_takes_type<T>, &list_keeps<T>);
                T *member = dynamic_cast<T *>(made);
                if (ok && member != nullptr) {
                    if (m == 2)
                        Element::discard(member);
                    else
                        insert_last(member);
                } else if (ok) {
                    Element::discard(made);
                    ok = route_failure("list element missing", 0);
                }
            }
            Element::discard(key);
            if (!ok) return 0;
        }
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
