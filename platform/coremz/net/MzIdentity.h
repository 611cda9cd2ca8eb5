// Identities of connecting processes, vouched for by the local MUNGE daemon.
//
// A process encodes a credential for itself (optionally carrying a payload)
// and sends it as the first item of a stream connection; the accepting side
// decodes it and takes the peer's user from the credential, never from
// anything else the peer sends. munged refuses invalid, expired and replayed
// credentials; each credential is good for one decode only.
//
// The munge socket is the MUNGE_SOCKET setting (empty: munge's own default).
#ifndef COREMZ_MZIDENTITY_H
#define COREMZ_MZIDENTITY_H

#include "coremz/runtime/string.h"

class MzStream;
class MzConfig;

// Results of decode and receiveIdentity.
enum MzIdentityResult {
    MZ_IDENTITY_OK = 0,
    MZ_IDENTITY_INVALID = -1,    // not a credential, forged, or for another key
    MZ_IDENTITY_EXPIRED = -2,    // too old (or from the future)
    MZ_IDENTITY_REPLAYED = -3,   // decoded before
    MZ_IDENTITY_NO_DAEMON = -4,  // munged cannot be reached
    MZ_IDENTITY_FAILED = -5,     // any other failure, including no credential
};

class MzIdentity {
  public:
    MzIdentity() {}

    // An identity that decode has accepted.
    bool valid() const { return _valid; }
    // User name of the uid ("" when the uid has no password entry).
    const string &userName() const { return _user; }
    int uid() const { return _uid; }
    int gid() const { return _gid; }
    bool isRoot() const { return _valid && _uid == 0; }
    // What the sender put into the credential.
    const string &payload() const { return _payload; }
    void clear();

    // A credential for the calling process with payload (may be null).
    // ttl_seconds 0 takes munged's default. 0 on success, else -1 (logged).
    static int encode(string &credential, const char *payload = nullptr, int ttl_seconds = 0);
    // Checks credential and fills identity. MZ_IDENTITY_OK or one of the
    // failures above (logged); identity is cleared on failure.
    static int decode(const char *credential, MzIdentity &identity);

    // The munge socket: set explicitly (null or "" for munge's default), or
    // taken from a configuration's MUNGE_SOCKET.
    static void setSocket(const char *path);
    static void configure(const MzConfig &config);
    static string socket();

    // Longest credential text accepted from a peer.
    enum { MAX_CREDENTIAL = 8192 };

  private:
    bool _valid = false;
    string _user;
    int _uid = -1;
    int _gid = -1;
    string _payload;
};

// Stream helpers. sendIdentity encodes a credential and writes it as the next
// item (the caller ends the record as the exchange requires); 1 on success,
// 0 on failure. receiveIdentity moves to the next record, reads the
// credential as its first item and decodes it: MZ_IDENTITY_OK or a failure
// (an absent, empty or oversized item is MZ_IDENTITY_FAILED).
int sendIdentity(MzStream &stream, const char *payload = nullptr);
int receiveIdentity(MzStream &stream, MzIdentity &identity);
// The same, and the stream's identity fields are set from the credential
// (administrator: the user is named in MIROZ_ADMIN of the current
// configuration); on failure they are left unauthenticated.
int receiveIdentity(MzStream &stream);
// The same, telling received(arg) once the credential has come whole and
// before it is checked (a listener stops counting the connection among
// those that have sent nothing yet).
int receiveIdentity(MzStream &stream, void (*received)(void *), void *arg);

// Whether user is one of the blank-separated names of MIROZ_ADMIN.
bool is_administrator(const MzConfig &config, const char *user);

#endif
