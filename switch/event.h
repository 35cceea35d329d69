/*
 * event.h: what the switch does, as it does it, for krix_switchctl monitor:
 * ports that come and go, addresses learned, moved, aged out and flushed,
 * and claims the learning table refused. Each monitor has a queue of its
 * own, allocated when it connects; one that reads too slowly loses events,
 * never holds up the switch, and is told how many it lost (event_wire.h).
 */
#ifndef SWITCH_EVENT_H
#define SWITCH_EVENT_H

#include "event_wire.h"

#include <cstddef>
#include <cstdint>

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
