// One credential of each content for the jobs a daemon holds: the jobs of a
// user mostly carry the same one, and a job that arrives with a credential
// held already takes that one instead of keeping its own copy.
//
// A shared credential is marked (Credential::shared) and never changed in
// place: a job that reads a credential into itself or changes its own first
// takes a copy of its own (Job::decode, Job::credentialToChange).
#ifndef COREMZ_SHAREDCREDENTIALS_H
#define COREMZ_SHAREDCREDENTIALS_H

#include <map>
#include <mutex>
#include <string>

#include "coremz/model/Credential.h"

class Job;

class SharedCredentials {
  public:
    SharedCredentials() = default;
    // Releases the table's references.
    ~SharedCredentials();
    SharedCredentials(const SharedCredentials &) = delete;
    SharedCredentials &operator=(const SharedCredentials &) = delete;

    // The held credential of c's content, or c itself, now held (marked
    // shared) when none was; null for null. A credential carrying more than
    // its routed fields (a token or an environment) stands for no other and
    // is given back as it is, unmarked. The table keeps one reference on
    // each credential it holds until it ends.
    Credential *share(Credential *c);
    // The job's credential replaced by the held one of its content.
    void shareInto(Job &job);
    // The count of distinct credentials held.
    size_t size() const;

  private:
    mutable std::mutex _lock;  // a leaf: nothing is taken under it
    std::map<std::string, Credential *> _held;
};

#endif
