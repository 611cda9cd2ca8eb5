// The schedd's step class. Every step the core library creates in the
// schedd is a QdStep, through Step::_allocFcn.
//
// It adds the step's scale-across timer, the count of machines whose
// startd update after a spool move is outstanding, and the checkpoint and
// vacate marks; its encode appends the schedd's items to the core step's
// by the stream's route flag.
#ifndef SCHEDD_QDSTEP_H
#define SCHEDD_QDSTEP_H

#include <cstdint>

#include "coremz/Step.h"
#include "coremz/string.h"
#include "util/SimpleVector.h"

class Timer;

class QdStep : public Step {
public:
    // Route flags that select the schedd's forms.
    static constexpr uint32_t FULL_FORM_ROUTE_FLAG = 0x26000000;
    static constexpr uint32_t RESEND_ALL_ROUTE_FLAG = 0x23000019;
    static constexpr uint32_t JOB_QUERY_ROUTE_FLAG = 0x2100001f;

    // A network of the step with its virtual addresses.
    struct VipNetwork {
        VipNetwork() : addresses(0, 5) {}
        string network;
        SimpleVector<string> addresses;
    };

    QdStep();
    ~QdStep() override;

    // The allocation hook installed as Step::_allocFcn.
    static Step *createQdStep();

    // The core step's items, then the schedd's for the route flag. 0 when
    // the core step's items could not be written.
    int encode(MzStream &s) override;
    int decode(MZ_Specification specno, MzStream &s) override;

    int moveSpoolMachineCount() const { return _movespool_machine_count; }
    void incrementMoveSpoolMachineCount();
    void decrementMoveSpoolMachineCount();

    // The scale-across timer (owned; cancelled and freed with the step).
    Timer *scaleAcrossTimer() const { return _scale_across_timer; }
    void scaleAcrossTimer(Timer *t);

    // Set by the checkpoint order handler for an order of kind 5, cleared
    // when the step is vacated.
    unsigned char ckptOrderFlag = 0;
    // Set once a checkpoint abort order is queued to the step's startd.
    unsigned char ckptAbortFlag = 0;
    // Set when the schedd vacates the step; sent with the step's status.
    unsigned char vacateFlag = 0;

private:
    Timer *_scale_across_timer = nullptr;
    int _movespool_machine_count = 0;
};

#endif
