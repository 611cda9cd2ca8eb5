// A text that several steps may hold at once, never changed in place.
//
// The static reasons of a step (what the vector map and the cluster-wide
// limits say of it) are the same lines for every step of one shape, and a
// cycle makes them for every idle step: kept by reference, a hundred
// thousand steps of a few shapes hold a few texts instead of a hundred
// thousand copies written afresh each cycle. Setting the text makes a new
// one; intern() gives the holder the calling thread's kept text of the same
// bytes when there is one. Readers get the text as a plain string.
#ifndef CM_SHAREDTEXT_H
#define CM_SHAREDTEXT_H

#include <memory>

#include "coremz/runtime/string.h"

class SharedText {
  public:
    SharedText() = default;
    SharedText(const SharedText &) = default;
    SharedText &operator=(const SharedText &) = default;

    SharedText &operator=(const string &s) {
        _text = s.empty() ? nullptr : std::make_shared<const string>(s);
        return *this;
    }
    SharedText &operator=(const char *s) {
        _text = s == nullptr || *s == '\0' ? nullptr : std::make_shared<const string>(s);
        return *this;
    }

    // Takes the text s holds: the one already kept on this thread for the
    // same bytes, else a new one that is kept for the next holder. The
    // kept texts are let go in a batch when there are many; the holders
    // keep theirs.
    void intern(const string &s);

    // The text itself, for a holder that keeps it beside this one (null:
    // empty).
    const std::shared_ptr<const string> &shared() const { return _text; }

    const string &str() const { return _text != nullptr ? *_text : empty_text(); }
    operator const string &() const { return str(); }
    const char *data() const { return str().data(); }
    int length() const { return str().length(); }
    bool empty() const { return _text == nullptr; }

  private:
    static const string &empty_text();

    std::shared_ptr<const string> _text;
};

#endif
