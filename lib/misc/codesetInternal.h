// Pieces the two code-set back ends share.
#pragma once

#include <stddef.h>

#include "dynbuf.h"

// Appends four zero bytes, trims db and hands its memory to *bufOut; frees
// db and leaves the outputs alone on failure.
bool CodeSetFinishBuffer(DynBuf* db, bool ok, char** bufOut, size_t* sizeOut);

// Makes room for at least `extra` more bytes after the contents; the sum
// must not overflow.
bool CodeSetReserve(DynBuf* db, size_t extra);

// True while conversions must take the iconv path.
bool CodeSetDontUseIcu();
