/*
 * event.h: what the switch does, as it does it, for krix_switchctl monitor:
 * ports that come and go, addresses learned, moved, aged out and flushed,
 * and claims the learning table refused. Each monitor has a queue of its
 * own, allocated when it connects; one that reads too slowly loses events,
 * never holds up the switch, and is told how many it lost.
 *
 * On the wire each event is a KrixEvent whose size says how many bytes it
 * takes, so that a later switch may append fields an older reader skips.
 * Both ends run on one host, so every field is in host byte order.
 */
#ifndef SWITCH_EVENT_H
#define SWITCH_EVENT_H

#include <cstddef>
#include <cstdint>

enum : uint16_t {
	KRIX_EVENT_ATTACHED = 1, /* port, kind, name, pid */
	KRIX_EVENT_DETACHED = 2, /* port, kind, name, pid and the port's final counters */
	KRIX_EVENT_LEARNED = 3,  /* mac on port */
	KRIX_EVENT_MOVED = 4,    /* mac from other to port */
	KRIX_EVENT_AGED = 5,     /* mac on port, unseen for the ageing time */
	KRIX_EVENT_FLUSHED = 6,  /* count addresses of port (0: of all ports) */
	KRIX_EVENT_REFUSED = 7,  /* mac claimed by port, kept on other */
	KRIX_EVENT_LOST = 8,     /* count events this monitor missed before this one */
};

/* Flags. */
constexpr uint8_t KRIX_EVENT_STATIC = 1; /* the address is a static entry */

/* Detach events carry this many counters at most, in the order of the
 * switch's counter list. */
#define KRIX_EVENT_COUNTERS 16

typedef struct {
	uint32_t size; /* of the whole event */
	uint16_t type; /* KRIX_EVENT_... */
	uint8_t  flags;
	uint8_t  reserved;
	int64_t  ts_ns; /* CLOCK_REALTIME in nanoseconds */
	int32_t  port;
	int32_t  other; /* moved: the old port; refused: the port that keeps the address */
	int32_t  pid;   /* attached, detached: of a plug or stream peer; 0 for a TAP device */
	uint8_t  mac[6];
	uint8_t  reserved2[6];
	uint64_t count; /* flushed: addresses; lost: events */
	char     kind[16]; /* attached, detached: "plug", "tap", ...; NUL-terminated */
	char     name[64]; /* attached, detached: description or device; NUL-terminated */
	uint32_t ncounters; /* detached: counters that follow */
	uint32_t reserved3;
	uint64_t counters[KRIX_EVENT_COUNTERS];
} KrixEvent;

static_assert(sizeof(KrixEvent) == 264, "event layout is part of the wire format");

/* The most monitors at once, and the events each may hold back. */
constexpr int EVENT_MONITORS = 8;
constexpr size_t EVENT_QUEUE = 1024;

/* Monitors connected: while it is 0 the switch builds no events, so that
 * nobody watching costs one test where an event would be. */
extern int event_monitors;

/* Opens a monitor's queue; its id, or a negative errno: EBUSY, ENOMEM. */
int event_open(void);

/* Frees monitor id's queue. */
void event_close(int id);

/* Stamps e with its size and the time, and queues it for every monitor;
 * one whose queue is full counts it as lost. */
void event_emit(KrixEvent &e);

/* Bytes that wait to go to monitor id. */
size_t event_pending(int id);

/* Sends what fd takes of them without waiting; returns 0, or a negative
 * errno when the socket failed (the monitor has gone). */
int event_send(int id, int fd);

/* The events themselves. */
void event_port_attached(int port, const char *kind, const char *name, int pid);
void event_port_detached(int port, const char *kind, const char *name, int pid,
			 const uint64_t *counters, size_t n);
void event_learned(const uint8_t *mac, int port);
void event_moved(const uint8_t *mac, int from, int to);
void event_aged(const uint8_t *mac, int port);
void event_flushed(int port, uint64_t count, bool statics);
void event_refused(const uint8_t *mac, int holder, int claimant, bool is_static);

#endif
