// The stream every transaction travels on: a record stream that also carries
// the routing state of the exchange (the route flag, the list settings that
// list writers send and readers record, the peer's protocol version and
// machine).
#ifndef COREMZ_MZSTREAM_H
#define COREMZ_MZSTREAM_H

#include <cstdint>

#include "coremz/wire/NetStream.h"

class FieldFilter;
class Machine;

class MzStream : public NetRecordStream {
  public:
    // The same kinds as NetRecordStream: over a descriptor object, over a
    // counted block (0 encode, 1 decode, 2 free) and over an own buffer.
    explicit MzStream(FileDesc *fd, int owns = 1, unsigned sendSize = DEFAULT_SEND_SIZE,
                      unsigned recvSize = DEFAULT_RECV_SIZE)
        : NetRecordStream(fd, owns, sendSize, recvSize) {}
    MzStream(datum *block, int direction) : NetRecordStream(block, direction) {}
    MzStream() {}
    ~MzStream() override;

    using NetStream::route;

    // Route flag of the exchange: sender kind in bits 28-31, receiver kind in
    // bits 24-27, command code in bits 0-23. It is local to this end.
    uint32_t routeFlag() const { return _route_flag; }
    void setRouteFlag(uint32_t flag) { _route_flag = flag; }

    // The data filter of the reply being written (coremz/wire/FieldFilter.h;
    // not owned): null writes every field.
    const FieldFilter *fieldFilter() const { return _field_filter; }
    void setFieldFilter(const FieldFilter *filter) { _field_filter = filter; }

    // Protocol version of the peer (this system's own, 194, until known).
    int remoteVersion() const { return _remote_version; }
    void setRemoteVersion(int version) { _remote_version = version; }
    enum { OWN_VERSION = 194 };

    // The peer's machine object, when known (not owned).
    Machine *peerMachine() const { return _peer_machine; }
    void setPeerMachine(Machine *machine) { _peer_machine = machine; }

    // The peer's identity as its credential gave it (receiveIdentity fills
    // it in): user name, uid, gid and whether the user is an administrator.
    // Unauthenticated until then: "", -1, -1, false.
    const string &userName() const { return _user_name; }
    int peerUid() const { return _peer_uid; }
    int peerGid() const { return _peer_gid; }
    bool isAuthenticated() const { return _peer_uid >= 0; }
    bool isMirozenAdministrator() const { return _administrator; }
    void setIdentity(const char *user, int uid, int gid, bool administrator) {
        _user_name = user ? user : "";
        _peer_uid = uid;
        _peer_gid = gid;
        _administrator = administrator;
    }

    // List settings. list_merge_mode: the merge mode a list writer sends and
    // the one a reader last received (0 clear and append, 1 update or append,
    // 2 update only); it starts at 1, which never empties a receiving list.
    // list_locate_setting and list_delete_setting: the locate and delete
    // values a writer sends; 2 (the start value) lets each list send its own
    // flag, any other value is sent as 1 when non-zero and 0 when zero.
    int list_merge_mode = 1;
    int list_locate_setting = 2;
    int list_delete_setting = 2;

  private:
    uint32_t _route_flag = 0;
    const FieldFilter *_field_filter = nullptr;
    int _remote_version = OWN_VERSION;
    Machine *_peer_machine = nullptr;
    string _user_name;
    int _peer_uid = -1;
    int _peer_gid = -1;
    bool _administrator = false;
};

#endif
