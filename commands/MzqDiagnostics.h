// Why a step does not run: the diagnoses mzq -s prints for each step, from
// the reasons the central manager put on the step (its flag word) and what
// the step itself says (its dependency, the steps it waits to preempt, the
// start date it is deferred to).
//
// Reason bits of the step's flag word: Not Queued — 0x02000000 the schedd
// of the scheduling machine is down, 0x40000000 an unresolved dependency,
// 0x20 / 0x40 / 0x80 the owner / group / owner-in-class queue limit,
// 0x20000000 the owner or group job limit; Idle — 0x80000000
// max_jobs_scheduled, 0x04000000 / 0x08000000 / 0x10000000 the class /
// owner / group running-job limit, 0x2000 the owner's running steps in the
// class, 0x400 / 0x100 / 0x200 / 0x800 the class / owner / group /
// owner-in-class running-task limit; any state — 0x8000 held for missing
// consumable resources under ENFORCE_RESOURCE_SUBMISSION.
#ifndef COMMANDS_MZQDIAGNOSTICS_H
#define COMMANDS_MZQDIAGNOSTICS_H

#include <string>

class Step;
struct MzqStepRec;

// The central manager's reason for an Idle or Not Queued step, one
// message ending in a line end; "\n" when there is none.
std::string GetNegotiatorMessage(Step *step);

// The state line, then the reason or the steps waited for: -1 for a null
// record, 0 when there was nothing to report, 1 otherwise.
int NegotiatorFlagCheck(const MzqStepRec *rec);

// A Deferred step: the state line and until when it is held.
void ShowDeferredDiag(const MzqStepRec *rec);
// A step in a state that is not analysed: the state line and why not.
void ShowNonWaitingDiag(const MzqStepRec *rec);
// 1 after the explanation of a hold for missing consumable resources; 0
// when the step is not held for that reason.
int PrintConsResModifyHold(const MzqStepRec *rec);
// The evaluation banner of a step.
void Print_MZQDS_SimpleBanner(const MzqStepRec *rec);

#endif
