// SPDX-License-Identifier: MIT
// Every text that the library leaves in its last-error text, once, with
// the size of the texts it keeps. The library formats them; ntpserve
// recognises by them what a failure was. Formats take printf arguments,
// named beside each. Pure: texts only.
#pragma once

#include <cstddef>

namespace ntpserver {

// The last-error text and the upstream's host name: 255 characters and a
// terminator.
inline constexpr std::size_t kTextSize = 256;

namespace msg {

// ntp_start and ntp_stop.
inline constexpr char kAlreadyRunning[] =
    "server is already running on port %d - stop it first";  // the running server's port
inline constexpr char kNotRunning[] = "server is not running - nothing to stop";
inline constexpr char kThreadFailed[] = "pthread_create failed";
// ntp_start and ntp_query: the port as it was passed.
inline constexpr char kBadPort[] = "bad port %d - must be between 1 and 65535";

// ntp_query, and every sync through it.
inline constexpr char kBadParams[] =
    "bad params - need a host and a packet buffer of at least 48 bytes";
inline constexpr char kCannotResolve[] =
    "cannot resolve host \"%s\" - check the name and your DNS/network";  // the host
inline constexpr char kNoReply[] =
    "no reply from %s:%d within 5s (server unreachable, blocked by firewall, or not an NTP "
    "server)";  // host, port

// ntp_set_upstream and ntp_sync_now.
inline constexpr char kHostTooLong[] = "upstream hostname is too long";
inline constexpr char kBadUpstreamPort[] =
    "bad upstream port %d - must be between 1 and 65535";  // the port as it was passed
inline constexpr char kNoUpstream[] = "no upstream server configured - set one first";
inline constexpr char kSyncRejected[] =
    "sync with %.180s:%d failed - unreachable, or it is not a usable NTP server";  // host, port
inline constexpr char kSteppedDuringSync[] =
    "the host clock was stepped during the sync - the measurement was not used";
inline constexpr char kUpstreamChanged[] =
    "upstream changed during the sync - the measurement was not used";
inline constexpr char kRateUnmeasured[] =
    "the host's oscillator runs more than 1000 ppm off and the syncs have not measured it "
    "well yet - serving as unsynchronised until they have";

// A failed operating-system call on a socket: its label, the port it
// concerned, the error's name and number, and a hint.
inline constexpr char kSockError[] = "%s failed on port %d: %s (%d) - %s";
inline constexpr char kLabelSocket[] = "socket()";
inline constexpr char kLabelBind[] = "bind";
inline constexpr char kLabelConnect[] = "connect";
inline constexpr char kLabelSend[] = "send";
inline constexpr char kHintInUse[] = "another program is already listening on this UDP port";
inline constexpr char kHintLowPort[] =
    "permission denied - ports below 1024 need root, or pick a port >= 1024";
inline constexpr char kHintDenied[] = "permission denied";
inline constexpr char kHintNotAvailable[] = "the address is not available on this machine";
inline constexpr char kHintSeeCode[] = "see the OS error code for details";

}  // namespace msg

}  // namespace ntpserver
