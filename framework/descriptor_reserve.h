#pragma once
// Descriptors kept aside while clients may take every other: the work of a
// request that needs one of its own (the file of a reply, an upstream
// connection and its name look-up) takes a spare when an open fails for
// want of descriptors, so that it is served rather than failed.

#include <cstdint>

inline constexpr int kSpareDescriptors = 8;

// A server starts (opening the spares) or stops; the spares are closed
// once no server runs.
void BeginKeepingSpares();
void EndKeepingSpares();
// Opens spares up to their number while a server runs (once room is back
// after one was used); cheap when none is missing.
void KeepSpareDescriptors();
// True while an open that used a spare (or waits for room) is tried again:
// a client accepted then would take the descriptor first, so accepts hold
// off.
bool SpareBeingTaken();

// One open's tries while descriptors run short, a bounded number. From a
// Retry, accepts hold off until the CShortage ends or Taken() says the
// descriptor is held, so its scope is the open's alone and never a wait
// after it (a look-up, a connect, a read): no client is to wait for a far
// machine's answer to be accepted.
//     {
//         CShortage shortage("a file of a reply");
//         while ((fd = open(...)) < 0 && shortage.Retry(IsShortage(errno))) {}
//     }
class CShortage {
public:
    explicit CShortage(const char* what)
        : m_what(what)
    {
    }
    ~CShortage() { Settle(); }
    CShortage(const CShortage&) = delete;
    CShortage& operator=(const CShortage&) = delete;
    // The last try failed (for want of descriptors when shortage): says so
    // in the server log once for each kind, gives one spare up for it, and
    // has a client over its share give way; with no spare left, waits a
    // moment for that client to close. True when it is to be tried again.
    bool Retry(bool shortage);
    // The open retried has its descriptor (or has failed for good): accepts
    // go on, though more opens may use this CShortage's tries after it.
    void Taken() { Settle(); }

private:
    void Settle();

    const char* m_what;
    int m_tries = 0;
    bool m_holding = false;
};
// The WinSock numbers a socket, a pipe or an event descriptor fails with
// when the process has none left (10024, and 10055 from an eventfd).
bool IsDescriptorShortage(int winsockError);
