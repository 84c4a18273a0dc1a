// StreamEndGuard: a libetpan low stream layer, put over the socket or TLS
// layer of a network stream, that reports the end of the connection as an
// error.
//
// libetpan's socket and TLS layers return 0 from a read at the end of the
// connection, and several of libetpan's readers take that for "no byte yet"
// and read again for ever, the CPU busy and the session never given back: the
// IMAP parser in the middle of a literal, mailpop3's multi-line readers
// (CAPA) among them. Over this layer such a read fails (-1), which every
// libetpan reader takes for a lost connection, as the stores' own readers do.
// Every other call goes to the layer below as it is; the layer below keeps
// its own timeout.
//
// Threading: as the stream it is part of (one thread at a time).
#pragma once

#include <libetpan/libetpan.h>

namespace EMapi {

class StreamEndGuard {
public:
    // A layer over low, which it owns from then on (closing and freeing the
    // layer closes and frees low); null when out of memory, low staying the
    // caller's.
    static mailstream_low* Over(mailstream_low* low);

    // Puts the layer over the stream's own; false when out of memory (the
    // stream is then unchanged).
    static bool Guard(mailstream* stream);
};

}  // namespace EMapi
