// The routing protocol of the routable lists (ContextList, AttributedList),
// written once: the settings, the merge mode and the entries, in the
// tagged and in the fast form. A list names its specification numbers and
// end text, and supplies its entries: which go out, how one is written
// after its key, how one is read into the list.
//
// Tagged form: [locate tag, integer element] (only to peers that know it),
// [delete tag, integer element] (lists with a delete setting), mode tag,
// integer element with the stream's merge mode, items tag, then per entry
// its key element and the entry, and the end text as a string element.
// Fast form: plain ints (the locate value under the same peer rule, the
// delete value for lists with one, the merge mode, the count of entries),
// then per entry its key element, the type code of its object and the
// entry's fast form.
//
// Readers store the merge mode they receive in the stream (0 empties the
// list first). Decoding the tagged form puts the caller's merge mode back
// afterwards, so that a list nested inside a list's entries cannot change
// the mode of the list being read. A fast reader that cannot read its
// settings leaves the stream in update-or-append mode (1).
#ifndef COREMZ_ROUTEDLIST_H
#define COREMZ_ROUTEDLIST_H

#include <vector>

#include "coremz/wire/Context.h"
#include "coremz/wire/MzStream.h"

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

// The value a writer sends for a list flag: the list's own for setting 2.
inline int list_setting_value(int setting, int own) {
    return setting == 2 ? own : (setting != 0 ? 1 : 0);
}

// Reads a list's merge mode (a typed integer element) into mode; 0 when the
// stream fails or the item is no integer.
int read_list_merge_mode(MzStream &s, int &mode);

class RoutedList : public Context {
  public:
    // What tells one list's stream apart: its specification numbers (delete
    // 0 for a list without a delete setting) and the text that ends its
    // tagged entries.
    struct Form {
        int locate;
        int remove;
        int mode;
        int items;
        const char *end;
    };

    int _locate_by_key;

    int route(MzStream &s) override;
    int routeFastPath(MzStream &s) override;
    int encode(MzStream &s) override;
    int decode(MZ_Specification specno, MzStream &s) override;
    int encodeFastPath(MzStream &s);
    int decodeFastPath(MzStream &s);

  protected:
    RoutedList() : _locate_by_key(0) {}
    // The form of the list's kind, a static object (lists of one kind share
    // it; asked for, not held, so a list is a pointer smaller).
    virtual const Form &form() const = 0;

    // One entry that goes out: its object (which gives the key and the
    // type code) and the list's own handle of it.
    struct Outgoing {
        Context *object;
        void *entry;
    };
    // The entries that go out, in list order.
    virtual void outgoing(std::vector<Outgoing> &out) = 0;
    // Writes an entry after its key (and, in the fast form, its type code).
    virtual int encode_entry(MzStream &s, const Outgoing &e, bool fast) = 0;
    // Reads the entry that follows key in merge mode m; type is the type
    // code the fast form sends (-1 in the tagged form).
    virtual int decode_entry(MzStream &s, Element &key, int type, int m, bool fast) = 0;
    // Removes every entry (merge mode 0).
    virtual void clear_entries() = 0;
    // The list's delete value, for lists with a delete setting.
    virtual int delete_value() const { return 0; }
    virtual void set_delete_value(int) {}
    // Takes the value of setting specno that came as an integer, as
    // insert() takes an integer element of it.
    virtual int take_setting(MZ_Specification specno, int value);

  private:
    int put_setting(MzStream &s, int specno, int setting);
    int decode_items(MzStream &s);
};

#endif
