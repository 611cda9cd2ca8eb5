#include "coremz/wire/MzStream.h"

// Nothing beyond the record stream's own clean-up.
MzStream::~MzStream() = default;
