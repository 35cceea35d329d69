/*
 * fwd.h: forwarding. Frames are read from a port into a batch, learned and
 * classified frame by frame, and sent with one call per output port, so
 * that each port sees them in arrival order. The batch is passed by the
 * caller through every step; nothing about it is kept elsewhere. Forwarding
 * knows no kind of port: it calls the port's operations (port.h).
 */
#ifndef SWITCH_FWD_H
#define SWITCH_FWD_H

#include "holdback.h"
#include "loop.h"
#include "sys.h"

#include <cstddef>
#include <cstdint>

/* The most frames one read takes in. */
constexpr int FWD_BATCH = SYS_BATCH_MAX;
/* Room beyond the largest carried frame shows a frame that is too long. */
constexpr size_t FWD_FRAME_ROOM = 2048;

/* Where a frame of the batch goes: a port (>= 1), everywhere else, or nowhere. */
constexpr int FWD_OUT_FLOOD = 0;
constexpr int FWD_OUT_NONE = -1;

struct FwdBatch {
	int          n;                /* frames held */
	size_t       len[FWD_BATCH];   /* the length of each */
	int          out[FWD_BATCH];   /* where each goes, once classified */
	uint8_t      buf[FWD_BATCH][FWD_FRAME_ROOM];
};

/* How long, by default, a plug sending to another plug whose ring is full
 * waits for it when it takes (almost) nothing (holdback.cpp). */
constexpr int FWD_WAIT_DEFAULT_MS = HOLD_WAIT_DEFAULT_MS;

/* Sets that wait, in milliseconds; 0: senders are never held back, and
 * what does not fit into a ring is dropped at once. */
void fwd_set_wait(int ms);

/* Learns, classifies and sends the b.n frames of b, which came in on port
 * in. Ports that fail meanwhile are marked for port_reap. */
void fwd_forward(FwdBatch &b, int in, int64_t now_ms);

/* True while port p's frames must wait in its own queue for the reader it
 * is held for; lets p go (and counts its wait) otherwise. */
bool fwd_held(int p, int64_t now_ms);

/* Ends port p's wait, if any, counting its time. */
void fwd_release(int p, int64_t now_ms);

/* Counts the first sent of the k frames of iov as sent to port p, the
 * rest as dropped for want of room. */
void fwd_count_sent(int p, const struct iovec *iov, int k, int sent);

/* The loop source of the ports: adds the entries of every held port. */
int fwd_poll_fill(struct pollfd *pfd, LoopRef *ref);

/* The most entries fwd_poll_fill adds. */
int fwd_poll_max(void);

/* The loop's tidy step for the ports: frees those that failed, and reads
 * on those that have frames left. */
int fwd_tidy(int64_t now_ms);

/* Busy polling: passes quiet on to every port's kind (PortOps
 * notify_suppress); true when, on being told to notify again, a port had
 * frames that came in meanwhile. The loop's LoopQuiet. */
bool fwd_busy_quiet(bool quiet);

#endif
