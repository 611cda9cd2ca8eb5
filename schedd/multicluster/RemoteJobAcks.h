// The acknowledgements of a remote job (RemoteJob, 137) and the texts an
// inbound schedd gives with them for the command waiting in the sending
// cluster.
//
// The texts are agreed on the conversation itself, so that schedds of
// either kind keep working together: the sending schedd asks for them by
// adding TEXTS to its distributing word (never for a distributed job, whose
// outcome no command waits for), and an inbound schedd that speaks them
// answers by adding TEXTS to its first acknowledgement. From then on each
// acknowledgement record carries, after its int, the texts:
//   first and second acknowledgements: one string, the refusal or the
//     failure (the second's success: the user proxy's output), or "";
//   third acknowledgement: two strings, the user proxy's output while it
//     took the input files, then the last word (the line that the job has
//     been submitted, or why it was not). It also ends a conversation in
//     which the inbound schedd could not take the input files, once the
//     relay has come to rest: 1, "", and why (the sender reads it after
//     the inbound answered that it could not take a file, or after the
//     last file).
// A schedd that was not asked, or did not answer with TEXTS, sends and is
// read without them.
#ifndef SCHEDD_REMOTEJOBACKS_H
#define SCHEDD_REMOTEJOBACKS_H

#include "coremz/runtime/string.h"

class MzStream;

struct RemoteJobAcks {
    enum { TEXTS = 0x100 };
    // The longest text kept for the command (bytes).
    enum { MAX_TEXT = 64 * 1024 };

    // Writes value (its record ends); with texts, text and, when given,
    // last follow it.
    static bool write(MzStream &s, int value, bool texts, const string &text,
                      const string *last = nullptr);
    // Reads the first acknowledgement: asked says whether the texts were
    // asked for; texts tells whether the inbound schedd gives them (its
    // text then read into text), value is the acknowledgement without the
    // mark.
    static bool readFirst(MzStream &s, bool asked, int &value, bool &texts, string &text);
    // Reads a later acknowledgement; with texts, text and, when last is
    // given, last as well.
    static bool read(MzStream &s, bool texts, int &value, string &text, string *last = nullptr);
    // A text from another cluster as the command may show it: control
    // characters other than newlines and tabs become blanks, and it is cut
    // at MAX_TEXT.
    static string shown(const string &text);
};

#endif
