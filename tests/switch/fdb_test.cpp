/*
 * fdb_test.cpp: the switch's learning table on a clock the test sets: the
 * hold-off against moves at its boundaries, its interplay with refresh,
 * ageing and ports that leave.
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

/* A static address at each of its rules: learning reports what it did with
 * a claim, a static entry neither ages nor moves nor gives way to a new
 * address, a flush keeps it unless asked, and its port's going removes it.
 * Each step: at at_ms, port learns MAC_S (port > 0) or an operation runs;
 * then MAC_S must be on want, and the learn must have reported outcome. */
TEST(FdbTest, StaticAddressesStayWhereTheyArePut)
{
	const uint8_t MAC_S[6] = {0x52, 0x54, 0, 0, 0, 0x1a};
	enum Op { LEARN, ADD, DEL, FLUSH, FLUSH_STATIC, PORT_GONE };
	struct Step {
		int64_t at_ms;
		Op op;
		int port;
		int want;
		FdbLearn outcome = FDB_LEARNED; /* of a LEARN */
		int other = 0;    /* of a LEARN: the port reported */
	};
	struct Row {
		const char *name;
		std::vector<Step> steps;
	};
	const Row rows[] = {
		{"learning reports new, refreshed, held and moved",
		 {{0, LEARN, 1, 1, FDB_LEARNED, 0}, {10, LEARN, 1, 1, FDB_REFRESHED, 1},
		  {20, LEARN, 2, 1, FDB_HELD, 1}, {3100, LEARN, 2, 2, FDB_MOVED, 1}}},
		{"a static address refuses another port, hold-off or not",
		 {{0, ADD, 1, 1, FDB_LEARNED, 0}, {10, LEARN, 2, 1, FDB_PINNED, 1},
		  {100000, LEARN, 2, 1, FDB_PINNED, 1}, {100001, LEARN, 1, 1, FDB_REFRESHED, 1}}},
		{"a static address does not age", {{0, ADD, 1, 1, FDB_LEARNED, 0}, {AGEING_MS * 10, LEARN, 0, 1}}},
		{"pinning takes over a learned address", {{0, LEARN, 2, 2, FDB_LEARNED, 0}, {1, ADD, 1, 1}}},
		{"a flush keeps it, a flush of statics does not",
		 {{0, ADD, 1, 1}, {1, FLUSH, 0, 1}, {2, FLUSH_STATIC, 0, 0}}},
		{"deleted, it is learned afresh", {{0, ADD, 1, 1}, {1, DEL, 0, 0}, {2, LEARN, 2, 2, FDB_LEARNED, 0}}},
		{"it goes with its port", {{0, ADD, 3, 3}, {1, PORT_GONE, 3, 0}}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		fdb_init(AGEING_MS, HOLDOFF_MS);
		for (const Step &s : row.steps) {
			SCOPED_TRACE("at " + std::to_string(s.at_ms) + " ms");
			int other = 0;
			switch (s.op) {
			case LEARN:
				if (s.port > 0) {
					EXPECT_EQ(fdb_learn(MAC_S, s.port, s.at_ms, &other), s.outcome);
					EXPECT_EQ(other, s.other);
				}
				break;
			case ADD:
				EXPECT_EQ(fdb_add_static(MAC_S, s.port, s.at_ms), 0);
				EXPECT_TRUE(fdb_is_static(MAC_S));
				break;
			case DEL:
				EXPECT_EQ(fdb_del(MAC_S), 0);
				EXPECT_EQ(fdb_del(MAC_S), -ENOENT);
				break;
			case FLUSH:
				fdb_flush();
				break;
			case FLUSH_STATIC:
				fdb_flush_port(0, true);
				break;
			case PORT_GONE:
				fdb_forget_port(s.port);
				break;
			}
			EXPECT_EQ(fdb_lookup(MAC_S, s.at_ms), s.want);
		}
	}
	const uint8_t group[6] = {0x01, 0, 0x5e, 0, 0, 1}, zero[6] = {};
	EXPECT_EQ(fdb_add_static(group, 1, 0), -EINVAL);
	EXPECT_EQ(fdb_add_static(zero, 1, 0), -EINVAL);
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
