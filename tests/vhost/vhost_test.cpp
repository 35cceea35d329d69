/*
 * vhost_test.cpp: the switch's vhost-user device against the front end of
 * tests/vhost, over a socket pair: the protocol sequences a VMM uses, the
 * feature sets it may choose, and rings a hostile guest writes. Frames go
 * out through the guest's transmit ring and must come back through its
 * receive ring byte for byte.
 */
#include "echo_backend.h"
#include "eventually.h"
#include "front.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> make_frame(size_t len, uint32_t seq)
{
	std::vector<uint8_t> f(len);
	for (size_t i = 0; i < len; i++)
		f[i] = uint8_t(seq * 31 + i * 7);
	f[0] = 0x02; /* a unicast destination */
	memcpy(&f[6], &seq, 4);
	return f;
}

class VhostTest : public ::testing::Test {
protected:
	Front       f;
	EchoBackend b;

	void TearDown() override
	{
		echo_stop(&b);
		front_free(&f);
	}

	/* Guest memory and rings as cfg says, a device on the other end. */
	void attach(const FrontCfg &cfg)
	{
		ASSERT_TRUE(front_init(&f, cfg)) << strerror(errno);
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		f.sock = sv[0];
		echo_start(&b, sv[1]);
	}

	void start(const FrontCfg &cfg)
	{
		attach(cfg);
		ASSERT_EQ(front_handshake(&f), 0);
		front_refill(&f);
	}

	/* Sends n frames of the given sizes in turn, burst at a time, and
	 * checks each comes back whole and in order. */
	void echo(int n, const std::vector<size_t> &sizes, int burst = 1)
	{
		uint8_t got[4096];
		for (int i = 0; i < n; i += burst) {
			int k = std::min(burst, n - i);
			for (int j = 0; j < k; j++) {
				auto fr = make_frame(sizes[size_t(i + j) % sizes.size()], uint32_t(i + j));
				ASSERT_EQ(front_send(&f, fr.data(), fr.size(), j == k - 1), 0);
			}
			for (int j = 0; j < k; j++) {
				auto fr = make_frame(sizes[size_t(i + j) % sizes.size()], uint32_t(i + j));
				long len = front_recv(&f, got, sizeof(got), WAIT_MS);
				ASSERT_EQ(len, long(fr.size())) << "frame " << i + j << ": " << b.why;
				ASSERT_EQ(memcmp(got, fr.data(), fr.size()), 0) << "frame " << i + j;
				front_refill(&f);
			}
		}
	}
};

/* ---- Protocol sequences and feature sets ---- */

struct FeatureCase {
	const char *name;
	FrontCfg    cfg;   /* what differs from the front end's defaults */
	int         burst; /* frames sent before any is read back */
};

TEST_F(VhostTest, FeatureSetsCarryFramesWhole)
{
	const FeatureCase cases[] = {
		{"everything", {}, 32},
		{"merged small buffers", {.rx_buf_len = 128, .tx_layout = FRONT_TX_SPLIT}, 8},
		{"no mergeable buffers", {.mergeable = false}, 32},
		{"no event index", {.event_idx = false, .rx_buf_len = 512}, 32},
		{"neither", {.num = 128, .mergeable = false, .event_idx = false, .indirect = false,
			     .tx_layout = FRONT_TX_SPLIT}, 32},
		{"indirect transmit", {.tx_layout = FRONT_TX_INDIRECT}, 32},
		{"two regions", {.regions = 2, .rx_buf_len = 256, .tx_layout = FRONT_TX_INDIRECT}, 16},
		{"no protocol features", {.protocol = false}, 32},
		{"smallest ring", {.num = 2, .event_idx = false, .indirect = false}, 1},
		{"largest ring", {.num = 32768, .indirect = false}, 32},
	};
	for (const FeatureCase &c : cases) {
		SCOPED_TRACE(c.name);
		start(c.cfg);
		echo(300, {60, 14, 1514, 1526, 100, 1000}, c.burst);
		EXPECT_FALSE(b.broken) << b.why;
		EXPECT_EQ(b.dropped, 0u);
		if (c.burst > 1) { /* one doorbell per burst at most */
			EXPECT_LE(f.kicks, uint64_t(300 / c.burst + 1));
		}
		TearDown();
	}
}

TEST_F(VhostTest, FramesOutsideCarriedSizesAreDroppedNotEchoed)
{
	start(FrontCfg{});
	auto tiny = make_frame(13, 1);
	auto huge = make_frame(1527, 2);
	ASSERT_EQ(front_send(&f, tiny.data(), tiny.size(), true), 0);
	ASSERT_EQ(front_send(&f, huge.data(), huge.size(), true), 0);
	ASSERT_TRUE(eventually([&] { return b.dropped == 2; }));
	echo(10, {60});
	EXPECT_FALSE(b.broken);
}

TEST_F(VhostTest, MemoryTableChangeRemapsRunningRings)
{
	FrontCfg cfg;
	cfg.regions = 2;
	start(cfg);
	echo(50, {60, 1514}, 8);
	/* The same memory again, as QEMU sends it after a hot-plug elsewhere:
	 * the rings go on from where they were. */
	ASSERT_EQ(front_send_mem_table(&f), 0);
	echo(50, {60, 1514}, 8);
	/* A region larger than its file is refused and the old table stays. */
	VhostMemTable t = {};
	t.nregions = 1;
	t.regions[0] = {0, f.region[0].size * 2, reinterpret_cast<uint64_t>(f.region[0].host), 0};
	int fd = f.region[0].fd;
	EXPECT_EQ(front_request(&f, VHOST_USER_SET_MEM_TABLE, &t, 40, &fd, 1, true, nullptr),
		  -EREMOTEIO);
	echo(50, {60, 1514}, 8);
	EXPECT_FALSE(b.broken) << b.why;
}

TEST_F(VhostTest, StoppedRingReportsItsBaseAndRestartsThere)
{
	start(FrontCfg{});
	echo(37, {60}, 1);
	uint16_t base = 0;
	ASSERT_EQ(front_stop_ring(&f, 1, &base), 0);
	EXPECT_EQ(base, 37);
	auto fr = make_frame(60, 99);
	ASSERT_EQ(front_send(&f, fr.data(), fr.size(), true), 0);
	uint8_t got[2048];
	EXPECT_EQ(front_recv(&f, got, sizeof(got), 200), -1) << "a stopped ring carried a frame";
	ASSERT_EQ(front_setup_ring(&f, 1, base), 0);
	front_kick(&f);
	EXPECT_EQ(front_recv(&f, got, sizeof(got), WAIT_MS), 60);
	EXPECT_EQ(memcmp(got, fr.data(), 60), 0);
}

TEST_F(VhostTest, ReconnectedFrontEndGoesOnWithItsRings)
{
	start(FrontCfg{});
	echo(40, {60, 1514}, 4);
	/* The connection drops (QEMU or the switch restarted); a new device
	 * meets the same guest, whose rings are where they were. */
	echo_stop(&b);
	front_disconnect(&f);
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	f.sock = sv[0];
	echo_start(&b, sv[1]);
	ASSERT_EQ(front_handshake(&f), 0);
	echo(40, {60, 1514}, 4);
	EXPECT_FALSE(b.broken) << b.why;
}

TEST_F(VhostTest, DeviceEndsWhenFrontEndCloses)
{
	start(FrontCfg{});
	front_disconnect(&f);
	ASSERT_TRUE(eventually([&] { return b.ended.load(); }));
}

/* Requests the device refuses are answered as failed, and the connection
 * goes on. */
TEST_F(VhostTest, RefusedRequestsAreAnsweredAndHarmless)
{
	start(FrontCfg{});
	int fd = dup(f.region[0].fd);
	uint64_t log[2] = {4096, 0};
	EXPECT_EQ(front_request(&f, VHOST_USER_SET_LOG_BASE, log, 16, &fd, 1, true, nullptr), -EREMOTEIO);
	close(fd);
	uint64_t v = 0;
	EXPECT_EQ(front_request(&f, 77, &v, 8, nullptr, 0, true, nullptr), -EREMOTEIO);
	uint64_t legacy = 1ull << VIRTIO_NET_F_MRG_RXBUF;
	EXPECT_EQ(front_request(&f, VHOST_USER_SET_FEATURES, &legacy, 8, nullptr, 0, true, nullptr),
		  -EREMOTEIO);
	uint64_t offload = f.features | 1ull << 0; /* VIRTIO_NET_F_CSUM, never offered */
	EXPECT_EQ(front_request(&f, VHOST_USER_SET_FEATURES, &offload, 8, nullptr, 0, true, nullptr),
		  -EREMOTEIO);
	uint64_t mq = 1ull << VHOST_USER_PROTOCOL_F_MQ | f.protocol;
	EXPECT_EQ(front_request(&f, VHOST_USER_SET_PROTOCOL_FEATURES, &mq, 8, nullptr, 0, true, nullptr),
		  -EREMOTEIO);
	VhostVringState bad = {2, 256};
	EXPECT_EQ(front_request(&f, VHOST_USER_SET_VRING_NUM, &bad, 8, nullptr, 0, true, nullptr),
		  -EREMOTEIO);
	VhostVringState odd = {0, 100};
	EXPECT_EQ(front_request(&f, VHOST_USER_SET_VRING_NUM, &odd, 8, nullptr, 0, true, nullptr),
		  -EREMOTEIO);
	VhostMsg reply;
	ASSERT_EQ(front_request(&f, VHOST_USER_GET_QUEUE_NUM, nullptr, 0, nullptr, 0, false, &reply), 0);
	EXPECT_EQ(reply.payload.u64, 1u);
	echo(20, {60, 1514}, 4);
	EXPECT_FALSE(b.ended) << b.why;
}

TEST_F(VhostTest, UnreadableMessageEndsTheConnection)
{
	start(FrontCfg{});
	uint8_t junk[VHOST_HDR_LEN] = {1, 0, 0, 0, 2 /* version 2 */, 0, 0, 0, 0, 0, 0, 0};
	ASSERT_EQ(send(f.sock, junk, sizeof(junk), MSG_NOSIGNAL), ssize_t(sizeof(junk)));
	ASSERT_TRUE(eventually([&] { return b.ended.load(); }));
	EXPECT_NE(b.why.find("unreadable"), std::string::npos) << b.why;
}

/* ---- Hostile rings ---- */

struct HostileCase {
	const char *name;
	const char *why; /* part of the reason the device gives */
	bool        indirect;
	/* Scribbles on the guest's side after a frame was placed in slot 0 of
	 * the transmit ring (or, for receive cases, on the receive ring). */
	std::function<void(Front &)> scribble;
};

VringDesc &tx_desc(Front &f, uint32_t i)
{
	return f.q[1].desc[i];
}

TEST_F(VhostTest, HostileTransmitRingsBreakOnlyTheirDevice)
{
	const HostileCase cases[] = {
		{"address outside guest memory", "outside guest memory", true,
		 [](Front &f) { tx_desc(f, 0).addr = 0x7fff00000000ull; }},
		{"length past the region", "outside guest memory", true,
		 [](Front &f) {
			 tx_desc(f, 0).addr = f.region[0].size - 100;
			 tx_desc(f, 0).len = 4096;
		 }},
		{"address wrapping around", "outside guest memory", true,
		 [](Front &f) {
			 tx_desc(f, 0).addr = ~0ull - 10;
			 tx_desc(f, 0).len = 100;
		 }},
		{"chain looping on itself", "loop", true,
		 [](Front &f) {
			 tx_desc(f, 0).flags = VRING_DESC_F_NEXT;
			 tx_desc(f, 0).next = 0;
		 }},
		{"chain longer than the ring", "loop", true,
		 [](Front &f) {
			 for (uint32_t i = 0; i < f.q[1].num; i++)
				 tx_desc(f, i) = {tx_desc(f, 0).addr, 1, VRING_DESC_F_NEXT,
						  uint16_t((i + 1) % f.q[1].num)};
		 }},
		{"next beyond the ring", "next descriptor", true,
		 [](Front &f) {
			 tx_desc(f, 0).flags = VRING_DESC_F_NEXT;
			 tx_desc(f, 0).next = uint16_t(f.q[1].num);
		 }},
		{"writable buffer to transmit", "writable buffer", true,
		 [](Front &f) { tx_desc(f, 0).flags = VRING_DESC_F_WRITE; }},
		{"indirect table outside memory", "indirect table at", true,
		 [](Front &f) { tx_desc(f, 0) = {0x7fff00000000ull, 32, VRING_DESC_F_INDIRECT, 0}; }},
		{"indirect table of odd length", "indirect table of", true,
		 [](Front &f) { tx_desc(f, 0) = {f.q[1].ind_gpa, 33, VRING_DESC_F_INDIRECT, 0}; }},
		{"indirect table too long", "indirect table of", true,
		 [](Front &f) { tx_desc(f, 0) = {0, 16 * (VQ_INDIRECT_MAX + 1), VRING_DESC_F_INDIRECT, 0}; }},
		{"indirect inside indirect", "inside an indirect", true,
		 [](Front &f) {
			 VringDesc *t = reinterpret_cast<VringDesc *>(front_gpa(&f, f.q[1].ind_gpa));
			 t[0] = {f.q[1].ind_gpa, 32, VRING_DESC_F_INDIRECT, 0};
			 tx_desc(f, 0) = {f.q[1].ind_gpa, 32, VRING_DESC_F_INDIRECT, 0};
		 }},
		{"indirect table looping", "loop", true,
		 [](Front &f) {
			 VringDesc *t = reinterpret_cast<VringDesc *>(front_gpa(&f, f.q[1].ind_gpa));
			 t[0] = {f.q[1].buf_gpa, 12, VRING_DESC_F_NEXT, 1};
			 t[1] = {f.q[1].buf_gpa, 12, VRING_DESC_F_NEXT, 0};
			 tx_desc(f, 0) = {f.q[1].ind_gpa, 32, VRING_DESC_F_INDIRECT, 0};
		 }},
		{"indirect with next", "with a next", true,
		 [](Front &f) { tx_desc(f, 0) = {f.q[1].ind_gpa, 32, VRING_DESC_F_INDIRECT | VRING_DESC_F_NEXT, 1}; }},
		{"indirect not agreed", "without the feature", false,
		 [](Front &f) { tx_desc(f, 0) = {f.q[1].ind_gpa, 32, VRING_DESC_F_INDIRECT, 0}; }},
		{"avail index jumps past the ring", "ahead of", true,
		 [](Front &f) { f.q[1].avail[1] = uint16_t(f.q[1].avail[1] + f.q[1].num + 1); }},
		{"avail entry beyond the ring", "avail entry names", true,
		 [](Front &f) { f.q[1].avail[2 + (f.q[1].avail_idx - 1) % f.q[1].num] = uint16_t(f.q[1].num + 5); }},
	};
	for (const HostileCase &c : cases) {
		SCOPED_TRACE(c.name);
		FrontCfg cfg;
		cfg.indirect = c.indirect;
		cfg.num = 64;
		start(cfg);
		echo(3, {60});
		/* A frame placed as usual, then the guest rewrites what it placed
		 * before the doorbell rings. */
		auto fr = make_frame(60, 7);
		uint16_t slot = uint16_t(f.q[1].avail_idx % f.q[1].slots);
		ASSERT_EQ(front_send(&f, fr.data(), fr.size(), false), 0);
		if (slot != 0) {
			/* The cases scribble on descriptor 0 and avail entry 0. */
			f.q[1].avail[2 + (f.q[1].avail_idx - 1) % f.q[1].num] = 0;
			tx_desc(f, 0) = tx_desc(f, slot);
		}
		c.scribble(f);
		uint64_t one = 1;
		ASSERT_EQ(write(f.q[1].kick, &one, 8), 8);
		ASSERT_TRUE(eventually([&] { return b.broken.load(); }));
		EXPECT_NE(b.why.find(c.why), std::string::npos) << b.why;
		TearDown();
	}
}

TEST_F(VhostTest, HostileReceiveRingsBreakOnlyTheirDevice)
{
	const HostileCase cases[] = {
		{"receive buffer outside guest memory", "outside guest memory", true,
		 [](Front &f) {
			 for (uint32_t i = 0; i < f.q[0].num; i++)
				 f.q[0].desc[i].addr = 0x7fff00000000ull;
		 }},
		{"read-only buffer to receive", "read-only buffer", true,
		 [](Front &f) {
			 for (uint32_t i = 0; i < f.q[0].num; i++)
				 f.q[0].desc[i].flags = 0;
		 }},
		{"receive chain looping", "loop", true,
		 [](Front &f) {
			 for (uint32_t i = 0; i < f.q[0].num; i++)
				 f.q[0].desc[i] = {f.q[0].buf_gpa, 0, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT,
						   uint16_t(i)};
		 }},
		{"receive avail index jumps", "ahead of", true,
		 [](Front &f) { f.q[0].avail[1] = uint16_t(f.q[0].avail[1] + 1000); }},
	};
	for (const HostileCase &c : cases) {
		SCOPED_TRACE(c.name);
		FrontCfg cfg;
		cfg.num = 64;
		start(cfg);
		c.scribble(f);
		auto fr = make_frame(60, 7);
		ASSERT_EQ(front_send(&f, fr.data(), fr.size(), true), 0);
		ASSERT_TRUE(eventually([&] { return b.broken.load(); }));
		EXPECT_NE(b.why.find(c.why), std::string::npos) << b.why;
		TearDown();
	}
}

/* The device never reads the used index back, so a guest that moves it
 * backwards only confuses itself; the next batch writes it again. */
TEST_F(VhostTest, UsedIndexMovedBackwardsIsRewritten)
{
	start(FrontCfg{});
	echo(20, {60}, 4);
	uint16_t rx = f.q[0].used[1], tx = f.q[1].used[1];
	f.q[0].used[1] = uint16_t(rx - 7);
	f.q[1].used[1] = uint16_t(tx - 7);
	for (int i = 0; i < 5; i++) {
		auto fr = make_frame(60, uint32_t(100 + i));
		ASSERT_EQ(front_send(&f, fr.data(), fr.size(), true), 0);
	}
	ASSERT_TRUE(eventually([&] { return b.echoed == 25; }));
	EXPECT_EQ(__atomic_load_n(&f.q[0].used[1], __ATOMIC_ACQUIRE), uint16_t(rx + 5));
	EXPECT_EQ(__atomic_load_n(&f.q[1].used[1], __ATOMIC_ACQUIRE), uint16_t(tx + 5));
	uint8_t got[2048];
	for (int i = 0; i < 5; i++) {
		auto fr = make_frame(60, uint32_t(100 + i));
		ASSERT_EQ(front_recv(&f, got, sizeof(got), WAIT_MS), 60);
		EXPECT_EQ(memcmp(got, fr.data(), 60), 0);
	}
	EXPECT_FALSE(b.broken) << b.why;
}

/* A guest that never gives receive buffers back loses what is sent to it,
 * counted, and its transmit ring goes on. */
TEST_F(VhostTest, ReceiveRingNeverRefilledDropsAndCounts)
{
	FrontCfg cfg;
	cfg.num = 16;
	start(cfg);
	uint8_t got[2048];
	for (int i = 0; i < 100; i++) {
		auto fr = make_frame(60, uint32_t(i));
		ASSERT_TRUE(eventually([&] { return front_send(&f, fr.data(), fr.size(), true) == 0; }));
	}
	ASSERT_TRUE(eventually([&] { return b.echoed + b.dropped == 100; }));
	EXPECT_EQ(b.echoed, 16u);
	EXPECT_EQ(b.dropped, 84u);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(front_recv(&f, got, sizeof(got), WAIT_MS), 60);
	EXPECT_FALSE(b.broken);
}

/* While the switch polls, the guest is asked not to kick: without the
 * event index by the used ring's flag, with it by an event index just
 * behind the guest; asked again, the switch learns of what came meanwhile. */
TEST(VhostKicks, GuestIsToldNotToKickWhilePolling)
{
	for (bool event_idx : {false, true}) {
		SCOPED_TRACE(event_idx ? "event index" : "flags");
		alignas(16) static uint8_t mem[16384];
		memset(mem, 0, sizeof(mem));
		VhostMem m = {};
		m.n = 1;
		m.r[0] = {0, sizeof(mem), 0x1000, mem, nullptr, 0};
		VhostVq vq = {};
		ASSERT_EQ(vq_setup(&vq, m, 8, 0x1000, 0x1000 + 4096, 0x1000 + 8192, 5), 0);
		vq.event_idx = event_idx;
		uint16_t *avail = reinterpret_cast<uint16_t *>(mem + 4096);
		uint16_t *used = reinterpret_cast<uint16_t *>(mem + 8192);
		avail[1] = 5;
		EXPECT_FALSE(vq_kicks(&vq, false));
		if (event_idx)
			EXPECT_EQ(used[2 + 4 * 8], 4); /* passed only after 65535 more */
		else
			EXPECT_EQ(used[0], VRING_USED_F_NO_NOTIFY);
		avail[1] = 7; /* two frames, no kick */
		EXPECT_TRUE(vq_kicks(&vq, true));
		if (event_idx)
			EXPECT_EQ(used[2 + 4 * 8], 5);
		else
			EXPECT_EQ(used[0], 0);
		EXPECT_EQ(vq_pending(&vq), 2);
	}
}

} // namespace
