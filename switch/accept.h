/*
 * accept.h: accepting on a listening socket without spinning when the
 * process or the system is out of descriptors. Such a failure leaves the
 * connection queued, so the socket stays readable: retried on every pass,
 * it would make the switch spin and log without end. Instead the socket
 * leaves the poll set for a while, and one line marks each such episode.
 */
#ifndef SWITCH_ACCEPT_H
#define SWITCH_ACCEPT_H

#include "log.h"

#include <cstdint>

/* How long a listening socket rests after running out of descriptors. */
constexpr int64_t ACCEPT_REST_MS = 250;
/* Connections a listening socket takes per pass at most: a backlog's
 * worth, so that a flood of connections neither keeps the backlog full,
 * which makes a waiting plug wait longer, nor takes the ports' turn. */
constexpr int ACCEPT_BURST = 64;

struct Acceptor {
	int         fd;        /* the listening socket, or -1 */
	const char *what;      /* names it in the log: "control socket" */
	int64_t     resume_ms; /* while resting: when to try again */
	bool        resting;
	unsigned long refused; /* accepts that failed for want of descriptors this episode */
	LogLimit    other_errors;
};

/* Accepts one connection, nonblocking and close-on-exec. Returns it, or -1
 * with errno: EAGAIN when none waits or the socket rests (after a failure
 * that only costs the connection it was about, it is logged). */
int acceptor_take(Acceptor &a, int64_t now_ms);

/* Whether the socket belongs in the poll set at now_ms. */
bool acceptor_listening(const Acceptor &a, int64_t now_ms);

/* The milliseconds until a resting socket is tried again, or -1. */
int acceptor_next_ms(const Acceptor &a, int64_t now_ms);

#endif
