/*
 * event_wire.h: the events krix_switch sends a monitor, after the
 * management request that asks for them (mgmt_wire.h, KRIX_MGMT_MONITOR)
 * and its reply: a stream of KrixEvent, each with its size, so that a later
 * switch may append fields an older reader skips, and a reader skips types
 * it does not know. Both ends run on one host, so every field is in host
 * byte order.
 */
#ifndef KRIX_EVENT_WIRE_H
#define KRIX_EVENT_WIRE_H

#include <assert.h>
#include <stdint.h>

/* Event types. */
#define KRIX_EVENT_ATTACHED 1 /* port, kind, name, pid */
#define KRIX_EVENT_DETACHED 2 /* port, kind, name, pid and the port's final counters */
#define KRIX_EVENT_LEARNED 3  /* mac on port */
#define KRIX_EVENT_MOVED 4    /* mac from other to port */
#define KRIX_EVENT_AGED 5     /* mac on port, unseen for the ageing time */
#define KRIX_EVENT_FLUSHED 6  /* count addresses of port (0: of all ports) */
#define KRIX_EVENT_REFUSED 7  /* mac claimed by port, kept on other */
#define KRIX_EVENT_LOST 8     /* count events this monitor missed before this one */

/* Flags. */
#define KRIX_EVENT_STATIC 1 /* the address is a static entry */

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

#endif
