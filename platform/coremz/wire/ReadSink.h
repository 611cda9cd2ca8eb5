// Passing on what a daemon sends while it still sends: the bytes a thread
// reads through one record stream from its descriptor, handed to a sink as
// they are read (a helper that writes a daemon's answer on as it comes).
#ifndef COREMZ_READSINK_H
#define COREMZ_READSINK_H

#include <cstddef>

class NetRecordStream;

struct ReadSink {
    virtual ~ReadSink() = default;
    virtual void take(const char *bytes, size_t n) = 0;
};

// From now on every byte the calling thread reads through stream from its
// descriptor goes to sink as well; a null sink stops it. One stream and
// sink per thread; the sink must outlive the reads.
void mz_pass_reads_to(const NetRecordStream *stream, ReadSink *sink);

#endif
