/*
 * loop.h: the switch's one poll loop. Each source of work (the control
 * socket, the ports, and whatever else listens or carries frames) registers
 * once with a fill function and the most entries it adds. A pass asks every
 * source for its entries, waits, hands every entry that reported something
 * to the handler its source named for it, then lets every source tidy up.
 */
#ifndef SWITCH_LOOP_H
#define SWITCH_LOOP_H

#include <csignal>
#include <cstdint>
#include <poll.h>

struct LoopRef;

/* Acts on one entry that the wait reported. */
using LoopHandler = void (*)(const struct pollfd &pfd, const LoopRef &ref);

/* What a poll entry belongs to, kept beside the pollfd array. index and sub
 * are the source's own: a slot or port number, and which of its
 * descriptors. A handler checks that pfd.fd is still what that slot holds,
 * as an earlier handler of the same pass may have freed or reused it. */
struct LoopRef {
	LoopHandler handle;
	int index;
	int sub;
};

/* Adds a source's entries, at most its registered maximum; returns how many. */
using LoopFill = int (*)(struct pollfd *pfd, LoopRef *ref);

/* Runs after every pass: frees what failed, drops what is overdue. Returns
 * the milliseconds until the source's next deadline, or -1 when it has none. */
using LoopTidy = int (*)(int64_t now_ms);

/* Registers a source (tidy may be null); sources are filled, and so served,
 * in the order registered. Ends the process when it cannot. */
void loop_add(LoopFill fill, LoopTidy tidy, int max);

/*
 * One pass: fills, waits up to timeout_ms (-1: no limit) with the signals
 * of mask let through (null: the mask as it is), dispatches, tidies. A
 * signal that mask lets through is taken in every pass, busy or not, so
 * its handler has run by the time the pass returns. A pass serves the
 * entries that reported something for 10 ms at most; the next one begins
 * with what was left.
 * Returns how many entries reported something (0 after a timeout or a
 * signal) and the wait the sources' deadlines allow in *next_ms.
 */
int loop_pass(int timeout_ms, const sigset_t *mask, int *next_ms);

/* Asks the sources to stop their peers' notifications (quiet: true) while
 * the loop polls without sleeping, or to turn them on again (false) before
 * it sleeps. On false, returns true when work came in that no notification
 * will announce, so that the loop makes one more pass instead of sleeping. */
using LoopQuiet = bool (*)(bool quiet);

/*
 * Busy polling: after a pass that found work, every pass within the next
 * usec microseconds waits for nothing, so that the answer to a frame just
 * forwarded is taken without the switch going to sleep and being woken
 * again; each pass that finds work starts the window anew. 0 (the
 * default) turns it off. quiet, which may be null, is called once when
 * the loop starts polling and once when it is about to sleep again. Set
 * before the first pass; the loop starts out not polling.
 */
void loop_busy_poll(int usec, LoopQuiet quiet);

/* The number of poll entries all sources have now. */
int loop_entries(void);

#endif
