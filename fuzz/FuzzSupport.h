// Shared pieces of the fuzz targets: quiet logging, the input as one record
// of a memory stream, and encoding a decoded object back.
#ifndef FUZZ_FUZZSUPPORT_H
#define FUZZ_FUZZSUPPORT_H

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coremz/runtime/Printer.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/datum.h"

// Logging goes nowhere unless MIROZ_FUZZ_LOG is set (then to stderr), so a
// run is not slowed by the decoders' failure lines.
inline void fuzz_quiet_logging() {
    static const bool done = [] {
        if (secure_getenv("MIROZ_FUZZ_LOG") == nullptr) Printer::setDefPrinter(nullptr);
        return true;
    }();
    (void)done;
}

// The input framed as the one record of a memory block, the way a
// connection delivers a request.
class FuzzRecord {
  public:
    FuzzRecord(const uint8_t *data, size_t size) {
        if (size > 0x7fffffffu - 4) size = 0x7fffffffu - 4;
        block.dsize = int(size + 4);
        block.dptr = static_cast<char *>(std::malloc(size + 4));
        uint32_t mark = htonl(0x80000000u | uint32_t(size));
        std::memcpy(block.dptr, &mark, 4);
        if (size) std::memcpy(block.dptr + 4, data, size);
    }
    ~FuzzRecord() { std::free(block.dptr); }
    FuzzRecord(const FuzzRecord &) = delete;
    FuzzRecord &operator=(const FuzzRecord &) = delete;

    datum block{nullptr, 0};
};

// The same input as several records: each record mark of the input whose
// length runs past the end is cut to what is left and marked last, so most
// changes to a recorded stream still give whole records. Input too short
// for a mark becomes one record.
class FuzzRecords {
  public:
    FuzzRecords(const uint8_t *data, size_t size) {
        block.dptr = static_cast<char *>(std::malloc(size + 4));
        size_t in = 0, out = 0;
        if (size < 4) {
            put_mark(out, 0x80000000u | uint32_t(size));
            std::memcpy(block.dptr + out, data, size);
            out += size;
        }
        while (size >= 4 && in + 4 <= size) {
            uint32_t mark;
            std::memcpy(&mark, data + in, 4);
            mark = ntohl(mark);
            in += 4;
            size_t len = mark & 0x7fffffffu;
            if (len > size - in) {
                len = size - in;
                mark = 0x80000000u | uint32_t(len);
            }
            put_mark(out, mark);
            std::memcpy(block.dptr + out, data + in, len);
            in += len;
            out += len;
        }
        block.dsize = int(out);
    }
    ~FuzzRecords() { std::free(block.dptr); }
    FuzzRecords(const FuzzRecords &) = delete;
    FuzzRecords &operator=(const FuzzRecords &) = delete;

    datum block{nullptr, 0};

  private:
    void put_mark(size_t &out, uint32_t mark) {
        uint32_t m = htonl(mark);
        std::memcpy(block.dptr + out, &m, 4);
        out += 4;
    }
};

// Encodes e (with its type code) into a memory stream: whatever a decoder
// accepted must encode again.
inline void fuzz_encode_again(Element *e) {
    datum out{nullptr, 0};
    {
        MzStream s(&out, 0);
        Element::route_encode(s, e);
        s.endofrecord(1);
    }
    std::free(out.dptr);
}

#endif
