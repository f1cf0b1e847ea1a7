// SPDX-License-Identifier: MIT
// The SNTP server: its socket, its thread and the I/O loop around the
// packet module's reply builder.
#pragma once

namespace ntpserver {

void server_loop();
void* server_thread(void*);

}  // namespace ntpserver
