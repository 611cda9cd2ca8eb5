#include "coremz/api/AcctMrgCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/NetFile.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

namespace {

// HISTORY_PERMISSION: octal permission bits; 0660 when unset or unusable.
unsigned history_mode(const string &text) {
    if (text.empty()) return 0660;
    char *end = nullptr;
    unsigned long v = strtoul(text.data(), &end, 8);
    if (end == text.data() || *end != '\0' || v > 0777) return 0660;
    return unsigned(v);
}

// One GetHistory exchange: the kind, the schedd's status, the file appended
// to the global file, synced, then the acknowledgement.
class HistoryOrder : public WaitedOrder {
  public:
    HistoryOrder(int kind, int fd, const char *name)
        : WaitedOrder(MZ_CMD_GET_HISTORY, WaitedOrder::KIND_SCHEDD),
          _kind(kind),
          _fd(fd),
          _name(name) {}
    void do_command() override {
        _ran = true;
        MzStream &s = *_stream;
        if (!s.route(_kind) || !s.endofrecord(TRUE)) {
            result = AcctMrgCommand::CANNOT_SEND;
            _result = 0;
            return;
        }
        s.decode();
        int status = 0;
        if (!s.skiprecord() || !s.route(status)) {
            result = AcctMrgCommand::RECEIVE_FAILED;
            _result = 0;
            return;
        }
        switch (status) {
            case 1:
                break;
            case -1:
                result = AcctMrgCommand::EMPTY_HISTORY;
                return;
            case -2:
                result = AcctMrgCommand::NO_HISTORY;
                return;
            case -3:
                result = AcctMrgCommand::REFUSED;
                return;
            default:
                result = AcctMrgCommand::RECEIVE_FAILED;
                _result = 0;
                return;
        }
        struct stat st;
        if (fstat(_fd, &st) != 0) {
            result = AcctMrgCommand::NO_SPACE;
            _result = 0;
            return;
        }
        const off_t before = st.st_size;
        // Nothing larger than the free space is taken: the size is known
        // before any byte is written.
        struct statvfs fs;
        uint64_t room = NetFile::DEFAULT_MAX_SIZE;
        if (fstatvfs(_fd, &fs) == 0) {
            uint64_t free_bytes = uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
            if (free_bytes < room) room = free_bytes;
        }
        int copy = dup(_fd);
        if (copy < 0) {
            result = AcctMrgCommand::NO_SPACE;
            _result = 0;
            return;
        }
        FileDesc out(copy);
        NetFile nf(_name.data(), &out, &s);
        nf.setMaxSize(room);
        int64_t got = nf.receive();
        const int receive_errno = errno;
        bool kept = got >= 0 && fsync(_fd) == 0;
        if (!kept) {
            // The schedd keeps its file: no acknowledgement goes, and the
            // global file loses what this transfer added.
            if (ftruncate(_fd, before) != 0)
                dprintfx(D_ALWAYS, "%s: cannot take back the partial history in %s: %s\n",
                         dprintf_command(), _name.data(), strerror(errno));
            // Too large for the free space, a short write or a failed
            // sync: no room; anything else broke off on the way.
            const bool no_room = got >= 0 || !nf.streamFailed() || receive_errno == EFBIG;
            result = no_room ? AcctMrgCommand::NO_SPACE : AcctMrgCommand::RECEIVE_FAILED;
            if (got >= 0) {
                // Every byte came but is not safe here: the schedd is told
                // to keep its file. After a transfer cut short the stream
                // is out of step and is only closed.
                s.encode();
                int keep = 0;
                if (s.route(keep)) s.endofrecord(TRUE);
            }
            _result = 0;
            return;
        }
        bytes = uint64_t(got);
        s.encode();
        int ack = 1;
        if (!s.route(ack) || !s.endofrecord(TRUE)) {
            // The schedd did not hear it and keeps its file; the records
            // are already in the global file.
            dprintfx(D_ALWAYS, "%s: the acknowledgement of the history could not be sent.\n",
                     dprintf_command());
        }
        result = AcctMrgCommand::TRANSFERRED;
    }
    int result = AcctMrgCommand::NO_CONNECTION;
    uint64_t bytes = 0;

  private:
    int _kind;
    int _fd;
    string _name;
};

}  // namespace

string global_history_name(bool reservations, int64_t when) {
    time_t t = time_t(when);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%Y%m%d%H%M", &tm);
    return string(reservations ? "reservation_globalhist." : "globalhist.") + text;
}

AcctMrgCommand::AcctMrgCommand(const string &program, bool reservations)
    : _program(program), _reservations(reservations) {
    MzError *why = nullptr;
    _process = mzapi::configuredProcess(&why);
    delete why;
    MzConfig *config = MzNetProcess::theConfig;
    if (config != nullptr) {
        outputDir = config->param_string("GLOBAL_HISTORY", "");
        outputDir.strip();
    }
}

AcctMrgCommand::~AcctMrgCommand() {
    if (_fd >= 0) close(_fd);
}

int AcctMrgCommand::verifyConfig() {
    MzConfig *config = MzNetProcess::theConfig;
    if (_process == nullptr || config == nullptr) return -1;
    string admins = config->param_string("MIROZ_ADMIN", "");
    admins.strip();
    if (admins.empty()) return -2;
    if (!is_administrator(*config, mzapi::invokingUser().data())) return -3;
    return 0;
}

void AcctMrgCommand::buildFileName() {
    std::string dir(outputDir.data());
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    _file_name = string(dir.c_str());
    if (dir != "/") _file_name += "/";
    _file_name += global_history_name(_reservations, time(nullptr));
}

bool AcctMrgCommand::openGlobalFile(string &why) {
    if (_fd >= 0) return true;
    MzConfig *config = MzNetProcess::theConfig;
    const unsigned mode =
        history_mode(config != nullptr ? config->param_string("HISTORY_PERMISSION") : string());
    // Made here or found: a file this run made and left empty is taken
    // away again by discardIfEmpty, one that was there stays.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    bool made = true;
    int fd = open(_file_name.data(), flags | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = open(_file_name.data(), flags);
    }
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        close(fd);
        why = "it is not a regular file of the invoking user";
        return false;
    }
    _fd = fd;
    _made = made;
    return true;
}

void AcctMrgCommand::discardIfEmpty() {
    if (_fd < 0 || !_made) return;
    struct stat open_file, named;
    // Only the file still open here, under its name, and still empty.
    if (fstat(_fd, &open_file) == 0 && open_file.st_size == 0 &&
        lstat(_file_name.data(), &named) == 0 && named.st_dev == open_file.st_dev &&
        named.st_ino == open_file.st_ino)
        unlink(_file_name.data());
    close(_fd);
    _fd = -1;
    _made = false;
}

void AcctMrgCommand::sendTransaction(int daemon, const string &host) {
    _result = NO_CONNECTION;
    _bytes = 0;
    string why;
    if (daemon != 1 || _process == nullptr || !openGlobalFile(why)) {
        _result = NO_SPACE;
        return;
    }
    RefHolder<HistoryOrder> order(new HistoryOrder(_reservations ? 1 : 0, _fd, _file_name.data()),
                                  __PRETTY_FUNCTION__);
    run_order(host.data(), _process->scheddPort(), order.get());
    if (order->ran()) {
        _result = order->result;
        _bytes = order->bytes;
    }
}
