/*
 * port.h: the switch's port table. A port is free or held by one kind of
 * peer; it carries the descriptors, the peer's name and the counters of
 * what passed through it. Counting is plain arithmetic on the table, so
 * that it costs neither an allocation nor a system call per frame.
 */
#ifndef SWITCH_PORT_H
#define SWITCH_PORT_H

#include "ring.h"
#include "../krixplug/krix_wire.h"

#include <cstdint>

enum PortKind {
	PORT_FREE,
	PORT_PLUG, /* a libkrixplug plug: a control connection and a data channel */
	PORT_TAP,  /* a TAP device: one descriptor for frames */
	PORT_STREAM, /* a stream connection: frames behind 4-byte lengths */
};

/* What a port has carried since it was taken. A frame is received once it
 * passed the checks of size and source; every dropped frame counts once,
 * on the port it came in on (size, source) or was meant for (queue). */
struct PortCounters {
	uint64_t rx_frames, rx_bytes;
	uint64_t tx_frames, tx_bytes;
	uint64_t drop_queue;  /* the peer's queue was full, or it failed */
	uint64_t drop_size;   /* outside the sizes carried */
	uint64_t drop_source; /* a group or all-zero source address */
	uint64_t held_ms;     /* plug: how long its frames waited for a slower plug, ended waits */
};

struct Port {
	PortKind     kind;
	bool         dead; /* failed while forwarding; freed by port_reap */
	int          ctl;  /* plug: the switch's end of the control connection, else -1 */
	int          data; /* plug: the switch's end of the data channel; TAP: its fd */
	int          pid;  /* plug: the pid its hello gave; stream: the peer's */
	char         name[KRIX_DESCR_LEN];
	int64_t      since_ms; /* when the port was taken, on clock_now_ms */
	PortCounters count;
	struct StreamConn *stream; /* stream: what is under way each way */
	Ring         ring;         /* plug: its shared-memory region, if it has one */
	bool         ring_waiting; /* frames wait in the ring beyond the last batch */
	bool         room_bell;    /* plug: rings when its ring has drained (KRIX_HELLO_ROOM) */
	int          held_for;     /* plug: the port whose full ring its frames wait for, or 0 */
	int64_t      held_since;   /* plug: when that wait began */
	uint32_t     drain_seen;   /* plug: its ring's tail when its progress was last marked, */
	int64_t      drain_ms;     /* and when */
	bool         stuck;        /* plug: took too few while others waited; nobody waits for it */
	int          last_out;     /* the port its last unicast frames went to, or 0 */
	bool         fanned;       /* it has sent by unicast to a port other than the one before, */
	int64_t      fanout_ms;    /* last at this time */
};

/* Sets up ports 1..nports (all free); ends the process if it cannot. */
void port_init(int nports);

/* The number of ports, and so the most plugs and TAP devices at once. */
int port_count(void);

/* What krix_switchctl calls a kind: "plug", "tap", "stream". */
const char *port_kind_name(PortKind kind);

/* Port p, 1 <= p <= port_count(). */
Port &port_get(int p);

/* How long the port's frames have waited for a slower plug, in all, a wait
 * still going on included. */
uint64_t port_held_ms(const Port &pt, int64_t now_ms);

/* True when port p is held and has not failed, so frames may go to it. */
bool port_takes(int p);

/* Whether plugs that can take a shared-memory region are given one (the
 * default); off, every plug keeps to the data socket. */
void port_use_shm(bool on);

/*
 * Takes a plug onto port want (0 = first free) and creates its data channel,
 * with a shared-memory region when shm is set and regions are in use. The
 * port owns ctl from then on. Returns the port, the plug's end of the
 * channel in *plug_fd and the region in *region_fd, or -1 there when there
 * is none (the caller passes both on and closes them), or a negative errno:
 * EADDRINUSE, EINVAL (out of range), EBUSY (no free port).
 */
int port_attach_plug(int want, int ctl, bool shm, int *plug_fd, int *region_fd, const char *descr,
		     int pid);

/* Takes the TAP device name onto the first free port; -1 with errno. */
int port_attach_tap(const char *name);

/* Takes a connected stream socket onto the first free port, which owns fd
 * from then on; returns the port, or a negative errno (EBUSY: no free port). */
int port_attach_stream(int fd, int pid, const char *name);

/* Marks port p as failed; it is freed by the next port_reap. */
void port_fail(int p);

/* Frees a port, closing its descriptors (the plug sees POLLHUP on both). */
void port_detach(int port, const char *why);

/* Frees every port; used at shutdown. */
void port_detach_all(void);

/* Frees the ports that failed while frames were being handled. */
void port_reap(void);

#endif
