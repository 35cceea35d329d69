/*
 * fdb.cpp: a set-associative table: each address hashes to one bucket of a
 * few ways. When a bucket is full the stalest entry gives way, which bounds
 * the work per frame and needs no allocation; ageing is checked on lookup,
 * so no sweep is needed either.
 *
 * The hold-off keeps an address on the port it is heard on: a frame from
 * elsewhere that shows the same source (a broadcast from the network that
 * carries a local machine's address, a frame that came back around) cannot
 * take it while it is active there. It still applies to an entry past its
 * ageing time, so that an ageing time shorter than the hold-off does not
 * shorten it; only silence for longer than the hold-off, or its port going
 * away, lets the address move.
 *
 * A static entry, pinned by the operator, is live for as long as it stays:
 * it neither ages nor gives way, and a frame from its address on another
 * port is refused whatever the hold-off.
 */
#include "fdb.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

/* 4096 buckets. A build may choose fewer: the fuzzers do, as forgetting a
 * port walks the whole table, and a small table also fills its buckets, so
 * that the stalest entry giving way is exercised too. */
#ifndef FDB_BUCKET_BITS
#define FDB_BUCKET_BITS 12
#endif
static_assert(FDB_BUCKET_BITS >= 1 && FDB_BUCKET_BITS <= 20, "a sensible table size");
constexpr int FDB_BUCKETS = 1 << FDB_BUCKET_BITS;
constexpr int FDB_WAYS = 4;

struct FdbEntry {
	uint64_t mac;  /* the 48-bit address */
	int32_t  port; /* 0 = unused way */
	bool     is_static;
	int64_t  seen_ms;
};

std::array<std::array<FdbEntry, FDB_WAYS>, FDB_BUCKETS> fdb_table;
int64_t fdb_ageing_ms;
int64_t fdb_holdoff_ms;

uint64_t fdb_key(const uint8_t *mac)
{
	uint64_t k = 0;

	memcpy(&k, mac, 6);
	return k;
}

std::array<FdbEntry, FDB_WAYS> &fdb_bucket(uint64_t key)
{
	/* Fibonacci hashing: the multiply spreads the vendor-heavy low bytes. */
	return fdb_table[(key * 0x9e3779b97f4a7c15ull) >> (64 - FDB_BUCKET_BITS)];
}

/* An ageing time of 0 remembers nothing, not even for the millisecond an
 * address was seen in: every frame is flooded, as that setting promises. */
bool fdb_live(const FdbEntry &e, int64_t now_ms)
{
	return e.port != 0 && (e.is_static || (fdb_ageing_ms > 0 && now_ms - e.seen_ms <= fdb_ageing_ms));
}

FdbEntry *fdb_find(uint64_t key)
{
	for (auto &e : fdb_bucket(key))
		if (e.port != 0 && e.mac == key)
			return &e;
	return nullptr;
}

} // namespace

void fdb_init(int64_t ageing_ms, int64_t holdoff_ms)
{
	fdb_ageing_ms = ageing_ms;
	fdb_holdoff_ms = holdoff_ms;
	for (auto &b : fdb_table)
		for (auto &e : b)
			e = FdbEntry{};
}

FdbLearn fdb_learn(const uint8_t *mac, int port, int64_t now_ms, int *other)
{
	uint64_t key = fdb_key(mac);
	auto &b = fdb_bucket(key);
	FdbEntry *victim = nullptr;

	for (auto &e : b) {
		if (e.port != 0 && e.mac == key) {
			if (other != nullptr)
				*other = e.port;
			if (e.port == port) {
				e.seen_ms = now_ms;
				return FDB_REFRESHED;
			}
			if (e.is_static)
				return FDB_PINNED;
			if (fdb_holdoff_ms > 0 && now_ms - e.seen_ms <= fdb_holdoff_ms)
				return FDB_HELD;
			e.port = port;
			e.seen_ms = now_ms;
			return FDB_MOVED;
		}
		if (e.is_static || (victim != nullptr && !fdb_live(*victim, now_ms)))
			continue;
		if (victim == nullptr || !fdb_live(e, now_ms) || e.seen_ms < victim->seen_ms)
			victim = &e;
	}
	/* A bucket of static entries only takes no learned address. */
	if (victim != nullptr)
		*victim = FdbEntry{key, port, false, now_ms};
	return FDB_LEARNED;
}

int fdb_lookup(const uint8_t *mac, int64_t now_ms)
{
	const FdbEntry *e = fdb_find(fdb_key(mac));

	return e != nullptr && fdb_live(*e, now_ms) ? e->port : 0;
}

int fdb_add_static(const uint8_t *mac, int port, int64_t now_ms)
{
	static const uint8_t ZERO[6] = {};
	uint64_t key = fdb_key(mac);

	if ((mac[0] & 1) || memcmp(mac, ZERO, sizeof(ZERO)) == 0 || port < 1)
		return -EINVAL;
	FdbEntry *slot = fdb_find(key);
	for (auto &e : fdb_bucket(key)) {
		if (slot != nullptr)
			break;
		if (e.port == 0)
			slot = &e;
	}
	for (auto &e : fdb_bucket(key))
		if (slot == nullptr && !e.is_static)
			slot = &e;
	if (slot == nullptr)
		return -ENOSPC;
	*slot = FdbEntry{key, port, true, now_ms};
	return 0;
}

int fdb_del(const uint8_t *mac)
{
	FdbEntry *e = fdb_find(fdb_key(mac));

	if (e == nullptr)
		return -ENOENT;
	*e = FdbEntry{};
	return 0;
}

bool fdb_is_static(const uint8_t *mac)
{
	const FdbEntry *e = fdb_find(fdb_key(mac));

	return e != nullptr && e->is_static;
}

void fdb_forget_port(int port)
{
	fdb_flush_port(port, true);
}

int fdb_flush_port(int port, bool with_static)
{
	int n = 0;

	for (auto &b : fdb_table) {
		for (auto &e : b) {
			if (e.port == 0 || (port != 0 && e.port != port) || (e.is_static && !with_static))
				continue;
			e = FdbEntry{};
			n++;
		}
	}
	return n;
}

void fdb_flush(void)
{
	fdb_flush_port(0, false);
}

int fdb_expire(int64_t now_ms, void (*visit)(const uint8_t *mac, int port, void *ctx), void *ctx)
{
	int64_t after = std::max(fdb_ageing_ms, fdb_holdoff_ms);
	int n = 0;

	for (auto &b : fdb_table) {
		for (auto &e : b) {
			if (e.port == 0 || e.is_static || now_ms - e.seen_ms <= after)
				continue;
			if (visit != nullptr) {
				uint8_t mac[6];
				memcpy(mac, &e.mac, sizeof(mac));
				visit(mac, e.port, ctx);
			}
			e = FdbEntry{};
			n++;
		}
	}
	return n;
}

int fdb_capacity(void)
{
	return FDB_BUCKETS * FDB_WAYS;
}

int fdb_walk(int port, int64_t now_ms, FdbVisit visit, void *ctx)
{
	int n = 0;

	for (const auto &b : fdb_table) {
		for (const auto &e : b) {
			if (!fdb_live(e, now_ms) || (port != 0 && e.port != port))
				continue;
			if (visit != nullptr) {
				uint8_t mac[6];
				memcpy(mac, &e.mac, sizeof(mac));
				visit(mac, e.port, now_ms - e.seen_ms, ctx);
			}
			n++;
		}
	}
	return n;
}
