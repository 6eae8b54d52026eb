#pragma once
// The PAM check of a password, run in a process of its own: a program of
// ours beside the server (velmora-logon) takes the service, user name and
// password on its standard input, runs the stack once and answers on its
// standard output. PAM modules may keep state in statics that are not safe
// in threads; with each check in its own process no two checks ever share
// them, and the logon threads still check at once.

#include <cstdint>
#include <string>

namespace platform {

// The checker program's file name.
inline constexpr const char* kLogonCheckerName = "velmora-logon";

// Runs the checker for user and password through PamService(): 0 with
// *accountName the account PAM settled on, or the Win32 number of the
// stack's verdict (LogonErrorFromPam), with the failure delay it asked for
// in *failDelayMs. 1359 when the checker cannot be found or run, or answers
// nothing sensible: no logon is let in then, and the first such failure is
// said on standard error.
int CheckPasswordApart(const char* user, const char* password, std::string* accountName, std::uint32_t* failDelayMs);

// The checker's own part: reads the request from standard input, runs the
// stack in this process and writes the answer to standard output. Returns
// the program's exit status (0 once an answer is written).
int RunLogonChecker();

} // namespace platform
