/*
 * holdback.h: when a sender waits for a slower reader instead of losing
 * frames at its full queue (holdback.cpp sets out the policy and its
 * bounds). The policy knows ports only by number and by the small state
 * below, so that a test can drive it with no port, socket or ring at all;
 * fwd.cpp asks it after each batch and before each read of a held sender.
 */
#ifndef SWITCH_HOLDBACK_H
#define SWITCH_HOLDBACK_H

#include <cstdint>

/* How long, by default, a sender waits for a reader that takes (almost)
 * nothing, in milliseconds. */
constexpr int HOLD_WAIT_DEFAULT_MS = 50;

/* What a sender may wait, in all: HOLD_BUDGET_MS in hand at most, earned
 * back at HOLD_BUDGET_MS a second; so it waits at most twice that in any
 * one second, however readers and other senders behave. */
constexpr int64_t HOLD_BUDGET_MS = 150;

/* What the hold-back policy keeps per port, as a sender and as a reader. */
struct HoldState {
	int      held_for;   /* sender: the port whose full queue its frames wait for, or 0 */
	int64_t  held_since; /* sender: when that wait began */
	int64_t  budget_ms;  /* sender: what it could still wait at budget_at, */
	int64_t  budget_at;  /* when that was last reckoned */
	uint32_t scanned;    /* sender: its queue is known to hold frames for held_for alone up to here */
	int      last_out;   /* sender: the port its last unicast frames went to, or 0 */
	bool     fanned;     /* sender: has sent by unicast to a port other than the one before, */
	int64_t  fanout_ms;  /* last at this time */
	uint32_t drain_seen; /* reader: what it had taken when its progress was last marked, */
	int64_t  drain_ms;   /* and when */
	bool     stuck;      /* reader: took too few while others waited; nobody waits for it */
};

/* A reader's queue as its kind reports it, read at one moment. */
struct HoldQueue {
	bool     wakes; /* the reader rings the switch once room comes back */
	int      room;  /* frames that fit now; negative: the queue is garbage */
	uint32_t taken; /* frames the reader has taken from it, in all */
	uint32_t slots; /* the frames it holds when full */
};

/* Sets the longest wait for a reader that takes (almost) nothing; 0: no
 * sender is ever held back. */
void holdback_set_wait(int ms);

/* Notes that a batch from src sent its unicast frames to the ndest ports of
 * dest (in the order sent). True when src may wait for dest[0]: it feeds
 * that one port alone. */
bool holdback_note_sends(HoldState &src, const int *dest, int ndest, int64_t now_ms);

/*
 * After a batch for port d alone went into d's queue q (nullptr: d's kind
 * has no queue to wait for): starts src waiting for d when src can wait
 * (its frames stay in a queue of its own), d takes frames and can be waited
 * for, and q has no room for another batch. True when src now waits.
 */
bool holdback_start(HoldState &src, bool src_can_wait, int d, HoldState &dst, bool dst_takes,
		    const HoldQueue *q, int64_t now_ms);

/* While src waits: true when its wait is still within what it may wait in
 * all (HOLD_BUDGET_MS). */
bool holdback_in_budget(const HoldState &src, int64_t now_ms);

/* While a sender waits for port d: true when it must go on waiting, and the
 * caller then asks d for a doorbell once half of q is free; q is nullptr
 * when d has gone or no longer has a queue to wait for. */
bool holdback_keep(int d, HoldState &dst, const HoldQueue *q, int64_t now_ms);

/* Ends src's wait, if any, adding its time to *held_ms and taking it from
 * what src may wait. */
void holdback_release(HoldState &src, uint64_t *held_ms, int64_t now_ms);

/* ended_ms (the ended waits) plus the wait still going on, if any. */
uint64_t holdback_held_ms(const HoldState &src, uint64_t ended_ms, int64_t now_ms);

#endif
