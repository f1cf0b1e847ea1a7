/* SPDX-License-Identifier: MIT */
/* clock_shim: an LD_PRELOAD shim that moves the clocks of its own process
 * only, on a schedule given in the environment, the way a host's clock can
 * misbehave: a step, a slew, an oscillator that runs fast or slow, a
 * constant offset, a wander of its rate; and what the kernel says of the
 * clock. The system clock is never touched; other processes keep reading
 * the true time.
 *
 *   LD_PRELOAD=build/tests/support/programs/libclock_shim.so \
 *   CLOCK_SHIM_EVENTS='step@20:+2' CLOCK_SHIM_LOG=/tmp/shim.log PROGRAM ...
 *
 * What moves:
 *   step   CLOCK_REALTIME alone, and what derives from it: CLOCK_REALTIME_COARSE,
 *          CLOCK_REALTIME_ALARM, CLOCK_TAI, gettimeofday(), time(),
 *          timespec_get(TIME_UTC), and the kernel's receive stamps (below).
 *   slew   all of the above plus CLOCK_MONOTONIC, CLOCK_MONOTONIC_COARSE,
 *          CLOCK_BOOTTIME and CLOCK_BOOTTIME_ALARM, together and continuously,
 *          the way a change of the clock's rate moves them on a real host.
 *   drift  all of the above plus CLOCK_MONOTONIC_RAW: an oscillator that runs
 *          at another rate moves every clock the kernel derives from it;
 *          a wander too.
 *   never  the CPU-time clocks.
 *
 * Environment (read once, when the shim is loaded):
 *   CLOCK_SHIM_OFFSET=SECONDS
 *       A constant added to CLOCK_REALTIME from the start, e.g. to put a set
 *       of processes, each given the same value, near a month's end.
 *   CLOCK_SHIM_EVENTS='EVENT[;EVENT...]'   (';', ',' or blanks between them)
 *       step@T:DELTA[:EVERY]    at T, CLOCK_REALTIME moves by DELTA; with EVERY,
 *                               again every EVERY after T, for good (a soak's
 *                               steps: one event, however long it runs).
 *       slew@T:RATE[:DURATION]  from T for DURATION (default: for good), the
 *                               slewed clocks run RATE faster (500e-6, 500ppm,
 *                               -500ppm); afterwards they keep what they gained.
 *       drift@T:RATE[:DURATION] the same for every clock of the process,
 *                               CLOCK_MONOTONIC_RAW and the kernel's receive
 *                               stamps included: the oscillator's own error.
 *       wander@T:RATE:PERIOD    from T for good, every clock as for a drift,
 *                               at RATE x sin(2 pi (t - T) / PERIOD): an
 *                               oscillator whose temperature comes and goes.
 *                               Added to any drift.
 *       sync-step@T:DELTA       a step while a sync's reply is on its way: the
 *                               first 48-byte mode-3 send (send, sendto,
 *                               sendmsg, a sendmmsg of one) on a connected UDP
 *                               socket at or after T brings a step of DELTA,
 *                               dated from the moment the send began. That
 *                               exchange's send time (read before the send) is
 *                               before the step, its reply's arrival stamp after
 *                               it.
 *       mark@T                  nothing moves; the log notes the moment (the
 *                               time the script measures an event from when
 *                               no clock of this process moves, e.g. midnight).
 *       T is seconds of the true CLOCK_MONOTONIC_RAW (as other processes read
 *       it, whatever a drift does to this one's) since the shim started (its
 *       load, before main), or "=EPOCH": the moment when this process's
 *       CLOCK_REALTIME, offset included and no other event counted, reads EPOCH
 *       Unix seconds. With one CLOCK_SHIM_OFFSET shared by several processes,
 *       "=EPOCH" is the same instant in all of them; e.g. a leap second that
 *       the kernel inserts is step@=<midnight>:-1.
 *       DELTA and DURATION are seconds, with an optional suffix h, ms, us, ns.
 *       At most 16 events.
 *   CLOCK_SHIM_KERNEL=disciplined:FREQ[:MAXERROR]
 *       The read-only adjtimex, ntp_adjtime and clock_adjtime claim that
 *       something disciplines the clock, whatever moves it: synchronised
 *       (STA_PLL, no STA_UNSYNC, TIME_OK), with the frequency correction FREQ
 *       (a rate, e.g. 0ppm, on the host's own tick) and the maximum error
 *       MAXERROR (a duration, default 1ms; the estimated error a tenth of it).
 *       A kernel that claims a discipline it does not give.
 *   CLOCK_SHIM_LOG=PATH
 *       Appends one line at the start (pid, program, the raw and true real
 *       times, the offset), one per scheduled event with its raw time, and one
 *       when each event takes effect ("applied"): the first clock reading
 *       after a scheduled one, the send of a sync-step. All times are in ns;
 *       raw_ns is the true CLOCK_MONOTONIC_RAW, true_real_ns the unshifted
 *       real time.
 * A bad value prints a message on standard error and ends the process with
 * exit status 2: a shim that quietly did nothing would give wrong figures.
 *
 * Kernel stamps. recvmsg() and recvmmsg() shift the SCM_TIMESTAMP,
 * SCM_TIMESTAMPNS and SCM_TIMESTAMPING control messages they return (the
 * software stamps of SCM_TIMESTAMPING, ts[0] and ts[1]; ts[2], the hardware
 * stamp, is left alone), and their _NEW forms, by the offset the real-time
 * clock had at the stamp's moment: a datagram that arrived before a step
 * keeps its old stamp, as on a real host. This covers the error queue's
 * transmit stamps too.
 *
 * Waits. clock_nanosleep(TIMER_ABSTIME), pthread_cond_clockwait() and
 * pthread_cond_timedwait() (on the condition variable's own clock) get their
 * deadline moved back by the shift its clock has when the wait begins, so
 * std::condition_variable's waits on system_clock and steady_clock end on
 * time. A step or slew during the wait does not move its end (on a real
 * host a CLOCK_REALTIME wait would end at once after a forward step).
 * Relative timeouts (poll, select, nanosleep, recvmmsg) are true durations:
 * under a drift, a 250 ms sleep lasts 250 ms of the true clock, which this
 * process's clocks read as 250 ms +- the drift, as on a real host within
 * what any caller allows for.
 * Not translated: sem_timedwait, the pthread_mutex and rwlock timed locks,
 * timerfd and POSIX timers with absolute times, and any clock reading made by
 * a raw system call.
 *
 * The kernel's clock state. Under a drift or a wander, the read-only
 * adjtimex, ntp_adjtime and clock_adjtime say the clock is unsynchronised
 * (STA_UNSYNC, TIME_ERROR, the largest maxerror): nothing disciplines a
 * drifting clock. CLOCK_SHIM_KERNEL makes them claim otherwise.
 *
 * Safety. settimeofday, clock_settime, stime, adjtime with a delta and any
 * adjtimex, ntp_adjtime or clock_adjtime that would change something fail
 * here with EPERM, whatever
 * the process's capabilities: nothing under the shim can set the host clock.
 *
 * Each process that loads the shim starts its own schedule; a program that
 * execs another passes LD_PRELOAD on, and the next one starts afresh (so put
 * the shim on the last program of a chain: `setpriv ... env LD_PRELOAD=...
 * chronyd`). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#ifndef SO_TIMESTAMP_NEW
#define SO_TIMESTAMP_NEW 63
#endif
#ifndef SO_TIMESTAMPNS_NEW
#define SO_TIMESTAMPNS_NEW 64
#endif
#ifndef SO_TIMESTAMPING_NEW
#define SO_TIMESTAMPING_NEW 65
#endif
#ifndef SO_TIMESTAMP_OLD
#define SO_TIMESTAMP_OLD 29
#endif
#ifndef SO_TIMESTAMPNS_OLD
#define SO_TIMESTAMPNS_OLD 35
#endif
#ifndef SO_TIMESTAMPING_OLD
#define SO_TIMESTAMPING_OLD 37
#endif

#define NS 1000000000LL
#define MAX_EVENTS 16

enum kind { STEP, SLEW, DRIFT, WANDER, SYNC_STEP, MARK };

struct event {
  enum kind kind;
  int64_t at;     /* ns of CLOCK_MONOTONIC_RAW since the start */
  int64_t delta;  /* STEP, SYNC_STEP: ns */
  int64_t every;  /* STEP: ns between repeats, 0 for once */
  double rate;    /* SLEW, DRIFT: the rate; WANDER: its amplitude */
  int64_t until;  /* SLEW, DRIFT: end, ns since the start; INT64_MAX for good */
  int64_t period; /* WANDER: ns */
  _Atomic int64_t fired;  /* SYNC_STEP: ns since the start when it took effect, -1 before */
  atomic_flag logged;     /* the "applied" line is written once */
  char text[64];
};

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);
typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec *, struct timespec *);
typedef int (*cond_clockwait_fn)(pthread_cond_t *, pthread_mutex_t *, clockid_t,
                                 const struct timespec *);
typedef int (*cond_timedwait_fn)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
typedef ssize_t (*recvmsg_fn)(int, struct msghdr *, int);
typedef int (*recvmmsg_fn)(int, struct mmsghdr *, unsigned int, int, struct timespec *);
typedef ssize_t (*send_fn)(int, const void *, size_t, int);
typedef ssize_t (*sendto_fn)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
typedef ssize_t (*sendmsg_fn)(int, const struct msghdr *, int);
typedef int (*sendmmsg_fn)(int, struct mmsghdr *, unsigned int, int);
typedef int (*adjtimex_fn)(struct timex *);
typedef int (*clock_adjtime_fn)(clockid_t, struct timex *);
typedef int (*adjtime_fn)(const struct timeval *, struct timeval *);

static struct {
  clock_gettime_fn clock_gettime;
  clock_nanosleep_fn clock_nanosleep;
  cond_clockwait_fn cond_clockwait;
  cond_timedwait_fn cond_timedwait;
  recvmsg_fn recvmsg;
  recvmmsg_fn recvmmsg;
  send_fn send;
  sendto_fn sendto;
  sendmsg_fn sendmsg;
  sendmmsg_fn sendmmsg;
  adjtimex_fn adjtimex;
  adjtimex_fn ntp_adjtime;
  clock_adjtime_fn clock_adjtime;
  adjtime_fn adjtime;
} real;

static struct {
  int64_t start_raw;       /* CLOCK_MONOTONIC_RAW at the start, ns */
  int64_t start_real;      /* true CLOCK_REALTIME at the start, ns */
  int64_t offset;          /* CLOCK_SHIM_OFFSET, ns */
  struct event events[MAX_EVENTS];
  int count;
  int has_sync_step;
  int has_drift;
  int kernel_claim;        /* CLOCK_SHIM_KERNEL given */
  double kernel_freq;      /* its frequency correction, s/s */
  int64_t kernel_maxerror; /* its maximum error, ns */
  int log_fd;
} g = {.log_fd = -1};

static pthread_once_t g_once = PTHREAD_ONCE_INIT;

/* ---- small helpers that call nothing of ours ---- */

static int64_t ts_ns(const struct timespec *ts) { return (int64_t)ts->tv_sec * NS + ts->tv_nsec; }

static struct timespec ns_ts(int64_t ns) {
  struct timespec ts;
  int64_t sec = ns / NS, rem = ns % NS;
  if (rem < 0) {
    rem += NS;
    --sec;
  }
  ts.tv_sec = (time_t)sec;
  ts.tv_nsec = (long)rem;
  return ts;
}

static int64_t read_true(clockid_t id) {
  struct timespec ts = {0, 0};
  real.clock_gettime(id, &ts);
  return ts_ns(&ts);
}

static int64_t elapsed(void) { return read_true(CLOCK_MONOTONIC_RAW) - g.start_raw; }

/* Appends the decimal form of v to buf at *pos. */
static void put_int(char *buf, size_t size, size_t *pos, int64_t v) {
  char digits[24];
  int n = 0;
  uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0 && *pos < size) buf[(*pos)++] = '-';
  while (n > 0 && *pos < size) buf[(*pos)++] = digits[--n];
}

static void put_text(char *buf, size_t size, size_t *pos, const char *s) {
  while (*s != '\0' && *pos < size) buf[(*pos)++] = *s++;
}

/* One log line: TEXT followed by KEY=VALUE pairs (nkeys of them). */
static void log_line(const char *text, int nkeys, const char *const *keys, const int64_t *values) {
  if (g.log_fd < 0) return;
  char buf[512];
  size_t pos = 0;
  put_text(buf, sizeof buf, &pos, "clock_shim pid=");
  put_int(buf, sizeof buf, &pos, getpid());
  put_text(buf, sizeof buf, &pos, " ");
  put_text(buf, sizeof buf, &pos, text);
  for (int i = 0; i < nkeys; ++i) {
    put_text(buf, sizeof buf, &pos, " ");
    put_text(buf, sizeof buf, &pos, keys[i]);
    put_text(buf, sizeof buf, &pos, "=");
    put_int(buf, sizeof buf, &pos, values[i]);
  }
  if (pos >= sizeof buf) pos = sizeof buf - 1;
  buf[pos++] = '\n';
  ssize_t done = write(g.log_fd, buf, pos);
  (void)done;
}

static void log_applied(struct event *e, int64_t at) {
  if (atomic_flag_test_and_set(&e->logged)) return;
  char text[96] = "applied ";
  size_t pos = strlen(text);
  put_text(text, sizeof text - 1, &pos, e->text);
  text[pos] = '\0';
  const char *keys[] = {"at_ns", "raw_ns", "true_real_ns"};
  const int64_t values[] = {at, g.start_raw + at, g.start_real + at};
  log_line(text, 3, keys, values);
}

/* ---- the schedule ---- */

/* What the events of one kind of rate (SLEW or DRIFT) have moved their
 * clocks by at `e` ns since the start. */
static int64_t rate_shift_at(enum kind kind, int64_t e) {
  double shift = 0;
  for (int i = 0; i < g.count; ++i) {
    const struct event *ev = &g.events[i];
    if (ev->kind != kind || e <= ev->at) continue;
    const int64_t end = e < ev->until ? e : ev->until;
    shift += ev->rate * (double)(end - ev->at);
  }
  return (int64_t)shift;
}

/* What the wanders have moved every clock by at `e`: the integral of
 * amplitude x sin(2 pi t / period) from each one's start. */
static int64_t wander_at(int64_t e) {
  double shift = 0;
  for (int i = 0; i < g.count; ++i) {
    const struct event *ev = &g.events[i];
    if (ev->kind != WANDER || e <= ev->at) continue;
    const double period = (double)ev->period;
    shift += ev->rate * period / (2 * M_PI) * (1 - cos(2 * M_PI * (double)(e - ev->at) / period));
  }
  return (int64_t)shift;
}

/* The shift of CLOCK_MONOTONIC_RAW: the oscillator's drift and wander. */
static int64_t drift_at(int64_t e) { return rate_shift_at(DRIFT, e) + wander_at(e); }

/* The shift of the slewed clocks: the slews and the drift. */
static int64_t slew_at(int64_t e) { return rate_shift_at(SLEW, e) + drift_at(e); }

/* The shift of CLOCK_REALTIME at `e` ns since the start. `now` says whether
 * `e` is the present moment, when events that take effect are logged. */
static int64_t real_shift_at(int64_t e, int now) {
  int64_t shift = g.offset + slew_at(e);
  for (int i = 0; i < g.count; ++i) {
    struct event *ev = &g.events[i];
    int64_t from = ev->at;
    if (ev->kind == SYNC_STEP) {
      from = atomic_load(&ev->fired);
      if (from < 0) continue;
    }
    if (e < from) continue;
    if (ev->kind == STEP && ev->every > 0) {
      shift += ((e - from) / ev->every + 1) * ev->delta;
    } else if (ev->kind == STEP || ev->kind == SYNC_STEP) {
      shift += ev->delta;
    }
    if (now && ev->kind != SYNC_STEP) log_applied(ev, ev->at);
  }
  return shift;
}

static int slewed(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_BOOTTIME ||
         id == CLOCK_BOOTTIME_ALARM;
}

static int stepped(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_REALTIME_ALARM ||
         id == CLOCK_TAI;
}

/* The shift of clock `id` now, 0 for a clock that never moves. Every event
 * is timed on the true raw clock (elapsed()), never on a shifted one. */
static int64_t shift_now(clockid_t id) {
  if (stepped(id)) return g.count == 0 ? g.offset : real_shift_at(elapsed(), 1);
  if (slewed(id)) return g.count == 0 ? 0 : slew_at(elapsed());
  if (id == CLOCK_MONOTONIC_RAW) return g.has_drift ? drift_at(elapsed()) : 0;
  return 0;
}

/* ---- parsing the environment ---- */

static void die(const char *what, const char *text) {
  char buf[320];
  size_t pos = 0;
  put_text(buf, sizeof buf - 1, &pos, "clock_shim: ");
  put_text(buf, sizeof buf - 1, &pos, what);
  put_text(buf, sizeof buf - 1, &pos, ": '");
  put_text(buf, 300, &pos, text);
  put_text(buf, sizeof buf - 1, &pos, "'\n");
  ssize_t done = write(2, buf, pos);
  (void)done;
  _exit(2);
}

/* [+-]DIGITS[.DIGITS][h|ms|us|ns|s], exactly, into ns; *end after it. */
static int parse_ns(const char *s, const char **end, int64_t *out) {
  int neg = 0;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  if ((*s < '0' || *s > '9') && *s != '.') return 0;
  int64_t whole = 0, frac = 0, scale = NS;
  int digits = 0;
  for (; *s >= '0' && *s <= '9'; ++s, ++digits) {
    if (whole > INT64_MAX / 100) return 0;
    whole = whole * 10 + (*s - '0');
  }
  if (*s == '.') {
    ++s;
    for (int n = 0; *s >= '0' && *s <= '9'; ++s, ++digits, ++n) {
      if (n < 9) {
        frac = frac * 10 + (*s - '0');
        scale /= 10;
      }
    }
  }
  if (digits == 0) return 0;
  int64_t unit = NS;
  if (strncmp(s, "ms", 2) == 0) {
    unit = 1000000LL;
    s += 2;
  } else if (strncmp(s, "us", 2) == 0) {
    unit = 1000LL;
    s += 2;
  } else if (strncmp(s, "ns", 2) == 0) {
    unit = 1LL;
    s += 2;
  } else if (*s == 'h') {
    unit = 3600LL * NS;
    ++s;
  } else if (*s == 's') {
    ++s;
  }
  /* whole units plus the fraction of one unit (scale = NS / 10^digits) */
  if (whole > INT64_MAX / unit) return 0;
  const int64_t v = whole * unit + (int64_t)((__int128)frac * scale * unit / NS);
  *out = neg ? -v : v;
  *end = s;
  return 1;
}

/* A rate: a number, optionally with "ppm". */
static int parse_rate(const char *s, const char **end, double *out) {
  char *stop = NULL;
  const double v = strtod(s, &stop);
  if (stop == s) return 0;
  if (strncmp(stop, "ppm", 3) == 0) {
    *out = v * 1e-6;
    stop += 3;
  } else {
    *out = v;
  }
  if (!(*out > -0.01 && *out < 0.01)) return 0; /* beyond 1 %: a typo, not a slew */
  *end = stop;
  return 1;
}

static void parse_event(const char *item, size_t len) {
  char text[64];
  if (len >= sizeof text) die("event too long in CLOCK_SHIM_EVENTS", item);
  memcpy(text, item, len);
  text[len] = '\0';
  if (g.count == MAX_EVENTS) die("more than 16 events in CLOCK_SHIM_EVENTS", text);
  struct event *e = &g.events[g.count];
  memset(e, 0, sizeof *e);
  atomic_init(&e->fired, -1);
  atomic_flag_clear(&e->logged);
  memcpy(e->text, text, len + 1);
  const char *p = text;
  if (strncmp(p, "step@", 5) == 0) {
    e->kind = STEP;
    p += 5;
  } else if (strncmp(p, "slew@", 5) == 0) {
    e->kind = SLEW;
    p += 5;
  } else if (strncmp(p, "drift@", 6) == 0) {
    e->kind = DRIFT;
    p += 6;
    g.has_drift = 1;
  } else if (strncmp(p, "wander@", 7) == 0) {
    e->kind = WANDER;
    p += 7;
    g.has_drift = 1;
  } else if (strncmp(p, "mark@", 5) == 0) {
    e->kind = MARK;
    p += 5;
  } else if (strncmp(p, "sync-step@", 10) == 0) {
    e->kind = SYNC_STEP;
    p += 10;
    g.has_sync_step = 1;
  } else {
    die("unknown event (step@, slew@, drift@, wander@, sync-step@, mark@) in CLOCK_SHIM_EVENTS", text);
  }
  int64_t at = 0;
  if (*p == '=') {
    if (!parse_ns(p + 1, &p, &at)) die("bad =EPOCH time in CLOCK_SHIM_EVENTS", text);
    at -= g.start_real + g.offset;
  } else if (!parse_ns(p, &p, &at) || at < 0) {
    die("bad time in CLOCK_SHIM_EVENTS", text);
  }
  e->at = at < 0 ? 0 : at;
  if (e->kind == MARK) {
    if (*p != '\0') die("nothing expected after a mark's time in CLOCK_SHIM_EVENTS", text);
    ++g.count;
    return;
  }
  if (*p++ != ':') die("':' expected after the time in CLOCK_SHIM_EVENTS", text);
  if (e->kind == WANDER) {
    if (!parse_rate(p, &p, &e->rate)) die("bad rate in CLOCK_SHIM_EVENTS", text);
    if (*p++ != ':' || !parse_ns(p, &p, &e->period) || e->period <= 0) {
      die("bad period in CLOCK_SHIM_EVENTS", text);
    }
    e->until = INT64_MAX;
  } else if (e->kind == SLEW || e->kind == DRIFT) {
    if (!parse_rate(p, &p, &e->rate)) die("bad rate in CLOCK_SHIM_EVENTS", text);
    e->until = INT64_MAX;
    if (*p == ':') {
      int64_t duration = 0;
      if (!parse_ns(p + 1, &p, &duration) || duration < 0) {
        die("bad duration in CLOCK_SHIM_EVENTS", text);
      }
      e->until = e->at + duration;
    }
  } else if (!parse_ns(p, &p, &e->delta)) {
    die("bad step in CLOCK_SHIM_EVENTS", text);
  } else if (e->kind == STEP && *p == ':') {
    if (!parse_ns(p + 1, &p, &e->every) || e->every <= 0) {
      die("bad repeat of a step in CLOCK_SHIM_EVENTS", text);
    }
  }
  if (*p != '\0') die("unexpected text at the end of an event in CLOCK_SHIM_EVENTS", text);
  ++g.count;
}

static void *find(const char *name) {
  void *f = dlsym(RTLD_NEXT, name);
  if (f == NULL) die("cannot find the real function", name);
  return f;
}

static void init(void) {
  real.clock_gettime = (clock_gettime_fn)find("clock_gettime");
  real.clock_nanosleep = (clock_nanosleep_fn)find("clock_nanosleep");
  real.cond_clockwait = (cond_clockwait_fn)find("pthread_cond_clockwait");
  /* dlsym alone would give the old condition variables' version */
  real.cond_timedwait = (cond_timedwait_fn)dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2");
  if (real.cond_timedwait == NULL) die("cannot find the real function", "pthread_cond_timedwait");
  real.recvmsg = (recvmsg_fn)find("recvmsg");
  real.recvmmsg = (recvmmsg_fn)find("recvmmsg");
  real.send = (send_fn)find("send");
  real.sendto = (sendto_fn)find("sendto");
  real.sendmsg = (sendmsg_fn)find("sendmsg");
  real.sendmmsg = (sendmmsg_fn)find("sendmmsg");
  real.adjtimex = (adjtimex_fn)find("adjtimex");
  real.ntp_adjtime = (adjtimex_fn)find("ntp_adjtime");
  real.clock_adjtime = (clock_adjtime_fn)find("clock_adjtime");
  real.adjtime = (adjtime_fn)find("adjtime");
  g.start_raw = read_true(CLOCK_MONOTONIC_RAW);
  g.start_real = read_true(CLOCK_REALTIME);

  const char *log = getenv("CLOCK_SHIM_LOG");
  if (log != NULL && log[0] != '\0') {
    g.log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g.log_fd < 0) die("cannot open CLOCK_SHIM_LOG", log);
  }
  const char *offset = getenv("CLOCK_SHIM_OFFSET");
  if (offset != NULL && offset[0] != '\0') {
    const char *end = NULL;
    if (!parse_ns(offset, &end, &g.offset) || *end != '\0') die("bad CLOCK_SHIM_OFFSET", offset);
  }
  const char *kernel = getenv("CLOCK_SHIM_KERNEL");
  if (kernel != NULL && kernel[0] != '\0') {
    const char *p = kernel;
    if (strncmp(p, "disciplined:", 12) != 0 || !parse_rate(p + 12, &p, &g.kernel_freq)) {
      die("bad CLOCK_SHIM_KERNEL (disciplined:FREQ[:MAXERROR])", kernel);
    }
    g.kernel_maxerror = 1000000;
    if (*p == ':' && (!parse_ns(p + 1, &p, &g.kernel_maxerror) || g.kernel_maxerror < 0)) {
      die("bad maximum error in CLOCK_SHIM_KERNEL", kernel);
    }
    if (*p != '\0') die("unexpected text at the end of CLOCK_SHIM_KERNEL", kernel);
    g.kernel_claim = 1;
  }
  const char *events = getenv("CLOCK_SHIM_EVENTS");
  if (events != NULL) {
    const char *p = events;
    while (*p != '\0') {
      const size_t skip = strspn(p, ";, \t\n");
      p += skip;
      const size_t len = strcspn(p, ";, \t\n");
      if (len != 0) parse_event(p, len);
      p += len;
    }
  }
  {
    const char *keys[] = {"raw_ns", "true_real_ns", "offset_ns", "events"};
    const int64_t values[] = {g.start_raw, g.start_real, g.offset, g.count};
    char text[64] = "start comm=";
    size_t pos = strlen(text);
    put_text(text, sizeof text - 1, &pos, program_invocation_short_name);
    text[pos] = '\0';
    log_line(text, 4, keys, values);
  }
  for (int i = 0; i < g.count; ++i) {
    const struct event *e = &g.events[i];
    char text[96] = "scheduled ";
    size_t pos = strlen(text);
    put_text(text, sizeof text - 1, &pos, e->text);
    text[pos] = '\0';
    const char *keys[] = {"at_ns", "raw_ns", "true_real_ns"};
    const int64_t values[] = {e->at, g.start_raw + e->at, g.start_real + e->at};
    log_line(text, 3, keys, values);
  }
}

static void ensure_init(void) { pthread_once(&g_once, init); }

/* The schedule starts when the shim is loaded, not at the first reading. */
__attribute__((constructor)) static void shim_start(void) { ensure_init(); }

/* ---- clock readings ---- */

int clock_gettime(clockid_t id, struct timespec *ts) {
  ensure_init();
  const int rc = real.clock_gettime(id, ts);
  if (rc != 0) return rc;
  const int64_t shift = shift_now(id);
  if (shift != 0) *ts = ns_ts(ts_ns(ts) + shift);
  return rc;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  if (tz != NULL) memset(tz, 0, sizeof(struct timezone));
  return 0;
}

time_t time(time_t *out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}

int timespec_get(struct timespec *ts, int base) {
  if (base != TIME_UTC) return 0;
  clock_gettime(CLOCK_REALTIME, ts);
  return base;
}

/* ---- waits until a time of a shifted clock ---- */

static struct timespec true_deadline(clockid_t id, const struct timespec *t) {
  return ns_ts(ts_ns(t) - shift_now(id));
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec *request,
                    struct timespec *remain) {
  ensure_init();
  if ((flags & TIMER_ABSTIME) == 0 || request == NULL) {
    return real.clock_nanosleep(id, flags, request, remain);
  }
  const struct timespec deadline = true_deadline(id, request);
  return real.clock_nanosleep(id, flags, &deadline, remain);
}

int pthread_cond_clockwait(pthread_cond_t *restrict cond, pthread_mutex_t *restrict mutex,
                           clockid_t id, const struct timespec *restrict abstime) {
  ensure_init();
  const struct timespec deadline = true_deadline(id, abstime);
  return real.cond_clockwait(cond, mutex, id, &deadline);
}

/* The clock of a condition variable, from the bit glibc keeps it in (bit 1
 * of __wrefs, since glibc 2.25): CLOCK_MONOTONIC when set. */
int pthread_cond_timedwait(pthread_cond_t *restrict cond, pthread_mutex_t *restrict mutex,
                           const struct timespec *restrict abstime) {
  ensure_init();
  const clockid_t id = (cond->__data.__wrefs & 2) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
  const struct timespec deadline = true_deadline(id, abstime);
  return real.cond_timedwait(cond, mutex, &deadline);
}

/* ---- kernel stamps ---- */

/* A true real-time stamp moved by the shift the clock had at its moment. */
static int64_t shift_stamp(int64_t stamp, int64_t true_now, int64_t e_now) {
  if (stamp == 0) return 0;
  return stamp + real_shift_at(e_now - (true_now - stamp), 0);
}

static void shift_control(struct msghdr *m) {
  if (m->msg_control == NULL || m->msg_controllen < sizeof(struct cmsghdr)) return;
  if (g.count == 0 && g.offset == 0) return;
  int64_t true_now = 0, e_now = 0;
  int have_now = 0;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c != NULL; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    const int type = c->cmsg_type;
    size_t stamps = 0, size = 0;
    int micro = 0;
    if (type == SO_TIMESTAMP_OLD || type == SO_TIMESTAMP_NEW) {
      stamps = 1;
      size = sizeof(struct timeval);
      micro = 1;
    } else if (type == SO_TIMESTAMPNS_OLD || type == SO_TIMESTAMPNS_NEW) {
      stamps = 1;
      size = sizeof(struct timespec);
    } else if (type == SO_TIMESTAMPING_OLD || type == SO_TIMESTAMPING_NEW) {
      stamps = 2; /* ts[0] software, ts[1] legacy; ts[2] is the hardware clock's */
      size = sizeof(struct timespec);
    } else {
      continue;
    }
    if (c->cmsg_len < CMSG_LEN(stamps * size)) continue;
    if (!have_now) {
      e_now = elapsed();
      true_now = read_true(CLOCK_REALTIME);
      have_now = 1;
    }
    unsigned char *data = CMSG_DATA(c);
    for (size_t i = 0; i < stamps; ++i) {
      if (micro) {
        struct timeval tv;
        memcpy(&tv, data, sizeof tv);
        const int64_t ns = shift_stamp((int64_t)tv.tv_sec * NS + tv.tv_usec * 1000, true_now, e_now);
        const struct timespec ts = ns_ts(ns);
        tv.tv_sec = ts.tv_sec;
        tv.tv_usec = ts.tv_nsec / 1000;
        memcpy(data, &tv, sizeof tv);
      } else {
        struct timespec ts;
        memcpy(&ts, data + i * size, sizeof ts);
        ts = ns_ts(shift_stamp(ts_ns(&ts), true_now, e_now));
        memcpy(data + i * size, &ts, sizeof ts);
      }
    }
  }
}

ssize_t recvmsg(int fd, struct msghdr *m, int flags) {
  ensure_init();
  const ssize_t got = real.recvmsg(fd, m, flags);
  if (got >= 0 && m != NULL) shift_control(m);
  return got;
}

int recvmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags, struct timespec *timeout) {
  ensure_init();
  const int got = real.recvmmsg(fd, v, n, flags, timeout);
  for (int i = 0; i < got; ++i) shift_control(&v[i].msg_hdr);
  return got;
}

/* ---- the step while a sync's reply is on its way ---- */

/* Whether a send of `len` bytes starting with `first` on `fd` is a client's
 * request on a connected UDP socket. */
static int is_sync_request(int fd, size_t len, const void *first) {
  if (len != 48 || first == NULL || (*(const unsigned char *)first & 7) != 3) return 0;
  int type = 0;
  socklen_t tlen = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) return 0;
  struct sockaddr_storage peer;
  socklen_t plen = sizeof peer;
  if (getpeername(fd, (struct sockaddr *)&peer, &plen) != 0) return 0;
  return peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
}

/* Called before a send: the moment a sync-step would take effect if this
 * send is its request and succeeds, else -1. The moment is taken before the
 * send, so that the reply, whose arrival the kernel stamps, can only come
 * after it. */
static int64_t before_request(int fd, size_t len, const void *first) {
  if (!g.has_sync_step || len != 48) return -1;
  const int64_t e = elapsed();
  for (int i = 0; i < g.count; ++i) {
    const struct event *ev = &g.events[i];
    if (ev->kind != SYNC_STEP || e < ev->at || atomic_load(&ev->fired) >= 0) continue;
    return is_sync_request(fd, len, first) ? e : -1;
  }
  return -1;
}

/* Called once the send of a request has returned 48: the first due
 * sync-step takes effect at `e`. */
static void after_request(int64_t e) {
  for (int i = 0; i < g.count; ++i) {
    struct event *ev = &g.events[i];
    if (ev->kind != SYNC_STEP || e < ev->at) continue;
    int64_t expected = -1;
    if (atomic_compare_exchange_strong(&ev->fired, &expected, e)) {
      log_applied(ev, e);
      return;
    }
  }
}

static size_t first_iov(const struct msghdr *m, const void **first) {
  size_t len = 0;
  *first = NULL;
  for (size_t i = 0; m != NULL && i < m->msg_iovlen; ++i) {
    if (*first == NULL && m->msg_iov[i].iov_len != 0) *first = m->msg_iov[i].iov_base;
    len += m->msg_iov[i].iov_len;
  }
  return len;
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
  ensure_init();
  const int64_t e = before_request(fd, len, buf);
  const ssize_t sent = real.send(fd, buf, len, flags);
  if (e >= 0 && sent == 48) after_request(e);
  return sent;
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
               socklen_t tolen) {
  ensure_init();
  const int64_t e = before_request(fd, len, buf);
  const ssize_t sent = real.sendto(fd, buf, len, flags, to, tolen);
  if (e >= 0 && sent == 48) after_request(e);
  return sent;
}

ssize_t sendmsg(int fd, const struct msghdr *m, int flags) {
  ensure_init();
  const void *first = NULL;
  const size_t len = g.has_sync_step ? first_iov(m, &first) : 0;
  const int64_t e = before_request(fd, len, first);
  const ssize_t sent = real.sendmsg(fd, m, flags);
  if (e >= 0 && sent == 48) after_request(e);
  return sent;
}

int sendmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags) {
  ensure_init();
  /* Only a lone request counts: a batch is no sync's exchange. */
  const void *first = NULL;
  const size_t len = g.has_sync_step && n == 1 ? first_iov(&v[0].msg_hdr, &first) : 0;
  const int64_t e = before_request(fd, len, first);
  const int sent = real.sendmmsg(fd, v, n, flags);
  if (e >= 0 && sent == 1 && v[0].msg_len == 48) after_request(e);
  return sent;
}

/* ---- nothing under the shim sets the host clock ---- */

static int refuse(void) {
  errno = EPERM;
  return -1;
}

int settimeofday(const struct timeval *tv, const struct timezone *tz) {
  (void)tv;
  (void)tz;
  return refuse();
}

int clock_settime(clockid_t id, const struct timespec *ts) {
  (void)id;
  (void)ts;
  return refuse();
}

int stime(const time_t *t) {
  (void)t;
  return refuse();
}

int adjtime(const struct timeval *delta, struct timeval *old) {
  ensure_init();
  if (delta != NULL) return refuse();
  return real.adjtime(delta, old);
}

static int read_only(const struct timex *tx) {
  return tx != NULL && (tx->modes == 0 || tx->modes == ADJ_OFFSET_SS_READ);
}

/* A clock whose oscillator drifts is disciplined by nothing: under a drift
 * the kernel's state reads unsynchronised, whatever disciplines the host's
 * true clock, so that a program that trusts a disciplined kernel's clock
 * is not told so of this one; unless CLOCK_SHIM_KERNEL makes it claim so. */
static int kernel_state(int rc, struct timex *tx) {
  if (rc < 0) return rc;
  if (g.kernel_claim) {
    tx->status = (tx->status & ~STA_UNSYNC) | STA_PLL;
    tx->freq = (long)llround(g.kernel_freq * 1e6 * 65536.0); /* ppm, 16-bit fraction */
    tx->maxerror = (long)(g.kernel_maxerror / 1000);          /* us */
    tx->esterror = (long)(g.kernel_maxerror / 10000);
    return TIME_OK;
  }
  if (!g.has_drift) return rc;
  tx->status |= STA_UNSYNC;
  tx->maxerror = 16000000; /* us: the most the kernel ever states */
  tx->esterror = 16000000;
  return TIME_ERROR;
}

int adjtimex(struct timex *tx) {
  ensure_init();
  return read_only(tx) ? kernel_state(real.adjtimex(tx), tx) : refuse();
}

int ntp_adjtime(struct timex *tx) {
  ensure_init();
  return read_only(tx) ? kernel_state(real.ntp_adjtime(tx), tx) : refuse();
}

int clock_adjtime(clockid_t id, struct timex *tx) {
  ensure_init();
  return read_only(tx) ? kernel_state(real.clock_adjtime(id, tx), tx) : refuse();
}
