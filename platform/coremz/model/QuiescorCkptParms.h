// The checkpoint order a startd gives its master for a step checkpointed
// with the Quiescor product (code 94): the CkptParms fields, then the
// machine whose startd gets the reports, the product's job id, the
// checkpoint directory, whether an abort is for the soft checkpoint limit,
// and the step owner's credential (the user the tool runs as).
//
// On the wire: the CkptParms fields, the machine, the job id, the
// directory, the soft-limit flag as an int, the credential (a routed
// element).
#ifndef COREMZ_QUIESCORCKPTPARMS_H
#define COREMZ_QUIESCORCKPTPARMS_H

#include "coremz/model/CkptParms.h"
#include "coremz/model/Credential.h"

class QuiescorCkptParms : public CkptParms {
  public:
    QuiescorCkptParms();
    ~QuiescorCkptParms() override;
    QuiescorCkptParms(const QuiescorCkptParms &) = delete;
    QuiescorCkptParms &operator=(const QuiescorCkptParms &) = delete;
    int route(MzStream &s) override;

    string requesting_machine;
    string quiescor_job_id;
    string ckpt_dir;
    int soft_limit = 0;
    // Never null; counted.
    Credential *credential;
};

#endif
