// The negotiator's fair-share usage: the per-share figures of the cluster
// (cmFairShare), its record of one user's or group's usage summed over the
// schedds that reported it (cmFairShareData), and the table of those
// records with the schedds that contributed (cmFairShareHashtable), which
// also writes and reads the fair-share save file.
//
// Save file: a text file of lines, each scrambled byte by byte (every byte
// before the newline raised by SCRAMBLE_OFFSET modulo 256). Line 1 is the
// save time in seconds since the epoch; then one line per record: name,
// blank, type (0 user, 1 group), blank, CPU seconds, blank, Zorbane c-node
// seconds. Every restored record takes the save time as its time stamp.
#ifndef CM_CMFAIRSHARE_H
#define CM_CMFAIRSHARE_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "coremz/model/FairShareData.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "util/Hashtable.h"

class cmMachine;

class cmFairShare {
  public:
    // Processors and Zorbane compute nodes counted for fair share; CPU and
    // c-node seconds one share stands for (DBL_MAX while there are no
    // shares). Written on several threads.
    static std::atomic<int> number_of_processors;
    static std::atomic<int> number_of_ZB_cnodes;
    static std::atomic<double> cpu_per_share;
    static std::atomic<double> cnode_seconds_per_share;

    // Recompute one figure from the counts, FAIR_SHARE_INTERVAL and
    // FAIR_SHARE_TOTAL_SHARES; a change is logged under caller.
    static void calculateCpuPerShare(const char *caller);
    static void calculateCnodeSecondsPerShare(const char *caller);
    // Adds a machine's processors (recomputing the figure when fair share
    // is on).
    static void addProcessors(int count, const string &machine, const char *caller);
    static void setNumberOfZbCnodes(int count, const char *caller);
    // Both figures and the configuration, logged under caller.
    static void recompute(const char *caller);
};

class cmFairShareData : public FairShareData {
  public:
    // A copy of data whose contributions already hold data under the
    // schedd's name.
    cmFairShareData(const string &schedd, FairShareData *data);
    ~cmFairShareData() override;
    cmFairShareData(const cmFairShareData &) = delete;
    cmFairShareData &operator=(const cmFairShareData &) = delete;

    int calculate_used_shares();
    // update(t), then calculate_used_shares.
    int update_shares(int64_t t);
    // Replaces the schedd's contribution with data (unless data is older
    // than it) and keeps the sums; under the record's lock.
    void updateExistingRecord(const string &schedd, FairShareData *data, const char *caller);
    // The two usage lines with the used shares.
    void printShares(const char *caller) const;

    void lock_write(const char *caller);
    void unlock(const char *caller);

    FairShareHashtable *scheddContributions = nullptr;  // owned
    int used_shares = 0;
    int used_zb_shares = 0;

  private:
    Semaphore _record_lock{1, 0, 0};
};

class cmFairShareHashtable : public FairShareHashtable {
  public:
    enum { SCRAMBLE_OFFSET = 0x5a };

    explicit cmFairShareHashtable(const char *name);

    // Brings every record and its contributions to now.
    void update_ALL(const char *caller);
    // The used shares of a key ("USER_x", "GROUP_y") and in used_zb its
    // Zorbane shares; 0 and 0 for an unknown key.
    int get_used_shares(const string &key, int &used_zb);
    // Merges a schedd's table into the records (received stays the
    // caller's; its records are shared by reference).
    void receiveNewData(const string &schedd, FairShareHashtable *received, const char *caller);
    // One record of a received table; the caller holds the write lock.
    void updateOneRecord(const string &schedd, FairShareData *data, const char *caller);
    // The contributing schedds: those whose schedd is up into up (each with
    // a reference for the caller), the others' names into down; a name
    // without a machine goes nowhere. The number of names in down.
    int checkSchedds(std::vector<cmMachine *> &up, std::vector<string> &down);
    // The schedds that contributed, in the table's order, under its lock.
    std::vector<string> contributingSchedds();
    // Forgets the contributing schedds for which keep is false.
    void retainSchedds(const std::function<bool(const string &)> &keep);
    // Empties the records under the write lock.
    void clearRecords(const char *caller);

    // The query data of the listed users and groups, or of every record.
    // Allocated shares come from the user's or group's record, or, for a
    // name without a record, from its stanza (else the "default" one); no
    // record is made. The number of entries.
    int getQueryData(Vector<string> &users, Vector<string> &groups, Vector<string> &names,
                     Vector<int> &types, Vector<int> &allocated, Vector<int> &used,
                     Vector<int> &used_zb);
    int getQueryData(Vector<string> &names, Vector<int> &types, Vector<int> &allocated,
                     Vector<int> &used, Vector<int> &used_zb);

    // 0 on success; -1 for a null file; else the errno after the final
    // flush, or EIO for a short write.
    int saveToFile(FILE *file);
    // A new table (the caller's) named name with the file's records, or
    // null when the file is not a whole, well-formed save file.
    static FairShareHashtable *restoreFromFile(FILE *file, const string &name);

    // schedd host name -> time of its last merged data.
    Hashtable<string, int> contributing_schedds{19, 0.75f};

  private:
    // Brings a record up to date and reads both counts (its lock held).
    static int current_shares(cmFairShareData *record, int &used_zb);
    static int allocated_shares(int type, const string &name);
};

#endif
