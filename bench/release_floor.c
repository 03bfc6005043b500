/* The floor of a release armed for an instant: a process that does nothing
 * but sleep until the instant and read the clock. tavro_release_spread runs
 * one per body beside the services and measures how far apart they wake.
 *
 * Each line on standard input is an instant in nanoseconds since the epoch
 * (the wall clock, as "at" is); the process sleeps until it (an absolute
 * sleep on CLOCK_REALTIME where there is one) and answers one line: its wake
 * time, in nanoseconds since the epoch. "quit" or the end of input ends it. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void sleep_until(long long at_ns) {
  struct timespec at;
  at.tv_sec = (time_t)(at_ns / 1000000000LL);
  at.tv_nsec = (long)(at_ns % 1000000000LL);
#if defined(__linux__)
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, NULL) == EINTR) {
  }
#else
  /* No absolute sleep on the wall clock: the relative one, once. */
  const long long left = at_ns - now_ns();
  if (left > 0) {
    struct timespec rel;
    rel.tv_sec = (time_t)(left / 1000000000LL);
    rel.tv_nsec = (long)(left % 1000000000LL);
    nanosleep(&rel, NULL);
  }
  (void)at;
#endif
}

int main(void) {
  char line[128];
  while (fgets(line, sizeof line, stdin) != NULL) {
    if (strncmp(line, "quit", 4) == 0) break;
    const long long at = strtoll(line, NULL, 10);
    sleep_until(at);
    const long long woke = now_ns();
    printf("%lld\n", woke);
    fflush(stdout);
  }
  return 0;
}
