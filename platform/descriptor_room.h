#pragma once
// Opens below the servers that a request it accepted needs (the sockets of
// a logon's check, a program's pipes) take a descriptor of the server's
// reserve when the process has none left, as the servers' own opens do
// (framework/descriptor_reserve.h), instead of failing the request. The
// servers' layer installs the reserve; without one an open fails as the
// system says.

#include <functional>

namespace platform {

// open returns a descriptor (or 0), or -1 with errno set; it is tried again
// while the reserve can make room for it. what names it in the server log.
using ReserveOpener = int (*)(const char* what, const std::function<int()>& open);
void SetDescriptorReserve(ReserveOpener opener);

int OpenWithReserve(const char* what, const std::function<int()>& open);

// Whether errno says the process (or the system) has no descriptor left.
bool IsDescriptorShortageErrno(int error);

} // namespace platform
