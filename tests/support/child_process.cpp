#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace ntptest {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    close(out_fd_);
    out_fd_ = -1;
    throw std::runtime_error("posix_spawn failed for " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop(1000);
  if (out_fd_ >= 0) close(out_fd_);
}

void ChildProcess::read_available(int timeout_ms) {
  if (out_fd_ < 0) return;
  pollfd p{out_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return;
  char buffer[4096];
  const ssize_t got = read(out_fd_, buffer, sizeof buffer);
  if (got > 0) {
    output_.append(buffer, static_cast<std::size_t>(got));
  } else {
    close(out_fd_);  // end of output: the child has closed its side
    out_fd_ = -1;
  }
}

bool ChildProcess::wait_for_output(const std::string& text, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output_.find(text) == std::string::npos) {
    if (out_fd_ < 0 || remaining_ms(deadline) == 0) return false;
    read_available(remaining_ms(deadline) < 50 ? remaining_ms(deadline) : 50);
  }
  return true;
}

// Reaps the child within `timeout_ms`, reading its output meanwhile.
int ChildProcess::reap(int timeout_ms) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      status_ = decode(status);
      while (out_fd_ >= 0) read_available(100);  // what it wrote before exiting
      return status_;
    }
    if (remaining_ms(deadline) == 0) return -1;
    if (out_fd_ >= 0) {
      read_available(20);
    } else {
      usleep(20 * 1000);
    }
  }
}

int ChildProcess::wait_exit(int timeout_ms) {
  const int status = reap(timeout_ms);
  if (status == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(5000);
    return -1;
  }
  return status;
}

int ChildProcess::stop(int grace_ms) {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  const int status = reap(grace_ms);
  if (status != -1) return status;
  kill(pid_, SIGKILL);
  return reap(5000);
}

int run_program(const std::vector<std::string>& argv, std::string* output, int timeout_ms) {
  ChildProcess child(argv);
  const int status = child.wait_exit(timeout_ms);
  if (output != nullptr) *output = child.output();
  return status;
}

}  // namespace ntptest
