/*
 * fdb.h: the switch's learning table, MAC address -> port, with ageing, a
 * hold-off against moves and addresses pinned by the operator. Fixed size
 * and allocated once, so learning a frame never allocates. Times are passed
 * in, so tests can set the clock.
 */
#ifndef SWITCH_FDB_H
#define SWITCH_FDB_H

#include <cstdint>

/* Empties the table and sets how long an address is kept unseen and how
 * long it must be silent on its port before another port may take it. */
void fdb_init(int64_t ageing_ms, int64_t holdoff_ms);

/* What fdb_learn did with an address. */
enum FdbLearn {
	FDB_LEARNED,   /* new in the table */
	FDB_REFRESHED, /* already on this port; seen again */
	FDB_MOVED,     /* taken from another port, silent there beyond the hold-off */
	FDB_HELD,      /* refused: active on another port within the hold-off */
	FDB_PINNED,    /* refused: a static entry on another port */
};

/* True for the outcomes in which the address was not put where it was seen. */
constexpr bool fdb_refused(FdbLearn r)
{
	return r >= FDB_HELD;
}

/* Records that mac (6 bytes, never a group address) was seen on port (>= 1)
 * at now_ms. An address seen on another port no more than the hold-off ago
 * stays where it is, unrefreshed; so does a static one. Writes the port
 * that holds the address (FDB_HELD, FDB_PINNED) or held it (FDB_MOVED) to
 * *other when other is not null. */
FdbLearn fdb_learn(const uint8_t *mac, int port, int64_t now_ms, int *other = nullptr);

/* The port mac was last seen on, or 0 when unknown or aged out. */
int fdb_lookup(const uint8_t *mac, int64_t now_ms);

/* Pins mac to port at now_ms: it never ages and learning never moves it.
 * Replaces a learned entry of the same address, or the stalest of its
 * bucket. Returns 0, -EINVAL for a group or all-zero address or a port
 * below 1, or -ENOSPC when its bucket holds static entries only. */
int fdb_add_static(const uint8_t *mac, int port, int64_t now_ms);

/* Removes mac, static or learned; 0, or -ENOENT when it is not there. */
int fdb_del(const uint8_t *mac);

/* True when mac is in the table as a static entry. */
bool fdb_is_static(const uint8_t *mac);

/* Forgets every address on port, static ones too: the port has gone. */
void fdb_forget_port(int port);

/* Forgets the learned addresses of port (0: of every port), and with
 * with_static the static ones too; returns how many went. */
int fdb_flush_port(int port, bool with_static);

/* Forgets every learned address; static ones stay. */
void fdb_flush(void);

/* Removes the learned entries unseen for longer than both the ageing time
 * and the hold-off, calling visit (unless null) for each as it goes;
 * returns how many. Lookups treat such entries as absent already, so this
 * only tells when they went; it runs while someone watches. */
int fdb_expire(int64_t now_ms, void (*visit)(const uint8_t *mac, int port, void *ctx), void *ctx);

/* The most addresses the table holds. */
int fdb_capacity(void);

/* Calls visit, unless it is null, for each address not aged out at now_ms
 * (static ones always) on port (0: on any port), with the milliseconds
 * since it was last seen; returns how many there are. */
using FdbVisit = void (*)(const uint8_t *mac, int port, int64_t age_ms, void *ctx);
int fdb_walk(int port, int64_t now_ms, FdbVisit visit, void *ctx);

#endif
