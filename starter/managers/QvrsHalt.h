// The Quiescor tools' halt of a step's job: the job manager ends the master
// and the tasks of a step under the tools by running "mz_qvrs-halt <tools'
// job id>" from the checkpoint programs' directory, as the owner, with no
// environment; the halt is not one of the step's processes. A halt asked
// for while a checkpoint runs waits for the checkpoint's end.
#ifndef STARTER_QVRSHALT_H
#define STARTER_QVRSHALT_H

class JobMgr;
class StarterProcess;

class QvrsHalt {
  public:
    explicit QvrsHalt(JobMgr *mgr) : _mgr(mgr) {}
    ~QvrsHalt();
    QvrsHalt(const QvrsHalt &) = delete;
    QvrsHalt &operator=(const QvrsHalt &) = delete;

    // Starts the halt tool. The halt counts as sent even when the tool
    // cannot start: the termination timer then ends the step.
    void run();
    // The child side, between fork and exec: the owner's identity (the
    // tool stops the owner's processes only).
    void initChild();
    // The tool's end (logged; the process is deleted).
    void toolExit(StarterProcess *p);

    // Whether a halt was sent.
    bool sent() const { return _sent; }
    // The halt waits for the running checkpoint to end.
    void delayUntilCkptEnds() { _after_ckpt = true; }
    // Whether a halt waited for the checkpoint that just ended (cleared).
    bool takeDelayed() {
        bool was = _after_ckpt;
        _after_ckpt = false;
        return was;
    }

  private:
    JobMgr *_mgr;
    StarterProcess *_tool = nullptr;
    bool _sent = false;
    bool _after_ckpt = false;
};

#endif
