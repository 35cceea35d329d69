/*
 * port.h: the switch's port table. A port is free or held by one kind of
 * peer; it carries the descriptors, the peer's name and the counters of
 * what passed through it. Counting is plain arithmetic on the table, so
 * that it costs neither an allocation nor a system call per frame.
 *
 * What differs between kinds (plugs over a socket or a shared-memory ring,
 * TAP devices, stream connections, ...) is behind the kind's PortOps: the
 * kind's attach function picks them, once, and everything else calls them
 * and never asks which kind a port is. A new kind is a new file that fills
 * in a PortOps and an attach function that calls port_take.
 */
#ifndef SWITCH_PORT_H
#define SWITCH_PORT_H

#include "counters.h"
#include "holdback.h"
#include "loop.h"
#include "ring.h"
#include "../krixplug/krix_wire.h"

#include <cstdint>
#include <sys/uio.h>

struct Port;
struct FwdBatch;

/* Which of a port's descriptors a poll entry watches (LoopRef::sub). */
constexpr int PORT_SUB_DATA = 0;
constexpr int PORT_SUB_CTL = 1;

/* The most poll entries one port adds. */
constexpr int PORT_POLL_MAX = 2;

/* The operations of one kind of port. Only kind, poll, receive, send and
 * detach are required; a null queue means senders never wait for the kind,
 * a null tidy that it never has frames left over between passes. */
struct PortOps {
	/* What krix_switchctl and the log call the kind: "plug", "tap", ... */
	const char *kind;
	/* Fills the port's poll entries (at most PORT_POLL_MAX), and for
	 * each which descriptor it is (PORT_SUB_*); returns how many. */
	int (*poll)(const Port &pt, struct pollfd *pfd, int *sub);
	/* Reads what the entry reported and forwards it in batches through
	 * b; frees the port when its peer has gone. */
	void (*receive)(FwdBatch &b, int p, const struct pollfd &pfd, int sub);
	/* Sends the k frames of iov without waiting, counting what left and
	 * what was dropped, and marking a frame dropped before one that left
	 * (port_skipped); marks the port failed (port_fail) when its peer
	 * has gone. */
	void (*send)(int p, const struct iovec *iov, int k);
	/* The state of the queue towards the port's reader, for the hold-back
	 * policy; false when it has none that a sender could wait for. */
	bool (*queue)(Port &pt, HoldQueue *q);
	/* Asks the reader for a doorbell once room frames are free; true when
	 * they are free already. Only with queue. */
	bool (*queue_arm)(Port &pt, uint32_t room);
	/* Frames from the port can wait in a queue of its own (a ring), so a
	 * sender of this kind can be held back. */
	bool sender_waits;
	/* Reads on, between passes, a port that has frames left (more set);
	 * returns 0 when more remain now, 1 when it waits for another port,
	 * -1 when it has nothing left. */
	int (*tidy)(FwdBatch &b, int p, int64_t now_ms);
	/* Frees what the kind keeps beyond the descriptors; the caller closes
	 * ctl and data. May be null. */
	void (*detach)(Port &pt);
	/*
	 * Busy polling (krix_switch --busy-poll). With suppress true, the
	 * switch is about to poll without sleeping: the kind may ask its peer
	 * to stop notifying it of new frames (a guest's kicks, a plug's
	 * doorbells), and must then have the port read on without them, by
	 * setting more so that tidy reads it on every pass. With false, the
	 * switch is about to sleep: the kind turns the notifications back on
	 * and returns true when frames came in that no notification will
	 * announce, leaving more set. False may come for a port that was never
	 * quieted (one taken while the switch polled). Null: the kind has no
	 * notifications worth stopping, as for every kind but vhost-user.
	 */
	bool (*notify_suppress)(Port &pt, bool suppress);
};

struct Port {
	const PortOps *ops; /* the kind; nullptr: the port is free */
	bool         dead;  /* failed while forwarding; freed by port_reap */
	int          ctl;   /* plug: the switch's end of the control connection, else -1 */
	int          data;  /* the descriptor frames go through */
	int          pid;   /* plug: the pid its hello gave; stream: the peer's */
	char         name[KRIX_DESCR_LEN];
	int64_t      since_ms; /* when the port was taken, on clock_now_ms */
	PortCounters count;
	void        *state;     /* the kind's own, allocated at attach, freed by its detach */
	Ring         ring;      /* plug: its shared-memory region, if it has one */
	bool         room_bell; /* plug: rings when its ring has drained (KRIX_HELLO_ROOM) */
	bool         more;      /* frames wait beyond the last batch; ops->tidy reads on */
	uint32_t     closing;   /* plug: batches read since it closed its control connection */
	HoldState    hold;      /* the hold-back policy's state of the port */
	uint32_t     skipped;   /* the send under way: frames dropped before others that went (port_skipped) */
};

/* Notes that the send under way dropped frame i (i < 32) of those it was
 * given and went on to the later ones, so that the captures, which take
 * the frames a send counted as sent, leave it out (fwd.cpp). A kind whose
 * sends drop only the last frames they were given need not call it. */
inline void port_skipped(Port &pt, int i)
{
	pt.skipped |= 1u << i;
}

/* The table behind the accessors below. They are inline because the loop
 * calls them for every port held on every pass, and a busy-polling switch
 * makes hundreds of thousands of passes a second. */
struct PortTable {
	Port *port;  /* port[1..count]; port[0] is unused */
	int   count;
	int   last;  /* the highest port held; 0 when none is */
};
extern PortTable port_table;

/* Sets up ports 1..nports (all free); ends the process if it cannot. */
void port_init(int nports);

/* The number of ports, and so the most plugs and TAP devices at once. */
inline int port_count(void)
{
	return port_table.count;
}

/* The highest port held, 0 when none is. Loops over the ports held end
 * there: a switch of many ports with a few in use does not walk them all. */
inline int port_last(void)
{
	return port_table.last;
}

/* Port p, 1 <= p <= port_count(). */
inline Port &port_get(int p)
{
	return port_table.port[p];
}

/* True when 1 <= p <= port_count() and port p is held. */
bool port_in_use(int p);

/* The number of ports held. */
int port_used(void);

/* The port's counters as of now_ms, a wait still going on included. */
PortCounters port_counters(const Port &pt, int64_t now_ms);

/* True when port p is held and has not failed, so frames may go to it. */
inline bool port_takes(int p)
{
	const Port &pt = port_table.port[p];
	return pt.ops != nullptr && !pt.dead;
}

/* Port want when it is free (0: the first free port), or a negative errno:
 * EINVAL (out of range), EADDRINUSE, EBUSY (no free port). */
int port_find_free(int want);

/*
 * Takes port want (0 = first free) for a peer of the kind ops, named name
 * (made printable), with the descriptors ctl (-1: none) and data, which the
 * port owns from then on. Returns the port, or a negative errno: EINVAL
 * (out of range), EADDRINUSE, EBUSY (no free port); the descriptors are
 * then still the caller's.
 */
int port_take(int want, const PortOps *ops, int ctl, int data, int pid, const char *name);

/* Marks port p as failed; it is freed by the next port_reap. */
void port_fail(int p);

/* Frees a port, closing its descriptors (a plug sees POLLHUP on both), and
 * logs its counters as key=value pairs named as in counters.h. */
void port_detach(int port, const char *why);

/* Frees every port; used at shutdown. */
void port_detach_all(void);

/* Frees the ports that failed while frames were being handled. */
void port_reap(void);

/* Writes the counters as "name=value" pairs, separated by spaces, into buf;
 * returns what snprintf returns. */
int port_counters_text(const PortCounters &c, char *buf, size_t size);

#endif
