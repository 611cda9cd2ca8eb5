// Fair share for the commands: the query (mz_query(FAIRSHARE), code 154 to
// the central manager) and the order (mz_fair_share, code 155). The central
// manager answers administrators only, judged from the connection's MUNGE
// identity, and keeps its save files in the directory its configuration
// names (FAIR_SHARE_SAVEDIR): a file elsewhere is refused there.
//
// The query's one object (mz_get_data): 4900 the central manager's time
// (64-bit), 4901 FAIR_SHARE_TOTAL_SHARES, 4902 FAIR_SHARE_INTERVAL in
// hours, 4903 the number of entries n, then arrays of n: 4904 names
// (char***), 4905 types (0 user, else group), 4906 allocated shares, 4907
// used shares, 4908 used Zorbane shares (int** each). The central
// manager's refusals come back in err: -39 not the BACKFILL scheduler, -40
// fair share not enabled, -41 not an administrator.
#ifndef COREMZ_MZFAIRSHARE_H
#define COREMZ_MZFAIRSHARE_H

#include <cstdint>
#include <vector>

#include "coremz/api/MzQuery.h"
#include "coremz/wire/Context.h"

class MzError;

class MzFairShareInfo : public Context {
  public:
    Element *fetch(MZ_Specification specno) override;

    int64_t now = 0;
    int total_shares = 0;
    int interval = 0;
    std::vector<string> names;
    std::vector<int> types, allocated, used, used_zb;
};

class MzQueryFairShare : public MzQuery {
  public:
    MzQueryFairShare();
    Element *getObjs(int daemon, const char *host, int *count, int *err) override;

  protected:
    bool acceptsObject(Element *e) const override;
    bool servedBy(int daemon) const override { return daemon == MZ_CM; }
};

// The parameters of mz_fair_share.
struct MZ_FAIR_SHARE_PARMS {
    int operation;    // 1 save, 0 reset or restore
    char *savedir;    // save: the central manager's directory
    char *savedfile;  // restore: the file to restore from; null resets
};

// The file name of a save made at when: "fair_share_data.YYYYMMDDhhmmss"
// in local time.
string fair_share_save_name(int64_t when);

// 0 when the central manager carried the order out; a negative code with
// the reason in *err (the caller deletes it) otherwise: -38 a schedd is
// down, -39, -40, -41 as above, -42 the saved file cannot be read, -43 the
// save file cannot be written, -2 no configuration, -3 the central manager
// could not be reached, -1 bad parameters. A save leaves a message naming
// its file in *err on success too.
int mz_fair_share(int version, MzError **err, MZ_FAIR_SHARE_PARMS *parms);

#endif
