/*
 * vhost_switch_test.cpp: vhost-user ports of a real krix_switch, driven by
 * the front end of tests/vhost as QEMU would drive them, with a plug on the
 * same switch as the other end: every frame is checked byte for byte on
 * the side it arrives. Unix sockets only.
 */
#include "capture_proc.h"
#include "eventually.h"
#include "front.h"
#include "fwd.h"
#include "switch_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const char *GUEST_MAC = "52:54:00:00:00:01";
const char *PLUG_MAC = "02:00:00:00:00:02";
const char *OTHER_MAC = "02:00:00:00:00:03";

/* utime + stime of a process, in clock ticks. */
long cpu_ticks(pid_t pid)
{
	char path[64], buf[1024];
	snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
	FILE *f = fopen(path, "r");
	if (!f)
		return -1;
	bool ok = fgets(buf, sizeof(buf), f) != nullptr;
	fclose(f);
	if (!ok)
		return -1;
	const char *p = strrchr(buf, ')') + 2;
	unsigned long ut = 0, st = 0;
	sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
	return long(ut + st);
}

class VhostSwitchTest : public ::testing::Test {
protected:
	SwitchProc sw;
	Front      guest;
	KRIXCONN  *plug = nullptr;
	KRIXCONN  *other = nullptr; /* a second plug, where a test wants one */
	bool       guest_made = false;

	void TearDown() override
	{
		if (plug)
			krix_close(plug);
		if (other)
			krix_close(other);
		if (guest_made)
			front_free(&guest);
		/* The switch ends as it does on SIGTERM, so that a sanitizer build
		 * reports what it found, leaks included, into the log. */
		if (sw.pid > 0) {
			EXPECT_EQ(switch_stop(&sw, SIGTERM), 0);
		}
		if (!sw.log.empty()) {
			std::string found = "grep -qs Sanitizer " + sw.log;
			EXPECT_NE(system(found.c_str()), 0) << "the sanitizers found something";
		}
		if (HasFailure() && !sw.log.empty()) {
			std::string cmd = "tail -30 " + sw.log + " >&2";
			if (system(cmd.c_str()) != 0)
				fprintf(stderr, "no switch log\n");
		}
		switch_cleanup(&sw);
	}

	/* Ends one case of a table, so that the next starts a switch of
	 * its own. */
	void end_case()
	{
		TearDown();
		plug = other = nullptr;
		guest_made = false;
	}

	std::string path(const char *name) const
	{
		return sw.tmp + "/" + name;
	}

	void start(const std::vector<std::string> &extra)
	{
		harness_tmp(&sw);
		std::vector<std::string> args = extra;
		for (std::string &a : args)
			if (a.rfind("@", 0) == 0)
				a = path(a.c_str() + 1);
		ASSERT_TRUE(switch_start(&sw, args));
		plug = plug_open(sw);
		ASSERT_NE(plug, nullptr);
	}

	/* A switch with a vhost-user port at vm0 and two plugs. */
	void start_with_two_plugs()
	{
		start({"--vhost", "@vm0"});
		other = plug_open(sw);
		ASSERT_NE(other, nullptr);
	}

	/* A guest that connects to the switch's socket and sets itself up. */
	void connect_guest(const FrontCfg &cfg, const char *name = "vm0")
	{
		ASSERT_TRUE(front_init(&guest, cfg));
		guest_made = true;
		std::string p = path(name);
		ASSERT_TRUE(eventually([&] { return front_connect(&guest, p.c_str()) == 0; }));
		ASSERT_EQ(front_handshake(&guest), 0);
		front_refill(&guest);
	}

	/* Frames both ways, each checked whole: the guest speaks first so
	 * that the switch learns where it is. */
	void exchange(int n, uint8_t seed)
	{
		const size_t sizes[] = {60, 14, 1514, 1526, 333};
		uint8_t got[2048];
		for (int i = 0; i < n; i++) {
			Frame f = make_frame(PLUG_MAC, GUEST_MAC, sizes[i % 5], uint8_t(seed + i));
			ASSERT_EQ(front_send(&guest, f.data(), f.size(), true), 0);
			Frame r;
			ASSERT_TRUE(plug_recv(plug, &r, WAIT_MS)) << "guest frame " << i;
			ASSERT_EQ(r, f) << "guest frame " << i;
		}
		for (int i = 0; i < n; i++) {
			Frame f = make_frame(GUEST_MAC, PLUG_MAC, sizes[i % 5], uint8_t(seed + 100 + i));
			ASSERT_EQ(krix_send(plug, f.data(), f.size(), 0), ssize_t(f.size()));
			long len = front_recv(&guest, got, sizeof(got), WAIT_MS);
			ASSERT_EQ(len, long(f.size())) << "plug frame " << i;
			ASSERT_EQ(memcmp(got, f.data(), f.size()), 0) << "plug frame " << i;
			front_refill(&guest);
		}
	}
};

struct SequenceCase {
	const char *name;
	FrontCfg    cfg; /* what differs from the front end's defaults */
};

TEST_F(VhostSwitchTest, FeatureSetsCarryFramesWholeBothWays)
{
	const SequenceCase cases[] = {
		{"everything", {}},
		{"mergeable, small buffers", {.rx_buf_len = 256, .tx_layout = FRONT_TX_SPLIT}},
		{"no mergeable buffers", {.mergeable = false}},
		{"no event index", {.event_idx = false}},
		{"neither", {.mergeable = false, .event_idx = false, .indirect = false, .tx_layout = FRONT_TX_SPLIT}},
		{"indirect, two regions", {.regions = 2, .rx_buf_len = 512, .tx_layout = FRONT_TX_INDIRECT}},
		{"no protocol features", {.protocol = false}},
	};
	for (const SequenceCase &c : cases) {
		SCOPED_TRACE(c.name);
		start({"--vhost", "@vm0"});
		connect_guest(c.cfg);
		exchange(20, 1);
		end_case();
	}
}

TEST_F(VhostSwitchTest, MemoryTableChangeKeepsThePortGoing)
{
	start({"--vhost", "@vm0"});
	FrontCfg cfg;
	cfg.regions = 2;
	connect_guest(cfg);
	exchange(10, 1);
	ASSERT_EQ(front_send_mem_table(&guest), 0);
	exchange(10, 2);
}

/* QEMU restarts: the port stays, and the new front end carries on. */
TEST_F(VhostSwitchTest, FrontEndRestartOnListeningPort)
{
	start({"--vhost", "@vm0"});
	connect_guest(FrontCfg{});
	exchange(5, 1);
	front_free(&guest);
	guest_made = false;
	ASSERT_TRUE(switch_log_has(sw, "front end disconnected", WAIT_MS));
	connect_guest(FrontCfg{});
	exchange(5, 2);
}

/* QEMU listens (server=on) and restarts: the switch connects again. */
TEST_F(VhostSwitchTest, ListeningFrontEndRestartOnClientPort)
{
	harness_tmp(&sw);
	std::string p = path("vm0");
	ASSERT_TRUE(front_init(&guest, FrontCfg{}));
	guest_made = true;
	ASSERT_EQ(front_listen(&guest, p.c_str()), 0);
	ASSERT_TRUE(switch_start(&sw, {"--vhost-client", p}));
	plug = plug_open(sw);
	ASSERT_NE(plug, nullptr);
	ASSERT_EQ(front_accept(&guest, WAIT_MS), 0);
	ASSERT_EQ(front_handshake(&guest), 0);
	front_refill(&guest);
	exchange(5, 1);
	front_free(&guest);
	ASSERT_TRUE(switch_log_has(sw, "front end disconnected", WAIT_MS));
	ASSERT_TRUE(front_init(&guest, FrontCfg{}));
	ASSERT_EQ(front_listen(&guest, p.c_str()), 0);
	ASSERT_EQ(front_accept(&guest, WAIT_MS), 0);
	ASSERT_EQ(front_handshake(&guest), 0);
	front_refill(&guest);
	exchange(5, 2);
}

/* A front end that is not there yet is waited for. */
TEST_F(VhostSwitchTest, ClientPortWaitsForItsFrontEnd)
{
	harness_tmp(&sw);
	std::string p = path("vm0");
	ASSERT_TRUE(switch_start(&sw, {"--vhost-client", p}));
	plug = plug_open(sw);
	ASSERT_NE(plug, nullptr);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_TRUE(front_init(&guest, FrontCfg{}));
	guest_made = true;
	ASSERT_EQ(front_listen(&guest, p.c_str()), 0);
	ASSERT_EQ(front_accept(&guest, WAIT_MS), 0);
	ASSERT_EQ(front_handshake(&guest), 0);
	front_refill(&guest);
	exchange(5, 1);
}

TEST_F(VhostSwitchTest, PortAddedByManagementTool)
{
	start({});
	std::string p = path("vm0");
	std::string cmd = harness_bin("krix_switchctl") + " -s " + sw.dir + " add-vhost " + p;
	ASSERT_EQ(system(cmd.c_str()), 0);
	connect_guest(FrontCfg{});
	exchange(5, 1);
	std::string ports = harness_bin("krix_switchctl") + " -s " + sw.dir + " ports | grep -q vhost-user";
	EXPECT_EQ(system(ports.c_str()), 0);
}

TEST_F(VhostSwitchTest, ClientPortAddedByManagementTool)
{
	start({});
	std::string p = path("vm0");
	ASSERT_TRUE(front_init(&guest, FrontCfg{}));
	guest_made = true;
	ASSERT_EQ(front_listen(&guest, p.c_str()), 0);
	std::string cmd = harness_bin("krix_switchctl") + " -s " + sw.dir + " add-vhost --client " + p;
	ASSERT_EQ(system(cmd.c_str()), 0);
	ASSERT_EQ(front_accept(&guest, WAIT_MS), 0);
	ASSERT_EQ(front_handshake(&guest), 0);
	front_refill(&guest);
	exchange(5, 1);
}

struct BreakCase {
	const char *name;
	const char *ring; /* as the log names it */
	std::function<void(Front &)> scribble;
};

/* A guest that breaks its rings gets one log line; the other ports go on,
 * and once its front end sets the rings up again, so does it. */
TEST_F(VhostSwitchTest, HostileRingsStopOnlyTheirPort)
{
	const BreakCase cases[] = {
		{"transmit buffer outside memory", "transmit",
		 [](Front &f) {
			 for (uint32_t i = 0; i < f.q[1].num; i++)
				 f.q[1].desc[i].addr = 0x7fff00000000ull;
		 }},
		{"transmit chain loop", "transmit",
		 [](Front &f) {
			 for (uint32_t i = 0; i < f.q[1].num; i++)
				 f.q[1].desc[i] = {f.q[1].buf_gpa, 12, VRING_DESC_F_NEXT, uint16_t(i)};
		 }},
		{"transmit avail index jump", "transmit",
		 [](Front &f) { f.q[1].avail[1] = uint16_t(f.q[1].avail_idx + 5000); }},
		{"indirect table anywhere", "transmit",
		 [](Front &f) {
			 for (uint32_t i = 0; i < f.q[1].num; i++)
				 f.q[1].desc[i] = {0x7fff00000000ull, 32, VRING_DESC_F_INDIRECT, 0};
		 }},
		{"receive buffer past its region", "receive",
		 [](Front &f) {
			 for (uint32_t i = 0; i < f.q[0].num; i++)
				 f.q[0].desc[i] = {f.region[0].size - 8, 2048, VRING_DESC_F_WRITE, 0};
		 }},
	};
	for (const BreakCase &c : cases) {
		SCOPED_TRACE(c.name);
		start_with_two_plugs();
		FrontCfg cfg;
		cfg.num = 64;
		connect_guest(cfg);
		exchange(3, 1);
		Frame f = make_frame(PLUG_MAC, GUEST_MAC, 60, 9);
		/* The frame is placed, then the guest rewrites its ring. */
		front_send(&guest, f.data(), f.size(), false);
		c.scribble(guest);
		front_kick(&guest);
		uint64_t one = 1;
		ASSERT_EQ(write(guest.q[1].kick, &one, 8), 8);
		Frame g = make_frame(GUEST_MAC, PLUG_MAC, 60, 10);
		krix_send(plug, g.data(), g.size(), 0);
		ASSERT_TRUE(switch_log_has(sw, std::string("broke its ") + c.ring + " ring", WAIT_MS));
		/* Two plugs on the same switch go on. */
		Frame h = make_frame(OTHER_MAC, PLUG_MAC, 100, 11);
		ASSERT_EQ(krix_send(plug, h.data(), h.size(), 0), ssize_t(h.size()));
		Frame r;
		bool seen = false;
		for (int i = 0; i < 5 && !seen; i++)
			seen = plug_recv(other, &r, WAIT_MS) && r == h;
		EXPECT_TRUE(seen);
		end_case();
	}
}

const char *SHRANK = "front end shrank the guest's memory";

struct ShrinkCase {
	const char *name;
	bool half;      /* the guest's memory file keeps half its bytes, or none */
	bool by_kick;   /* the switch touches the memory as it takes a frame,
			 * or else as it puts one into the receive ring */
	bool across;    /* the frame taken lies across the cut */
	bool stops;
	bool reconnect; /* the port comes back with a new front end, or with new
			 * memory and set-up on the same connection */
};

/* A front end keeps the descriptor of its guest's memory and may shrink
 * the file under the switch's mapping. The switch must live on: the port
 * stops with one log line, what was read from the lost memory goes
 * nowhere, the other ports go on, and the port comes back with a new front
 * end or a new memory table. A cut past everything the switch uses costs
 * nothing. */
TEST_F(VhostSwitchTest, ShrunkGuestMemoryStopsOnlyItsPort)
{
	const ShrinkCase cases[] = {
		{"shrunk to nothing, found by a kick", false, true, false, true, true},
		{"shrunk to nothing, found by a frame for the guest", false, false, false, true, false},
		/* The switch copies the frame's head, and then zeros: a frame
		 * with a good source that must not be forwarded. */
		{"shrunk to half, across a frame", true, true, true, true, false},
		{"shrunk to half, past every ring and buffer", true, true, false, false, false},
	};
	for (const ShrinkCase &c : cases) {
		SCOPED_TRACE(c.name);
		start_with_two_plugs();
		FrontCfg cfg;
		cfg.sealed = false;
		connect_guest(cfg);
		exchange(3, 1);
		FrontQueue &tx = guest.q[1];
		uint64_t cut = c.half ? guest.region[0].size / 2 : 0;
		if (c.half) {
			ASSERT_GT(cut - 4096, tx.ind_gpa + 32ull * tx.num)
				<< "the test's guest no longer leaves half its memory unused";
		}
		Frame f = make_frame(PLUG_MAC, GUEST_MAC, 1000, 9);
		/* Frames whole in memory the file keeps, so many that the one
		 * across the cut is the last of the switch's batch: nothing
		 * else then tells that the batch read lost memory. */
		std::vector<Frame> whole;
		for (int i = 0; c.across && i < FWD_BATCH - 1; i++) {
			whole.push_back(make_frame(PLUG_MAC, GUEST_MAC, 100, uint8_t(50 + i)));
			ASSERT_EQ(front_send(&guest, whole.back().data(), whole.back().size(), false), 0);
		}
		if (c.by_kick) {
			uint16_t slot = uint16_t(tx.avail_idx % tx.slots);
			ASSERT_EQ(front_send(&guest, f.data(), f.size(), false), 0);
			if (c.across) {
				/* Header, addresses and a few bytes before the cut,
				 * the rest after it, in two descriptors: the switch
				 * has copied the first whole when the second faults. */
				const uint32_t HEAD = 30;
				uint64_t at = cut - VQ_NET_HDR_LEN - HEAD;
				memset(front_gpa(&guest, at), 0, VQ_NET_HDR_LEN);
				memcpy(front_gpa(&guest, at + VQ_NET_HDR_LEN), f.data(), f.size());
				uint16_t next = uint16_t((slot + 1) % tx.num);
				tx.desc[slot] = {at, uint32_t(VQ_NET_HDR_LEN + HEAD), VRING_DESC_F_NEXT, next};
				tx.desc[next] = {cut, uint32_t(f.size() - HEAD), 0, 0};
			}
		}
		/* From here on the test does not touch the guest's memory
		 * either: its own mapping would fault as well. */
		ASSERT_EQ(ftruncate(guest.region[0].fd, off_t(cut)), 0);
		if (c.by_kick) {
			uint64_t one = 1;
			ASSERT_EQ(write(tx.kick, &one, 8), 8);
		} else {
			Frame g = make_frame(GUEST_MAC, PLUG_MAC, 60, 10);
			ASSERT_EQ(krix_send(plug, g.data(), g.size(), 0), ssize_t(g.size()));
		}
		Frame r;
		if (!c.stops) {
			ASSERT_TRUE(plug_recv(plug, &r, WAIT_MS));
			EXPECT_EQ(r, f);
			exchange(3, 2);
			EXPECT_EQ(switch_log_count(sw, SHRANK), 0);
			end_case();
			continue;
		}
		ASSERT_TRUE(switch_log_has(sw, SHRANK, WAIT_MS));
		/* The other ports go on; and what the plug gets first is the other
		 * plug's frame, not one read in part from the lost memory. */
		Frame h = make_frame(PLUG_MAC, OTHER_MAC, 100, 11);
		ASSERT_EQ(krix_send(other, h.data(), h.size(), 0), ssize_t(h.size()));
		for (size_t i = 0; i <= whole.size(); i++) {
			ASSERT_TRUE(plug_recv(plug, &r, WAIT_MS));
			if (r == h)
				break;
			EXPECT_TRUE(std::find(whole.begin(), whole.end(), r) != whole.end())
				<< "a frame read in part from lost memory was forwarded";
		}
		EXPECT_EQ(r, h);
		EXPECT_EQ(switch_log_count(sw, SHRANK), 1);
		if (c.reconnect) {
			front_free(&guest);
			guest_made = false;
			ASSERT_TRUE(switch_log_has(sw, "front end disconnected", WAIT_MS));
			connect_guest(cfg);
		} else {
			ASSERT_TRUE(front_renew(&guest));
			ASSERT_EQ(front_handshake(&guest), 0);
			front_refill(&guest);
		}
		exchange(3, 2);
		EXPECT_EQ(switch_log_count(sw, SHRANK), 1);
		end_case();
	}
}

/* The captures of a vhost-user port, one per direction and all three at
 * once, through krix_switchctl: each holds exactly the frames that passed
 * the port its way, whole and in order. The frames the port drops are in
 * none: one from the guest outside the carried sizes or from a group
 * source, one for the guest while it has given no receive buffers, and one
 * too large for its buffers (it takes no mergeable ones) that another guest
 * sent in one batch with a frame that fits, which does pass. The test waits
 * for every frame where it arrives, or for the counter of its drop, before
 * the next, so that the order is the test's. */
TEST_F(VhostSwitchTest, CaptureHoldsTheFramesThatPassedThePort)
{
	const char *SENDER_MAC = "52:54:00:00:00:02";
	const int PORT = 1; /* vm0; the other guest, vm1, is port 2 */
	start({"--vhost", "@vm0", "--vhost", "@vm1"});
	FrontCfg small;
	small.mergeable = false;
	small.rx_buf_len = 1024;
	ASSERT_TRUE(front_init(&guest, small));
	guest_made = true;
	std::string p0 = path("vm0"), p1 = path("vm1");
	ASSERT_TRUE(eventually([&] { return front_connect(&guest, p0.c_str()) == 0; }));
	ASSERT_EQ(front_handshake(&guest), 0);
	Front sender;
	ASSERT_TRUE(front_init(&sender, FrontCfg{}));
	ASSERT_TRUE(eventually([&] { return front_connect(&sender, p1.c_str()) == 0; }));
	ASSERT_EQ(front_handshake(&sender), 0);
	front_refill(&sender);

	CaptureSet caps;
	ASSERT_TRUE(capture_set_begin(&caps, sw, PORT));

	auto counter_is = [&](const char *name, uint64_t v) {
		return eventually([&] { return switch_counter_now(sw, PORT, name) == v; });
	};
	uint8_t got[2048];
	Frame r;

	/* For the guest, which has given no receive buffers yet. */
	Frame early = make_frame(GUEST_MAC, PLUG_MAC, 60, 1);
	ASSERT_EQ(krix_send(plug, early.data(), early.size(), 0), ssize_t(early.size()));
	ASSERT_TRUE(counter_is("drop_queue", 1));

	/* From the guest: the smallest and largest frames carried and some
	 * between, then two the switch drops, then one more that shows they
	 * were dealt with, as the ring is read in order. */
	for (size_t len : {60, 14, 1514, 1526, 333}) {
		Frame f = make_frame(PLUG_MAC, GUEST_MAC, len, uint8_t(len));
		ASSERT_EQ(front_send(&guest, f.data(), f.size(), true), 0);
		ASSERT_TRUE(plug_recv(plug, &r, WAIT_MS)) << len;
		ASSERT_EQ(r, f);
		capture_set_passed(&caps, f, true);
	}
	Frame short_one = make_frame(PLUG_MAC, GUEST_MAC, 10, 2);
	Frame group_source = make_frame(PLUG_MAC, "03:00:00:00:00:09", 60, 3);
	Frame after = make_frame(PLUG_MAC, GUEST_MAC, 100, 4);
	for (const Frame *f : {&short_one, &group_source, &after})
		ASSERT_EQ(front_send(&guest, f->data(), f->size(), true), 0);
	ASSERT_TRUE(plug_recv(plug, &r, WAIT_MS));
	ASSERT_EQ(r, after);
	capture_set_passed(&caps, after, true);
	EXPECT_TRUE(counter_is("drop_size", 1));
	EXPECT_TRUE(counter_is("drop_source", 1));

	/* To the guest, now with buffers of 1024 bytes, header included. */
	front_refill(&guest);
	for (size_t len : {60, 14, 1000, 333}) {
		Frame f = make_frame(GUEST_MAC, PLUG_MAC, len, uint8_t(len + 1));
		ASSERT_EQ(krix_send(plug, f.data(), f.size(), 0), ssize_t(f.size()));
		ASSERT_EQ(front_recv(&guest, got, sizeof(got), WAIT_MS), long(len));
		ASSERT_EQ(Frame(got, got + len), f);
		capture_set_passed(&caps, f, false);
		front_refill(&guest);
	}

	/* One batch from the other guest, which rings once for both frames:
	 * the first is too large for the guest's buffers, the second fits.
	 * The guest sees the first as a buffer used for nothing. */
	Frame big = make_frame(GUEST_MAC, SENDER_MAC, 1514, 5);
	Frame fits = make_frame(GUEST_MAC, SENDER_MAC, 200, 6);
	ASSERT_EQ(front_send(&sender, big.data(), big.size(), false), 0);
	ASSERT_EQ(front_send(&sender, fits.data(), fits.size(), false), 0);
	front_kick(&sender);
	long len = -1;
	for (int i = 0; i < 2 && len < 0; i++)
		len = front_recv(&guest, got, sizeof(got), WAIT_MS);
	ASSERT_EQ(len, long(fits.size()));
	ASSERT_EQ(Frame(got, got + len), fits);
	capture_set_passed(&caps, fits, false);
	EXPECT_TRUE(counter_is("drop_queue", 2));

	capture_set_expect(&caps);
	front_free(&sender);
}

/* A guest that reads slower than its sender sends holds the sender back,
 * guest to guest: every frame arrives, in order, though the reader's ring
 * holds a tenth of them. The wait (-w) is long, so that a test delayed by
 * a loaded machine does not make the reader look stuck. */
TEST_F(VhostSwitchTest, SlowReaderHoldsItsSenderBack)
{
	start({"--vhost", "@vm0", "--vhost", "@vm1", "-w", "10000"});
	FrontCfg small;
	small.num = 256;
	connect_guest(FrontCfg{}, "vm0");
	Front reader;
	ASSERT_TRUE(front_init(&reader, small));
	std::string p1 = path("vm1");
	ASSERT_TRUE(eventually([&] { return front_connect(&reader, p1.c_str()) == 0; }));
	ASSERT_EQ(front_handshake(&reader), 0);
	front_refill(&reader);
	const char *READER_MAC = "52:54:00:00:00:02";
	/* The reader speaks first, so that the switch knows where it is. */
	Frame hello = make_frame("ff:ff:ff:ff:ff:ff", READER_MAC, 60, 0);
	ASSERT_EQ(front_send(&reader, hello.data(), hello.size(), true), 0);
	uint8_t got[2048];
	ASSERT_EQ(front_recv(&guest, got, sizeof(got), WAIT_MS), 60);
	front_refill(&guest);
	const int N = 2560;
	int sent = 0, received = 0;
	for (int round = 0; received < N && round < 100000; round++) {
		while (sent < N) {
			Frame f = make_frame(READER_MAC, GUEST_MAC, 100, uint8_t(sent));
			memcpy(&f[14], &sent, sizeof(sent));
			if (front_send(&guest, f.data(), f.size(), true) != 0)
				break;
			sent++;
		}
		/* The reader takes a few frames now and then. */
		for (int k = 0; k < 32; k++) {
			long len = front_recv(&reader, got, sizeof(got), 200);
			if (len < 0)
				break;
			Frame f = make_frame(READER_MAC, GUEST_MAC, 100, uint8_t(received));
			memcpy(&f[14], &received, sizeof(received));
			ASSERT_EQ(len, 100) << "frame " << received;
			ASSERT_EQ(memcmp(got, f.data(), 100), 0) << "frame " << received << " lost or reordered";
			received++;
		}
		front_refill(&reader);
	}
	EXPECT_EQ(received, N);
	/* Nor was the reader ever taken for one that does not read. */
	EXPECT_FALSE(switch_log_has(sw, "took fewer than", 0));
	front_free(&reader);
}

/* With busy polling the guest is asked not to kick while the switch
 * polls, frames go on both ways, and an idle switch sleeps again: its CPU
 * time over two idle seconds stays far below a whole CPU. Busy polling is
 * the loop's (krix_switch --busy-poll); a switch built without it has
 * nothing to check here. */
TEST_F(VhostSwitchTest, BusyPollingCarriesFramesAndSleepsWhenIdle)
{
	std::string help = harness_bin("krix_switch") + " --help | grep -q -- --busy-poll";
	if (system(help.c_str()) != 0) {
		printf("this krix_switch has no --busy-poll\n");
		return;
	}
	start({"--vhost", "@vm0", "--busy-poll", "200"});
	connect_guest(FrontCfg{});
	exchange(50, 1);
	long t0 = cpu_ticks(sw.pid);
	std::this_thread::sleep_for(std::chrono::seconds(2));
	long t1 = cpu_ticks(sw.pid);
	EXPECT_LT(t1 - t0, 40) << "the switch kept polling after the traffic stopped";
	exchange(20, 2);
}

} // namespace
