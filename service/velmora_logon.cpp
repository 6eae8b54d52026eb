// velmora-logon: one PAM check per process, for the server's logons
// (platform/pam_check.h). Started by the server with the request on its
// standard input; run by anyone else it has only that user's rights, with
// which pam_unix checks no password but the user's own.

#include "platform/pam_check.h"

int main()
{
    return platform::RunLogonChecker();
}
