/*
 * Holds the reserve opener the servers' layer installs and sends opens through it when one is set.
 */
#include "platform/descriptor_room.h"

#include <atomic>
#include <cerrno>

namespace platform {

namespace {
std::atomic<ReserveOpener> g_opener{nullptr};
} // namespace

void SetDescriptorReserve(ReserveOpener opener) { g_opener.store(opener); }

int OpenWithReserve(const char* what, const std::function<int()>& open)
{
    ReserveOpener opener = g_opener.load();
    // With no opener installed, the open runs once and fails as the system says.
    return opener ? opener(what, open) : open();
}

bool IsDescriptorShortageErrno(int error) { return error == EMFILE || error == ENFILE; }

} // namespace platform
