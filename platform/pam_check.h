#pragma once
// The PAM check of a password, run in a process of its own. A program of
// ours beside the server (velmora-logon), started once as the service
// itself, single-threaded, keeps the stack's modules loaded and forks a
// process per check, which runs the stack once, answers and ends. PAM
// modules may keep state in statics that are not safe in threads; with each
// check in its own process no two checks ever share them, the logon threads
// still check at once, and a check costs a fork, not a program's start and
// the loading of the stack's libraries.

#include <cstdint>
#include <string>

namespace platform {

// The checker program's file name.
inline constexpr const char* kLogonCheckerName = "velmora-logon";

// Runs the checker for user and password through PamService(): 0 with
// *accountName the account PAM settled on, or the Win32 number of the
// stack's verdict (LogonErrorFromPam), with the failure delay it asked for
// in *failDelayMs. 1359 when the checker cannot be found or run, ends, or
// answers nothing sensible: no logon is let in then, and the first such
// failure is said on standard error. A checker that has ended is started
// again by the next check; it is told to end and reaped at exit.
int CheckPasswordApart(const char* user, const char* password, std::string* accountName, std::uint32_t* failDelayMs);

// The checker's own part: takes requests, each with the socket its answer
// goes to, on its standard input (a socket) until the server closes it, and
// forks a process per request. Returns the program's exit status.
int RunLogonChecker();

} // namespace platform
