/*
 * Carries mail for a user from one cluster's schedd to another's and hands it to the local mailer
 * where it ends. A mail for another cluster becomes an outbound transaction queued for that
 * cluster's first schedd host; when tries there run out, reInit moves it along the host list and
 * finally turns it into a mail to the administrators. On the receiving side, one inbound
 * transaction delivers what arrives and the other relays it to the cluster the mail names. Both
 * accept mail only from a schedd host of a peer cluster, and both acknowledge before they deliver
 * or relay.
 */
#include "schedd/multicluster/RemoteJobMail.h"

#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/Mailer.h"
#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/multicluster/RemoteJobOutbound.h"
#include "schedd/multicluster/RemoteJobSettings.h"

namespace {

const char *const rm_sig = "RemoteMailInboundTransaction";

const char *peer_name(const Machine *m) { return m ? m->name().data() : "(unknown)"; }

// Whether the link on stream comes from a schedd host of a peer cluster.
bool from_peer_schedd(MzStream &s, std::string &cluster) {
    cluster = ClusterLink::peerCluster(s);
    RemoteJobSettings settings = RemoteJobSettings::current();
    if (cluster.empty() || cluster == settings.staging.clusterName.data()) return false;
    return RemoteJobSettings::isScheddHostOf(s, cluster);
}

// The acknowledgement is a single int in a record of its own.
// RemoteMailOutboundTransaction::do_command checks only that it arrives, not its value.
bool send_one(MzStream &s) {
    s.encode();
    int v = 1;
    return s.route(v) && s.endofrecord(1);
}

}  // namespace

// The order of the result is the order of the tries: outbound hosts first, then inbound ones, each
// name once. Outbound a, b with inbound b, c gives a, b, c. The result is empty for an unknown
// cluster and for the local one, so callers must test it before they use hosts[0].
std::vector<std::string> remote_mail_hosts(const string &cluster) {
    static const char *sig = "remote_mail_hosts()";
    std::vector<std::string> out;
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(cluster.data()), sig);
    if (!c || c->local) return out;
    for (const Vector<string> *hosts : {&c->outbound_hosts, &c->inbound_hosts})
        for (int i = 0; i < hosts->size(); i++) {
            std::string h = (*hosts)[i].data();
            bool seen = false;
            for (const std::string &o : out) seen = seen || o == h;
            if (!seen) out.push_back(h);
        }
    return out;
}

// ---- RemoteMail, sent

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(
    const std::vector<std::string> &hosts, const string &cluster, const string &user,
    const string &submitHost, const string &subject, const string &message)
    : OutboundTransAction(MZ_CMD_REMOTE_MAIL, MZ_SOCKET_STREAM),
      _hosts(hosts),
      _cluster(cluster),
      _user(user),
      _submit_host(submitHost),
      _subject(subject),
      _message(message) {}

void RemoteMailOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    // The five fields go out in the order in which the inbound transactions read them: cluster,
    // user, submit host, subject, message. Changing the order on one side alone would mix them up.
    _result = s.route(_cluster) && s.route(_user) && s.route(_submit_host) && s.route(_subject) &&
              s.route(_message) && s.endofrecord(1);
    if (!_result) {
        dprintfx(D_ALWAYS, "(MUSTER) RemoteMailOutboundTransaction: Error sending mail for %s.\n",
                 _user.data());
        return;
    }
    int ack = 0;
    // The stream is turned round to read the answer. A mail that was sent in full but not
    // acknowledged still counts as failed, so a repeated try can deliver it twice.
    s.decode();
    if (!(_result = s.skiprecord() && s.route(ack)))
        dprintfx(D_ALWAYS, "(MUSTER) RemoteMailOutboundTransaction: Error receiving ack.\n");
}

// Returns 1 to try the same host again, 2 when the transaction has passed to another host's queue,
// and 0 when it is given up. The count kept here decides, not the argument.
int RemoteMailOutboundTransaction::reInit(int) {
    if (++_retry <= DEFAULT_RETRY_LIMIT) return 1;
    // The callers queue hosts[0] themselves, so the search starts at the host after the current
    // one and passes over any whose queue does not take the transaction.
    while (++_index < _hosts.size()) {
        // Reset before queueing, as the new queue may run the transaction at once. Each host gets
        // the full number of tries: with a limit of 5, that is a first try and five more.
        _retry = 0;
        if (RemoteScheddQueues::enQueue(_cluster.data(), _hosts[_index], this)) return 2;
    }
    dprintfx(D_ALWAYS,
             "(MUSTER) RemoteMailOutboundTransaction: The mail for %s could not be sent to "
             "cluster %s.\n",
             _user.data(), _cluster.data());
    // The last resort: the administrators get the whole mail with its intended recipient, so its
    // text is not lost with the transaction.
    if (MzNetProcess *d = MzNetProcess::theMzNetProcess) {
        string c = _cluster, none, none2, text("A mail for a user could not be delivered."),
               body = string::format("To: %s@%s\nSubject: %s\n\n%s", _user.data(),
                                     _submit_host.data(), _subject.data(), _message.data());
        d->sendLocalMailAdmin(c, none, none2, text, body);
    }
    return 0;
}

// ---- RemoteMail, received

void RemoteMailInboundTransaction::do_command() {
    MzStream &s = *_stream;
    _result = 1;
    dprintfx(D_MUSTER, "(MUSTER) %s: Receiving RemoteMailCmd.\n", rm_sig);
    std::string from;
    if (!from_peer_schedd(s, from)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: A mail from %s (cluster %s), not a schedd of a peer cluster, is "
                 "dropped.\n",
                 rm_sig, peer_name(_peer), from.c_str());
        // Nothing has been read and no acknowledgement goes out on this path.
        _result = 0;
        return;
    }
    string fields[5];
    const char *names[5] = {"cluster", "user", "submitHost", "subject", "message"};
    s.decode();
    // A field that fails to arrive is emptied and the loop goes on, so the mail is still
    // acknowledged and passed on with what did arrive.
    for (int i = 0; i < 5; i++) {
        if (s.route(fields[i])) {
            dprintfx(D_MUSTER, "(MUSTER) %s: Received %s %s.\n", rm_sig, names[i],
                     fields[i].data());
        } else {
            dprintfx(D_MUSTER, "(MUSTER) %s: Error routing %s.\n", rm_sig, names[i]);
            fields[i] = "";
        }
    }
    if (!send_one(s))
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to remote inbound Schedd.\n", rm_sig);
    // The null cluster asks for delivery here instead of another hop; the received cluster name is
    // only logged.
    if (MzNetProcess *d = MzNetProcess::theMzNetProcess)
        d->sendRemoteMail(fields[1], fields[2], fields[3], fields[4], nullptr);
}

// ---- ForwardMail, received

void ForwardMailInboundTransaction::do_command() {
    static const char *sig = "ForwardMailInboundTransaction::do_command()";
    MzStream &s = *_stream;
    _result = 1;
    dprintfx(D_MUSTER, "%s: Receiving ForwardMailCmd.\n", sig);
    std::string from;
    if (!from_peer_schedd(s, from)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: A mail from %s (cluster %s), not a schedd of a peer cluster, is "
                 "dropped.\n",
                 sig, peer_name(_peer), from.c_str());
        _result = 0;
        return;
    }
    string fields[5];
    const char *names[5] = {"cluster", "user", "submitHost", "subject", "message"};
    s.decode();
    for (int i = 0; i < 5; i++)
        if (!s.route(fields[i])) {
            dprintfx(D_ALWAYS, "%s: Error receiving %s.\n", sig, names[i]);
            fields[i] = "";
        }
    if (!send_one(s)) dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", sig);
    // These are the hosts of the cluster named in the mail, which need not be the cluster that
    // sent it.
    std::vector<std::string> hosts = remote_mail_hosts(fields[0]);
    if (hosts.empty()) return;
    dprintfx(D_MUSTER,
             "(MUSTER) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s "
             "and subject = %s\n",
             fields[1].data(), fields[2].data(), fields[4].data(), fields[3].data());
    RefHolder<RemoteMailOutboundTransaction> tx(
        new RemoteMailOutboundTransaction(hosts, fields[0], fields[1], fields[2], fields[3],
                                          fields[4]),
        sig);
    RemoteScheddQueues::enQueue(fields[0].data(), hosts[0], tx.get());
}

// ---- the daemon's mail hooks

void send_remote_mail(string &user, string &submitHost, string &subject, string &message,
                      string *cluster) {
    static const char *sig = "virtual void QdDaemon::sendRemoteMail()";
    dprintfx(D_MUSTER,
             "(MUSTER) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n", sig,
             user.data(), submitHost.data(), subject.data(), message.data());
    RemoteJobSettings settings = RemoteJobSettings::current();
    // A null or empty cluster, or this cluster's own name, falls through to the local mailer
    // below.
    if (cluster && !cluster->empty() && *cluster != settings.staging.clusterName) {
        std::vector<std::string> hosts = remote_mail_hosts(*cluster);
        if (hosts.empty()) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Cluster %s has no schedd to mail %s through.\n", sig,
                     cluster->data(), user.data());
            return;
        }
        RefHolder<RemoteMailOutboundTransaction> tx(
            new RemoteMailOutboundTransaction(hosts, *cluster, user, submitHost, subject, message),
            sig);
        if (!RemoteScheddQueues::enQueue(cluster->data(), hosts[0], tx.get()))
            dprintfx(D_ALWAYS, "(MUSTER) %s: Cluster %s has no port for other clusters.\n", sig,
                     cluster->data());
        tx.release();
        return;
    }
    LocalMailer m;
    if (m.initialize(user.data(), submitHost.data(), subject.data()) != 0) return;
    // The text is passed as an argument, not as the format, so a percent sign in a user's message
    // is printed as it stands.
    m.append_line("%s", message.data());
    m.send();
}

void send_local_mail_admin(string &cluster, string &text, string &undelivered) {
    MzConfig *c = MzNetProcess::theConfig;
    string admins = c ? c->param_string("MIROZ_ADMIN") : string();
    string to;
    const char *p = admins.data();
    // Splits the list at blanks, tabs and commas and joins the names with single blanks: "root,
    // adm" becomes "root adm ".
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        // After a trailing separator p equals b, and no empty name is added.
        if (p > b) to += string(b, int(p - b)) + " ";
    }
    string subject;
    dprintfToBuf(subject, 2, 54, 7, "An error occurred while trying to contact cluster %s.",
                 cluster.data());
    LocalMailer m;
    if (m.initialize(to.data(), "", subject.data()) != 0) return;
    m.append_line("%s", text.data());
    m.append_line("\nOriginal message:\n");
    std::string u = undelivered.data();
    // At most the first 4095 characters of the undelivered mail are quoted.
    if (u.size() > 4095) u.resize(4095);
    m.append_line("%s", u.c_str());
    m.send();
}
