// The schedd's fair-share usage to the central manager (code 153): the
// name of a usage table, its records, and the central manager's answer,
// its fair-share interval (0: fair share is off there). The answer is
// acted on when the transfer is destroyed, so a transfer that never got
// one counts as failed.
#ifndef SCHEDD_SCHEDDFAIRSHARE_H
#define SCHEDD_SCHEDDFAIRSHARE_H

#include <atomic>

#include "coremz/net/OutboundTransAction.h"

class FairShareHashtable;

class SendFairShareDataOutboundTransaction : public OutboundTransAction {
  public:
    // table: the schedd's own table (owned false) or a step's usage table
    // (owned true: deleted with the transfer). answer starts as given
    // (-1: none yet).
    SendFairShareDataOutboundTransaction(FairShareHashtable *table, int answer, bool owned = false);
    ~SendFairShareDataOutboundTransaction() override;
    void do_command() override;

    int answer() const { return _answer; }

    // Transfers that exist.
    static std::atomic<int> cur_total_transactions;

  private:
    FairShareHashtable *_table;
    int _answer;
    bool _owned;
    // The schedd's table was marked to be sent when a try began: the mark
    // is taken off then (under the control) and put back unless the
    // central manager took the data, so that usage added while the answer
    // is awaited keeps its mark.
    bool _unmarked = false;
};

#endif
