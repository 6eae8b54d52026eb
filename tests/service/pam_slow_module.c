/* A PAM module for the tests' slow stacks: its check takes the milliseconds
 * given as its argument and leaves the verdict to the modules after it, as
 * a stack that asks a slow directory does. It starts no helper process: a
 * helper forked at the descriptor limit can hang before its exec, holding
 * a copy of every client's socket. */

#include <security/pam_modules.h>

#include <stdlib.h>
#include <time.h>

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pam, int flags, int argc, const char** argv)
{
    (void)pam;
    (void)flags;
    long ms = argc > 0 ? strtol(argv[0], NULL, 10) : 0;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&left, &left) != 0) {
    }
    return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pam, int flags, int argc, const char** argv)
{
    (void)pam;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_IGNORE;
}
