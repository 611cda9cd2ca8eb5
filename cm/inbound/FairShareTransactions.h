// The fair-share transactions of the negotiator: a schedd's usage table
// (153), the fair-share query (154), an administrator's SAVE, RESET and
// RESTORE orders (155), and the RESET and RESTORE orders to the schedds
// that contributed usage (155 out).
//
// The requester of 154 and 155 is the connection's MUNGE user; only an
// administrator is answered. Save files live in the directory the
// configuration's FAIR_SHARE_SAVEDIR names: an order names a file directly
// in it (a plain name, or a path whose directory is that directory), never
// through a symbolic link; SAVE makes the file with mode 0600.
#ifndef CM_FAIRSHARETRANSACTIONS_H
#define CM_FAIRSHARETRANSACTIONS_H

#include <cstdint>
#include <memory>

#include "cm/inbound/PeerRequests.h"
#include "cm/inbound/UserCommand.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/MzFairShareParms.h"
#include "coremz/wire/Vector.h"

class FairShareHashtable;

// Result codes of the query and the order.
enum FairShareResult {
    FS_OK = 0,
    FS_CANT_TRANSMIT = -6,
    FS_SCHEDD_DOWN = -38,
    FS_NOT_SUPPORTED = -39,
    FS_NOT_ENABLED = -40,
    FS_NO_PERMISSION = -41,
    FS_CANT_READ_FILE = -42,
    FS_CANT_WRITE_FILE = -43
};

class SendFairShareDataInboundTransaction : public CmDaemonReport {
  public:
    using CmDaemonReport::CmDaemonReport;
    ~SendFairShareDataInboundTransaction() override;
    void do_command() override;

  private:
    string _schedd;
    FairShareHashtable *_received = nullptr;  // owned
};

class QueryFairShareInboundTransaction : public UserCommand {
  public:
    QueryFairShareInboundTransaction(MzStream &stream, Machine *peer);
    ~QueryFairShareInboundTransaction() override;
    void do_command() override;

    enum { ROUTE_CONTEXT = 0x3800009a };

    int query_flags = 0;
    int number_of_entries = 0;
    int64_t current_time;
    int total_shares;
    int interval;
    Vector<string> entry_names{0, 5};
    Vector<int> entry_types{0, 5};
    Vector<int> allocated_shares{0, 5};
    Vector<int> used_shares{0, 5};
    Vector<int> used_zb_shares{0, 5};

  private:
    void send_reply();
};

class FairShareOrderInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    ~FairShareOrderInboundTransaction() override;
    void do_command() override;

  private:
    int save();
    int reset_or_restore();
    std::unique_ptr<MzFairShareParms> _order;
};

class FairShareOrderOutboundTransaction : public OutboundTransAction {
  public:
    // order: FairShare::RESET or FairShare::RESTORE (with table, owned).
    FairShareOrderOutboundTransaction(int order, const string &schedd, FairShareHashtable *table);
    ~FairShareOrderOutboundTransaction() override;
    void do_command() override;

    int order() const { return _order; }
    const string &schedd() const { return _schedd; }
    FairShareHashtable *table() const { return _table; }

  private:
    int _order;
    string _schedd;
    FairShareHashtable *_table;
};

// The file an order names: 0 with the save directory open in dir_fd and
// the file's name in base when path names a file directly in the
// configured save directory; -1 when it does not (reason says why).
int fair_share_save_file(const string &savedir, const string &path, int &dir_fd, string &base,
                         string &reason);

#endif
