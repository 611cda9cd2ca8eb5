/*
 * Writes and reads the acknowledgement records of a remote job on an MzStream and cleans the texts
 * that come with them. readFirst finds out whether texts travel at all, and its result is the
 * choice later read calls need. Writer and reader must agree on that choice for the fields to line
 * up.
 */
#include "schedd/multicluster/RemoteJobAcks.h"

#include <string>

#include "coremz/wire/MzStream.h"

bool RemoteJobAcks::write(MzStream &s, int value, bool texts, const string &text,
                          const string *last) {
    s.encode();
    int v = value;
    if (!s.route(v)) return false;
    if (texts) {
        string t = text;
        if (!s.route(t)) return false;
        if (last) {
            string l = *last;
            if (!s.route(l)) return false;
        }
    }
    return s.endofrecord(1);
}

namespace {

bool read_text(MzStream &s, string &text) {
    string t;
    if (!s.route(t)) return false;
    text = RemoteJobAcks::shown(t);
    return true;
}

}  // namespace

bool RemoteJobAcks::readFirst(MzStream &s, bool asked, int &value, bool &texts, string &text) {
    s.decode();
    texts = false;
    text = "";
    int v = value;
    if (!s.skiprecord() || !s.route(v)) return false;
    // Only a schedd that was asked may answer with the mark; an answer
    // with it to a question not asked is not one of the answers.
    if (asked && (v & TEXTS)) {
        texts = true;
        // With the mark taken off, 0x105 becomes 5, so callers compare plain acknowledgement
        // values.
        v &= ~int(TEXTS);
        if (!read_text(s, text)) return false;
    }
    // Set last: a failed read leaves the caller's value alone, though texts and text were already
    // reset.
    value = v;
    return true;
}

bool RemoteJobAcks::read(MzStream &s, bool texts, int &value, string &text, string *last) {
    s.decode();
    text = "";
    if (last) *last = "";
    int v = value;
    if (!s.skiprecord() || !s.route(v)) return false;
    if (texts && (!read_text(s, text) || (last && !read_text(s, *last)))) return false;
    value = v;
    return true;
}

string RemoteJobAcks::shown(const string &text) {
    std::string t(text.data(), size_t(text.length()));
    // Cutting first keeps the loop below to at most MAX_TEXT bytes.
    if (t.size() > size_t(MAX_TEXT)) t.resize(MAX_TEXT);
    for (char &c : t) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) c = ' ';
    }
    return string(t.data(), int(t.size()));
}
