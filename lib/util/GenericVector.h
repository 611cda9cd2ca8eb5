// Abstract base of the growable arrays.
#ifndef UTIL_GENERICVECTOR_H
#define UTIL_GENERICVECTOR_H

class MzStream;

class GenericVector {
  public:
    virtual ~GenericVector() {}
    virtual int size() const = 0;
    // A plain array is never carried on a stream: routing it does nothing.
    virtual int route(MzStream &) { return 1; }
    // Hands this array's storage over to target (an array of the same
    // element type); this array is left empty.
    virtual void assign(GenericVector *target) = 0;
};

#endif
