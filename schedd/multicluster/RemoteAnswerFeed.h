// A query's answer on its way to the issuing schedd while the serving
// schedd's query helper still writes it: RemoteCmdQuery appends the
// answer's bytes as the helper's output brings them, and the answer's
// sender (RemoteReturnOutboundTransaction) sends each whole slice as a part
// record as soon as it is there, so the central manager's sending, the
// pipe from the helper, the link and the issuing side overlap.
//
// Slices are kept until the end, so a sender that must connect again
// before any part went starts from the first. Until the sender takes the
// first slice, a failed attempt of the helper takes its bytes back and the
// query is tried again unseen; once a slice was taken the answer has
// begun, and a failure is told in the final record instead. The final
// record comes last; the bytes appended after the last whole slice go in
// front of its payload.
#ifndef SCHEDD_REMOTEANSWERFEED_H
#define SCHEDD_REMOTEANSWERFEED_H

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RemoteCmdAnswer;

class RemoteAnswerFeed {
  public:
    // requestId, returnKind and command are what the part records carry.
    RemoteAnswerFeed(int requestId, int returnKind, int command, size_t slice);
    ~RemoteAnswerFeed();
    RemoteAnswerFeed(const RemoteAnswerFeed &) = delete;
    RemoteAnswerFeed &operator=(const RemoteAnswerFeed &) = delete;

    // The helper's side. Appends n bytes; true when a slice became whole.
    bool append(const char *bytes, size_t n);
    // Drops what was appended when no slice was taken yet (true); false
    // once the answer has begun.
    bool takeBack();
    // The bytes appended so far (whole slices and the rest).
    size_t size() const;
    // All of them, taken out of a feed no sender reads.
    std::string takeAll();
    // Ends the answer with its final record (bytes not in a whole slice
    // are put in front of a query answer's payload, else dropped).
    void finish(std::unique_ptr<RemoteCmdAnswer> final);

    // The sender's side. Waits for slice i or the end: the slice (valid as
    // long as the feed lives), or null at the end with final set to the
    // final record (owned by the feed). Taking a slice begins the answer.
    const std::string *next(size_t i, RemoteCmdAnswer **final);

    const int request_id;
    const int return_kind;
    const int command;

  private:
    const size_t _slice;
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::vector<std::unique_ptr<std::string>> _whole;  // whole slices
    std::string _open;                                 // the slice being filled
    bool _begun = false;
    std::unique_ptr<RemoteCmdAnswer> _final;
};

#endif
