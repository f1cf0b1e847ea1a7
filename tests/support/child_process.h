// Runs a program as a child of the test, with its stdout and stderr merged
// into one pipe that the test reads; the child is always stopped by its
// process id.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ntptest {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // stops the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads output until it contains `text` or `timeout_ms` passes.
  bool wait_for_output(const std::string& text, int timeout_ms);
  // Waits up to `timeout_ms` for the child to exit on its own; returns its
  // exit status, or -1 if it was still running (it is then killed).
  int wait_exit(int timeout_ms);
  // SIGTERM, then SIGKILL if it has not exited after `grace_ms`; returns
  // the exit status (128 + signal number when a signal ended it).
  int stop(int grace_ms = 3000);
  const std::string& output() const { return output_; }

 private:
  void read_available(int timeout_ms);
  int reap(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  std::string output_;
};

// Runs a program to its end (killed after `timeout_ms`) and returns its exit
// status; `output` receives stdout and stderr.
int run_program(const std::vector<std::string>& argv, std::string* output,
                int timeout_ms = 10000);

}  // namespace ntptest
