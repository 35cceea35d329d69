/*
 * fdb.h: the switch's learning table, MAC address -> port, with ageing, a
 * hold-off against moves, a limit per port and addresses pinned by the
 * operator. Allocated once at start, so learning a frame never allocates.
 * Times are passed in, so tests can set the clock.
 */
#ifndef SWITCH_FDB_H
#define SWITCH_FDB_H

#include "siphash.h"

#include <cstdint>

/* The highest port number the table keeps a count of addresses for. */
constexpr int FDB_PORT_MAX = 4096;
/* The most entries a table may be given. */
constexpr int FDB_CAPACITY_MAX = 1 << 22;

/* What fdb_learn did with an address. */
enum FdbLearn {
	FDB_LEARNED,    /* new in the table */
	FDB_REFRESHED,  /* already on this port; seen again */
	FDB_MOVED,      /* taken from another port, silent there beyond the hold-off */
	FDB_HELD,       /* refused: active on another port within the hold-off */
	FDB_PINNED,     /* refused: a static entry on another port */
	FDB_TABLE_FULL, /* refused: no room that no active address holds */
	FDB_PORT_FULL,  /* refused: the port has its limit of addresses */
};

/* True for the outcomes in which the address was not put where it was seen. */
constexpr bool fdb_refused(FdbLearn r)
{
	return r >= FDB_HELD;
}

struct FdbConfig {
	int64_t ageing_ms;  /* how long an address is kept unseen */
	int64_t holdoff_ms; /* how long it must be silent on its port before another may take it */
	int capacity;       /* entries; rounded up to whole buckets, a power of two of them */
	int port_limit;     /* the most addresses one port may have learned; 0: no limit */
};

/* Sets the table up afresh, empty; ends the process when it cannot
 * allocate. The hash key is reset to all zeros. */
void fdb_setup(const FdbConfig &config);

/* fdb_setup with the build's default capacity and no limit per port. */
void fdb_init(int64_t ageing_ms, int64_t holdoff_ms);

/* The capacity and per-port limit a switch uses unless told otherwise. */
int fdb_capacity_default(void);
int fdb_port_limit_default(int capacity);

/* Sets the most addresses one port may have learned; 0: no limit. A port
 * above a new limit keeps what it has until that ages out. */
void fdb_set_port_limit(int limit);

/* Sets the hash key (16 bytes). Call before anything is learned: entries
 * already in the table would be looked for in the wrong bucket. */
void fdb_set_key(const uint8_t *key);

/*
 * Records that mac (6 bytes, never a group address) was seen on port
 * (1 .. FDB_PORT_MAX) at now_ms. An address seen on another port no more
 * than the hold-off ago stays where it is, unrefreshed; so does a static
 * one. A new address takes a free entry of its bucket, or the place of one
 * silent for longer than the hold-off, never that of an active one. Writes
 * the port that holds the address (FDB_HELD, FDB_PINNED) or held it
 * (FDB_MOVED) to *other when other is not null.
 */
FdbLearn fdb_learn(const uint8_t *mac, int port, int64_t now_ms, int *other = nullptr);

/* The port mac was last seen on (or is pinned to), or 0 when unknown or
 * aged out. */
int fdb_lookup(const uint8_t *mac, int64_t now_ms);

/* Pins mac to port at now_ms: it never ages and learning never moves it.
 * Replaces a learned entry of the same address, or of its bucket when the
 * bucket is full. Returns 0, -EINVAL for a group or all-zero address or a
 * port out of range, or -ENOSPC when its bucket holds static entries only. */
int fdb_add_static(const uint8_t *mac, int port, int64_t now_ms);

/* Removes mac, static or learned; 0, or -ENOENT when it is not there. */
int fdb_del(const uint8_t *mac);

/* True when mac is in the table as a static entry. */
bool fdb_is_static(const uint8_t *mac);

/* Forgets every address on port, static ones too: the port has gone. */
void fdb_forget_port(int port);

/* Forgets the learned addresses of port (0: of every port), and with
 * with_static the static ones too. */
void fdb_flush_port(int port, bool with_static);

/* Forgets every learned address; static ones stay. */
void fdb_flush(void);

/* Removes the learned entries unseen for longer than both the ageing time
 * and the hold-off, calling visit (unless null) for each as it goes;
 * returns how many. Lookups treat such entries as absent already, so this
 * only tells when they went; it runs while a monitor listens. */
int fdb_expire(int64_t now_ms, void (*visit)(const uint8_t *mac, int port, void *ctx), void *ctx);

/* The most addresses the table holds. */
int fdb_capacity(void);

/* How many learned addresses port holds entries for, the count its limit
 * applies to (entries long unseen are counted until they are reclaimed). */
int fdb_port_learned(int port);

/* Calls visit, unless it is null, for each address not aged out at now_ms
 * (static ones always) on port (0: on any port), with the milliseconds
 * since it was last seen; returns how many there are. */
using FdbVisit = void (*)(const uint8_t *mac, int port, int64_t age_ms, void *ctx);
int fdb_walk(int port, int64_t now_ms, FdbVisit visit, void *ctx);

#endif
