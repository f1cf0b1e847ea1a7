/* SPDX-License-Identifier: MIT */
/* A host application in miniature: it prints the version of the library it
 * was linked against and the file the loader actually took it from, so the
 * test can tell an installed copy from the one in the build tree. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <ntpserver.h>
#include <stdio.h>

int main(void) {
    Dl_info info;
    if (dladdr((void *)ntp_version, &info) == 0 || info.dli_fname == NULL) {
        fprintf(stderr, "cannot tell where ntp_version comes from\n");
        return 1;
    }
    printf("%s %s\n", ntp_version(), info.dli_fname);
    return 0;
}
