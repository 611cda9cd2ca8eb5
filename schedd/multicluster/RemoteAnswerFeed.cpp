/*
 * Passes a growing answer from the thread that produces it to a sender, in slices of a fixed size.
 * append() fills _open without the lock and moves each full slice to _whole under it; next() waits
 * there for slice i or for the end. finish() must come last on the producing side, since a waiting
 * sender is freed only by a slice or by _final.
 */
#include "schedd/multicluster/RemoteAnswerFeed.h"

#include <algorithm>
#include <utility>

#include "coremz/model/RemoteCmdParms.h"

RemoteAnswerFeed::RemoteAnswerFeed(int requestId, int returnKind, int command, size_t slice)
    : request_id(requestId), return_kind(returnKind), command(command), _slice(slice) {
    _open.reserve(_slice);
}

RemoteAnswerFeed::~RemoteAnswerFeed() = default;

bool RemoteAnswerFeed::append(const char *bytes, size_t n) {
    // Only this side writes _open; a slice moves to the sender's side whole.
    bool made = false;
    // With slices of 4 and 3 bytes open, appending 6 takes 1, then 4, then 1: two slices go over
    // and 1 byte stays open.
    while (n > 0) {
        size_t take = std::min(n, _slice - _open.size());
        _open.append(bytes, take);
        bytes += take;
        n -= take;
        if (_open.size() < _slice) break;
        auto whole = std::make_unique<std::string>();
        whole->swap(_open);
        _open.reserve(_slice);
        {
            std::lock_guard<std::mutex> hold(_lock);
            _whole.push_back(std::move(whole));
        }
        _changed.notify_all();
        made = true;
    }
    return made;
}

bool RemoteAnswerFeed::takeBack() {
    std::lock_guard<std::mutex> hold(_lock);
    // Once next() has given out a slice, part of the answer may be on its way, so nothing can be
    // withdrawn.
    if (_begun) return false;
    _whole.clear();
    _open.clear();
    return true;
}

size_t RemoteAnswerFeed::size() const {
    std::lock_guard<std::mutex> hold(_lock);
    // Slices in _whole are exactly _slice long: two of 4 and 2 open bytes make 10.
    return _whole.size() * _slice + _open.size();
}

std::string RemoteAnswerFeed::takeAll() {
    std::string all;
    {
        std::lock_guard<std::mutex> hold(_lock);
        all.reserve(_whole.size() * _slice + _open.size());
        for (const auto &w : _whole) all.append(*w);
        _whole.clear();
    }
    all.append(_open);
    _open.clear();
    return all;
}

void RemoteAnswerFeed::finish(std::unique_ptr<RemoteCmdAnswer> final) {
    if (final && final->data_kind == RemoteCmdAnswer::QUERY_ANSWER) {
        // The open rest goes in front of the final payload: "ef" left over and "gh" in final leave
        // as "efgh". For any other kind of answer the rest is dropped.
        _open.append(final->payload);
        final->payload.swap(_open);
    }
    _open.clear();
    {
        std::lock_guard<std::mutex> hold(_lock);
        _final = std::move(final);
        // A null final becomes an empty answer, because next() waits until _final is set.
        if (!_final) _final = std::make_unique<RemoteCmdAnswer>();
    }
    _changed.notify_all();
}

const std::string *RemoteAnswerFeed::next(size_t i, RemoteCmdAnswer **final) {
    std::unique_lock<std::mutex> hold(_lock);
    // The helper's run is bounded by its time-out, and every path of the
    // query ends with finish.
    _changed.wait(hold, [&] { return i < _whole.size() || _final; });
    // Slices come before the final answer, even if finish() has already run. The returned string
    // stays in place while later slices are added, as only the pointers to it can move.
    if (i < _whole.size()) {
        _begun = true;
        return _whole[i].get();
    }
    *final = _final.get();
    return nullptr;
}
