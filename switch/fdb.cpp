/*
 * fdb.cpp: a set-associative table: each address hashes to one bucket of a
 * few ways, which bounds the work per frame and needs no allocation; ageing
 * is checked on lookup, so no sweep is needed either.
 *
 * Nobody can take an address, or its place, from a port it is active on.
 * The hold-off keeps an address on the port it is heard on: a frame from
 * elsewhere that shows the same source (a broadcast from the network that
 * carries a local machine's address, a frame that came back around) cannot
 * take it while it is active there. It still applies to an entry past its
 * ageing time, so that an ageing time shorter than the hold-off does not
 * shorten it; only silence for longer than the hold-off, or its port going
 * away, lets the address move. For the same reason a new address never
 * pushes out an entry seen within the hold-off: were it to, a port could
 * empty a bucket with addresses of its own and then claim the address it
 * pushed out as new. An address that finds no room is not learned, and
 * frames for it are flooded, which costs bandwidth but reaches it. The hash
 * is keyed with a secret chosen at start, so that a sender cannot aim its
 * addresses at one bucket, and one port may hold only so many addresses,
 * so that it cannot fill the table either.
 */
#include "fdb.h"

#include "log.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

/* 4096 buckets by default. A build may choose fewer: the fuzzers do, as
 * forgetting a port walks the whole table, and a small table also fills its
 * buckets, so that the choice of the entry that gives way is exercised too. */
#ifndef FDB_BUCKET_BITS
#define FDB_BUCKET_BITS 12
#endif
static_assert(FDB_BUCKET_BITS >= 1 && FDB_BUCKET_BITS <= 20, "a sensible table size");
constexpr int FDB_WAYS = 4;
/* Entries of a port at its limit that have been silent for longer than
 * the ageing time are reclaimed by a walk of the whole table, at most this
 * often, so that a port at its limit cannot make every frame a walk. */
constexpr int64_t FDB_RECLAIM_MS = 1000;

struct FdbEntry {
	uint64_t mac;  /* the 48-bit address */
	int32_t  port; /* 0 = unused way */
	bool     pinned; /* a static entry */
	int64_t  seen_ms;
};

FdbEntry *fdb_table; /* fdb_buckets * FDB_WAYS entries */
int fdb_buckets;
int64_t fdb_ageing_ms;
int64_t fdb_holdoff_ms;
int fdb_limit;
SipKey fdb_hash_key;
int32_t fdb_learned[FDB_PORT_MAX + 1];
bool fdb_reclaimed;
int64_t fdb_reclaim_ms;

uint64_t fdb_key(const uint8_t *mac)
{
	uint64_t k = 0;

	memcpy(&k, mac, 6);
	return k;
}

FdbEntry *fdb_bucket(const uint8_t *mac)
{
	uint64_t h = siphash24(fdb_hash_key, mac, 6);

	return fdb_table + (h & (uint64_t)(fdb_buckets - 1)) * FDB_WAYS;
}

FdbEntry *fdb_find(const uint8_t *mac)
{
	uint64_t key = fdb_key(mac);
	FdbEntry *b = fdb_bucket(mac);

	for (int w = 0; w < FDB_WAYS; w++)
		if (b[w].port != 0 && b[w].mac == key)
			return &b[w];
	return nullptr;
}

/* An ageing time of 0 remembers nothing, not even for the millisecond an
 * address was seen in: every frame is flooded, as that setting promises. */
bool fdb_live(const FdbEntry &e, int64_t now_ms)
{
	if (e.port == 0)
		return false;
	return e.pinned || (fdb_ageing_ms > 0 && now_ms - e.seen_ms <= fdb_ageing_ms);
}

/* Held by the hold-off: neither moved nor pushed out by another port. */
bool fdb_active(const FdbEntry &e, int64_t now_ms)
{
	return e.pinned || (fdb_holdoff_ms > 0 && now_ms - e.seen_ms <= fdb_holdoff_ms);
}

void fdb_clear(FdbEntry &e)
{
	if (e.port != 0 && !e.pinned)
		fdb_learned[e.port]--;
	e = FdbEntry{};
}

void fdb_put(FdbEntry &e, uint64_t key, int port, bool pinned, int64_t now_ms)
{
	fdb_clear(e);
	e = FdbEntry{key, port, pinned, now_ms};
	if (!pinned)
		fdb_learned[port]++;
}

/* Frees the entries that neither ageing nor the hold-off keeps any more. */
void fdb_reclaim(int64_t now_ms)
{
	int64_t keep_ms = std::max(fdb_ageing_ms, fdb_holdoff_ms);

	for (int i = 0; i < fdb_buckets * FDB_WAYS; i++) {
		FdbEntry &e = fdb_table[i];
		if (e.port != 0 && !e.pinned && now_ms - e.seen_ms > keep_ms)
			fdb_clear(e);
	}
}

/* Whether port may learn one more address, reclaiming its long-unseen
 * entries first when it is at its limit and that has not been done lately. */
bool fdb_room_on_port(int port, int64_t now_ms)
{
	if (fdb_limit == 0 || fdb_learned[port] < fdb_limit)
		return true;
	if (fdb_reclaimed && now_ms - fdb_reclaim_ms < FDB_RECLAIM_MS)
		return false;
	fdb_reclaimed = true;
	fdb_reclaim_ms = now_ms;
	fdb_reclaim(now_ms);
	return fdb_learned[port] < fdb_limit;
}

/* The entry of bucket b a new address may take: a free one, else the one
 * unseen the longest among those no hold-off protects; null when none. */
FdbEntry *fdb_room_in_bucket(FdbEntry *b, int64_t now_ms)
{
	FdbEntry *best = nullptr;

	for (int w = 0; w < FDB_WAYS; w++) {
		if (b[w].port == 0)
			return &b[w];
		if (fdb_active(b[w], now_ms))
			continue;
		if (best == nullptr || b[w].seen_ms < best->seen_ms)
			best = &b[w];
	}
	return best;
}

bool fdb_mac_ok(const uint8_t *mac)
{
	static const uint8_t ZERO[6] = {};

	return !(mac[0] & 1) && memcmp(mac, ZERO, sizeof(ZERO)) != 0;
}

} // namespace

void fdb_setup(const FdbConfig &config)
{
	int buckets = 1;

	while (buckets * FDB_WAYS < std::min(config.capacity, FDB_CAPACITY_MAX))
		buckets *= 2;
	if (buckets != fdb_buckets) {
		free(fdb_table);
		fdb_table = static_cast<FdbEntry *>(calloc((size_t)buckets * FDB_WAYS, sizeof(FdbEntry)));
		if (fdb_table == nullptr) {
			log_line(LOG_ERR, "calloc(): %s", strerror(errno));
			exit(1);
		}
		fdb_buckets = buckets;
	}
	std::fill(fdb_table, fdb_table + buckets * FDB_WAYS, FdbEntry{});
	std::fill(std::begin(fdb_learned), std::end(fdb_learned), 0);
	fdb_ageing_ms = config.ageing_ms;
	fdb_holdoff_ms = config.holdoff_ms;
	fdb_limit = config.port_limit;
	fdb_hash_key = SipKey{};
	fdb_reclaimed = false;
}

void fdb_init(int64_t ageing_ms, int64_t holdoff_ms)
{
	fdb_setup({ageing_ms, holdoff_ms, fdb_capacity_default(), 0});
}

int fdb_capacity_default(void)
{
	return FDB_WAYS << FDB_BUCKET_BITS;
}

/* An eighth of the table: one port filling its share leaves a bucket full
 * for want of room elsewhere about once in five hundred, while a bridge to
 * a network segment of a couple of thousand hosts still learns them all. */
int fdb_port_limit_default(int capacity)
{
	return std::max(1, capacity / 8);
}

void fdb_set_port_limit(int limit)
{
	fdb_limit = limit;
}

void fdb_set_key(const uint8_t *key)
{
	fdb_hash_key = siphash_key(key);
}

FdbLearn fdb_learn(const uint8_t *mac, int port, int64_t now_ms, int *other)
{
	FdbEntry *e = fdb_find(mac);

	if (e != nullptr) {
		if (e->port == port) {
			e->seen_ms = now_ms;
			return FDB_REFRESHED;
		}
		if (other != nullptr)
			*other = e->port;
		if (e->pinned)
			return FDB_PINNED;
		if (fdb_active(*e, now_ms))
			return FDB_HELD;
		/* Where the new port may learn no more, the old place is wrong
		 * all the same: the address is forgotten, and so flooded. */
		if (!fdb_room_on_port(port, now_ms)) {
			fdb_clear(*e);
			return FDB_PORT_FULL;
		}
		fdb_put(*e, fdb_key(mac), port, false, now_ms);
		return FDB_MOVED;
	}
	if (!fdb_room_on_port(port, now_ms))
		return FDB_PORT_FULL;
	e = fdb_room_in_bucket(fdb_bucket(mac), now_ms);
	if (e == nullptr)
		return FDB_TABLE_FULL;
	fdb_put(*e, fdb_key(mac), port, false, now_ms);
	return FDB_LEARNED;
}

int fdb_lookup(const uint8_t *mac, int64_t now_ms)
{
	const FdbEntry *e = fdb_find(mac);

	return e != nullptr && fdb_live(*e, now_ms) ? e->port : 0;
}

int fdb_add_static(const uint8_t *mac, int port, int64_t now_ms)
{
	if (!fdb_mac_ok(mac) || port < 1 || port > FDB_PORT_MAX)
		return -EINVAL;
	FdbEntry *e = fdb_find(mac);
	if (e == nullptr) {
		/* The operator's word outranks what was learned: a free entry,
		 * or else the stalest learned one, active or not, gives way. */
		FdbEntry *b = fdb_bucket(mac);
		for (int w = 0; w < FDB_WAYS; w++) {
			if (b[w].port == 0) {
				e = &b[w];
				break;
			}
			if (!b[w].pinned && (e == nullptr || b[w].seen_ms < e->seen_ms))
				e = &b[w];
		}
	}
	if (e == nullptr)
		return -ENOSPC;
	fdb_put(*e, fdb_key(mac), port, true, now_ms);
	return 0;
}

int fdb_del(const uint8_t *mac)
{
	FdbEntry *e = fdb_find(mac);

	if (e == nullptr)
		return -ENOENT;
	fdb_clear(*e);
	return 0;
}

bool fdb_is_static(const uint8_t *mac)
{
	const FdbEntry *e = fdb_find(mac);

	return e != nullptr && e->pinned;
}

void fdb_forget_port(int port)
{
	for (int i = 0; i < fdb_buckets * FDB_WAYS; i++)
		if (fdb_table[i].port == port)
			fdb_clear(fdb_table[i]);
}

void fdb_flush_port(int port, bool with_static)
{
	for (int i = 0; i < fdb_buckets * FDB_WAYS; i++) {
		FdbEntry &e = fdb_table[i];
		if (e.port != 0 && (port == 0 || e.port == port) && (with_static || !e.pinned))
			fdb_clear(e);
	}
}

void fdb_flush(void)
{
	fdb_flush_port(0, false);
}

int fdb_capacity(void)
{
	return fdb_buckets * FDB_WAYS;
}

int fdb_port_learned(int port)
{
	return port >= 1 && port <= FDB_PORT_MAX ? fdb_learned[port] : 0;
}

int fdb_walk(int port, int64_t now_ms, FdbVisit visit, void *ctx)
{
	int n = 0;

	for (int i = 0; i < fdb_buckets * FDB_WAYS; i++) {
		const FdbEntry &e = fdb_table[i];
		if (!fdb_live(e, now_ms) || (port != 0 && e.port != port))
			continue;
		if (visit != nullptr) {
			uint8_t mac[6];
			memcpy(mac, &e.mac, sizeof(mac));
			visit(mac, e.port, now_ms - e.seen_ms, ctx);
		}
		n++;
	}
	return n;
}

int fdb_expire(int64_t now_ms, void (*visit)(const uint8_t *mac, int port, void *ctx), void *ctx)
{
	int64_t keep_ms = std::max(fdb_ageing_ms, fdb_holdoff_ms);
	int n = 0;

	for (int i = 0; i < fdb_buckets * FDB_WAYS; i++) {
		FdbEntry &e = fdb_table[i];
		if (e.port == 0 || e.pinned || now_ms - e.seen_ms <= keep_ms)
			continue;
		if (visit != nullptr) {
			uint8_t mac[6];
			memcpy(mac, &e.mac, sizeof(mac));
			visit(mac, e.port, ctx);
		}
		fdb_clear(e);
		n++;
	}
	return n;
}
