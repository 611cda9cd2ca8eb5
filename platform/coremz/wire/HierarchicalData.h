// The payload base of a fan-out message (HierarchicalCommunique, net): a
// routable object that a daemon hands to the message with its list of
// destinations, and that each destination delivers.
//
// A payload carries, besides its own fields, the list of the destinations
// that could not be served (each with an error code). The list is not part
// of the payload's routed form: the failure report carries it beside the
// payload, and the receiver of the report rebuilds the payload, sets the
// list and calls reportFailure.
//
// Error-code bits:
//   0x1  the destination refused the message (a bad or unauthorised one)
//   0x2  the destination could not deliver the payload
//   0x4  the destination could not be named (no address)
//   0x8  the destination could not be reached
//   0x20 the payload is only to release what the sender holds for that
//        destination (nothing failed that needs more than that)
#ifndef COREMZ_HIERARCHICALDATA_H
#define COREMZ_HIERARCHICALDATA_H

#include <mutex>
#include <vector>

#include "coremz/wire/Context.h"
#include "coremz/runtime/string.h"

class HierarchicalCommunique;

class HierarchicalData : public Context {
  public:
    enum ErrorBits {
        HIC_REFUSED = 0x1,
        HIC_DELIVERY_FAILED = 0x2,
        HIC_NO_ADDRESS = 0x4,
        HIC_UNREACHABLE = 0x8,
        HIC_RELEASE_ONLY = 0x20
    };

    HierarchicalData() {}
    ~HierarchicalData() override;

    void to_string(string &out) override { out = type_name(); }

    // The failed destinations of the report being handled.
    int failedCount();
    // The index-th failed destination (from 0): 1 with its name and code,
    // 0 past the end.
    int getErrorMachine(int index, string &name, int &code);
    void addErrorMachine(const string &name, int code);
    void clearErrorMachines();
    // The text of an error code (its bits, joined by ", ").
    static void hicErrorString(int code, string &text);

    // Sets the list of failed destinations and runs reportFailure with it;
    // reports on one payload run one at a time.
    void reportFailures(const std::vector<std::pair<string, int> > &failed);

    // What the payload does when destinations failed (the list above).
    virtual void reportFailure() {}
    // Delivers the payload at a destination of message; 0, or the error
    // bits of the failure (reported back to the originator).
    virtual int deliver(HierarchicalCommunique &) { return 0; }
    // Called when the message lets the payload go.
    virtual void destroy() {}

  private:
    std::mutex _report_mutex;
    std::mutex _list_mutex;
    std::vector<std::pair<string, int> > _failed;
};

#endif
