/*
 * Establishes who is at the other end of a stream by means of MUNGE credentials. The sender
 * encodes a credential and routes it; the receiver reads it under a size limit, decodes it and
 * records user, uid, gid and an administrator flag in the stream. Each encode or decode makes its
 * own MUNGE context from a socket path that the whole process shares under a mutex, so a changed
 * path applies from the next context on. Success is 0 for encode() but nonzero for sendIdentity(),
 * while decoding returns an MZ_IDENTITY code.
 */
#include "coremz/net/MzIdentity.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <munge.h>

#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

namespace {

std::mutex socket_lock;
std::string socket_path;  // "" = munge's default

// A munge context for the configured socket; null (logged) on failure.
munge_ctx_t make_context() {
    munge_ctx_t ctx = munge_ctx_create();
    if (!ctx) {
        dprintfx(D_ALWAYS | D_SECURITY, "MUNGE: cannot create a context.\n");
        return nullptr;
    }
    std::string path;
    {
        // Held just for the copy, so that no MUNGE call runs under the lock.
        std::lock_guard<std::mutex> hold(socket_lock);
        path = socket_path;
    }
    if (!path.empty()) {
        munge_err_t e = munge_ctx_set(ctx, MUNGE_OPT_SOCKET, path.c_str());
        if (e != EMUNGE_SUCCESS) {
            dprintfx(D_ALWAYS | D_SECURITY, "MUNGE: cannot use socket %s: %s\n", path.c_str(),
                     munge_strerror(e));
            // On failure the context is destroyed here; a context that is returned belongs to the
            // caller, who must destroy it.
            munge_ctx_destroy(ctx);
            return nullptr;
        }
    }
    return ctx;
}

std::string user_of(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when the system names no limit, and 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    struct passwd pw, *found = nullptr;
    // An unknown uid is not an error for getpwuid_r(): it returns 0 and leaves found null, so both
    // are tested.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
    // pw_name points into buf; the conversion to std::string copies it before buf is gone.
    return found->pw_name;
}

}  // namespace

void MzIdentity::clear() {
    _valid = false;
    _user = "";
    // -1 rather than 0, because 0 is root's uid.
    _uid = -1;
    _gid = -1;
    _payload = "";
}

void MzIdentity::setSocket(const char *path) {
    std::lock_guard<std::mutex> hold(socket_lock);
    socket_path = path ? path : "";
}

void MzIdentity::configure(const MzConfig &config) {
    // The temporary string lives until the call returns, by which time setSocket() has copied the
    // text.
    setSocket(config.param_string("MUNGE_SOCKET").data());
}

string MzIdentity::socket() {
    std::lock_guard<std::mutex> hold(socket_lock);
    // Returns a copy, since the lock ends with the function and another thread may then change the
    // path.
    return string(socket_path.c_str());
}

int MzIdentity::encode(string &credential, const char *payload, int ttl_seconds) {
    munge_ctx_t ctx = make_context();
    if (!ctx) return -1;
    // Zero or a negative value leaves MUNGE's default lifetime in place.
    if (ttl_seconds > 0) munge_ctx_set(ctx, MUNGE_OPT_TTL, ttl_seconds);
    char *cred = nullptr;
    int len = payload ? int(strlen(payload)) : 0;
    munge_err_t e = munge_encode(&cred, ctx, payload, len);
    if (e != EMUNGE_SUCCESS) {
        // The message belongs to the context, so it must be read before the context is destroyed.
        // The caller's credential string is left unchanged on this path.
        dprintfx(D_ALWAYS | D_SECURITY, "MUNGE: cannot encode a credential: %s\n",
                 munge_ctx_strerror(ctx));
        munge_ctx_destroy(ctx);
        free(cred);
        return -1;
    }
    credential = cred;
    free(cred);
    munge_ctx_destroy(ctx);
    return 0;
}

int MzIdentity::decode(const char *credential, MzIdentity &identity) {
    // Cleared first, so that no failure leaves the values of an earlier decode behind.
    identity.clear();
    if (!credential || !*credential) {
        dprintfx(D_ALWAYS | D_SECURITY, "MUNGE: no credential.\n");
        return MZ_IDENTITY_FAILED;
    }
    munge_ctx_t ctx = make_context();
    if (!ctx) return MZ_IDENTITY_FAILED;
    void *buf = nullptr;
    int len = 0;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    munge_err_t e = munge_decode(credential, ctx, &buf, &len, &uid, &gid);
    int result;
    switch (e) {
        case EMUNGE_SUCCESS:
            result = MZ_IDENTITY_OK;
            break;
        case EMUNGE_CRED_EXPIRED:
        // Rewound means that the credential's encode time lies ahead of this host's clock; like an
        // expired one, it is reported as a matter of time.
        case EMUNGE_CRED_REWOUND:
            result = MZ_IDENTITY_EXPIRED;
            break;
        case EMUNGE_CRED_REPLAYED:
            result = MZ_IDENTITY_REPLAYED;
            break;
        case EMUNGE_SOCKET:
            result = MZ_IDENTITY_NO_DAEMON;
            break;
        case EMUNGE_BAD_CRED:
        case EMUNGE_BAD_VERSION:
        case EMUNGE_BAD_CIPHER:
        case EMUNGE_BAD_MAC:
        case EMUNGE_BAD_ZIP:
        case EMUNGE_BAD_REALM:
        case EMUNGE_CRED_INVALID:
        case EMUNGE_CRED_UNAUTHORIZED:
            result = MZ_IDENTITY_INVALID;
            break;
        default:
            result = MZ_IDENTITY_FAILED;
            break;
    }
    if (result != MZ_IDENTITY_OK) {
        // The credential's text is not logged: it is a bearer token until used.
        dprintfx(D_ALWAYS | D_SECURITY, "MUNGE: credential refused: %s\n", munge_ctx_strerror(ctx));
        // MUNGE can hand back a payload with some errors, such as an expired credential, so buf is
        // freed here too. The uid, gid and payload are not passed on.
        free(buf);
        munge_ctx_destroy(ctx);
        return result;
    }
    identity._valid = true;
    identity._uid = int(uid);
    identity._gid = int(gid);
    // A uid without a passwd entry gives an empty name and still counts as decoded;
    // is_administrator() answers false for such a name.
    identity._user = user_of(uid).c_str();
    // Built with the length, as the payload need not end in a null byte.
    identity._payload = buf ? string((const char *)buf, len) : string();
    free(buf);
    munge_ctx_destroy(ctx);
    return MZ_IDENTITY_OK;
}

int sendIdentity(MzStream &stream, const char *payload) {
    string cred;
    // The meaning of the result turns round here: encode() reports success as 0, whereas 0 from
    // this function means failure.
    if (MzIdentity::encode(cred, payload) != 0) return 0;
    stream.encode();
    return stream.route(cred);
}

namespace {
int receive_identity(MzStream &stream, MzIdentity &identity, void (*received)(void *), void *arg) {
    identity.clear();
    stream.decode();
    if (!stream.skiprecord()) {
        dprintfx(D_ALWAYS | D_SECURITY, "MUNGE: connection without a credential.\n");
        return MZ_IDENTITY_FAILED;
    }
    // A credential is short: refuse a longer item before reading it.
    uint32_t bound = stream.maxItemSize();
    stream.setMaxItemSize(MzIdentity::MAX_CREDENTIAL);
    string cred;
    int ok = stream.route(cred);
    // Restored before the result is looked at, so that later items on the stream have their usual
    // limit even after a failed read.
    stream.setMaxItemSize(bound);
    if (!ok || cred.empty()) {
        dprintfx(D_ALWAYS | D_SECURITY, "MUNGE: connection without a credential.\n");
        return MZ_IDENTITY_FAILED;
    }
    // Called once a credential has arrived but before it is checked, so the callback must not take
    // the peer as identified.
    if (received) received(arg);
    return MzIdentity::decode(cred.data(), identity);
}
}  // namespace

int receiveIdentity(MzStream &stream, MzIdentity &identity) {
    return receive_identity(stream, identity, nullptr, nullptr);
}

bool is_administrator(const MzConfig &config, const char *user) {
    // Needed for more than null: with the list "alice " the last pass finds a word of length 0,
    // which an empty user name would match.
    if (!user || !*user) return false;
    string admins = config.param_string("MIROZ_ADMIN");
    const char *p = admins.data();
    size_t len = strlen(user);
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        // Comparing the lengths first rules out prefixes: "al" has length 2 and the word "alice"
        // 5, so they do not match.
        if (size_t(p - b) == len && strncmp(b, user, len) == 0) return true;
    }
    return false;
}

int receiveIdentity(MzStream &stream) { return receiveIdentity(stream, nullptr, nullptr); }

int receiveIdentity(MzStream &stream, void (*received)(void *), void *arg) {
    // Resets the stream before reading, so that a refused credential does not leave an earlier
    // identity or administrator flag in force.
    stream.setIdentity("", -1, -1, false);
    MzIdentity id;
    int rc = receive_identity(stream, id, received, arg);
    if (rc != MZ_IDENTITY_OK) return rc;
    stream.setIdentity(id.userName().data(), id.uid(), id.gid(),
                       is_administrator(*MzConfig::current(), id.userName().data()));
    return rc;
}
