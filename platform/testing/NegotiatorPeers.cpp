// The bodies of testing/NegotiatorPeers.h's helpers, compiled once into the
// test-helper library instead of into every test that includes the header.
#include "testing/NegotiatorPeers.h"

namespace mztest {

// Plays the clients and peer daemons that a negotiator talks to, over real sockets. A sender
// queues a transaction, which stores the reply in an atomic and sets a done flag when it leaves
// the queue; the sender waits for that flag for a limited time and returns INT_MIN if no reply
// came. The session functions use no queue: they drive a stream directly, identity first, then a
// code, a body and an integer back. On the listening side one thread accepts connections in turn
// and passes each stream to a handler, which records orders under a mutex shared with the query
// methods.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count: aa is found
    // twice in aaa.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

void AskOut::do_command() {
    _result = _stream->endofrecord(TRUE);
    if (!_result) return;
    _stream->decode();
    int v = 0;
    _result = _stream->skiprecord() && _stream->route(v);
    if (_result) *_answer = v;
    _stream->encode();
}

// Once the flag is set, the function waiting in ask may return and end the life of both atomics,
// so nothing after that store may use them.
void AskOut::dequeued() {
    *_done = 1;
    OutboundTransAction::dequeued();
}

int ask(int port, int code) {
    std::atomic<int> answer{INT_MIN}, done{0};
    MachineQueue *q = new MachineQueue("localhost", port, MZ_SOCKET_STREAM);
    q->setRetryDelay(100);
    q->enQueue(new AskOut(code, &answer, &done), nullptr);
    wait_for([&] { return done.load() != 0; }, 5000);
    q->rel_ref("test");
    return answer.load();
}

std::unique_ptr<MzStream> open_session(int port, const std::string &source, int timeout_ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (!source.empty()) {
        struct sockaddr_in b = {};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &b.sin_addr);
        if (bind(fd, (struct sockaddr *)&b, sizeof b) != 0) {
            close(fd);
            return nullptr;
        }
    }
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return nullptr;
    }
    FileDesc *d = new FileDesc(fd);
    d->setTimeout(timeout_ms);
    auto s = std::make_unique<MzStream>(d);
    if (!(sendIdentity(*s) && s->endofrecord(TRUE))) return nullptr;
    return s;
}

std::unique_ptr<MzStream> wait_for_session(int port, int within_ms) {
    std::unique_ptr<MzStream> s;
    // The predicate assigns s itself, so the session that ended the wait is the one returned;
    // after a timeout s is still null.
    wait_for([&] { return (s = open_session(port)) != nullptr; }, within_ms);
    return s;
}

void end_session(MzStream &s) {
    s.encode();
    int zero = 0;
    s.route(zero);
    s.endofrecord(TRUE);
}

int exchange(int port, int code, const std::function<bool(MzStream &)> &write,
             const std::string &source, int read_ms, int retry_ms) {
    std::unique_ptr<MzStream> s = open_session(port, source, read_ms);
    if (!s && retry_ms > 0)
        wait_for([&] { return (s = open_session(port, source, read_ms)) != nullptr; }, retry_ms);
    if (!s) return INT_MIN;
    s->encode();
    if (!(s->route(code) && write(*s) && s->endofrecord(TRUE))) return INT_MIN;
    s->decode();
    int answer = INT_MIN;
    if (!(s->skiprecord() && s->route(answer))) answer = INT_MIN;
    end_session(*s);
    return answer;
}

MachineReportOut::MachineReportOut(int code, MzMachine *m, std::atomic<int> *answer,
                                   std::atomic<int> *done)
    : OutboundTransAction(code, MZ_SOCKET_STREAM), _answer(answer), _done(done) {
    // The machine is encoded here and not in do_command, so the transaction keeps no pointer to m:
    // the caller may release it after construction, and a resend carries the same bytes.
    MzStream out(&_block, 0);
    Element::route_encode(out, m);
    out.endofrecord(1);
}

void MachineReportOut::do_command() {
    // route works on a local copy, so _block's own fields stay as the constructor left them for a
    // resend and for the free in the destructor.
    datum copy = _block;
    _result = _stream->route(copy) && _stream->endofrecord(TRUE);
    if (!_result) return;
    // A startd's update is not answered.
    if (command() == 20) {
        *_answer = 1;
        return;
    }
    _stream->decode();
    int v = 0;
    _result = _stream->skiprecord() && _stream->route(v);
    if (_result) *_answer = v;
    _stream->encode();
}

void MachineReportOut::dequeued() {
    *_done = 1;
    OutboundTransAction::dequeued();
}

int report_machine(int port, MzMachine *m, int code) {
    std::atomic<int> answer{INT_MIN}, done{0};
    MachineQueue *q = new MachineQueue("localhost", port, MZ_SOCKET_STREAM);
    q->setRetryDelay(100);
    q->enQueue(new MachineReportOut(code, m, &answer, &done), nullptr);
    wait_for([&] { return done.load() != 0; }, 5000);
    q->rel_ref("test");
    return answer.load();
}

FakePeer::FakePeer(int port, Handler serve, int limit_ms)
    : _serve(std::move(serve)), _limit_ms(limit_ms) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    _ok = bind(_fd, (struct sockaddr *)&a, sizeof a) == 0 && listen(_fd, 4) == 0;
    if (_ok) _thread = std::thread([this] { run(); });
}

FakePeer::~FakePeer() {
    // The thread must be joined before _fd is closed, because run still polls and accepts on it. A
    // handler in progress is waited for.
    _stop = true;
    if (_thread.joinable()) _thread.join();
    close(_fd);
}

void FakePeer::run() {
    // waited counts turns of the loop at 50 each, not the clock: a limit of 200 allows four turns,
    // however long _serve takes in one of them. The short poll lets _stop be noticed soon.
    for (int waited = 0; !_stop && (_limit_ms == 0 || waited < _limit_ms); waited += 50) {
        struct pollfd p = {_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        FileDesc *fd = new FileDesc(c);
        fd->setTimeout(5000);
        MzStream s(fd);
        MzIdentity who;
        bool authenticated = receiveIdentity(s, who) == MZ_IDENTITY_OK;
        // A failed identity check does not drop the connection here; the handler is told and
        // decides. After it returns false the socket still listens until destruction, so a later
        // client may connect but is not served.
        if (!_serve(s, authenticated)) return;
    }
}

JobNewOut::~JobNewOut() {
    // The references taken over from the caller are held until now because a resend runs
    // do_command again and routes the jobs anew.
    for (Job *j : _jobs) j->rel_ref("test");
}

void JobNewOut::do_command() {
    for (Job *j : _jobs) {
        Element *e = j;
        if (!Element::route_encode(*_stream, e)) {
            _result = 0;
            return;
        }
    }
    Element *end = Element::allocate_int(9);
    _result = Element::route_encode(*_stream, end) && _stream->endofrecord(TRUE);
    end->deallocate();
    if (!_result) return;
    _stream->decode();
    int v = 0;
    _result = _stream->skiprecord() && _stream->route(v);
    if (_result) *_answer = v;
    _stream->skiprecord();
    _stream->encode();
}

void JobNewOut::dequeued() {
    *_done = 1;
    OutboundTransAction::dequeued();
}

// Returns a copy made under the lock, so callers can walk it while the serving thread appends.
auto FakeScheddPort::orders() -> std::vector<Order> {
    std::lock_guard<std::mutex> l(_m);
    return _orders;
}

int FakeScheddPort::count(int code) {
    int n = 0;
    for (const Order &o : orders()) n += o.code == code;
    return n;
}

// Call this only with a code for which strings_of gives at least 1, since items[0] is read without
// a check.
std::vector<std::string> FakeScheddPort::ids(int code) {
    std::vector<std::string> out;
    for (const Order &o : orders())
        if (o.code == code) out.push_back(o.items[0]);
    return out;
}

std::vector<std::pair<std::string, std::string>> FakeScheddPort::not_run() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Order &o : orders())
        if (o.code == 65) out.push_back({o.items[0], o.items[1]});
    return out;
}

// Tells serve how many strings to read after the code. A recorded order has exactly that many
// items, on which ids and not_run rely; an unlisted code is recorded with none.
int FakeScheddPort::strings_of(int code) {
    switch (code) {
        case 3:
        case 110:
            return 1;
        case 65:
        case 95:
            return 2;
        default:
            return 0;
    }
}

void FakeScheddPort::serve(MzStream &s) {
    for (;;) {
        s.decode();
        int code = -1;
        if (!s.skiprecord() || !s.route(code) || code == 0) return;
        Order o{code, {}};
        for (int i = 0; i < strings_of(code); i++) {
            string item;
            if (!s.route(item)) return;
            o.items.push_back(item.data());
        }
        {
            // The order is recorded before it is answered, so a client that has its answer can
            // count on finding the order in the list.
            std::lock_guard<std::mutex> l(_m);
            _orders.push_back(std::move(o));
        }
        s.encode();
        bool ok;
        if (code == 25) {
            // The end mark that JobNewOut sends after its jobs, sent here with no job before it,
            // makes the empty list.
            Element *end = Element::allocate_int(9);
            ok = Element::route_encode(s, end);
            end->deallocate();
        } else {
            int ack = code == 173 ? _distribute_answer : 1;
            ok = s.route(ack);
        }
        if (!ok || !s.endofrecord(TRUE)) return;
    }
}

Job *make_job(const std::string &schedd_host, int number, const JobShape &shape) {
    Job *j = new Job;
    j->schedd_host = schedd_host.c_str();
    j->number = number;
    j->queue_date = time(nullptr);
    Credential *cred = new Credential;
    cred->user_name = "bob";
    j->setCredential(cred);
    if (shape.scale_across) {
        ClusterInfo *info = new ClusterInfo;
        info->submitting_cluster = shape.cluster.c_str();
        info->scheduling_cluster = shape.cluster.c_str();
        j->setClusterInfo(info);
    }
    JobStep *st = new JobStep;
    st->number = 0;
    st->editStepVars().step_class = "small";
    if (shape.scale_across) st->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
    if (shape.distributed) st->editStepVars().flags |= 0x2000;  // in the routed flags word
    if (shape.wall_clock != -1) st->editStepVars().wall_clock_limit._hard = shape.wall_clock;
    Node *node = new Node;
    node->min_instances = node->max_instances = shape.instances;
    Task *t = new Task;
    t->num_tasks = 1;
    node->addTask(t);
    st->addNode(node);
    j->addStep(st);
    // This is the reference the caller receives; JobNewOut's destructor gives it back under the
    // same tag when the job is sent.
    j->get_ref("test");
    return j;
}

int send_jobs_to(int port, std::vector<Job *> jobs) {
    struct Outcome {
        std::atomic<int> answer{INT_MIN}, done{0};
    };
    Outcome *o = new Outcome;
    MachineQueue *q = new MachineQueue("localhost", port, MZ_SOCKET_STREAM);
    q->setRetryDelay(100);
    q->enQueue(new JobNewOut(std::move(jobs), &o->answer, &o->done), nullptr);
    const bool ended = wait_for([&] { return o->done.load() != 0; }, 60000);
    q->rel_ref("test");
    // The answer is read before the delete below. Deleting is possible once done was seen, because
    // dequeued stores it as the last use of the two atomics.
    const int answer = o->answer.load();
    if (ended) delete o;
    return answer;
}

void NegotiatorDaemonFixture::SetUp() {
    // The daemon must run before its socket is named. If the assertion fails, SetUp returns here
    // and the identity socket is left unchanged.
    ASSERT_TRUE(cluster.start_munge());
    MzIdentity::setSocket(cluster.munge_socket().c_str());
}

auto NegotiatorDaemonFixture::start_negotiator(const std::string &config, const std::string &admin,
                                               const std::vector<std::string> &env) -> Child * {
    cluster.write_config(config, admin);
    Child *c = cluster.start(negotiator_path(), {"-f"}, env);
    if (c == nullptr || !cluster.wait_for_log(log_file(), "MIROZ_NEGOTIATOR STARTING UP", 30000))
        return nullptr;
    return c;
}

int NegotiatorDaemonFixture::idle_startd_update() {
    MzMachine *m = new MzMachine(string(cluster.host().c_str()));
    m->get_ref("test");
    m->set_cpus(2);
    m->set_startd_state(string("Idle"));
    m->set_startd_configtime(1000);
    int answer = report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m);
    // The machine was encoded when its transaction was built, so m can be released even if the
    // wait timed out with the transaction still queued.
    m->rel_ref("test");
    return answer;
}

auto NegotiatorDaemonFixture::small_serial_job(int number, int64_t wall_clock) const -> Job * {
    JobShape shape;
    shape.wall_clock = wall_clock;
    return make_job(cluster.host(), number, shape);
}

int NegotiatorDaemonFixture::send_jobs(std::vector<Job *> jobs) {
    return send_jobs_to(cluster.port("NEGOTIATOR_PORT"), std::move(jobs));
}

}  // namespace mztest
