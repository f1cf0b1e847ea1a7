/* SPDX-License-Identifier: MIT */
/*
 * libntpserver - a small SNTP time server inside a host application.
 *
 * Every function may be called from C, C++ or any host that loads shared
 * objects. Texts returned by the library are owned by it: never free them.
 * Integer results: 0 success, -1 failure, -7 the call does not fit the
 * current state, 48 success of ntp_query. After a failure, ntp_last_error()
 * says what went wrong.
 */
#ifndef NTPSERVER_H
#define NTPSERVER_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NTPSERVER_BUILDING)
#define NTPSERVER_API __attribute__((visibility("default")))
#else
#define NTPSERVER_API
#endif

/* The library's version text, "1.1.0". Static; never blocks. */
NTPSERVER_API const char *ntp_version(void);

/* The last-error text: empty after a successful ntp_start, ntp_query,
 * ntp_set_upstream or ntp_sync_now. The returned buffer belongs to the
 * calling thread and holds a whole copy taken at the time of the call; the
 * same pointer is returned on every call from that thread. Never blocks. */
NTPSERVER_API const char *ntp_last_error(void);

/* Starts the SNTP server on UDP port `port` (0 means 123) on every IPv4
 * address and, where the host has IPv6 and no other program holds the port
 * there, on every IPv6 address too, in a background thread. Returns 0, -1
 * (bad port, socket or bind failure, thread failure) or -7 (already
 * running). Does not block. If an upstream is set, a periodic sync thread
 * starts as well. */
NTPSERVER_API int ntp_start(int port);

/* Stops the server and joins its threads. Returns 0, or -7 when not running.
 * Prompt: a sync thread waiting for its upstream's reply gives up within
 * 50 ms, and that attempt changes nothing, the last-error text included; only
 * a name look-up in progress is waited for. */
NTPSERVER_API int ntp_stop(void);

/* 1 while the server runs, otherwise 0. Never blocks. */
NTPSERVER_API int ntp_status(void);

/* One SNTP exchange with `host` (name or address, IPv4 or IPv6) on `port`
 * (1..65535). A name's addresses are asked in the resolver's order, the next
 * one when an address refuses the request or has been silent for 0.5 s, and
 * the first reply of 48 bytes from any of them is taken, unjudged. `packet`
 * is the caller's buffer of `packet_len` bytes (at least 48); its first 48
 * bytes receive the raw reply. Returns 48 or -1. Blocks for name resolution
 * plus up to 5 s waiting for the reply. */
NTPSERVER_API int ntp_query(const char *host, int port, unsigned char *packet,
                            int packet_len);

/* Names the upstream server (`host` of at most 255 characters; null or empty
 * clears it), its `port` (0 means 123) and the sync `interval` in seconds
 * (kept within 16..3600; 0 or less means 64). Returns 0 or -1. Never syncs
 * and never blocks. */
NTPSERVER_API int ntp_set_upstream(const char *host, int port, int interval);

/* Measures the upstream once on the calling thread, its addresses asked as
 * ntp_query asks them; only a reply that answers the request sent to its own
 * address counts. Returns 0 after a good measurement, -1 after a failed one,
 * -7 when no upstream is set. Blocks like ntp_query; ntp_stop does not cut it
 * short. */
NTPSERVER_API int ntp_sync_now(void);

/* One-line JSON text with the server's counters. Static buffer, the same on
 * every call and overwritten by the next call: copy it to keep it. */
NTPSERVER_API const char *ntp_stats(void);

/* One-line JSON text with the upstream and the last measurement. Static
 * buffer, the same on every call and overwritten by the next call. */
NTPSERVER_API const char *ntp_sync_status(void);

#ifdef __cplusplus
}
#endif

#endif /* NTPSERVER_H */
