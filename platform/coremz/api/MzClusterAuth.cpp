/*
 * Creates an RSA key pair and a self-signed certificate and stores them, with a directory for
 * authorized keys, in "security" under MIROZ_BASE. mz_cluster_auth checks the request and takes
 * the base directory and the certificate's name from the configuration; mz_cluster_auth_in does
 * the work on disk. Key and certificate are complete in memory before the first file is opened,
 * and finished files are recorded so that a later failure can unlink them. Results leave through
 * fail, including success, which uses code 0 and an information message.
 */
#include "coremz/api/MzClusterAuth.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "coremz/api/ApiClient.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

using mzapi::fail;

const int KEY_BITS = 3072;
// Ten years of 365 days; self_signed turns this into 315360000 seconds.
const long CERT_DAYS = 3650;

// A file created exclusively with mode (never through a symbolic link) and
// written with write(bio); false with errno set when either fails.
bool write_new(const std::string &path, mode_t mode, const std::function<int(BIO *)> &write) {
    // O_CREAT with O_EXCL fails when the name exists, so a file that appears after the lstat
    // checks in mz_cluster_auth_in is still not overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The umask may have narrowed the mode asked for.
    if (fchmod(fd, mode) != 0) {
        // close may change errno, and the caller reports the fchmod error.
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    // BIO_NOCLOSE leaves the descriptor open after BIO_free, so that fsync and close can still run
    // and have their results checked.
    BIO *bio = BIO_new_fd(fd, BIO_NOCLOSE);
    bool ok = bio != nullptr && write(bio) == 1 && BIO_flush(bio) == 1;
    BIO_free(bio);
    // fsync stands on the left so that it runs even when the write has failed.
    ok = fsync(fd) == 0 && ok;
    if (close(fd) != 0) ok = false;
    // A failing OpenSSL call need not set errno; EIO then gives the caller something to print.
    if (!ok && errno == 0) errno = EIO;
    return ok;
}

// A certificate for key, signed with it, naming subject.
X509 *self_signed(EVP_PKEY *key, const std::string &subject) {
    X509 *cert = X509_new();
    if (cert == nullptr) return nullptr;
    unsigned char serial[16];
    // X.509 counts versions from zero, so 2 means version 3.
    bool ok = X509_set_version(cert, 2) == 1 && RAND_bytes(serial, sizeof serial) == 1;
    if (ok) {
        // With the top bit clear the number also needs no leading zero byte when encoded, so it
        // stays within 16 bytes.
        serial[0] &= 0x7f;  // a positive serial number
        BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
        BN_free(bn);
    }
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), CERT_DAYS * 24 * 3600) != nullptr &&
         X509_set_pubkey(cert, key) == 1;
    X509_NAME *name = X509_get_subject_name(cert);
    // name points into cert, so it is edited in place and must not be freed. Using it as the
    // issuer as well is what makes the certificate self-issued. Signing comes last because the
    // signature covers every field set before it.
    ok = ok && name != nullptr &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>("Mirozen"), -1, -1,
                                    0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(subject.c_str()), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// lstat does not follow links, so a symbolic link to a directory gives false.
bool is_directory(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int mz_cluster_auth_in(const std::string &dir, const std::string &subject, MzError **err) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    const std::string private_key = dir + "/cluster_key.pem", public_key = dir + "/cluster_key.pub",
                      certificate = dir + "/cluster_cert.pem",
                      authorized = dir + "/authorized_keys";
    // The error number is an argument so that errno is taken at the call, before building the
    // message can change it.
    auto failed = [&](const std::string &what, int e) {
        return fail(
            err, -10,
            new MzError(0, MzError::ERROR, nullptr, 54, 13, "%1$s: Cannot create %2$s: %3$s.\n",
                        cmd, what.c_str(), strerror(e)));
    };
    // An existing directory is accepted; the next check turns away a file or link of the same
    // name.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(dir, errno);
    if (!is_directory(dir)) return failed(dir, ENOTDIR);
    struct stat st;
    // One existing file out of the three is enough to refuse. lstat also finds a dangling link.
    // authorized_keys is not in the list, since an existing one may stay.
    for (const std::string *p : {&private_key, &public_key, &certificate})
        if (lstat(p->c_str(), &st) == 0)
            return fail(err, -9,
                        new MzError(0, MzError::ERROR, nullptr, 54, 12,
                                    "%1$s: The key material exists already (%2$s); it is not "
                                    "replaced.\n",
                                    cmd, p->c_str()));

    EVP_PKEY *key = EVP_RSA_gen(KEY_BITS);
    // EINVAL only supplies a text for strerror, as OpenSSL keeps its errors apart from errno.
    if (key == nullptr) return failed("the key pair", EINVAL);
    X509 *cert = self_signed(key, subject);
    if (cert == nullptr) {
        EVP_PKEY_free(key);
        return failed("the certificate", EINVAL);
    }
    std::vector<std::string> made;
    int rc = 0;
    std::string what;
    // Each file is tried only after the previous one succeeded, so what names the first failure
    // and stays empty on success. The private key is written without a passphrase, which makes
    // mode 0600 its protection.
    if (!write_new(private_key, 0600, [&](BIO *b) {
            return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        })) {
        what = private_key;
    } else {
        made.push_back(private_key);
        if (!write_new(public_key, 0644, [&](BIO *b) { return PEM_write_bio_PUBKEY(b, key); })) {
            what = public_key;
        } else {
            made.push_back(public_key);
            if (!write_new(certificate, 0644, [&](BIO *b) { return PEM_write_bio_X509(b, cert); }))
                what = certificate;
            else
                made.push_back(certificate);
        }
    }
    // Saved before the frees, which may change errno; it is used only when what is set.
    int e = errno;
    EVP_PKEY_free(key);
    X509_free(cert);
    if (what.empty()) {
        // An existing directory is kept along with the keys in it. Something else under that name
        // is reported as ENOTDIR rather than as EEXIST.
        if (mkdir(authorized.c_str(), 0700) != 0 &&
            !(errno == EEXIST && is_directory(authorized))) {
            e = errno == EEXIST ? ENOTDIR : errno;
            what = authorized;
        }
    }
    if (!what.empty()) {
        // Leave no half of the key material behind.
        for (const std::string &p : made) unlink(p.c_str());
        rc = failed(what, e);
        return rc;
    }
    return fail(err, 0,
                new MzError(0, MzError::INFORMATION, nullptr, 54, 14,
                            "%1$s: Created the private key %2$s, the public key %3$s, the "
                            "certificate %4$s and the directory for authorized keys %5$s.\n",
                            cmd, private_key.c_str(), public_key.c_str(), certificate.c_str(),
                            authorized.c_str()));
}

int mz_cluster_auth(int version, MzError **err, MzClusterAuthRecord **records) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    // records is an array of pointers, of which only the first is read.
    MzClusterAuthRecord *r = records != nullptr ? records[0] : nullptr;
    if (version != 340 || r == nullptr || r->operation != MZ_CLUSTER_AUTH_CREATE_KEYS)
        return fail(err, -1,
                    new MzError(0, MzError::ERROR, nullptr, 54, 15,
                                "%1$s: The cluster-authorisation call was given no known "
                                "operation.\n",
                                cmd));
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) return fail(err, -2, no_config);
    MzConfig *config = MzNetProcess::theConfig;
    string base = config != nullptr ? config->param_string("MIROZ_BASE") : string();
    // base is also empty when config is null, so config can be used below without another test.
    if (base.empty())
        return fail(err, -2,
                    new MzError(0, MzError::ERROR, nullptr, 54, 16,
                                "%1$s: The configuration names no MIROZ_BASE directory.\n", cmd));
    std::string subject;
    {
        RefHolder<MzCluster> local =
            RefHolder<MzCluster>::adopt(config->this_cluster(), __PRETTY_FUNCTION__);
        // Falls back to the host name when the cluster is unknown or has no name.
        subject = local && !local->name.empty() ? local->name.data() : process->hostName().data();
    }
    return mz_cluster_auth_in(std::string(base.data()) + "/security", subject, err);
}
