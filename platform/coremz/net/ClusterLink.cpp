/*
 * Runs mutually authenticated TLS links between clusters over sockets that are already connected.
 * ClusterKeys::load reads this cluster's certificate and private key and the authorised public
 * keys; connect and accept then take a descriptor, run the handshake, look the peer's key up among
 * those keys and hand back a ClusterLinkDesc. The peer's identity comes from the name of the
 * matching key file, not from a certificate chain. Reads and writes go through OpenSSL on a
 * blocking socket, with socket timeouts bounding each wait and failures turned into errno values.
 */
#include "coremz/net/ClusterLink.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "coremz/model/MzMCluster.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/ControlHold.h"

namespace {

// Empties OpenSSL's per-thread error queue, oldest entry first, into one line. Emptying it matters
// beyond the text: SSL_get_error looks at this queue, so a leftover entry could make a later call
// on another link seem to have failed.
std::string ssl_errors() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? std::string("no further detail") : out;
}

EVP_PKEY *read_public_key(const std::string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return nullptr;
    EVP_PKEY *k = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

// Socket reads and writes for the TLS engine that never raise SIGPIPE.
int bio_write(BIO *b, const char *buf, int len) {
    int fd = static_cast<int>(BIO_get_fd(b, nullptr));
    BIO_clear_retry_flags(b);
    ssize_t n;
    do n = ::send(fd, buf, size_t(len), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // A send that outlasts SO_SNDTIMEO fails with EAGAIN. The retry flag makes SSL_get_error
    // report that as a wait, which ClusterLinkDesc::write turns into ETIMEDOUT; without the flag
    // it would look like a broken socket.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
    return int(n);
}

int bio_read(BIO *b, char *buf, int len) {
    int fd = static_cast<int>(BIO_get_fd(b, nullptr));
    BIO_clear_retry_flags(b);
    ssize_t n;
    do n = ::recv(fd, buf, size_t(len), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    return int(n);
}

// Built once on first use and kept for the life of the process. Only read and write are replaced;
// control, create and destroy come from OpenSSL's socket BIO, so BIO_set_fd and BIO_get_fd work as
// usual.
BIO_METHOD *nosignal_method() {
    static BIO_METHOD *m = [] {
        BIO_METHOD *x =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                         "cluster link socket");
        const BIO_METHOD *base = BIO_s_socket();
        BIO_meth_set_write(x, bio_write);
        BIO_meth_set_read(x, bio_read);
        BIO_meth_set_ctrl(x, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(x, BIO_meth_get_create(base));
        BIO_meth_set_destroy(x, BIO_meth_get_destroy(base));
        return x;
    }();
    return m;
}

// 1500 ms becomes 1 s and 500000 us. Zero or a negative value gives a zero timeval, which for
// these options means waiting without limit, not returning at once.
void set_socket_timeout(int fd, int ms) {
    struct timeval tv;
    tv.tv_sec = ms > 0 ? ms / 1000 : 0;
    tv.tv_usec = ms > 0 ? (ms % 1000) * 1000 : 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The TLS session over fd, blocking with bounded waits; null when it
// cannot be made.
SSL *new_session(const ClusterKeys &keys, int fd, int timeoutMs) {
    int fl = fcntl(fd, F_GETFL);
    // The socket timeouts bound a wait only on a blocking socket. Left non-blocking, a socket with
    // no data yet would give EAGAIN at once, and that is taken for a timeout.
    if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    set_socket_timeout(fd, timeoutMs);
    SSL *ssl = SSL_new(keys.context());
    if (ssl == nullptr) return nullptr;
    BIO *bio = BIO_new(nosignal_method());
    if (bio == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

// The peer cluster the finished handshake proved, or "" with why.
std::string proven_peer(SSL *ssl, const ClusterKeys &keys, std::string &why) {
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) {
        why = "the peer presented no certificate";
        return std::string();
    }
    EVP_PKEY *key = X509_get0_pubkey(cert);
    std::string name = key != nullptr ? keys.authorisedCluster(key) : std::string();
    X509_free(cert);
    if (name.empty()) why = "the peer's key is not an authorised key";
    return name;
}

// Ends a failed handshake. The descriptor is closed here, so a caller that gets null must not
// close it again. ssl may be null, and reason may be why itself, as when proven_peer has already
// filled it in.
ClusterLinkDesc *failed(SSL *ssl, int fd, std::string &why, const std::string &reason) {
    why = reason;
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
    return nullptr;
}

bool host_in(const Vector<string> &hosts, const struct sockaddr *from) {
    for (int i = 0; i < hosts.size(); i++)
        if (PeerIdentity::isHostAddress(from, hosts[i].data())) return true;
    return false;
}

}  // namespace

// ---- ClusterKeys

std::shared_ptr<ClusterKeys> ClusterKeys::load(const std::string &dir, std::string &why,
                                               const std::string &cipherList) {
    std::shared_ptr<ClusterKeys> keys(new ClusterKeys());
    // The object exists before anything can fail, so each early return frees the context through
    // the destructor. TLS_method serves both roles, which lets one context do for connect and
    // accept.
    keys->_ctx = SSL_CTX_new(TLS_method());
    if (keys->_ctx == nullptr) {
        why = "cannot make a TLS context: " + ssl_errors();
        return nullptr;
    }
    SSL_CTX *ctx = keys->_ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Both ends present a certificate. The handshake itself accepts any
    // (they are self-signed); the key is checked against the authorised
    // keys once it is done.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX *) { return 1; });
    if (!cipherList.empty() && SSL_CTX_set_cipher_list(ctx, cipherList.c_str()) != 1) {
        why = "the cipher list \"" + cipherList + "\" names no usable cipher";
        return nullptr;
    }
    const std::string cert = dir + "/cluster_cert.pem", key = dir + "/cluster_key.pem";
    struct stat st;
    // 0600 & 077 is 0 and passes; 0640 & 077 is 040 and is refused. lstat judges a symbolic link
    // by its own mode, not its target's. A missing file passes here and is reported when the key
    // is loaded below.
    if (lstat(key.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        why = "the private key " + key + " may be read by others";
        return nullptr;
    }
    if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1) {
        why = "cannot use the certificate " + cert + ": " + ssl_errors();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        why = "cannot use the private key " + key + ": " + ssl_errors();
        return nullptr;
    }
    const std::string adir = dir + "/authorized_keys";
    DIR *d = opendir(adir.c_str());
    if (d == nullptr) {
        why = "cannot read " + adir + ": " + strerror(errno);
        return nullptr;
    }
    while (struct dirent *e = readdir(d)) {
        std::string file = e->d_name;
        const std::string suffix = ".pub";
        // The size test skips a file named just ".pub", which would give an empty cluster name,
        // and keeps the subtraction from wrapping. "north.pub" is 9 long, so its first 5
        // characters, "north", become the name.
        if (file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        EVP_PKEY *k = read_public_key(adir + "/" + file);
        if (k == nullptr) {
            dprintfx(D_ALWAYS, "%s: The authorised key %s/%s is not a public key; ignored.\n",
                     dprintf_command(), adir.c_str(), file.c_str());
            ERR_clear_error();
            continue;
        }
        keys->_authorised.emplace_back(file.substr(0, file.size() - suffix.size()), k);
    }
    closedir(d);
    return keys;
}

ClusterKeys::~ClusterKeys() {
    for (auto &a : _authorised) EVP_PKEY_free(a.second);
    if (_ctx != nullptr) SSL_CTX_free(_ctx);
}

// Compares the public key itself, so a peer may renew its certificate as long as it keeps the key.
// The first match wins, in the order readdir gave the files; an empty result means no match.
std::string ClusterKeys::authorisedCluster(EVP_PKEY *key) const {
    for (const auto &a : _authorised)
        if (EVP_PKEY_eq(a.second, key) == 1) return a.first;
    return std::string();
}

std::vector<std::string> ClusterKeys::authorisedClusters() const {
    std::vector<std::string> out;
    for (const auto &a : _authorised) out.push_back(a.first);
    return out;
}

// ---- ClusterLinkDesc

ClusterLinkDesc::ClusterLinkDesc(int fd, SSL *ssl, std::string peerCluster)
    : FileDesc(fd), _ssl(ssl), _peer(std::move(peerCluster)) {}

ClusterLinkDesc::~ClusterLinkDesc() {
    if (_ssl != nullptr) {
        // Closes the TLS session only if endConnection has not done so already. The one-second
        // limit keeps the destructor from hanging on a peer that does not read.
        if (fd() >= 0 && !_ended) {
            set_socket_timeout(fd(), 1000);
            SSL_shutdown(_ssl);
        }
        SSL_free(_ssl);
    }
}

int ClusterLinkDesc::endConnection() {
    if (fd() < 0) return -1;
    if (_ssl != nullptr && !_ended) {
        _ended = true;
        set_socket_timeout(fd(), 1000);
        // The socket now has the one-second limit, so the remembered value is stale; resetting it
        // makes the next read set its own timeout again.
        _applied_timeout = -2;
        SSL_shutdown(_ssl);
        ERR_clear_error();
    }
    return FileDesc::endConnection();
}

void ClusterLinkDesc::apply_timeout() {
    if (_applied_timeout == timeout()) return;
    _applied_timeout = timeout();
    set_socket_timeout(fd(), timeout());
}

ssize_t ClusterLinkDesc::read(void *buf, size_t len) {
    if (fd() < 0) {
        errno = EBADF;
        return -1;
    }
    // The wait for a peer's answer gives the process-wide control up, as
    // on the queues inside the cluster: the answer may take a while, and
    // the peer may need this process's control to give it. Only data
    // already decrypted is an answer that has come: bytes waiting on the
    // socket may be records of the link's own (the session tickets that
    // follow the peer's handshake), after which the read would wait for
    // the answer with the control held.
    bool awaited = _written;
    // Cleared by the first read after a write, so further reads of the same answer keep the
    // control.
    _written = false;
    if (awaited && Thread::hasControl() && SSL_pending(_ssl) == 0) {
        ssize_t n;
        int err;
        {
            ControlGiveUp unheld;
            n = read_now(buf, len);
            // Saved because taking the control back at the end of this block may change errno,
            // which the caller reads after -1.
            err = errno;
        }
        errno = err;
        return n;
    }
    return read_now(buf, len);
}

ssize_t ClusterLinkDesc::read_now(void *buf, size_t len) {
    apply_timeout();
    for (;;) {
        size_t n = 0;
        int rc = SSL_read_ex(_ssl, buf, len, &n);
        if (rc == 1) return ssize_t(n);
        int e = SSL_get_error(_ssl, rc);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // Only a wait that ran out of time comes back so.
            if (errno != EAGAIN && errno != EWOULDBLOCK) continue;
            errno = ETIMEDOUT;
            return -1;
        }
        if (e == SSL_ERROR_SYSCALL && errno == 0) {
            // The peer went away without closing the link (it died, or
            // the path to it was cut): not the end of data its close is.
            dprintfx(D_STREAM, "%s: The link to cluster %s ended without being closed.\n",
                     dprintf_command(), _peer.c_str());
            ERR_clear_error();
            errno = ECONNRESET;
            return -1;
        }
        if (e != SSL_ERROR_SYSCALL) {
            dprintfx(D_STREAM, "%s: The link to cluster %s failed: %s\n", dprintf_command(),
                     _peer.c_str(), ssl_errors().c_str());
            errno = EPROTO;
        }
        ERR_clear_error();
        return -1;
    }
}

// All or nothing to the caller: it returns len once OpenSSL has taken every byte, or -1 even if
// part has gone out, so a failed write cannot be resumed from a known point. A zero len returns 0
// and still marks the next read as awaiting an answer.
ssize_t ClusterLinkDesc::write(const void *buf, size_t len) {
    if (fd() < 0) {
        errno = EBADF;
        return -1;
    }
    _written = true;
    apply_timeout();
    const char *p = static_cast<const char *>(buf);
    size_t left = len;
    while (left > 0) {
        size_t n = 0;
        int rc = SSL_write_ex(_ssl, p, left, &n);
        if (rc == 1) {
            p += n;
            left -= n;
            continue;
        }
        int e = SSL_get_error(_ssl, rc);
        // Goes round again with p and left unchanged, as OpenSSL expects the same data when a
        // write is retried.
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && errno != EAGAIN &&
            errno != EWOULDBLOCK)
            continue;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            errno = ETIMEDOUT;
        else if (e != SSL_ERROR_SYSCALL)
            errno = EPROTO;
        ERR_clear_error();
        return -1;
    }
    return ssize_t(len);
}

// ---- the handshakes

ClusterLinkDesc *ClusterLink::connect(int fd, const ClusterKeys &keys, const std::string &cluster,
                                      int timeoutMs, std::string &why) {
    SSL *ssl = new_session(keys, fd, timeoutMs);
    if (ssl == nullptr) return failed(ssl, fd, why, "cannot start TLS: " + ssl_errors());
    if (SSL_connect(ssl) != 1) return failed(ssl, fd, why, "the handshake failed: " + ssl_errors());
    std::string peer = proven_peer(ssl, keys, why);
    if (peer.empty()) return failed(ssl, fd, why, why);
    // Being authorised is not enough: a peer whose key is filed as south.pub is refused when the
    // caller asked for north.
    if (peer != cluster)
        return failed(ssl, fd, why,
                      "the peer proved to be cluster " + peer + ", not cluster " + cluster);
    return new ClusterLinkDesc(fd, ssl, peer);
}

ClusterLinkDesc *ClusterLink::accept(int fd, const ClusterKeys &keys, Service service,
                                     const struct sockaddr *from, int timeoutMs, std::string &why) {
    SSL *ssl = new_session(keys, fd, timeoutMs);
    if (ssl == nullptr) return failed(ssl, fd, why, "cannot start TLS: " + ssl_errors());
    if (SSL_accept(ssl) != 1) return failed(ssl, fd, why, "the handshake failed: " + ssl_errors());
    std::string peer = proven_peer(ssl, keys, why);
    if (peer.empty()) return failed(ssl, fd, why, why);
    bool ok;
    {
        RefHolder<MzMCluster> c = RefHolder<MzMCluster>::adopt(
            MzMCluster::find_cluster(peer.c_str()), __PRETTY_FUNCTION__);
        if (!c) return failed(ssl, fd, why, "no cluster stanza names cluster " + peer);
        // The key has already named the cluster; the address is a second condition on top of it.
        // The cluster's cm_hosts are accepted for each service, while its inbound and outbound
        // hosts count only for a schedd link.
        ok = host_in(c->cm_hosts, from);
        if (!ok && service == SCHEDD_LINK)
            ok = host_in(c->inbound_hosts, from) || host_in(c->outbound_hosts, from);
    }
    if (!ok)
        return failed(ssl, fd, why,
                      "the connection does not come from a configured host of cluster " + peer);
    return new ClusterLinkDesc(fd, ssl, peer);
}

// The cast gives null for another kind of descriptor or for none, so an empty name means the
// stream is not an authenticated cluster link.
std::string ClusterLink::peerCluster(MzStream &stream) {
    auto *link = dynamic_cast<ClusterLinkDesc *>(stream.fileDesc());
    return link != nullptr ? link->peerCluster() : std::string();
}
