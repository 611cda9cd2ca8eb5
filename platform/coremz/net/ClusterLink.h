// Authenticated links between clusters: mutual TLS over a stream socket
// with each cluster's key material as the cluster-authorisation call makes
// it (coremz/api/MzClusterAuth.h): cluster_cert.pem and cluster_key.pem
// name this cluster, and authorized_keys/NAME.pub holds the public key of
// the peer cluster NAME.
//
// Inside a cluster the daemons prove who they are with MUNGE; between
// clusters MUNGE keys differ, and the link's verified peer takes its
// place. A peer is cluster X only when
//   - the key of the certificate it presented in the handshake (and whose
//     private key it proved to hold) is the one in authorized_keys/X.pub,
//   - a cluster stanza of the configuration names X, and
//   - the connection comes from one of X's configured hosts for the
//     service it reached (central managers for negotiator links; inbound,
//     outbound or central-manager hosts for schedd links).
// The certificates are self-signed: trust comes from the authorised keys,
// not from an issuer, and the certificate's subject proves nothing.
// Nothing a peer sends over the link names its cluster; handlers take it
// from the link (peerCluster).
#ifndef COREMZ_CLUSTERLINK_H
#define COREMZ_CLUSTERLINK_H

#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coremz/runtime/FileDesc.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;

class MzStream;

// One cluster's key material, loaded once and shared by its links.
class ClusterKeys {
  public:
    // Loads the key material in dir (MIROZ_BASE/security for a daemon);
    // null with the reason in why when a file is missing or unusable.
    // cipherList, when not empty, restricts the TLS 1.2 ciphers.
    static std::shared_ptr<ClusterKeys> load(const std::string &dir, std::string &why,
                                             const std::string &cipherList = std::string());
    ~ClusterKeys();
    ClusterKeys(const ClusterKeys &) = delete;
    ClusterKeys &operator=(const ClusterKeys &) = delete;

    SSL_CTX *context() const { return _ctx; }
    // The cluster whose authorised key is key, or "" when none is.
    std::string authorisedCluster(EVP_PKEY *key) const;
    // The names of the authorised clusters.
    std::vector<std::string> authorisedClusters() const;

  private:
    ClusterKeys() {}
    SSL_CTX *_ctx = nullptr;
    std::vector<std::pair<std::string, EVP_PKEY *>> _authorised;
};

// A stream descriptor whose bytes travel over a link that has been
// authenticated; the peer's cluster is the one the link proved.
class ClusterLinkDesc : public FileDesc {
  public:
    ClusterLinkDesc(int fd, SSL *ssl, std::string peerCluster);
    ~ClusterLinkDesc() override;

    // 0 (the end of the data) only when the peer closed the link; one
    // that went away without closing it gives -1 (ECONNRESET).
    ssize_t read(void *buf, size_t len) override;
    ssize_t write(const void *buf, size_t len) override;
    // Tells the peer the link closes (its reads meet the end of the data,
    // as they do for no other failure of a link), then shuts the socket.
    int endConnection() override;
    const std::string &peerCluster() const { return _peer; }

  private:
    // Bounds the socket's waits by the descriptor's time-out.
    void apply_timeout();
    ssize_t read_now(void *buf, size_t len);

    SSL *_ssl;
    std::string _peer;
    int _applied_timeout = -2;
    bool _written = false;  // written since the last read
    bool _ended = false;    // the peer was told the link closes
};

namespace ClusterLink {

// Which configured hosts of the peer cluster may open a link.
enum Service { NEGOTIATOR_LINK, SCHEDD_LINK };

// Client side: the handshake over the connected socket fd (taken over:
// closed on failure) with a peer that must prove to be cluster cluster.
// Null with the reason in why on failure.
ClusterLinkDesc *connect(int fd, const ClusterKeys &keys, const std::string &cluster, int timeoutMs,
                         std::string &why);

// Server side: the handshake over an accepted socket fd (taken over) from
// address from (null: this machine); the peer must hold an authorised key
// of a configured cluster and connect from one of its hosts for service.
ClusterLinkDesc *accept(int fd, const ClusterKeys &keys, Service service,
                        const struct sockaddr *from, int timeoutMs, std::string &why);

// The peer cluster the stream's link proved, "" when the stream is not on
// an authenticated link.
std::string peerCluster(MzStream &stream);

}  // namespace ClusterLink

#endif
