/*
 * fdb.h: the switch's learning table, MAC address -> port, with ageing and a
 * hold-off against moves. Fixed size and allocated once, so learning a frame
 * never allocates. Times are passed in, so tests can set the clock.
 */
#ifndef SWITCH_FDB_H
#define SWITCH_FDB_H

#include <cstdint>

/* Empties the table and sets how long an address is kept unseen and how
 * long it must be silent on its port before another port may take it. */
void fdb_init(int64_t ageing_ms, int64_t holdoff_ms);

/* Records that mac (6 bytes, never a group address) was seen on port (>= 1)
 * at now_ms. An address seen on another port no more than the hold-off ago
 * stays where it is, unrefreshed. */
void fdb_learn(const uint8_t *mac, int port, int64_t now_ms);

/* The port mac was last seen on, or 0 when unknown or aged out. */
int fdb_lookup(const uint8_t *mac, int64_t now_ms);

/* Forgets every address learned on port, which has gone. */
void fdb_forget_port(int port);

/* Forgets every address. */
void fdb_flush(void);

/* The most addresses the table holds. */
int fdb_capacity(void);

/* Calls visit, unless it is null, for each address not aged out at now_ms
 * on port (0: on any port), with the milliseconds since it was last seen;
 * returns how many there are. */
using FdbVisit = void (*)(const uint8_t *mac, int port, int64_t age_ms, void *ctx);
int fdb_walk(int port, int64_t now_ms, FdbVisit visit, void *ctx);

#endif
