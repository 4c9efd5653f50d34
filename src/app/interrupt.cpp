// The handler must not run library code: a signal may land inside stdio, the heap
// or a network call, and closing the logon from there could deadlock. It records
// the signal and wakes whatever wait is in progress through the self-pipe.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/redori.h"

namespace {

volatile sig_atomic_t caught_signal = 0;
// Set once before the handler is installed, read-only afterwards.
int pipe_read = -1;
int pipe_write = -1;

}  // namespace

extern "C" void sigcatch(int sig) {
  int saved = errno;
  caught_signal = sig;
  if (pipe_write >= 0) {
    const char byte = 1;
    // A full pipe is already readable, so a lost byte loses nothing.
    if (write(pipe_write, &byte, 1) < 0) {
    }
  }
  errno = saved;
}

int install_sigcatch() {
  if (pipe_read < 0) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    pipe_read = fds[0];
    pipe_write = fds[1];
  }
  struct sigaction sa {};
  sa.sa_handler = sigcatch;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a write blocked on a parent that stopped reading must give up.
  // No SA_RESETHAND either: a broken output pipe raises SIGPIPE again while the
  // logon is being closed, and that must not kill the process halfway.
  sa.sa_flags = 0;
  int rc = 0;
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGABRT}) {
    if (sigaction(sig, &sa, nullptr) != 0) rc = -1;
  }
  return rc;
}

int interrupt_fd() {
  return pipe_read;
}

int interrupted() {
  return caught_signal;
}

void clear_interrupt_fd() {
  if (pipe_read < 0) return;
  char buf[64];
  while (read(pipe_read, buf, sizeof buf) > 0) {
  }
}
