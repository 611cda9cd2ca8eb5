// The serving schedd's helper for queries of other clusters' users: run as
// the user the request was mapped to, it asks this cluster's central
// manager (or, for a job query, the schedd named) with that user's
// credential and prints one word, then the daemon's answer as it came:
//   answered          the answer's records follow (a class answer is
//                     followed by a record of this cluster's class stanzas)
//   no-connection     no daemon was reached
//   send-parameters   the query could not be sent
//   send-end          its record could not be ended
//   read              the answer was cut short or not of its kind
//   read-count        a Zorbane answer's status could not be read
//   ack               a multicluster answer's count could not be read
//   bad-ack           a multicluster answer's count was negative (the
//                     schedd's refusal: not asked again)
// Arguments: the query's code, the schedd's host ("" for the central
// manager, or this machine's schedd for a multicluster query) and the
// query's parameters (RemoteCmdOrder's encoding). A job or machine answer
// is passed on as it came without being decoded here (the command decodes
// it; a record cut short is a failed read), and written while it comes:
// the helper prints "copied", the daemon's bytes as they are read, then a
// newline and one of the words above on a line of its own (the schedd
// keeps the bytes only when that word is "answered"). A cluster or multicluster
// answer is written anew as it was read (the cluster records naming this
// cluster's central manager as the serving one).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/ApiClient.h"
#include "coremz/api/MzMClusterQuery.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/api/RemoteQueryAnswer.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/wire/ReadSink.h"
#include "coremz/runtime/RefHolder.h"
#include "schedd/multicluster/RemoteCmdOrder.h"

namespace {

// Writes n bytes whole to standard output.
bool write_out(const char *bytes, size_t n) {
    for (size_t at = 0; at < n;) {
        ssize_t w = write(1, bytes + at, n - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        at += size_t(w);
    }
    return true;
}
bool write_all(const std::string &text) { return write_out(text.data(), text.size()); }

// The bytes read from the daemon, to standard output as they come (at
// most as much as a copied answer may hold); ok until a write failed or
// the bound was passed.
struct Tee : ReadSink {
    bool ok = true;
    size_t written = 0;
    bool write(const char *bytes, size_t n) {
        if (ok && written + n > RemoteCmdAnswer::PIECE * size_t(1024)) ok = false;
        ok = ok && write_out(bytes, n);
        written += n;
        return ok;
    }
    void take(const char *bytes, size_t n) override { write(bytes, n); }
};

// The query, and the answer's bytes as they are read.
class RawAnswerOrder : public WaitedOrder {
  public:
    RawAnswerOrder(int code, int lower, QueryParms &parms)
        : WaitedOrder(code, lower), _code(code), _parms(parms) {}
    void do_command() override {
        _ran = true;
        MzStream &s = *_stream;
        if (!_parms.route(s)) return failed("send-parameters");
        if (!s.endofrecord(TRUE)) return failed("send-end");
        s.decode();
        s.copyReadsTo(&raw, RemoteCmdAnswer::PIECE * size_t(1024));
        if (_code == MZ_CMD_QUERY_MCLUSTER) {
            // Sent on in the schedds' own form, the version line always.
            int count = MzQueryMClusters::NO_COUNT;
            bool ok = MzQueryMClusters::readAnswer(s, s.remoteVersion() > 131, kept, version, false,
                                                   &count);
            s.copyReadsTo(nullptr, 0);
            if (!ok)
                failed(count == MzQueryMClusters::NO_COUNT ? "ack"
                       : count < 0                         ? "bad-ack"
                                                           : "read");
            return;
        }
        if (_code == MZ_CMD_QUERY_ZORBANE) {
            bool counted = false;
            bool ok = s.skiprecord() && RemoteQueryAnswer::readZorbane(s, nullptr, &counted);
            s.copyReadsTo(nullptr, 0);
            if (!ok) failed(counted ? "read" : "read-count");
            return;
        }
        if (_code == MZ_CMD_QUERY_JOBS || _code == MZ_CMD_QUERY_MACHINES) {
            // Written on as it comes, not decoded here: the command reads
            // the objects. The answer is one record; one cut short is a
            // failed read.
            s.copyReadsTo(nullptr, 0);
            Tee tee;
            copied = true;
            if (!tee.write("copied\n", 7)) return failed("read");
            mz_pass_reads_to(&s, &tee);
            int first = 0;  // the first object's type: into the record
            bool ok = s.skiprecord() && s.route(first) && s.skiprecord();
            mz_pass_reads_to(&s, nullptr);
            if (!ok || !tee.ok) failed("read");
            return;
        }
        RemoteClassVectors none;
        // Cluster records are kept: they are sent on as this cluster's.
        std::function<void(Element *)> keep = [&](Element *e) { kept.push_back(e); };
        bool ok = s.skiprecord() && RemoteQueryAnswer::read(
                                        _code, s, _code == MZ_CMD_QUERY_CLUSTERS ? &keep : nullptr,
                                        _code == MZ_CMD_QUERY_CLASSES ? &classes : &none);
        s.copyReadsTo(nullptr, 0);
        if (!ok) failed("read");
    }
    ~RawAnswerOrder() override {
        for (Element *e : kept) Element::discard(e);
    }
    std::string word = "answered";
    // The answer went to standard output as it came (the word follows it).
    bool copied = false;
    std::string raw;
    RemoteClassVectors classes;
    std::vector<Element *> kept;
    string version;

  private:
    void failed(const char *w) {
        word = w;
        _result = 0;
    }
    int _code;
    QueryParms &_parms;
};

// A multicluster answer, as a schedd writes it.
std::string mcluster_records(const std::vector<Element *> &clusters, const string &version) {
    datum block = {nullptr, 0};
    std::string out;
    {
        MzStream s(&block, 0);
        if (MzQueryMClusters::writeAnswer(s, clusters, version) && block.dptr)
            out.assign(block.dptr, size_t(block.dsize));
    }
    free(block.dptr);
    return out;
}

// The cluster records of a cluster query, each naming as its active
// central manager the one this cluster's schedd serves with.
std::string cluster_records(const std::vector<Element *> &clusters, const string &cm) {
    datum block = {nullptr, 0};
    std::string out;
    {
        MzStream s(&block, 0);
        bool ok = true;
        for (Element *e : clusters) {
            if (MzCluster *c = dynamic_cast<MzCluster *>(e)) c->serving_cm = cm;
            ok = ok && Element::route_encode(s, e);
        }
        Element *end = Element::allocate_int(0);
        ok = ok && Element::route_encode(s, end) && s.endofrecord(1) && block.dptr;
        Element::discard(end);
        if (ok) out.assign(block.dptr, size_t(block.dsize));
    }
    free(block.dptr);
    return out;
}

// The class stanzas of the classes answered, as this cluster sets them.
std::string stanza_record(const RemoteClassVectors &classes) {
    std::vector<RemoteClassStanza> stanzas;
    MzConfig *config = MzNetProcess::theConfig;
    RefHolder<ConfigStanza> def = RefHolder<ConfigStanza>::adopt(
        config ? config->find_stanza("default", STANZA_CLASS) : nullptr, "mzremotequery");
    for (int i = 0; config != nullptr && i < classes.names.size(); i++) {
        RefHolder<ConfigStanza> st = RefHolder<ConfigStanza>::adopt(
            config->find_stanza(classes.names[i].data(), STANZA_CLASS), "mzremotequery");
        if (!st) continue;
        RemoteClassStanza out;
        out.name = classes.names[i].data();
        std::vector<std::string> keys;
        for (ConfigStanza *from : {def.get(), st.get()})
            for (int k = 0; from != nullptr && k < from->own_key_count(); k++)
                keys.push_back(from->own_key(k).data());
        for (const std::string &k : keys) {
            const char *v = st->value(k.c_str());
            bool seen = false;
            for (const auto &kv : out.values) seen = seen || kv.first == k;
            if (v != nullptr && !seen) out.values.emplace_back(k, v);
        }
        for (const string &user : st->substanza_names()) {
            RefHolder<ConfigStanza> u =
                RefHolder<ConfigStanza>::adopt(st->get_substanza(user.data()), "mzremotequery");
            if (!u) continue;
            RemoteClassStanza sub;
            sub.name = user.data();
            for (int k = 0; k < u->own_key_count(); k++) {
                std::string key = u->own_key(k).data();
                if (const char *v = u->value(key.c_str())) sub.values.emplace_back(key, v);
            }
            u.release();
            out.users.push_back(sub);
        }
        st.release();
        stanzas.push_back(out);
    }
    def.release();
    datum block = {nullptr, 0};
    std::string out;
    {
        MzStream s(&block, 0);
        if (RemoteQueryAnswer::routeStanzas(s, stanzas) && s.endofrecord(1) && block.dptr)
            out.assign(block.dptr, size_t(block.dsize));
    }
    free(block.dptr);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: mzremotequery code host parameters\n");
        return 2;
    }
    if (getuid() == 0 || geteuid() == 0) {
        fprintf(stderr, "mzremotequery: not run as root\n");
        return 2;
    }
    const int code = atoi(argv[1]);
    const std::string host = argv[2];
    std::unique_ptr<CmdParms> parms(RemoteCmdOrder::decode(RemoteCmdRequest::QUERY, argv[3]));
    if (!parms || !RemoteQueryAnswer::served(code)) {
        fprintf(stderr, "mzremotequery: the query cannot be read\n");
        return 2;
    }
    ApiProcess::create(1);
    MzError *why = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&why);
    if (process == nullptr) {
        if (why) {
            string text;
            why->explain(text);
            fprintf(stderr, "%s", text.data());
        }
        delete why;
        printf("no-connection\n");
        return 0;
    }
    // A job query names a schedd or asks the central manager; the
    // multicluster query asks the schedd named, else this machine's.
    const bool mcluster = code == MZ_CMD_QUERY_MCLUSTER;
    const bool at_schedd = mcluster || (code == MZ_CMD_QUERY_JOBS && !host.empty());
    std::string target = !at_schedd     ? process->cmHostName().data()
                         : host.empty() ? process->hostName().data()
                                        : host;
    const int port = at_schedd ? process->scheddPort() : process->negotiatorPort();
    RefHolder<RawAnswerOrder> order(
        new RawAnswerOrder(code, at_schedd ? WaitedOrder::KIND_SCHEDD : WaitedOrder::KIND_CM,
                           *static_cast<QueryParms *>(parms.get())),
        "mzremotequery");
    // A larger pipe: the schedd reads a large answer with fewer waits.
    if (code == MZ_CMD_QUERY_JOBS || code == MZ_CMD_QUERY_MACHINES) fcntl(1, F_SETPIPE_SZ, 1 << 20);
    if (!target.empty()) run_order(target.c_str(), port, order.get());
    std::string word = order->ran() ? order->word : "no-connection";
    if (order->ran() && order->copied) {
        // The bytes went already: the word ends the output.
        order.release();
        word = "\n" + word + "\n";
        return write_all(word) ? 0 : 1;
    }
    std::string records;
    if (word == "answered" && mcluster) {
        records = mcluster_records(order->kept, order->version);
        if (records.empty()) word = "read";
    } else if (word == "answered" && code == MZ_CMD_QUERY_CLUSTERS) {
        records = cluster_records(order->kept, process->cmHostName());
        if (records.empty()) word = "read";
    } else if (word == "answered") {
        records.swap(order->raw);
        if (code == MZ_CMD_QUERY_CLASSES) records += stanza_record(order->classes);
    }
    order.release();
    if (word != "answered") records.clear();
    // A larger pipe: the schedd reads a large answer with fewer waits.
    if (records.size() > size_t(1) << 20) fcntl(1, F_SETPIPE_SZ, 1 << 20);
    word += "\n";
    return write_all(word) && write_all(records) ? 0 : 1;
}
