#include "internal/base/command_runner.hpp"

#include "internal/base/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

extern char** environ;

namespace velmor::base {
namespace {

using namespace std::chrono_literals;

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The child starts with default signal handling and an empty mask whatever
// the daemon has set up for itself.
void resetSignals(posix_spawnattr_t& attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

Error exitError(int status) {
  if (WIFEXITED(status)) return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Error(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return Error(fmt::format("wait status {}", status));
}

// Milliseconds until the next look at the child: short enough to notice an
// ended context promptly, never past its deadline.
int pollTimeout(const Context& ctx) {
  auto wait = std::chrono::milliseconds(50);
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  return static_cast<int>(wait.count());
}

// Starts `program` with standard input from /dev/null and its output and
// errors into `outFd`; posix_spawnp's error number on failure.
int spawn(const std::string& program, const std::vector<std::string>& args, int outFd, pid_t& pid) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, outFd, 2);
  resetSignals(setup.attr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
}

// How a child ended, as its collector saw it.
struct Ending {
  int status = 0;
  bool killed = false;                // by us, when the context ended
  std::optional<Error> waitError;     // its end is unknown
};

// Takes what the pipe holds without blocking; true at its end.
bool drain(int fd, std::string& output) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EINTR);
  }
}

// Reads the child's output until it has ended, killing it when the
// context ends first.
Ending collect(const Context& ctx, const std::string& program, pid_t pid, int readFd, std::string& output) {
  ::fcntl(readFd, F_SETFL, O_NONBLOCK);
  // Readable once the child has ended, so that the wait below wakes at its
  // end instead of looking again a little later (most commands print their
  // last line and exit at once). Without pidfds the wait polls.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Ending end;
  bool eof = false;
  for (;;) {
    if (!end.killed && ctx.done()) {
      ::kill(pid, SIGKILL);
      end.killed = true;
    }
    pollfd watch[2];
    nfds_t watched = 0;
    if (!eof) watch[watched++] = {readFd, POLLIN, 0};
    if (pidfd.get() >= 0) watch[watched++] = {pidfd.get(), POLLIN, 0};
    ::poll(watch, watched, watched > 0 ? pollTimeout(ctx) : 1);
    if (!eof) eof = drain(readFd, output);
    pid_t w = ::waitpid(pid, &end.status, WNOHANG);
    if (w < 0 && errno != EINTR) {
      // The child's end is unknown (SIGCHLD ignored, say): never a success.
      end.waitError = Error::fromErrno("wait", program, errno);
      if (!end.killed) ::kill(pid, SIGKILL);
    }
    if (w == pid || end.waitError) {
      // A grandchild may hold the pipe open after the child is gone: take
      // what is buffered now and stop.
      if (!eof) drain(readFd, output);
      return end;
    }
  }
}

}  // namespace

CommandOutput ExecRunner::Run(const Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  CommandOutput out;
  if (auto st = ctx.check(); !st) {
    out.error = st.error();
    return out;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.error = Error::fromErrno("pipe", errno);
    return out;
  }
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  pid_t pid = 0;
  int rc = spawn(program, args, writeEnd.get(), pid);
  writeEnd.close();
  if (rc != 0) {
    out.error = Error::fromErrno("exec", program, rc);
    return out;
  }
  Ending end = collect(ctx, program, pid, readEnd.get(), out.output);
  if (end.waitError) {
    out.error = end.waitError;
  } else if (end.killed) {
    out.error = ctx.err();
  } else if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
    out.error = exitError(end.status);
  }
  return out;
}

}  // namespace velmor::base
