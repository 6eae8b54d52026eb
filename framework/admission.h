#pragma once
// Whether a client just accepted is kept, the same rule for a server's own
// threads and for the worker pool's fibers: below the descriptor limit,
// always; near it, one connection gives way for it (client_census.h),
// unless its own address is refused for what its connections cost, when it
// is told so (503) and closed at once.

#include <cstdint>

// Descriptors kept free for the work of requests (files, pipes, upstream
// sockets) while clients that have sent nothing hold the rest.
inline constexpr long kDescriptorReserve = 64;

// A server starts: the soft limit on open descriptors is read again.
void NoteDescriptorCeiling();
// An accept failed for want of descriptors: says so in the server log, once
// in the process's life.
void ReportDescriptorsRunOut();
// True (and said, as ReportDescriptorsRunOut says it) when an accepted
// handle leaves fewer than the reserve free below the limit.
bool LeavesTooFewDescriptors(int handle);
// The rule above for handle, accepted from peer; false: the caller closes it.
bool AdmitAccepted(int handle, std::uint32_t peer);
