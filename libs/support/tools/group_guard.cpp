// vantrope-group-guard: leads the process group of a program that another one started through
// run_child with a group guard, and ends that group, itself included, once its starter has ended,
// however it ended (a SIGKILL included). Its standard input is a pipe whose only write end the
// starter holds: the kernel closes that end when the starter ends, and the end of the input is
// the sign. A starter that is done with the group, or leaves it to run on, kills the guard alone.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

int main() {
  // The group is orphaned once the starter has ended; a member that is stopped then brings
  // SIGHUP to the whole group, which must not end the guard before it has ended the group.
  ::signal(SIGHUP, SIG_IGN);
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    break;
  }
  ::kill(0, SIGKILL);
  return 0;
}
