/*
 * fdb_test.cpp: the switch's learning table on a clock the test sets: the
 * hold-off against moves at its boundaries, its interplay with refresh,
 * ageing and ports that leave; the room a new address may take and the
 * limit per port; static entries; and the key that places addresses.
 */
#include "fdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

const uint8_t MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr int64_t AGEING_MS = 300000;
constexpr int64_t HOLDOFF_MS = 3000;

/* At at_ms: port > 0 learns MAC there, port < 0 leaves (its addresses are
 * forgotten), port 0 only looks; then MAC must be found on want (0: nowhere). */
struct Step {
	int64_t at_ms;
	int port;
	int want;
};

struct Row {
	const char *name;
	int64_t ageing_ms, holdoff_ms;
	std::vector<Step> steps;
};

} // namespace

TEST(FdbTest, HoldOffKeepsAnActiveAddressOnItsPort)
{
	const Row rows[] = {
		{"a claim within the hold-off is ignored", AGEING_MS, HOLDOFF_MS,
		 {{0, 1, 1}, {1000, 2, 1}}},
		{"exactly at the hold-off it still stays", AGEING_MS, HOLDOFF_MS,
		 {{0, 1, 1}, {3000, 2, 1}}},
		{"just over the hold-off it moves", AGEING_MS, HOLDOFF_MS,
		 {{0, 1, 1}, {3001, 2, 2}, {3002, 1, 2}}},
		{"an ignored claim does not refresh the address", AGEING_MS, HOLDOFF_MS,
		 {{0, 1, 1}, {2000, 2, 1}, {3001, 3, 3}}},
		{"its own port refreshes it", AGEING_MS, HOLDOFF_MS,
		 {{0, 1, 1}, {2000, 1, 1}, {5000, 2, 1}, {5001, 2, 2}}},
		{"hold-off 0 moves at once", AGEING_MS, 0, {{0, 1, 1}, {0, 2, 2}, {0, 1, 1}}},
		{"past its ageing an address is unknown but still held", 1000, HOLDOFF_MS,
		 {{0, 1, 1}, {1001, 0, 0}, {1500, 2, 0}, {3001, 2, 2}}},
		{"ageing 0 remembers nothing, not even for a millisecond", 0, HOLDOFF_MS,
		 {{0, 1, 0}, {0, 2, 0}, {5000, 2, 0}}},
		{"a port that leaves frees its addresses at once", AGEING_MS, HOLDOFF_MS,
		 {{0, 1, 1}, {1, -1, 0}, {2, 2, 2}}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		fdb_init(row.ageing_ms, row.holdoff_ms);
		for (const Step &s : row.steps) {
			SCOPED_TRACE("at " + std::to_string(s.at_ms) + " ms");
			if (s.port > 0)
				fdb_learn(MAC, s.port, s.at_ms);
			else if (s.port < 0)
				fdb_forget_port(-s.port);
			EXPECT_EQ(fdb_lookup(MAC, s.at_ms), s.want);
		}
	}
}

namespace {

struct Seen {
	uint8_t mac[6];
	int port;
	int64_t age_ms;
};

void collect(const uint8_t *mac, int port, int64_t age_ms, void *ctx)
{
	Seen s = {{}, port, age_ms};
	std::copy(mac, mac + 6, s.mac);
	static_cast<std::vector<Seen> *>(ctx)->push_back(s);
}

} // namespace

/* What krix_switchctl fdb lists: live addresses only, each with its port and
 * age, all of them or one port's; and fdb-flush forgets them all. */
TEST(FdbTest, WalkListsLiveAddressesAndFlushForgetsThem)
{
	const uint8_t a[6] = {2, 0, 0, 0, 0, 0xa}, b[6] = {2, 0, 0, 0, 0, 0xb};
	const uint8_t c[6] = {2, 0, 0, 0, 0, 0xc};
	fdb_init(1000, HOLDOFF_MS);
	fdb_learn(a, 1, 0);
	fdb_learn(b, 2, 500);
	fdb_learn(c, 2, 900);

	const struct {
		const char *name;
		int port;
		int64_t now_ms;
		std::vector<std::pair<uint8_t, int64_t>> want; /* last MAC byte, age */
	} rows[] = {
		{"every port", 0, 1000, {{0xa, 1000}, {0xb, 500}, {0xc, 100}}},
		{"one port", 2, 1000, {{0xb, 500}, {0xc, 100}}},
		{"a port without addresses", 3, 1000, {}},
		{"an address past its ageing is left out", 0, 1001, {{0xb, 501}, {0xc, 101}}},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		std::vector<Seen> seen;
		EXPECT_EQ(fdb_walk(row.port, row.now_ms, nullptr, nullptr), (int)row.want.size());
		EXPECT_EQ(fdb_walk(row.port, row.now_ms, collect, &seen), (int)row.want.size());
		std::vector<std::pair<uint8_t, int64_t>> got;
		for (const Seen &s : seen) {
			EXPECT_TRUE(row.port == 0 || s.port == row.port);
			got.push_back({s.mac[5], s.age_ms});
		}
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got, row.want);
	}
	EXPECT_GE(fdb_capacity(), 4096);
	fdb_flush();
	EXPECT_EQ(fdb_walk(0, 1000, nullptr, nullptr), 0);
	/* A flushed address is new again: any port may take it at once. */
	fdb_learn(b, 3, 1000);
	EXPECT_EQ(fdb_lookup(b, 1000), 3);
}

namespace {

/* Address n of a run of distinct unicast addresses. */
struct Mac {
	uint8_t b[6];
};

Mac mac_n(int n)
{
	return {{0x02, 0x5c, 0, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n}};
}

/* A table of one bucket of four, so that every address shares it. */
FdbConfig one_bucket(int64_t holdoff_ms = HOLDOFF_MS, int limit = 0)
{
	return {AGEING_MS, holdoff_ms, 4, limit};
}

/* At at_ms, port learns address mac_n(mac), which must give want. */
struct Learn {
	int64_t at_ms;
	int mac, port;
	FdbLearn want;
};

struct LearnRow {
	const char *name;
	FdbConfig config;
	std::vector<Learn> steps;
	std::vector<std::pair<int, int>> after; /* address, the port it must be on */
};

void run_rows(const std::vector<LearnRow> &rows)
{
	for (const LearnRow &row : rows) {
		SCOPED_TRACE(row.name);
		fdb_setup(row.config);
		int64_t last = 0;
		for (const Learn &s : row.steps) {
			SCOPED_TRACE("address " + std::to_string(s.mac) + " at " + std::to_string(s.at_ms));
			EXPECT_EQ(fdb_learn(mac_n(s.mac).b, s.port, s.at_ms), s.want);
			last = s.at_ms;
		}
		for (auto [mac, port] : row.after)
			EXPECT_EQ(fdb_lookup(mac_n(mac).b, last), port) << "address " << mac;
	}
}

} // namespace

/* A port cannot make room for itself by pushing out an address another
 * port is using, nor then claim that address as new: with every entry of
 * a bucket active, a new address is refused and the others stay. */
TEST(FdbTest, ActiveAddressIsNeverPushedOut)
{
	run_rows({
		{"a full bucket of active addresses refuses a new one", one_bucket(),
		 {{0, 0, 1, FDB_LEARNED}, {0, 1, 2, FDB_LEARNED}, {0, 2, 2, FDB_LEARNED},
		  {0, 3, 2, FDB_LEARNED}, {100, 4, 2, FDB_TABLE_FULL}, {100, 0, 2, FDB_HELD}},
		 {{0, 1}, {4, 0}}},
		{"the victim's own refresh keeps it while the attacker's go stale", one_bucket(),
		 {{0, 0, 1, FDB_LEARNED}, {0, 1, 2, FDB_LEARNED}, {0, 2, 2, FDB_LEARNED},
		  {0, 3, 2, FDB_LEARNED}, {2000, 0, 1, FDB_REFRESHED}, {3001, 4, 2, FDB_LEARNED},
		  {3001, 5, 2, FDB_LEARNED}, {3001, 6, 2, FDB_LEARNED}, {3001, 7, 2, FDB_TABLE_FULL},
		  {3001, 0, 2, FDB_HELD}},
		 {{0, 1}, {4, 2}, {5, 2}, {6, 2}}},
		{"an entry silent beyond the hold-off gives way, the stalest first", one_bucket(),
		 {{0, 0, 1, FDB_LEARNED}, {10, 1, 1, FDB_LEARNED}, {20, 2, 1, FDB_LEARNED},
		  {30, 3, 1, FDB_LEARNED}, {3011, 4, 2, FDB_LEARNED}},
		 {{0, 0}, {1, 1}, {4, 2}}},
		{"a refused claim does not refresh, so the address moves once silent", one_bucket(),
		 {{0, 0, 1, FDB_LEARNED}, {2999, 0, 2, FDB_HELD}, {3001, 0, 2, FDB_MOVED}},
		 {{0, 2}}},
	});
}

/* A port holds at most its limit of addresses: the rest are refused (and
 * flooded), other ports still learn, and room comes back as its addresses
 * age out. */
TEST(FdbTest, PortLimitBoundsWhatOnePortLearns)
{
	const FdbConfig two = {1000, 0, 1024, 2};
	run_rows({
		{"the third address of a port with a limit of two is refused", two,
		 {{0, 0, 1, FDB_LEARNED}, {0, 1, 1, FDB_LEARNED}, {0, 2, 1, FDB_PORT_FULL},
		  {0, 2, 2, FDB_LEARNED}, {0, 0, 1, FDB_REFRESHED}},
		 {{0, 1}, {1, 1}, {2, 2}}},
		{"addresses past their ageing are reclaimed to make room", two,
		 {{0, 0, 1, FDB_LEARNED}, {0, 1, 1, FDB_LEARNED}, {1001, 2, 1, FDB_LEARNED}},
		 {{2, 1}}},
		{"reclaiming is tried at most once a second", two,
		 {{0, 0, 1, FDB_LEARNED}, {500, 1, 1, FDB_LEARNED}, {1001, 2, 1, FDB_LEARNED},
		  {1200, 3, 1, FDB_PORT_FULL}, {1600, 3, 1, FDB_PORT_FULL}, {2001, 3, 1, FDB_LEARNED}},
		 {{2, 1}, {3, 1}}},
		{"an address moving to a full port is forgotten, not left behind", two,
		 {{0, 0, 1, FDB_LEARNED}, {0, 1, 1, FDB_LEARNED}, {0, 2, 2, FDB_LEARNED},
		  {1, 2, 1, FDB_PORT_FULL}, {2, 2, 2, FDB_LEARNED}},
		 {{2, 2}}},
		{"no limit", {AGEING_MS, 0, 1024, 0},
		 {{0, 0, 1, FDB_LEARNED}, {0, 1, 1, FDB_LEARNED}, {0, 2, 1, FDB_LEARNED}},
		 {{2, 1}}},
	});
	fdb_setup(two);
	fdb_learn(mac_n(0).b, 1, 0);
	fdb_learn(mac_n(1).b, 1, 0);
	fdb_learn(mac_n(2).b, 2, 0);
	EXPECT_EQ(fdb_port_learned(1), 2);
	fdb_learn(mac_n(1).b, 2, 1); /* a move: counted on its new port */
	EXPECT_EQ(fdb_port_learned(1), 1);
	EXPECT_EQ(fdb_port_learned(2), 2);
	fdb_forget_port(2);
	EXPECT_EQ(fdb_port_learned(2), 0);
	EXPECT_EQ(fdb_learn(mac_n(3).b, 2, 2), FDB_LEARNED);
}

/* The caller learns who holds the address it could not take, and where a
 * moved one was, for its counters and its log. */
TEST(FdbTest, LearnNamesTheOtherPort)
{
	fdb_setup(one_bucket());
	int other = 0;
	fdb_learn(mac_n(0).b, 1, 0);
	EXPECT_EQ(fdb_learn(mac_n(0).b, 2, 10, &other), FDB_HELD);
	EXPECT_EQ(other, 1);
	EXPECT_EQ(fdb_learn(mac_n(0).b, 3, 4000, &other), FDB_MOVED);
	EXPECT_EQ(other, 1);
	ASSERT_EQ(fdb_add_static(mac_n(1).b, 4, 4000), 0);
	EXPECT_EQ(fdb_learn(mac_n(1).b, 3, 4001, &other), FDB_PINNED);
	EXPECT_EQ(other, 4);
}

/* Static entries: pinned by the operator, they neither age nor move, a
 * flush leaves them unless asked, and they leave with their port. */
TEST(FdbTest, StaticEntryStaysUntilRemoved)
{
	const int64_t HOUR = 3600 * 1000;
	const Mac pinned = mac_n(7);
	const uint8_t *s = pinned.b;
	struct Row {
		const char *name;
		int64_t ageing_ms;
		void (*act)(const uint8_t *mac);
		int want_port; /* where it is found an hour later */
	} rows[] = {
		{"it never ages", 1000, [](const uint8_t *) {}, 1},
		{"not even with ageing 0", 0, [](const uint8_t *) {}, 1},
		{"another port's claim is refused", 1000,
		 [](const uint8_t *m) { EXPECT_EQ(fdb_learn(m, 2, 3600 * 1000 - 1), FDB_PINNED); }, 1},
		{"its own port's frames refresh it", 1000,
		 [](const uint8_t *m) { EXPECT_EQ(fdb_learn(m, 1, 5), FDB_REFRESHED); }, 1},
		{"a flush leaves it", 1000, [](const uint8_t *) { fdb_flush(); }, 1},
		{"a flush of its port leaves it", 1000,
		 [](const uint8_t *) { fdb_flush_port(1, false); }, 1},
		{"a flush with static ones takes it", 1000,
		 [](const uint8_t *) { fdb_flush_port(0, true); }, 0},
		{"it goes with its port", 1000, [](const uint8_t *) { fdb_forget_port(1); }, 0},
		{"another port going leaves it", 1000, [](const uint8_t *) { fdb_forget_port(2); }, 1},
		{"deleting it takes it", 1000,
		 [](const uint8_t *m) { EXPECT_EQ(fdb_del(m), 0); }, 0},
		{"a second add moves it", 1000,
		 [](const uint8_t *m) { EXPECT_EQ(fdb_add_static(m, 3, 1), 0); }, 3},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		fdb_setup({row.ageing_ms, HOLDOFF_MS, 1024, 0});
		ASSERT_EQ(fdb_add_static(s, 1, 0), 0);
		EXPECT_TRUE(fdb_is_static(s));
		row.act(s);
		EXPECT_EQ(fdb_lookup(s, HOUR), row.want_port);
		EXPECT_EQ(fdb_walk(0, HOUR, nullptr, nullptr), row.want_port != 0 ? 1 : 0);
	}
}

TEST(FdbTest, StaticEntryRefusesGroupAndZeroAddresses)
{
	const struct {
		const char *name;
		Mac mac;
		int port;
		int want;
	} rows[] = {
		{"broadcast", {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, 1, -EINVAL},
		{"multicast", {{0x01, 0x00, 0x5e, 0, 0, 1}}, 1, -EINVAL},
		{"all zeros", {{0, 0, 0, 0, 0, 0}}, 1, -EINVAL},
		{"port 0", {{2, 0, 0, 0, 0, 1}}, 0, -EINVAL},
		{"beyond the last port", {{2, 0, 0, 0, 0, 1}}, FDB_PORT_MAX + 1, -EINVAL},
		{"a unicast address", {{2, 0, 0, 0, 0, 1}}, 1, 0},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		fdb_setup({AGEING_MS, HOLDOFF_MS, 1024, 0});
		EXPECT_EQ(fdb_add_static(row.mac.b, row.port, 0), row.want);
		EXPECT_EQ(fdb_walk(0, 0, nullptr, nullptr), row.want == 0 ? 1 : 0);
	}
	EXPECT_EQ(fdb_del(mac_n(99).b), -ENOENT);
}

/* A static entry takes a learned one's place in a full bucket, active or
 * not, and takes over its own address when it was learned; only a bucket
 * of static entries refuses it, and nothing learned displaces one. */
TEST(FdbTest, StaticEntryOutranksLearnedOnes)
{
	fdb_setup({AGEING_MS, HOLDOFF_MS, 4, 2});
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(fdb_learn(mac_n(i).b, 1 + i / 2, 0), FDB_LEARNED);
	EXPECT_EQ(fdb_port_learned(1), 2);
	ASSERT_EQ(fdb_add_static(mac_n(1).b, 3, 1), 0); /* learned on 1, now pinned to 3 */
	EXPECT_EQ(fdb_lookup(mac_n(1).b, 1), 3);
	EXPECT_EQ(fdb_port_learned(1), 1) << "a static entry is not counted against a port";
	ASSERT_EQ(fdb_add_static(mac_n(10).b, 3, 2), 0); /* pushes out a learned one */
	EXPECT_EQ(fdb_walk(0, 2, nullptr, nullptr), 4);
	ASSERT_EQ(fdb_add_static(mac_n(11).b, 3, 3), 0);
	ASSERT_EQ(fdb_add_static(mac_n(12).b, 3, 4), 0);
	EXPECT_EQ(fdb_add_static(mac_n(13).b, 3, 5), -ENOSPC);
	EXPECT_EQ(fdb_learn(mac_n(14).b, 2, 1000000), FDB_TABLE_FULL);
	for (int m : {1, 10, 11, 12})
		EXPECT_TRUE(fdb_is_static(mac_n(m).b)) << m;
}

/* With the key unknown, addresses chosen to share a bucket under one key
 * are spread under another: an attacker cannot aim at a bucket. */
TEST(FdbTest, KeyDecidesTheBucket)
{
	/* 16 buckets; five addresses that share one under the zero key. */
	const int CAPACITY = 64;
	uint8_t zero[16] = {};
	SipKey k0 = siphash_key(zero);
	std::vector<Mac> same;
	uint64_t first = siphash24(k0, mac_n(0).b, 6) & 15;
	for (int n = 0; same.size() < 5; n++)
		if ((siphash24(k0, mac_n(n).b, 6) & 15) == first)
			same.push_back(mac_n(n));

	fdb_setup({AGEING_MS, HOLDOFF_MS, CAPACITY, 0});
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(fdb_learn(same[i].b, 1, 0), FDB_LEARNED);
	EXPECT_EQ(fdb_learn(same[4].b, 2, 0), FDB_TABLE_FULL);

	uint8_t other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	fdb_setup({AGEING_MS, HOLDOFF_MS, CAPACITY, 0});
	fdb_set_key(other);
	for (const Mac &m : same)
		EXPECT_EQ(fdb_learn(m.b, 1, 0), FDB_LEARNED);
}

/* The sweep that tells a monitor of addresses that aged out: it removes
 * learned entries silent for longer than both the ageing time and the
 * hold-off, once each, and never a static one. */
TEST(FdbTest, ExpireRemovesWhatAgedOutOnce)
{
	const uint8_t a[6] = {2, 0, 0, 0, 0, 0xa}, b[6] = {2, 0, 0, 0, 0, 0xb};
	const uint8_t s[6] = {2, 0, 0, 0, 0, 0xc};
	std::vector<std::pair<uint8_t, int>> gone;
	auto note = [](const uint8_t *mac, int port, void *ctx) {
		static_cast<std::vector<std::pair<uint8_t, int>> *>(ctx)->push_back({mac[5], port});
	};

	fdb_init(1000, 3000);
	fdb_learn(a, 1, 0);
	fdb_learn(b, 2, 2500);
	ASSERT_EQ(fdb_add_static(s, 3, 0), 0);
	EXPECT_EQ(fdb_expire(2999, note, &gone), 0) << "the hold-off still keeps a";
	EXPECT_EQ(fdb_expire(3001, note, &gone), 1);
	EXPECT_EQ(fdb_expire(3002, note, &gone), 0);
	EXPECT_EQ(fdb_expire(5501, note, &gone), 1);
	EXPECT_EQ(gone, (std::vector<std::pair<uint8_t, int>>{{0xa, 1}, {0xb, 2}}));
	EXPECT_EQ(fdb_lookup(s, 100000), 3);
}
