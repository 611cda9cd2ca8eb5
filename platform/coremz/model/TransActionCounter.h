// Per-machine statistics of connections and transactions.
#ifndef COREMZ_TRANSACTIONCOUNTER_H
#define COREMZ_TRANSACTIONCOUNTER_H

#include <atomic>

class TransActionCounter {
  public:
    // The count types.
    enum {
        TOTAL_CONNECTIONS = 0,
        FAILED_CONNECTIONS = 1,
        TOTAL_IN = 2,
        FAILED_IN = 3,
        TOTAL_OUT = 4,
        FAILED_OUT = 5,
        COUNT_TYPES = 6
    };

    TransActionCounter();
    TransActionCounter(const TransActionCounter &other);
    TransActionCounter &operator=(const TransActionCounter &other);

    // Adds one to a count; a count type outside 0-5 is an internal error.
    void incrData(int countType);
    // Adds every count of other to this counter.
    void accumData(const TransActionCounter &other);
    void accumData(const TransActionCounter *other) {
        if (other) accumData(*other);
    }
    // The value of a count (0 for a type outside 0-5).
    int getData(int countType) const;
    void reset();

  private:
    std::atomic<int> _counts[COUNT_TYPES];
};

#endif
