/*
 * Runs the process inside the SingleThread dispatcher: startThreads stays there until do_shutdown
 * stops it, and signals are posted to it as work.
 */
#include "coremz/MzSingleNetProcess.h"

#include "coremz/SingleThread.h"

MzSingleNetProcess::MzSingleNetProcess(int kind) : MzNetProcess(kind) {}

MzSingleNetProcess::~MzSingleNetProcess() {}

void MzSingleNetProcess::startThreads() { SingleThread::dispatcher(); }

void MzSingleNetProcess::do_shutdown() {
    MzNetProcess::do_shutdown();
    SingleThread::stop();
}

void MzSingleNetProcess::deliverSignal(int sig) {
    SingleThread::post([sig] {
        // Looked up when the posted work runs, not when the signal came in.
        if (MzNetProcess *p = MzNetProcess::theMzNetProcess)
            p->handleSignal(sig);
    });
}

void MzSingleNetProcess::disableLocalStartdQueue() { _local_startd_disabled = true; }
