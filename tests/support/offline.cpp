// SPDX-License-Identifier: MIT
#include "offline.h"

#include <sched.h>

namespace ntptest {

bool enter_private_network() { return unshare(CLONE_NEWNET) == 0; }

}  // namespace ntptest
