#include "clock.h"

#include <time.h>

namespace ntpserver {

NtpTime read_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ntp_from_timespec(ts);
}

}  // namespace ntpserver
