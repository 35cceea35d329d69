/*
 * switch_test.cpp: krix_switch as a plug sees it: forwarding, ports, the
 * socket directory and the control socket. Each test runs its own switch.
 */
#include "krix_ring.h"
#include "krix_wire.h"
#include "switch_fixture.h"
#include "switch_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char *BCAST = "ff:ff:ff:ff:ff:ff";
const char *MAC_A = "02:00:00:00:00:0a";
const char *MAC_B = "02:00:00:00:00:0b";
const char *MAC_C = "02:00:00:00:00:0c";
const char *MAC_X = "02:00:00:00:00:99"; /* never a source */
const char *GROUP = "01:00:5e:00:00:01";
const char *ZERO = "00:00:00:00:00:00";
const char *FENCE = "02:00:00:00:00:fe"; /* fences after frames the switch drops for their source */

class SwitchTest : public SwitchFixture {
protected:
	/*
	 * Sends frame from plug `from` and checks that exactly the plugs in
	 * `to` (a bit per plug) receive it. A broadcast fence from the same
	 * plug and source follows it through the same queue, so a plug that
	 * sees the fence first has surely not been sent the frame. The fence
	 * teaches nothing new, unless the frame's source is one the switch
	 * refuses; then it comes from FENCE.
	 */
	void expect_delivery(int from, const Frame &frame, unsigned to)
	{
		Frame fence = make_frame(BCAST, FENCE, 20, 0x55);
		bool source_ok = frame.size() >= 12 && !(frame[6] & 1) &&
				 std::any_of(frame.begin() + 6, frame.begin() + 12,
					     [](uint8_t b) { return b != 0; });
		if (source_ok)
			std::copy(frame.begin() + 6, frame.begin() + 12, fence.begin() + 6);
		ASSERT_EQ(krix_send(plugs[from], frame.data(), frame.size(), 0), (ssize_t)frame.size());
		ASSERT_EQ(krix_send(plugs[from], fence.data(), fence.size(), 0), (ssize_t)fence.size());
		for (int i = 0; i < (int)plugs.size(); i++) {
			if (i == from)
				continue;
			SCOPED_TRACE("plug " + std::to_string(i));
			Frame got;
			ASSERT_TRUE(plug_recv(plugs[i], &got));
			if (to & (1u << i)) {
				EXPECT_EQ(got, frame);
				ASSERT_TRUE(plug_recv(plugs[i], &got));
			}
			EXPECT_EQ(got, fence);
		}
		EXPECT_TRUE(plug_idle(plugs[from])) << "a frame came back to its sender";
	}
};

struct Delivery {
	const char *name;
	int from;
	const char *dst, *src;
	unsigned to; /* bit i: plug i receives it */
};

/* Connects to the control socket without saying hello. */
int raw_connect(const SwitchProc &sw)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/ctl", sw.dir.c_str());
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0)
		ADD_FAILURE() << "connect: " << strerror(errno);
	return fd;
}

/* Runs a second krix_switch to its end; returns its status and output. */
int run_switch(const std::string &args, std::string *out)
{
	std::string cmd = harness_bin("krix_switch") + " " + args + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	char buf[512];
	while (fgets(buf, sizeof(buf), p) != nullptr)
		*out += buf;
	int status = pclose(p);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void sleep_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

/* With the hold-off off, an address follows its latest port at once. */
TEST_F(SwitchTest, LearnsFloodsAndNeverSendsBack)
{
	start(3, {"-H", "0"});
	const Delivery rows[] = {
		{"broadcast floods", 0, BCAST, MAC_A, 0b110},
		{"learned address goes to its port only", 1, MAC_A, MAC_B, 0b001},
		{"unknown address floods", 2, MAC_X, MAC_C, 0b011},
		{"address on the ingress port goes nowhere", 0, MAC_A, MAC_X, 0b000},
		{"group address floods", 2, GROUP, MAC_C, 0b011},
		{"each port learned apart", 0, MAC_B, MAC_A, 0b010},
		{"an address that moves is followed", 1, BCAST, MAC_A, 0b101},
		{"frames follow the move", 2, MAC_A, MAC_C, 0b010},
		{"a group source is dropped", 0, BCAST, GROUP, 0b000},
		{"so is an all-zero source", 0, BCAST, ZERO, 0b000},
		{"frames to the group still flood", 1, GROUP, MAC_B, 0b101},
	};
	for (const Delivery &row : rows) {
		SCOPED_TRACE(row.name);
		expect_delivery(row.from, make_frame(row.dst, row.src, 64), row.to);
	}
}

/* A frame from another port that shows an active address as its source
 * (a broadcast from the network, say) does not take the address away. */
TEST_F(SwitchTest, ClaimOnAnActiveAddressIsIgnored)
{
	start(3, {"-H", "60"});
	expect_delivery(0, make_frame(BCAST, MAC_A, 60), 0b110);
	expect_delivery(1, make_frame(BCAST, MAC_A, 60), 0b101);
	expect_delivery(2, make_frame(MAC_A, MAC_C, 60), 0b001);
}

/* An address silent for longer than the hold-off moves with its next frame. */
TEST_F(SwitchTest, AddressMovesAfterTheHoldOff)
{
	start(3, {"-H", "0.2"});
	expect_delivery(0, make_frame(BCAST, MAC_A, 60), 0b110);
	sleep_ms(400);
	expect_delivery(1, make_frame(BCAST, MAC_A, 60), 0b101);
	expect_delivery(2, make_frame(MAC_A, MAC_C, 60), 0b010);
}

TEST_F(SwitchTest, ForgetsAddressesAfterAgeing)
{
	start(3, {"-a", "0.2"});
	expect_delivery(0, make_frame(BCAST, MAC_A, 60), 0b110);
	expect_delivery(1, make_frame(MAC_A, MAC_B, 60), 0b001);
	sleep_ms(400);
	expect_delivery(1, make_frame(MAC_A, MAC_B, 60), 0b101);
}

TEST_F(SwitchTest, ForgetsAddressesOfAPortThatLeft)
{
	start(3);
	expect_delivery(0, make_frame(BCAST, MAC_A, 60), 0b110);
	krix_close(plugs[0]);
	ASSERT_TRUE(switch_log_has(sw, "port 1 (test:, pid"));
	plugs[0] = plug_open(sw, 1);
	ASSERT_NE(plugs[0], nullptr);
	/* The new plug on port 1 is not the old owner of MAC_A, but a frame
	 * to MAC_A must reach it by flooding, not by a stale entry alone. */
	expect_delivery(1, make_frame(MAC_A, MAC_B, 60), 0b101);
}

/* Frames outside 14..1526 bytes, or from a group or all-zero source, are
 * dropped whole and counted by cause. */
TEST_F(SwitchTest, DropsAndCountsFramesNotCarried)
{
	start(2);
	struct Row {
		size_t len;
		const char *src;
		bool carried;
	};
	const Row rows[] = {{0, MAC_A, false},    {13, MAC_A, false},  {14, MAC_A, true},
			    {1526, MAC_A, true},  {1527, MAC_A, false}, {4000, MAC_A, false},
			    {60, GROUP, false},   {60, ZERO, false}};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::to_string(row.len) + " bytes from " + row.src);
		Frame f = make_frame(BCAST, row.src, row.len);
		expect_delivery(0, f, row.carried ? 0b10 : 0b00);
	}
	EXPECT_EQ(switch_stop(&sw, SIGTERM), 0);
	PortCounters pc;
	ASSERT_TRUE(switch_port_counters(sw, 1, &pc));
	EXPECT_EQ(pc.drop_size, 4u);
	EXPECT_EQ(pc.drop_source, 2u);
	EXPECT_EQ(pc.rx_frames, 2u + std::size(rows)) << "the carried frames and one fence per row";
}

/* A plug that never reads loses frames; the others lose none. */
TEST_F(SwitchTest, StuckPlugDoesNotStopTheOthers)
{
	start(3);
	const int BURST = 64, BURSTS = 80; /* far beyond the stuck plug's buffer */
	for (int b = 0; b < BURSTS; b++) {
		for (int i = 0; i < BURST; i++) {
			Frame f = make_frame(BCAST, MAC_B, 1000, (uint8_t)i);
			ASSERT_EQ(krix_send(plugs[1], f.data(), f.size(), 0), 1000);
		}
		for (int i = 0; i < BURST; i++) {
			Frame got;
			ASSERT_TRUE(plug_recv(plugs[2], &got)) << "burst " << b << " frame " << i;
			ASSERT_EQ(got, make_frame(BCAST, MAC_B, 1000, (uint8_t)i));
		}
	}
	EXPECT_EQ(switch_stop(&sw, SIGTERM), 0);
	PortCounters stuck, reader;
	ASSERT_TRUE(switch_port_counters(sw, 1, &stuck));
	ASSERT_TRUE(switch_port_counters(sw, 3, &reader));
	EXPECT_GT(stuck.drop_queue, 0u);
	EXPECT_EQ(stuck.tx_frames + stuck.drop_queue, (unsigned long long)BURST * BURSTS);
	EXPECT_EQ(reader.tx_frames, (unsigned long long)BURST * BURSTS);
	EXPECT_EQ(reader.drop_queue, 0u);
}

/* Frame i of a numbered stream: its number in bytes 14 to 17. */
Frame numbered(const char *dst, const char *src, uint32_t i)
{
	Frame f = make_frame(dst, src, 64);
	memcpy(f.data() + 14, &i, sizeof(i));
	return f;
}

uint32_t number_of(const Frame &f)
{
	uint32_t i = UINT32_MAX;
	if (f.size() >= 18)
		memcpy(&i, f.data() + 14, sizeof(i));
	return i;
}

/* Plug `from` makes mac known with a broadcast, which the others read. */
void teach(std::vector<KRIXCONN *> &plugs, int from, const char *mac)
{
	Frame hello = make_frame(BCAST, mac, 60);
	ASSERT_EQ(krix_send(plugs[from], hello.data(), hello.size(), 0), 60);
	for (int i = 0; i < (int)plugs.size(); i++) {
		Frame got;
		if (i != from) {
			ASSERT_TRUE(plug_recv(plugs[i], &got)) << "plug " << i;
		}
	}
}

/* A plug that reads more slowly than another sends to it holds the sender
 * back instead of losing frames at its full ring: every frame arrives, in
 * order, for as long as the sender may wait in all (150 ms in hand,
 * HOLD_BUDGET_MS, earned back at that a second), which a loaded machine
 * can exhaust; then frames are dropped, and those that arrive are still in
 * order. One that stops reading for longer than the wait loses frames, as
 * the same stream does with -w 0. */
TEST_F(SwitchTest, SlowReaderHoldsItsSenderBack)
{
	struct Row {
		const char *wait;
		int every, pause_ms; /* the reader's pause, every so many frames */
		bool lossless;
		bool read_after; /* the reader starts once all is sent */
	} rows[] = {
		{"60000", 256, 1, true, false},
		{"20", 512, 100, false, false},
		{"0", 256, 1, false, true},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string("-w ") + row.wait);
		start(2, {"-w", row.wait});
		teach(plugs, 1, MAC_B);
		const uint32_t N = 20000;
		std::atomic<bool> sent_all{true}, sending{true};
		std::thread sender([&] {
			for (uint32_t i = 0; i < N; i++) {
				Frame f = numbered(MAC_B, MAC_A, i);
				if (krix_send(plugs[0], f.data(), f.size(), 0) != 64)
					sent_all = false;
			}
			sending = false;
		});
		if (row.read_after)
			sender.join();
		/* The pauses keep the reader behind the sender. It stops at the
		 * last frame, or after a second of quiet once all is sent. */
		uint32_t got = 0, in_order = 0, next = 0;
		Frame f;
		while (got < N && (plug_recv(plugs[1], &f, 1000) || sending)) {
			if (f.empty())
				continue;
			in_order += number_of(f) >= next;
			next = number_of(f) + 1;
			f.clear();
			if (++got % row.every == 0)
				sleep_ms(row.pause_ms);
		}
		if (!row.read_after)
			sender.join();
		EXPECT_TRUE(sent_all);
		EXPECT_EQ(switch_stop(&sw, SIGTERM), 0);
		PortCounters from, reader;
		ASSERT_TRUE(switch_port_counters(sw, 1, &from));
		ASSERT_TRUE(switch_port_counters(sw, 2, &reader));
		EXPECT_EQ(reader.tx_frames, got);
		EXPECT_EQ(reader.tx_frames + reader.drop_queue, N);
		/* The sender's waits are counted, and with -w 0 there are none. */
		EXPECT_EQ(from.held_ms > 0, strcmp(row.wait, "0") != 0) << from.held_ms << " ms";
		if (row.lossless) {
			EXPECT_TRUE(got == N || from.held_ms >= 150) << got << " frames, held " << from.held_ms
								      << " ms";
			EXPECT_EQ(in_order, got);
		} else {
			EXPECT_GT(reader.drop_queue, 0u);
		}
		TearDown();
		plugs.clear();
	}
}

/* A plug that reads nothing at all is waited for at most -w, once: the
 * sender's frames for it are then dropped, and its frames for another plug
 * go through, all of them. */
TEST_F(SwitchTest, ReaderThatStopsHoldsItsSenderBackOnlyOnce)
{
	for (const char *wait : {"50", "0"}) {
		SCOPED_TRACE(std::string("-w ") + wait);
		start(3, {"-w", wait});
		teach(plugs, 1, MAC_B);
		teach(plugs, 2, MAC_C);
		const uint32_t N = 10000, M = 500;
		auto send_all = [&](const char *dst, uint32_t n) {
			/* Without a bound on the wait this would never end; a
			 * deadline turns that into a failure. */
			auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
			for (uint32_t i = 0; i < n; i++) {
				Frame f = numbered(dst, MAC_A, i);
				while (krix_send(plugs[0], f.data(), f.size(), MSG_DONTWAIT) != 64) {
					ASSERT_EQ(errno, EAGAIN);
					ASSERT_LT(std::chrono::steady_clock::now(), end) << "held at frame " << i;
					sleep_ms(1);
				}
			}
		};
		send_all(MAC_B, N);
		send_all(MAC_C, M);
		for (uint32_t i = 0; i < M; i++) {
			Frame f;
			ASSERT_TRUE(plug_recv(plugs[2], &f, 5000)) << "frame " << i;
			ASSERT_EQ(number_of(f), i);
		}
		EXPECT_EQ(switch_stop(&sw, SIGTERM), 0);
		PortCounters stopped;
		ASSERT_TRUE(switch_port_counters(sw, 2, &stopped));
		EXPECT_EQ(stopped.tx_frames + stopped.drop_queue, N + 1); /* and plug 2's hello */
		EXPECT_GE(stopped.drop_queue, N - KRIX_RING_SLOTS);
		TearDown();
		plugs.clear();
	}
}

/* A plug that keeps taking frames, but a few at a time, is not worth waiting
 * for: its sender, and with it the sender's frames for any other port, would
 * go at its pace. The sender here sends three rings' worth; held for the
 * reader, it could not finish before the reader had taken thousands. */
TEST_F(SwitchTest, ReaderThatTricklesDoesNotHoldItsSender)
{
	start(2, {"-w", "50"});
	teach(plugs, 1, MAC_B);
	const uint32_t N = 3 * KRIX_RING_SLOTS;
	std::atomic<bool> sending{true};
	std::thread sender([&] {
		for (uint32_t i = 0; i < N; i++) {
			Frame f = numbered(MAC_B, MAC_A, i);
			krix_send(plugs[0], f.data(), f.size(), 0);
		}
		sending = false;
	});
	uint32_t got = 0;
	while (sending) {
		Frame f;
		got += plug_recv(plugs[1], &f, 5);
		sleep_ms(5);
	}
	sender.join();
	EXPECT_LT(got, KRIX_RING_SLOTS / 2);
	EXPECT_EQ(switch_stop(&sw, SIGTERM), 0);
	PortCounters reader;
	ASSERT_TRUE(switch_port_counters(sw, 2, &reader));
	EXPECT_GT(reader.drop_queue, 0u);
}

/* A plug whose frames go to several ports, as krix_vxlan's from the network
 * do, is not held back for one of them that reads nothing: were it held, its
 * frames for the port that reads would wait the whole of -w with them. */
TEST_F(SwitchTest, SenderFeedingSeveralPortsIsNotHeldBack)
{
	start(3, {"-w", "60000"});
	teach(plugs, 1, MAC_B);
	teach(plugs, 2, MAC_C);
	const uint32_t N = 8000; /* three for the plug that reads nothing, one for the other */
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	for (uint32_t i = 0; i < N; i++) {
		Frame f = numbered(i % 4 == 3 ? MAC_C : MAC_B, MAC_A, i);
		while (krix_send(plugs[0], f.data(), f.size(), MSG_DONTWAIT) != 64) {
			ASSERT_EQ(errno, EAGAIN);
			ASSERT_LT(std::chrono::steady_clock::now(), end) << "held at frame " << i;
			sleep_ms(1);
		}
	}
	for (uint32_t i = 3; i < N; i += 4) {
		Frame f;
		ASSERT_TRUE(plug_recv(plugs[2], &f, 5000)) << "frame " << i;
		ASSERT_EQ(number_of(f), i);
	}
}

/* Two plugs that send flat out to each other and read only once they have
 * sent everything: were each held back for the other, neither would read
 * again for the whole wait. One of them is let through instead. */
TEST_F(SwitchTest, PlugsSendingToEachOtherAreNotHeldForEachOther)
{
	start(2, {"-w", "60000"});
	teach(plugs, 0, MAC_A);
	teach(plugs, 1, MAC_B);
	const uint32_t N = 3 * KRIX_RING_SLOTS;
	std::atomic<int> sent{0};
	auto run = [&](int me, const char *dst, const char *src) {
		for (uint32_t i = 0; i < N; i++) {
			Frame f = numbered(dst, src, i);
			if (krix_send(plugs[me], f.data(), f.size(), 0) != 64)
				break;
		}
		sent++;
		/* Only now does it read, until the other has sent all too. */
		Frame f;
		while ((plug_recv(plugs[me], &f, 100) && !f.empty()) || sent < 2)
			;
	};
	std::thread a(run, 0, MAC_B, MAC_A), b(run, 1, MAC_A, MAC_B);
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (sent < 2 && std::chrono::steady_clock::now() < end)
		sleep_ms(10);
	EXPECT_EQ(sent, 2) << "the two plugs waited for each other";
	/* A stopped switch ends any send still waiting, and every read. */
	switch_stop(&sw, SIGTERM);
	a.join();
	b.join();
}

/* A plug that leaves with frames from the switch unread still has every
 * frame it sent before leaving delivered. */
TEST_F(SwitchTest, FramesSentBeforeLeavingArriveAfterAnUnreadQueue)
{
	start(2);
	const int FRAMES = 100;
	/* Something waits unread in plug 0's queue when it closes. */
	Frame unread = make_frame(BCAST, MAC_B, 60);
	ASSERT_EQ(krix_send(plugs[1], unread.data(), unread.size(), 0), 60);
	struct pollfd pfd = {krix_datafd(plugs[0]), POLLIN, 0};
	ASSERT_EQ(poll(&pfd, 1, 2000), 1);
	kill(sw.pid, SIGSTOP);
	for (int i = 0; i < FRAMES; i++) {
		Frame f = make_frame(MAC_B, MAC_A, 64, (uint8_t)i);
		ASSERT_EQ(krix_send(plugs[0], f.data(), f.size(), 0), 64);
	}
	krix_close(plugs[0]);
	plugs[0] = nullptr;
	kill(sw.pid, SIGCONT);
	for (int i = 0; i < FRAMES; i++) {
		Frame got;
		ASSERT_TRUE(plug_recv(plugs[1], &got)) << "frame " << i;
		ASSERT_EQ(got, make_frame(MAC_B, MAC_A, 64, (uint8_t)i));
	}
}

/* A plug gets the port it asks for, or the first free one. */
TEST_F(SwitchTest, AssignsRequestedOrFirstFreePort)
{
	start(0, {"-n", "3"});
	struct Row {
		const char *name;
		int want;
		int port; /* the port logged, or 0 when refused */
		int err;
	};
	const Row rows[] = {
		{"a free port asked for", 2, 2, 0},   {"the same port again", 2, 0, EADDRINUSE},
		{"first free", 0, 1, 0},              {"next free", 0, 3, 0},
		{"none free", 0, 0, EBUSY},           {"beyond the last port", 4, 0, EINVAL},
		{"negative", -1, 0, EINVAL},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		errno = 0;
		KRIXCONN *c = plug_open(sw, row.want);
		if (row.port == 0) {
			EXPECT_EQ(c, nullptr);
			EXPECT_EQ(errno, row.err) << strerror(errno);
			continue;
		}
		ASSERT_NE(c, nullptr) << strerror(errno);
		plugs.push_back(c);
		EXPECT_TRUE(switch_log_has(sw, "port " + std::to_string(row.port) + " attached"));
	}
	/* A port is free again once its plug has gone. */
	krix_close(plugs[0]);
	plugs.erase(plugs.begin());
	KRIXCONN *again = nullptr;
	for (int i = 0; i < 100 && again == nullptr; i++, sleep_ms(10))
		again = plug_open(sw, 2);
	EXPECT_NE(again, nullptr);
	plugs.push_back(again);
}

TEST_F(SwitchTest, SecondSwitchOnALiveDirectoryIsRefused)
{
	start(2);
	std::string out;
	EXPECT_EQ(run_switch("-s " + sw.dir, &out), 1);
	EXPECT_NE(out.find("another switch is already running on " + sw.dir), std::string::npos)
		<< out;
	expect_delivery(0, make_frame(BCAST, MAC_A, 60), 0b10);
}

TEST_F(SwitchTest, StrayOperandIsRefusedWithAMessage)
{
	harness_tmp(&sw);
	std::string out;
	EXPECT_EQ(run_switch("-s " + sw.tmp + "/stray extra", &out), 1);
	EXPECT_NE(out.find("unexpected argument: extra"), std::string::npos) << out;
	EXPECT_NE(access((sw.tmp + "/stray").c_str(), F_OK), 0) << "set up before refusing";
}

TEST_F(SwitchTest, StaleSocketIsReplaced)
{
	start(0);
	EXPECT_EQ(switch_stop(&sw, SIGKILL), 128 + SIGKILL);
	ASSERT_EQ(access((sw.dir + "/ctl").c_str(), F_OK), 0);
	start(2);
	EXPECT_TRUE(switch_log_has(sw, "replacing the stale socket"));
	expect_delivery(0, make_frame(BCAST, MAC_A, 60), 0b10);
}

TEST_F(SwitchTest, DirectoryTakesTheModeAndIsRemovedAtStop)
{
	start(0, {"-m", "0750"});
	struct stat st;
	ASSERT_EQ(stat(sw.dir.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0750u);
	ASSERT_EQ(stat((sw.dir + "/ctl").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(switch_stop(&sw, SIGINT), 0);
	EXPECT_NE(access(sw.dir.c_str(), F_OK), 0);
}

/* Anything but a good hello costs only its own connection. */
TEST_F(SwitchTest, MalformedHellosDropOnlyTheirConnection)
{
	start(2);
	KrixHello good = {};
	good.magic = KRIX_MAGIC;
	good.version = 1;
	struct Row {
		const char *name;
		std::vector<uint8_t> msg;
		const char *logged;
		int reply; /* errno answered before the close, or 0 for none */
	};
	auto bytes = [](const void *p, size_t n) {
		const auto *b = static_cast<const uint8_t *>(p);
		return std::vector<uint8_t>(b, b + n);
	};
	KrixHello bad_magic = good, bad_version = good;
	bad_magic.magic = 0x4b524959;
	bad_version.version = 2;
	std::vector<uint8_t> longer = bytes(&good, sizeof(good));
	longer.resize(sizeof(good) + 10);
	std::vector<uint8_t> garbage(sizeof(good));
	for (size_t i = 0; i < garbage.size(); i++)
		garbage[i] = (uint8_t)(i * 37 + 11);
	const Row rows[] = {
		{"short", bytes(&good, 10), "malformed hello: 10 bytes", 0},
		{"long", longer, "malformed hello: 126 bytes", 0},
		{"bad magic", bytes(&bad_magic, sizeof(good)), "bad magic 0x4b524959", 0},
		{"garbage", garbage, "bad magic", 0},
		{"bad version", bytes(&bad_version, sizeof(good)), "interface version 2 refused",
		 EPROTONOSUPPORT},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		int fd = raw_connect(sw);
		ASSERT_EQ(send(fd, row.msg.data(), row.msg.size(), 0), (ssize_t)row.msg.size());
		struct timeval tv = {2, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		KrixReply r = {};
		if (row.reply != 0) {
			ASSERT_EQ(recv(fd, &r, sizeof(r), 0), (ssize_t)sizeof(r));
			EXPECT_EQ(r.error, row.reply);
		}
		EXPECT_EQ(recv(fd, &r, sizeof(r), 0), 0) << "connection not closed";
		close(fd);
		EXPECT_TRUE(switch_log_has(sw, row.logged));
	}
	expect_delivery(0, make_frame(BCAST, MAC_A, 60), 0b10);
}

/* Connections that never say hello, more than the switch keeps waiting,
 * hold up neither new plugs nor traffic. */
TEST_F(SwitchTest, SilentConnectionsDoNotHoldUpTheSwitch)
{
	start(2);
	std::vector<int> silent;
	for (int i = 0; i < 40; i++)
		silent.push_back(raw_connect(sw));
	KRIXCONN *late = plug_open(sw, 3);
	EXPECT_NE(late, nullptr) << strerror(errno);
	plugs.push_back(late);
	expect_delivery(0, make_frame(BCAST, MAC_A, 60), 0b110);
	for (int fd : silent)
		close(fd);
}

namespace {

/* User and system time process pid has used so far, in milliseconds. */
int64_t cpu_ms(pid_t pid)
{
	char path[64], buf[1024];
	unsigned long utime = 0, stime = 0;

	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return -1;
	size_t n = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	buf[n] = '\0';
	/* The name may hold blanks; the fields after it start with the state,
	 * and utime and stime are the 12th and 13th from there. */
	const char *p = strrchr(buf, ')');
	if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
				   &utime, &stime) != 2)
		return -1;
	return (int64_t)(utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

/* The state letter of process pid: 'S' while it sleeps, 'R' while it runs
 * or waits for a CPU. */
char proc_state(pid_t pid)
{
	char path[64], buf[512];

	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return '?';
	size_t n = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	buf[n] = '\0';
	const char *p = strrchr(buf, ')');
	return p != nullptr && p[1] == ' ' ? p[2] : '?';
}

} // namespace

/*
 * With --busy-poll the switch keeps forwarding, whether plugs use shared
 * memory or their sockets, and once the traffic stops it goes back to
 * sleep. A switch that kept polling would be running, or waiting for a CPU,
 * whenever it is looked at, and would use up a CPU's time or whatever share
 * of one a loaded machine leaves it; an idle one is asleep nearly every
 * time and uses next to nothing.
 */
TEST_F(SwitchTest, BusyPollingForwardsAndSleepsOnceIdle)
{
	struct Row {
		const char *name;
		std::vector<std::string> extra;
	};
	const Row rows[] = {
		{"shared memory", {"--busy-poll", "200"}},
		{"sockets", {"--busy-poll", "200", "--no-shm"}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		for (KRIXCONN *c : plugs)
			krix_close(c);
		plugs.clear();
		switch_cleanup(&sw);
		sw = SwitchProc();
		start(2, row.extra);

		expect_delivery(0, make_frame(BCAST, MAC_A, 60), 0b10);
		for (int i = 0; i < 300; i++) {
			int from = i % 2;
			Frame f = make_frame(from ? MAC_A : MAC_B, from ? MAC_B : MAC_A, 60 + i % 200,
					     (uint8_t)i);
			Frame got;
			ASSERT_EQ(krix_send(plugs[from], f.data(), f.size(), 0), (ssize_t)f.size());
			ASSERT_TRUE(plug_recv(plugs[1 - from], &got)) << "frame " << i;
			ASSERT_EQ(got, f) << "frame " << i;
		}

		/* The window is 200 µs; the look starts well after it. */
		sleep_ms(100);
		int64_t cpu0 = cpu_ms(sw.pid);
		auto t0 = std::chrono::steady_clock::now();
		int asleep = 0, looks = 40;
		for (int i = 0; i < looks; i++) {
			sleep_ms(50);
			asleep += proc_state(sw.pid) == 'S';
		}
		int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
				       std::chrono::steady_clock::now() - t0)
				       .count();
		int64_t cpu = cpu_ms(sw.pid) - cpu0;
		ASSERT_GE(cpu0, 0);
		EXPECT_GE(asleep, looks / 2) << "the idle switch was asleep " << asleep << " of " << looks
					     << " times";
		EXPECT_LT(cpu * 10, wall) << "the idle switch used " << cpu << " ms of CPU in " << wall
					  << " ms";
	}
}
