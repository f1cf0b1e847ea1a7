/* SPDX-License-Identifier: MIT */
/* seccomp_exec: runs a program under a seccomp filter, as systemd runs a
 * service under the filters its unit asks for (SystemCallFilter=,
 * RestrictAddressFamilies= and the like), where no systemd runs.
 *
 *   seccomp_exec FILTER PROGRAM [ARG...]
 *
 * FILTER is a file of classic BPF instructions (struct sock_filter, 8 bytes
 * each, in the machine's byte order), built by the caller
 * (packaging/unit_sandbox.py builds them from a unit). The filter is loaded
 * with no_new_privs set, as systemd does for a service that is not
 * privileged, and holds for the program and every thread and child of it.
 * Exit status 127 when the filter cannot be read or loaded, or the program
 * cannot be started. */
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kMostInstructions = 4096 };

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: seccomp_exec FILTER PROGRAM [ARG...]\n");
    return 2;
  }
  static struct sock_filter code[kMostInstructions];
  FILE *f = fopen(argv[1], "rb");
  if (f == NULL) {
    fprintf(stderr, "seccomp_exec: %s: %s\n", argv[1], strerror(errno));
    return 127;
  }
  const size_t count = fread(code, sizeof code[0], kMostInstructions, f);
  const int extra = fgetc(f);
  fclose(f);
  if (count == 0 || extra != EOF) {
    fprintf(stderr, "seccomp_exec: %s: not a filter of 1 to %d instructions\n", argv[1],
            kMostInstructions);
    return 127;
  }
  struct sock_fprog program = {.len = (unsigned short)count, .filter = code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    fprintf(stderr, "seccomp_exec: cannot load the filter: %s\n", strerror(errno));
    return 127;
  }
  execvp(argv[2], argv + 2);
  fprintf(stderr, "seccomp_exec: %s: %s\n", argv[2], strerror(errno));
  return 127;
}
