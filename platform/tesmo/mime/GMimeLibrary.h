// GMimeLibrary: GMime set up once per process, and the parser options every
// reader of this library shares.
//
// Init calls g_mime_init exactly once per process, whichever thread comes
// first (std::call_once); g_mime_shutdown is never called, since the host may
// use GMime too and its state must outlive us. ParserOptions are built once
// after that and never change, so every thread may pass them to GMime at the
// same time: lenient RFC 2047, RFC 2231 and address parsing, and undeclared
// 8-bit header text taken as UTF-8 when it is valid UTF-8, else as
// Windows-1252. Both calls are thread-safe and cannot fail.
#pragma once

#include <gmime/gmime.h>

#include <memory>

namespace EMapi {

// Owns one reference to a GObject (a GMime stream, part, message…).
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

class GMimeLibrary {
public:
    // Makes sure g_mime_init has run in this process.
    static void Init();

    // The shared parser options (Init included); owned here, never freed.
    static GMimeParserOptions* ParserOptions();
};

}  // namespace EMapi
