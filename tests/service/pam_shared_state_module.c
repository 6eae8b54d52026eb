/* A PAM module for the tests that decides alone and keeps its state in a
 * static, as modules that are not safe in threads do: it notes the user in
 * a static buffer, lets the other checks of its process run for the
 * milliseconds given as its argument, then compares the password with the
 * one the noted user has ("Pw-" and the two letters after "velmora-", then
 * "-7", as the logon tests make their accounts). Two checks at once in one
 * process read each other's user. */

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static char g_user[256];

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pam, int flags, int argc, const char** argv)
{
    (void)flags;
    const char* user = NULL;
    const char* password = NULL;
    if (pam_get_user(pam, &user, NULL) != PAM_SUCCESS || pam_get_authtok(pam, PAM_AUTHTOK, &password, NULL) != PAM_SUCCESS)
        return PAM_AUTH_ERR;
    snprintf(g_user, sizeof g_user, "%s", user);
    long ms = argc > 0 ? strtol(argv[0], NULL, 10) : 0;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&left, &left) != 0) {
    }
    char expected[32];
    snprintf(expected, sizeof expected, "Pw-%.2s-7", strlen(g_user) > 8 ? g_user + 8 : "");
    return strcmp(password, expected) == 0 ? PAM_SUCCESS : PAM_AUTH_ERR;
}
