// Mail about a job between clusters: RemoteMail (code 139) carries a mail
// for a user of another cluster to a schedd of that cluster, which mails
// it locally; ForwardMail (code 149) asks a schedd to pass such a mail on
// to the schedds of the cluster it names. Both carry five strings (cluster,
// user, submit host, subject, message) and are answered with the int 1.
//
// Only a schedd host of a peer cluster, over the link that proved that
// cluster, is heard; anything else is logged and dropped unanswered. The
// recipients go through the core's mailer, which takes only plain names.
#ifndef SCHEDD_REMOTEJOBMAIL_H
#define SCHEDD_REMOTEJOBMAIL_H

#include <string>
#include <vector>

#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class RemoteMailOutboundTransaction : public OutboundTransAction {
  public:
    // hosts: the schedds of cluster, tried in order.
    RemoteMailOutboundTransaction(const std::vector<std::string> &hosts, const string &cluster,
                                  const string &user, const string &submitHost,
                                  const string &subject, const string &message);
    void do_command() override;
    int reInit(int retryCount) override;

  private:
    std::vector<std::string> _hosts;
    size_t _index = 0;
    int _retry = 0;
    string _cluster, _user, _submit_host, _subject, _message;
};

class RemoteMailInboundTransaction : public InboundTransAction {
  public:
    RemoteMailInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;
};

class ForwardMailInboundTransaction : public InboundTransAction {
  public:
    ForwardMailInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;
};

// The schedd hosts of a peer cluster a mail for it goes to (its outbound,
// then its inbound schedds); empty when the cluster is unknown or local.
std::vector<std::string> remote_mail_hosts(const string &cluster);

// The daemon's mail hooks. A mail about a job goes to a user of this
// cluster through the local mailer, or, when cluster names another
// cluster, through that cluster's schedds. The administrators
// (MIROZ_ADMIN) are told that a mail to a user could not be delivered to
// cluster: text, then the undelivered message (its first 4,095 bytes).
void send_remote_mail(string &user, string &submitHost, string &subject, string &message,
                      string *cluster);
void send_local_mail_admin(string &cluster, string &text, string &undelivered);

#endif
