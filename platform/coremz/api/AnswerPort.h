// A port of a command's own on which the daemons that carry out its request
// send it answer records (RemoteReturnCmd, 136) one at a time, the last one
// marked final: the move of a job to another cluster and the submission of
// a job that goes to another cluster wait on one.
//
// Only a daemon of this cluster (the central manager or a configured
// machine, by the connection's MUNGE identity) is heard; anything else is
// logged and dropped. Each answer is acknowledged with 1.
#ifndef COREMZ_ANSWERPORT_H
#define COREMZ_ANSWERPORT_H

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CommandTable;
class InetListenInfo;
class Listener;
class MzStream;
class Machine;

class AnswerPort {
  public:
    // shown is called (on the port's thread) with the text of each answer
    // that comes before the final one, and with the final one's when it
    // tells a success; a failure's final text is kept for the caller.
    explicit AnswerPort(std::function<void(const std::string &)> shown);
    ~AnswerPort();
    AnswerPort(const AnswerPort &) = delete;
    AnswerPort &operator=(const AnswerPort &) = delete;

    // Opens the port (any free one); false when none can be opened.
    bool open();
    // The port the answers are to come to; 0 before open.
    int port() const;

    enum Outcome { FINAL, GONE, LATE };
    // Waits for the final answer, at most seconds; every two seconds
    // stillThere is asked, and false ends the wait (GONE: whoever was to
    // answer has ended). After FINAL, rc and text are the final answer's
    // code and, for a failure, its text.
    Outcome waitFinal(int seconds, const std::function<bool()> &stillThere, int &rc,
                      std::string &text);
    // Closes the port; answers that come later find nobody.
    void stop();

  private:
    static int driver(MzStream &s, Machine *, void *arg);
    int take(MzStream &s);

    std::function<void(const std::string &)> _shown;
    std::unique_ptr<CommandTable> _table;
    std::unique_ptr<Listener> _listener;
    std::unique_ptr<InetListenInfo> _endpoint;
    std::mutex _m;
    std::condition_variable _cv;
    bool _done = false;
    int _rc = 0;
    std::string _final_text;
};

#endif
