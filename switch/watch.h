/*
 * watch.h: the management clients that watch the switch for as long as
 * they stay: captures and monitors. A management request starts one
 * (mgmt.cpp); its connection then moves here, out of the management slots,
 * so that watchers never crowd out the clients that come and go with a
 * question. Each watcher is fed from its own bounded buffer (capture.h,
 * event.h), as far as its socket takes it, and never makes the switch wait.
 */
#ifndef SWITCH_WATCH_H
#define SWITCH_WATCH_H

#include "capture.h"
#include "event.h"
#include "loop.h"
#include "mgmt_wire.h"

#include <cstdint>

/* The most watchers at once: every capture and every monitor. */
constexpr int WATCH_MAX = CAPTURE_MAX + EVENT_MONITORS;
/* The most captures, and the most monitors, one user other than root may
 * run at once, so that no local user can take them all. */
constexpr int WATCH_PER_USER = 2;
constexpr int WATCH_POLL_MAX = WATCH_MAX;

/*
 * Starts a capture for the client on fd, of user uid (-1: unknown, taken
 * as any user but root), and takes fd over; the reply header goes out
 * first, then the capture's records. Returns 0, or a negative errno
 * (EBUSY: too many captures, or the user runs its share; ENOMEM), and fd
 * is then still the caller's.
 */
int watch_capture(int fd, long uid, const CaptureSetup &setup, const KrixMgmtReplyHeader &reply);

/* The same for a monitor: the reply header, then events. */
int watch_monitor(int fd, long uid, const KrixMgmtReplyHeader &reply);

/* The loop source: every watcher, for its end or for room to send. */
int watch_poll_fill(struct pollfd *pfd, LoopRef *ref);

/* The loop's tidy step: sends what the pass gave the watchers, ends those
 * whose last record went out and drops those past their deadline. Returns
 * the milliseconds until the next deadline, or -1. */
int watch_tidy(int64_t now_ms);

/* Ends every watcher; used at shutdown. */
void watch_close(void);

#endif
