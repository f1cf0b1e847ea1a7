/* SPDX-License-Identifier: MIT */
/* slow_lookup: an LD_PRELOAD shim that makes every getaddrinfo() take
 * LOOKUP_DELAY_MS milliseconds longer (default 20) before the real look-up
 * runs, to stand for a slow resolver without any traffic leaving the host.
 * The variable is read on every call, so a process may change it between
 * look-ups; an empty, negative or unreadable value means the default.
 *
 *   LD_PRELOAD=build/bench/bench/libslow_lookup.so LOOKUP_DELAY_MS=20 PROGRAM ... */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char *, const char *, const struct addrinfo *,
                              struct addrinfo **);

static getaddrinfo_fn real_getaddrinfo;
static pthread_once_t real_once = PTHREAD_ONCE_INIT;

static void find_real(void) {
  real_getaddrinfo = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
}

static double delay_ms(void) {
  const char *text = getenv("LOOKUP_DELAY_MS");
  if (text == NULL || text[0] == '\0') return 20.0;
  char *end = NULL;
  const double v = strtod(text, &end);
  return (*end == '\0' && v >= 0.0 && v <= 60000.0) ? v : 20.0;
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  pthread_once(&real_once, find_real);
  const long long ns = (long long)(delay_ms() * 1e6);
  struct timespec left = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  if (real_getaddrinfo == NULL) return EAI_SYSTEM;
  return real_getaddrinfo(node, service, hints, res);
}
