#include "schedd/multicluster/RemoteCmdOrder.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/multicluster/ClusterExits.h"

std::string RemoteCmdOrder::encode(CmdParms &parms) {
    datum block = {nullptr, 0};
    std::string out;
    {
        MzStream s(&block, 0);
        if (!parms.route(s) || !s.endofrecord(1)) {
            free(block.dptr);
            return out;
        }
    }
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < block.dsize; i++) {
        unsigned char c = static_cast<unsigned char>(block.dptr[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    free(block.dptr);
    return out;
}

CmdParms *RemoteCmdOrder::decode(int kind, const std::string &text) {
    if ((codeOf(kind) == 0 && kind != RemoteCmdRequest::QUERY) || text.empty() ||
        text.size() % 2 != 0)
        return nullptr;
    std::vector<char> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) {
        int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = text[2 * i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return nullptr;
            v = v * 16 + d;
        }
        bytes[i] = static_cast<char>(v);
    }
    datum block = {static_cast<char *>(malloc(bytes.size())), int(bytes.size())};
    if (block.dptr == nullptr) return nullptr;
    memcpy(block.dptr, bytes.data(), bytes.size());
    CmdParms *p = RemoteCmdRequest::makeParms(kind);
    bool ok;
    {
        MzStream s(&block, 1);
        s.decode();
        ok = p != nullptr && p->route(s);
    }
    free(block.dptr);
    if (!ok) {
        delete p;
        return nullptr;
    }
    return p;
}

int RemoteCmdOrder::codeOf(int kind) {
    switch (kind) {
        case RemoteCmdRequest::CANCEL:
            return MZ_CMD_REMOVE;
        case RemoteCmdRequest::HOLD:
            return MZ_CMD_HOLD;
        case RemoteCmdRequest::PRIO:
            return MZ_CMD_PRIO;
        case RemoteCmdRequest::MODIFY:
            return MZ_CMD_MODIFY_JOB;
        default:
            return 0;
    }
}

const char *RemoteCmdOrder::word(Outcome o) {
    switch (o) {
        case TAKEN:
            return "taken";
        case REFUSED:
            return "refused";
        case NOT_SENT:
            return "not-sent";
        default:
            return "failed";
    }
}

RemoteCmdOrder::Outcome RemoteCmdOrder::fromWord(const std::string &w) {
    for (Outcome o : {TAKEN, REFUSED, NOT_SENT})
        if (w == word(o)) return o;
    return FAILED;
}

RemoteCmdOrder::Outcome RemoteCmdOrder::run(const std::string &binDir, const std::string &user,
                                            int kind, CmdParms &parms, int timeoutSeconds,
                                            std::vector<std::string> *lines) {
    std::string hex = encode(parms);
    if (hex.empty() || codeOf(kind) == 0 || user.empty()) return FAILED;
    std::string path = binDir + "/mzremoteorder";
    std::string kindText = std::to_string(kind);
    std::vector<char *> argv = {const_cast<char *>(path.c_str()),
                                const_cast<char *>(kindText.c_str()),
                                const_cast<char *>(hex.c_str()), nullptr};
    ClusterExits::Run r =
        ClusterExits::runChild(user.c_str(), path.c_str(), argv.data(), timeoutSeconds, false);
    if (r.started != 0 || r.timedOut) {
        dprintfx(D_ALWAYS, "(MUSTER) %s could not be run as %s%s.\n", path.c_str(), user.c_str(),
                 r.timedOut ? " (time-out)" : "");
        return FAILED;
    }
    // The word, then the central manager's reasons a line each.
    std::string all = r.out.data();
    size_t nl = all.find('\n');
    std::string out = all.substr(0, nl);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    for (size_t at = nl; lines != nullptr && at != std::string::npos && at + 1 < all.size();) {
        size_t next = all.find('\n', at + 1);
        std::string line =
            all.substr(at + 1, next == std::string::npos ? std::string::npos : next - at);
        if (!line.empty() && line != "\n") lines->push_back(line);
        at = next;
    }
    Outcome o = fromWord(out);
    if (o == FAILED)
        dprintfx(D_ALWAYS, "(MUSTER) %s as %s printed \"%s\" (%s).\n", path.c_str(), user.c_str(),
                 out.c_str(), r.err.data());
    return o;
}
