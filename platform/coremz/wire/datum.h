// A counted byte block: a pointer to the bytes and their number, both zero
// when empty. The bytes come from malloc (a decoding stream allocates them,
// an encoding memory stream grows them) and are released with free, which is
// what routing the block on a stream in free mode does.
#ifndef COREMZ_DATUM_H
#define COREMZ_DATUM_H

struct datum {
    char *dptr;
    int dsize;
};

#endif
