// The cluster-authorisation call: creates the key material with which this
// cluster authenticates itself to other clusters, in the directory
// "security" under MIROZ_BASE:
//   cluster_key.pem    the private key (mode 0600),
//   cluster_key.pub    its public key (0644),
//   cluster_cert.pem   a certificate for the public key, signed with the
//                      private key (0644),
//   authorized_keys/   the directory for the public keys of the clusters
//                      this one accepts (0700).
// Every file is created exclusively: key material that is there already is
// never replaced. The private key is written only to its file, never shown.
#ifndef COREMZ_MZCLUSTERAUTH_H
#define COREMZ_MZCLUSTERAUTH_H

#include <string>

class MzError;

enum MzClusterAuthOperation { MZ_CLUSTER_AUTH_CREATE_KEYS = 0 };

struct MzClusterAuthRecord {
    int operation;  // MZ_CLUSTER_AUTH_CREATE_KEYS
};

// 0 when the key material was made (the paths in *err as a note, severity
// information); otherwise non-zero with the reason in *err (the caller
// deletes it): -1 a bad version, record or operation, -2 no configuration,
// -9 the key material exists already, -10 a file or the keys could not be
// made (whatever this call had made is removed again).
int mz_cluster_auth(int version, MzError **err, MzClusterAuthRecord **records);

// The same in directory dir (made with mode 0700 when missing), for the
// call above and its tests; subject names the certificate's owner.
int mz_cluster_auth_in(const std::string &dir, const std::string &subject, MzError **err);

#endif
