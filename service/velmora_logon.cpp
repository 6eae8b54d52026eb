// velmora-logon: one PAM check per process, for the server's logons
// (platform/pam_check.h). Started by the server with the request on its
// standard input; run by anyone else it has only that user's rights, with
// which pam_unix checks no password but the user's own.

#include "platform/pam_check.h"

#include <unistd.h>

int main()
{
    // Once the answer is written nothing is left to do: no exit handlers
    // run, so a sanitizer build's leak check cannot turn a module's leak
    // into a refused logon.
    ::_exit(platform::RunLogonChecker());
}
