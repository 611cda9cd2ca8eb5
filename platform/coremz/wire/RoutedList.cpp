/*
 * Writes and reads a routable list in a tagged form and in a fast form without tags, and leaves
 * the entries themselves to the hooks of the derived list. The stream carries shared state: the
 * merge mode is stored there when it is read, and the locate setting is changed while a list is
 * written. In both forms the merge mode has to come before the entries, because each entry is read
 * under it. The fast form is known only by position, so its writer and reader must keep the same
 * order and the same conditions.
 */
#include "coremz/wire/RoutedList.h"

#include "coremz/runtime/debug.h"
#include "coremz/wire/RouteTrace.h"
#include "coremz/wire/StreamPeek.h"

// Takes two words, the type code and the value. With a wrong type code the value is not read and
// mode stays as it was, but the type code is already consumed, so the caller has to give up on the
// item.
int read_list_merge_mode(MzStream &s, int &mode) {
    // An integer element's type code and value, read without making the
    // element (every list of every record read has one); anything else is
    // no mode.
    int type = 0;
    if (!s.route(type) || type != MZ_IntegerElement) return 0;
    return s.route(mode);
}

// Writing only sends the merge mode, so just the decoding side saves it.
int RoutedList::route(MzStream &s) {
    if (!mzstream_decoding(s)) return Context::route(s);
    int saved = s.list_merge_mode;
    int rc = Context::route(s);
    // Runs after a failed read too, which is why the result is held in rc. If the stream had mode
    // 1 and this list received 0, the caller finds 1 again.
    s.list_merge_mode = saved;
    return rc;
}

// A stream that neither encodes nor decodes is a failure. Unlike route(), this leaves the merge
// mode that a fast read received in the stream.
int RoutedList::routeFastPath(MzStream &s) {
    if (mzstream_encoding(s)) return encodeFastPath(s);
    if (mzstream_decoding(s)) return decodeFastPath(s);
    return 0;
}

// Setting 2 hands the field to route_variable; other settings override it with an explicit tag and
// integer element, in which any value but 0 goes out as 1.
int RoutedList::put_setting(MzStream &s, int specno, int setting) {
    if (setting == 2) {
        // The trace names this class's encode; the name is made only for a
        // line that is written.
        const auto field = static_cast<MZ_Specification>(specno);
        int rc = route_variable(s, field);
        // A failure is traced even when D_XDR is off, so rc is tested first.
        if (!rc || dprintf_flag_is_set(D_XDR))
            trace_routed_variable(rc, field, encode_signature().data());
        return rc;
    }
    int tag = specno;
    IntegerElement v(setting != 0 ? 1 : 0);
    return s.route(tag) && Element::route_encode(s, &v);
}

// Stops at the first item that fails, with the items before it already written. No count is sent
// in this form; the end text closes the entries.
int RoutedList::encode(MzStream &s) {
    // The scope sets the stream to 2 for whatever the entries write, while this list still sends
    // the setting it found. If the caller had set 1, this list sends 1 and the lists nested in its
    // entries see 2.
    ListLocateSettingScope locate(s);
    // Both locate tags have first version 100 in the specification table, so for a peer at 99 the
    // tag is left out and the record starts with the next setting. This is no failure: 0 is
    // returned only when a tag that is due cannot be written.
    if (Context::peer_knows(
            specification_first_version(static_cast<MZ_Specification>(form().locate))) &&
        !put_setting(s, form().locate, locate.entry_value()))
        return 0;
    if (form().remove != 0 && !put_setting(s, form().remove, s.list_delete_setting)) return 0;
    // route() takes a variable it can also read into, so the constant number of the form is copied
    // first.
    int tag = form().mode;
    IntegerElement mode(s.list_merge_mode);
    if (!s.route(tag) || !Element::route_encode(s, &mode)) return 0;
    tag = form().items;
    if (!s.route(tag)) return 0;
    std::vector<Outgoing> entries;
    outgoing(entries);
    for (const Outgoing &e : entries) {
        // The key is released here once it is written. The result is kept in ok so that the
        // release also happens when the write failed, before the return.
        Element *k = e.object->key();
        int ok = Element::route_encode(s, k);
        if (k) k->deallocate();
        if (!ok || !encode_entry(s, e, false)) return 0;
    }
    // An empty list sends this text right after the items tag. The reader stops at the first key
    // with this text, so no entry may use it as its key.
    StringElement end{string(form().end)};
    return Element::route_encode(s, &end);
}

// Handles one tag for each call: the list's own tags here, others in Context::decode.
int RoutedList::decode(MZ_Specification specno, MzStream &s) {
    if (specno == form().mode) {
        int mode = 0;
        if (!read_list_merge_mode(s, mode))
            return route_failure("merge mode is not an integer", specno);
        s.list_merge_mode = mode;
        // The list is emptied as soon as the mode is known, not at the items, so mode 0 followed
        // by no entries leaves an empty list.
        if (mode == 0) clear_entries();
        return 1;
    }
    if (specno == form().items) return decode_items(s);
    // A setting that is an integer element (as every writer sends it) is
    // read and taken in place, without an element made for it: each list
    // of every record read carries one or two.
    if (specno == form().locate || (form().remove != 0 && specno == form().remove)) {
        // Peeking consumes nothing. If there are not four bytes to look at or the type is another
        // one, the element is still whole for Context::decode below.
        const char *p = stream_peek(s, 4);
        if (p != nullptr && static_cast<int>(stream_word(p)) == MZ_IntegerElement) {
            // The reads and refusals of Element::route_decode for that type.
            RouteDecodeScope depth;
            if (depth.too_deep()) return route_failure("objects nested too deeply", 0);
            // The type code is skipped only now that the item is accepted; the value is the next
            // word.
            stream_skip_peeked(s, 4);
            int value = 0;
            if (!s.route(value))
                return route_failure("failed to read the value", MZ_IntegerElement);
            if (!take_setting(specno, value)) return route_failure("value refused", specno);
            return 1;
        }
    }
    return Context::decode(specno, s);
}

// The new element is not freed here, so it belongs to insert() from this call on. A list may
// override this to take the plain value without making an element.
int RoutedList::take_setting(MZ_Specification specno, int value) {
    return insert(specno, new IntegerElement(value));
}

// Reads key and entry in turn until the end text or a null key, and returns 1 for both. Entries
// read before a failure are not taken out again.
int RoutedList::decode_items(MzStream &s) {
    // The mode is taken once, so all entries are read under the same one whatever happens to the
    // stream in between.
    int m = s.list_merge_mode;
    // A key that is an integer or a text (nearly every key, and the end
    // text) is read into one of these instead of a new element: nothing
    // keeps the key past its entry's read.
    IntegerElement number_key;
    StringElement text_key;
    for (;;) {
        Element *key = nullptr;
        // Marks a key that route_decode made and this loop must discard. The two reused keys above
        // are local objects and must never be discarded.
        bool made = false;
        const char *p = stream_peek(s, 4);
        const int type = p != nullptr ? static_cast<int>(stream_word(p)) : MZ_NullType;
        // The depth scope ends with this branch, before the entry itself is read.
        if (p != nullptr && (type == MZ_IntegerElement || type == MZ_StringElement)) {
            // The reads and refusals of Element::route_decode for that type.
            RouteDecodeScope depth;
            if (depth.too_deep()) return route_failure("objects nested too deeply", 0);
            stream_skip_peeked(s, 4);
            // The cast gives both arms a common pointer type, which the conditional operator
            // needs.
            key = type == MZ_IntegerElement ? static_cast<Element *>(&number_key) : &text_key;
            // The type code is already skipped, so the key reads only its value.
            if (!key->route(s)) return route_failure("failed to read the value", type);
            if (type == MZ_StringElement && text_key.value == form().end) return 1;
        } else {
            if (!Element::route_decode(s, key)) return 0;
            if (key == nullptr) return 1;
            made = true;
            // A text key gets here when the peek gave nothing, so the end text has to be looked
            // for in this branch too.
            if (key->type() == MZ_StringElement) {
                string text;
                key->to_string(text);
                if (text == form().end) {
                    Element::discard(key);
                    return 1;
                }
            }
        }
        // -1 stands for the type code, which the tagged form does not send. The result is held
        // until the key is discarded.
        int ok = decode_entry(s, *key, -1, m, false);
        if (made) Element::discard(key);
        if (!ok) return 0;
    }
}

// Without tags the reader relies on position alone: each condition here has its twin in
// decodeFastPath. For a peer below version 100, a list with a delete setting and two entries sends
// the delete value, the mode, 2, and then the entries.
int RoutedList::encodeFastPath(MzStream &s) {
    ListLocateSettingScope locate(s);
    if (Context::peer_knows(
            specification_first_version(static_cast<MZ_Specification>(form().locate)))) {
        // A setting of 2 sends _locate_by_key as it is, 0 sends 0 and anything else sends 1.
        int v = list_setting_value(locate.entry_value(), _locate_by_key);
        if (!s.route(v)) return 0;
    }
    if (form().remove != 0) {
        int del = list_setting_value(s.list_delete_setting, delete_value());
        if (!s.route(del)) return 0;
    }
    int mode = s.list_merge_mode;
    if (!s.route(mode)) return 0;
    std::vector<Outgoing> entries;
    outgoing(entries);
    // The count goes out before the entries, as this form has no end text, so the entries are
    // collected first.
    int n = static_cast<int>(entries.size());
    if (!s.route(n)) return 0;
    for (const Outgoing &e : entries) {
        Element *k = e.object->key();
        int ok = Element::route_encode(s, k);
        if (k) k->deallocate();
        // The type code comes from the object, not from its key, and stands between the key and
        // the entry; it is not sent if the key failed.
        int type = e.object->sub_type();
        if (!ok || !s.route(type) || !encode_entry(s, e, true)) return 0;
    }
    return 1;
}

// Reads what encodeFastPath writes. The depth scope lasts for the whole call, so the entries are
// read inside it.
int RoutedList::decodeFastPath(MzStream &s) {
    RouteDecodeScope scope;
    if (scope.too_deep()) return route_failure("objects nested too deeply", 0);
    // For failures up to the merge mode only; once a mode has been received it stays in the
    // stream.
    auto settings_failed = [&s] {
        s.list_merge_mode = 1;
        return route_failure("stream ended in a list", 0);
    };
    // With a peer that does not send the locate value nothing is read, and _locate_by_key keeps
    // what it had.
    if (Context::peer_knows(
            specification_first_version(static_cast<MZ_Specification>(form().locate))) &&
        !s.route(_locate_by_key))
        return settings_failed();
    if (form().remove != 0) {
        // Read into a local first, so that a failed read does not change the list's delete value.
        int del = 0;
        if (!s.route(del)) return settings_failed();
        set_delete_value(del);
    }
    int mode = 0;
    if (!s.route(mode)) return settings_failed();
    s.list_merge_mode = mode;
    // The entries are gone from here on, even if the count or an entry then fails to arrive.
    if (mode == 0) clear_entries();
    int n = 0;
    if (!s.route(n)) return route_failure("stream ended in a list", 0);
    // A count of 0 or less reads no entries and succeeds.
    for (int i = 0; i < n; i++) {
        Element *key = nullptr;
        int type = 0;
        if (!Element::route_decode(s, key)) return 0;
        // A null key is a failure here, whereas decode_items takes it as the end: the count has
        // promised another entry.
        if (key == nullptr || !s.route(type)) {
            Element::discard(key);
            return route_failure("list entry without a key", type);
        }
        // The local mode is passed, not the stream's, since a list nested in an entry leaves its
        // own mode in the stream.
        int ok = decode_entry(s, *key, type, mode, true);
        Element::discard(key);
        if (!ok) return 0;
    }
    return 1;
}
