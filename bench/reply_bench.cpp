// SPDX-License-Identifier: MIT
// The cost of one reply without the sockets: building it from a request,
// and what the server loop adds per reply (one clock reading and one read of
// the shared sync state).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "clock.h"
#include "ntp.h"
#include "packet.h"
#include "timestamp.h"

namespace {

using ntpserver::NtpTime;
using ntpserver::SyncSnapshot;

struct Request {
  ntpserver::Packet bytes = {0x23};
  Request() {
    for (int i = 40; i < 48; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
};

SyncSnapshot synced_snapshot(std::int64_t offset) {
  SyncSnapshot s;
  s.synced = true;
  s.offset_frac = offset;
  s.up_stratum = 2;
  std::memcpy(s.up_refid, "\xC0\x00\x02\x0A", 4);
  s.up_root_delay = 0x00000120;
  s.up_root_disp = 0x00000340;
  s.up_precision = -23;
  s.up_delay_frac = ntpserver::kFixedOneSecond / 5000;
  s.last_sync = NtpTime{3900000000ULL, 0};
  s.anchor = ntpserver::ntp_shift(s.last_sync, offset);
  s.anchor_raw_ns = 5'000'000'000'000;
  s.rate = -3.2e-5;
  s.rate_bound = 2e-7;
  return s;
}

// `waited` (2^-32 s): how long before the transmit the request's stamp lies.
void run_build(benchmark::State& state, const SyncSnapshot& sync, std::int64_t waited = 0) {
  const Request request;
  ntpserver::Packet reply;
  ntpserver::ReplyClocks at{NtpTime{3900000123ULL, 0x12345678u}, 5'123'000'000'000, 0.0};
  const NtpTime started{3900000000ULL, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(at);
    ntpserver::build_reply(request.bytes, ntpserver::ntp_shift(at.real, -waited), at, sync,
                           started, reply);
    benchmark::DoNotOptimize(reply);
    benchmark::ClobberMemory();
    ++at.real.frac;
    ++at.raw_ns;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BuildReplyUnsynced(benchmark::State& state) { run_build(state, SyncSnapshot{}); }
BENCHMARK(BM_BuildReplyUnsynced);

void BM_BuildReplySyncedNoOffset(benchmark::State& state) { run_build(state, synced_snapshot(0)); }
BENCHMARK(BM_BuildReplySyncedNoOffset);

// Root delay, root dispersion and the shifted times are all integer work.
void BM_BuildReplySyncedOffset(benchmark::State& state) {
  run_build(state, synced_snapshot(-ntpserver::kFixedOneSecond / 80));
}
BENCHMARK(BM_BuildReplySyncedOffset);

// As a server builds most of them: the request's stamp 20 us before the
// transmit, its wait carried onto the served clock.
void BM_BuildReplySyncedWaited(benchmark::State& state) {
  run_build(state, synced_snapshot(-ntpserver::kFixedOneSecond / 80),
            ntpserver::kFixedOneSecond / 50000);
}
BENCHMARK(BM_BuildReplySyncedWaited);

// What the loop does per accepted request besides the system calls, when
// each request comes in a batch of its own: the look at the host clock and
// the picture, then the reply with its own transmit reading.
void BM_ReplyWithClockAndSnapshot(benchmark::State& state) {
  const Request request;
  ntpserver::Packet reply;
  const NtpTime started{3900000000ULL, 0};
  for (auto _ : state) {
    const SyncSnapshot sync = ntpserver::read_sync_state();
    const ntpserver::ClockReading now = ntpserver::read_clocks();
    benchmark::DoNotOptimize(ntpserver::check_clock(sync, now));
    ntpserver::build_reply(request.bytes, now.real,
                           ntpserver::clocks_at_raw(now, 0.0, ntpserver::read_raw_ns()), sync, started,
                           reply);
    benchmark::DoNotOptimize(reply);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyWithClockAndSnapshot);

void BM_ReadClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ntpserver::read_clock());
}
BENCHMARK(BM_ReadClock);

// What a synchronised reply reads right before its send: the raw clock,
// and the real-time clock coarsely.
void BM_ReadReplyClocks(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ntpserver::read_raw_ns());
    benchmark::DoNotOptimize(ntpserver::read_coarse_clock());
  }
}
BENCHMARK(BM_ReadReplyClocks);

// The three clocks, bracketed: the cost of one look at the host clock.
void BM_ReadClocks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ntpserver::read_clocks());
}
BENCHMARK(BM_ReadClocks);

}  // namespace

BENCHMARK_MAIN();
