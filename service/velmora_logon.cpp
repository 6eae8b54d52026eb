// velmora-logon: the server's PAM checker, a process per check
// (platform/pam_check.h). Started by the server with its socket as
// standard input; run by anyone else it has only that user's rights, with
// which pam_unix checks no password but the user's own.

#include "platform/pam_check.h"

#include <unistd.h>

int main()
{
    // Once the server has gone nothing is left to do: no exit handlers
    // run, so a sanitizer build's leak check cannot fail the checker over
    // a module's leak.
    ::_exit(platform::RunLogonChecker());
}
