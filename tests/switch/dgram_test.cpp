/*
 * dgram_test.cpp: datagram ports against a peer played by the test, a Unix
 * datagram socket of its own in the switch's temporary directory, with a
 * plug on the same switch at the other end:
 *
 *   plug (port 1) --- krix_switch --- <tmp>/sw.dgram  <->  <tmp>/peer.sock (the test)
 *
 * Unix sockets only; nothing here touches a network.
 */
#include "capture_proc.h"
#include "switch_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

const char *BCAST = "ff:ff:ff:ff:ff:ff";
const char *MAC_PLUG = "02:00:00:00:00:0a";
const char *MAC_PEER = "02:00:00:00:00:0b";

struct sockaddr_un address(const std::string &path)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
	return sa;
}

class DgramTest : public SwitchFixture {
protected:
	int         peer = -1;
	std::string sw_path, peer_path;

	void SetUp() override
	{
		start(1);
		sw_path = sw.tmp + "/sw.dgram";
		peer_path = sw.tmp + "/peer.sock";
	}

	void TearDown() override
	{
		if (peer >= 0)
			close(peer);
		SwitchFixture::TearDown();
	}

	void bind_peer()
	{
		struct sockaddr_un sa = address(peer_path);
		peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ASSERT_EQ(bind(peer, (struct sockaddr *)&sa, sizeof(sa)), 0) << strerror(errno);
	}

	void peer_gone()
	{
		close(peer);
		peer = -1;
		unlink(peer_path.c_str());
	}

	/* krix_switchctl args on this switch; its exit status, and what it
	 * printed in *out. */
	int switchctl(const std::string &args, std::string *out = nullptr)
	{
		std::string cmd = harness_bin("krix_switchctl") + " -s " + sw.dir + " " + args + " 2>&1";
		FILE *f = popen(cmd.c_str(), "r");
		std::string text;
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
			text.append(buf, n);
		if (out != nullptr)
			*out = text;
		int st = pclose(f);
		return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}

	void peer_send(const Frame &f)
	{
		struct sockaddr_un sa = address(sw_path);
		ASSERT_EQ(sendto(peer, f.data(), f.size(), 0, (struct sockaddr *)&sa, sizeof(sa)),
			  (ssize_t)f.size());
	}

	/* One datagram within timeout_ms, and where it came from. */
	bool peer_recv(Frame *f, std::string *from, int timeout_ms = 2000)
	{
		struct pollfd pfd = {peer, POLLIN, 0};
		if (poll(&pfd, 1, timeout_ms) != 1)
			return false;
		struct sockaddr_un sa = {};
		socklen_t len = sizeof(sa);
		f->resize(65536);
		ssize_t n = recvfrom(peer, f->data(), f->size(), MSG_DONTWAIT, (struct sockaddr *)&sa, &len);
		if (n < 0)
			return false;
		f->resize((size_t)n);
		*from = sa.sun_path;
		return true;
	}

	void plug_send(const Frame &f)
	{
		ASSERT_EQ(krix_send(plugs[0], f.data(), f.size(), 0), (ssize_t)f.size());
	}

	/* The counters port 2 logged when del-port freed it. */
	PortCounters freed_counters()
	{
		PortCounters pc = {};
		EXPECT_EQ(switchctl("del-port 2"), 0);
		EXPECT_TRUE(switch_log_has(sw, "port 2 (" + sw_path + ", pid 0) detached"));
		EXPECT_TRUE(switch_port_counters(sw, 2, &pc));
		return pc;
	}
};

/* Frames go both ways, byte for byte, with the peer given and learned;
 * before a learned peer has sent anything, frames for it go nowhere. */
TEST_F(DgramTest, FramesBothWaysWithPeerGivenOrLearned)
{
	for (bool given : {true, false}) {
		SCOPED_TRACE(given ? "peer given" : "peer learned");
		bind_peer();
		ASSERT_EQ(switchctl("add-dgram " + sw_path + (given ? " " + peer_path : "")), 0);
		Frame got;
		std::string from;

		Frame early = make_frame(BCAST, MAC_PLUG, 60, 1);
		plug_send(early);
		EXPECT_EQ(peer_recv(&got, &from, given ? 2000 : 200), given);
		if (given) {
			EXPECT_EQ(got, early);
			EXPECT_EQ(from, sw_path);
		}

		Frame up = make_frame(BCAST, MAC_PEER, 1514, 2);
		peer_send(up);
		ASSERT_TRUE(plug_recv(plugs[0], &got));
		EXPECT_EQ(got, up);

		Frame down = make_frame(MAC_PEER, MAC_PLUG, 64, 3);
		plug_send(down);
		ASSERT_TRUE(peer_recv(&got, &from));
		EXPECT_EQ(got, down);
		EXPECT_EQ(from, sw_path);

		PortCounters pc = freed_counters();
		EXPECT_EQ(pc.rx_frames, 1u);
		EXPECT_EQ(pc.tx_frames, given ? 2u : 1u);
		EXPECT_EQ(pc.drop_queue, 0u);
		EXPECT_EQ(pc.drop_nopeer, given ? 0u : 1u);
		struct stat st;
		EXPECT_NE(lstat(sw_path.c_str(), &st), 0) << "del-port leaves the switch's socket behind";
		peer_gone();
	}
}

/* A given peer that goes loses its frames, counted, and the port stays; back
 * at its path, it gets the next ones. */
TEST_F(DgramTest, GivenPeerThatGoesLosesFramesUntilItIsBack)
{
	Frame got;
	std::string from, ports;

	bind_peer();
	ASSERT_EQ(switchctl("add-dgram " + sw_path + " " + peer_path), 0);
	peer_gone();
	for (int i = 0; i < 5; i++)
		plug_send(make_frame(BCAST, MAC_PLUG, 60, (uint8_t)i));
	/* The switch reads the plug's frames before it serves a request that
	 * came after them, so by the reply they have been dropped. */
	ASSERT_EQ(switchctl("-j ports", &ports), 0);
	EXPECT_NE(ports.find("\"kind\": \"dgram\""), std::string::npos) << ports;

	bind_peer();
	Frame after = make_frame(BCAST, MAC_PLUG, 60, 9);
	for (int i = 0; i < 100 && !peer_recv(&got, &from, 20); i++)
		plug_send(after);
	EXPECT_EQ(got, after);
	PortCounters pc = freed_counters();
	EXPECT_GE(pc.drop_queue, 5u);
	EXPECT_GE(pc.tx_frames, 1u);
}

/* A peer that does not read fills its socket's queue: the switch drops the
 * frames for it and goes on; the plug beside it loses nothing. */
TEST_F(DgramTest, FullPeerQueueDropsAndNeverWaits)
{
	constexpr int N = 1000;
	KRIXCONN *reader = plug_open(sw, 3);
	ASSERT_NE(reader, nullptr);
	plugs.push_back(reader);
	bind_peer();
	ASSERT_EQ(switchctl("add-dgram " + sw_path + " " + peer_path), 0);

	Frame got;
	int seen = 0;
	for (int i = 0; i < N; i++) {
		plug_send(make_frame(BCAST, MAC_PLUG, 60, (uint8_t)i));
		while (plug_recv(reader, &got, 0))
			seen++;
	}
	while (seen < N && plug_recv(reader, &got, 2000))
		seen++;
	EXPECT_EQ(seen, N);

	PortCounters pc = freed_counters();
	EXPECT_EQ(pc.tx_frames + pc.drop_queue, (uint64_t)N);
	int qlen = 0;
	std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> qlen;
	if (qlen > 0 && qlen < N) {
		EXPECT_GT(pc.drop_queue, 0u);
	}
	EXPECT_LE(pc.tx_frames, (uint64_t)N);
}

/* The captures of a datagram port, one per direction and all three at
 * once, through krix_switchctl: each holds exactly the frames that passed
 * the port its way, whole and in order. The frames the port drops are in
 * none: one for it before it knows its peer, those from the peer outside
 * the carried sizes or from a group source, and those the peer's full
 * queue had no room for, which may come between frames that did go out
 * when the peer reads while the switch sends. The test waits for every
 * frame where it arrives, or for the counter of its drop, before the next,
 * so that the order is the test's. */
TEST_F(DgramTest, CaptureHoldsTheFramesThatPassedThePort)
{
	const int PORT = 2;
	bind_peer();
	ASSERT_EQ(switchctl("add-dgram " + sw_path), 0);
	CaptureSet caps;
	ASSERT_TRUE(capture_set_begin(&caps, sw, PORT));

	auto counter = [&](const char *name) { return switch_counter_now(sw, PORT, name); };
	auto settles = [](const std::function<bool()> &cond) {
		for (int i = 0; i < 1000 && !cond(); i++)
			usleep(10000);
		return cond();
	};
	auto counter_is = [&](const char *name, uint64_t v) {
		return settles([&] { return counter(name) == v; });
	};
	Frame got;
	std::string from;

	/* Before the peer has sent anything. */
	plug_send(make_frame(BCAST, MAC_PLUG, 60, 1));
	ASSERT_TRUE(counter_is("drop_nopeer", 1));

	/* From the peer: the smallest and largest frames carried and some
	 * between, then three the switch drops, then one more that shows they
	 * were dealt with, as the socket is read in order. */
	for (size_t len : {60, 14, 1514, 1526, 333}) {
		Frame f = make_frame(MAC_PLUG, MAC_PEER, len, uint8_t(len));
		peer_send(f);
		ASSERT_TRUE(plug_recv(plugs[0], &got)) << len;
		ASSERT_EQ(got, f);
		capture_set_passed(&caps, f, true);
	}
	Frame after = make_frame(MAC_PLUG, MAC_PEER, 100, 2);
	for (const Frame &f : {make_frame(MAC_PLUG, MAC_PEER, 10, 3), make_frame(MAC_PLUG, MAC_PEER, 1527, 4),
			       make_frame(MAC_PLUG, "03:00:00:00:00:09", 60, 5), after})
		peer_send(f);
	ASSERT_TRUE(plug_recv(plugs[0], &got));
	ASSERT_EQ(got, after);
	capture_set_passed(&caps, after, true);
	EXPECT_TRUE(counter_is("drop_size", 2));
	EXPECT_TRUE(counter_is("drop_source", 1));

	/* To the peer. */
	for (size_t len : {60, 14, 1514, 1526, 333}) {
		Frame f = make_frame(MAC_PEER, MAC_PLUG, len, uint8_t(len + 1));
		plug_send(f);
		ASSERT_TRUE(peer_recv(&got, &from)) << len;
		ASSERT_EQ(got, f);
		capture_set_passed(&caps, f, false);
	}

	/* To a peer that reads nothing for a while, then to one that reads
	 * while the switch sends: what the capture holds is what the peer
	 * got, however many were dropped and wherever. */
	for (bool reading : {false, true}) {
		SCOPED_TRACE(reading ? "peer reads meanwhile" : "peer reads afterwards");
		const int N = reading ? 3000 : 40;
		uint64_t tx = counter("tx_frames"), dropped = counter("drop_queue");
		std::vector<Frame> received;
		std::atomic<bool> stop = false;
		std::thread reader([&] {
			Frame f;
			std::string src;
			while (reading && !stop)
				if (peer_recv(&f, &src, 10))
					received.push_back(f);
		});
		for (int i = 0; i < N; i++) {
			Frame f = make_frame(MAC_PEER, MAC_PLUG, 60 + i % 200, uint8_t(i));
			memcpy(&f[14], &i, sizeof(i));
			plug_send(f);
		}
		/* Both counts only grow, so a sum of N read one after the
		 * other means that every frame has been dealt with. */
		bool dealt = settles([&] {
			return counter("tx_frames") - tx + counter("drop_queue") - dropped == uint64_t(N);
		});
		stop = true;
		reader.join();
		ASSERT_TRUE(dealt);
		while (peer_recv(&got, &from, 100))
			received.push_back(got);
		EXPECT_EQ(received.size(), counter("tx_frames") - tx);
		EXPECT_EQ(received.size() + (counter("drop_queue") - dropped), (uint64_t)N);
		for (const Frame &f : received)
			capture_set_passed(&caps, f, false);
	}

	capture_set_expect(&caps);
}

/* add-dgram refuses what it cannot bind or read, and says why. */
TEST_F(DgramTest, AddDgramSaysWhyItFailed)
{
	std::string file = sw.tmp + "/plain";
	std::ofstream(file) << "not a socket";
	struct Row {
		std::string args;
		const char *says;
	};
	const Row rows[] = {
		{"add-dgram " + file, "Address already in use"},
		{"add-dgram " + sw.tmp + "/" + std::string(120, 'x'), "File name too long"},
		{"add-dgram", "a path is missing"},
		{"add-dgram /a /b /c", "unexpected argument \"/c\""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.args);
		std::string out;
		EXPECT_EQ(switchctl(row.args, &out), 1);
		EXPECT_NE(out.find(row.says), std::string::npos) << out;
	}
	std::string ports;
	ASSERT_EQ(switchctl("-j ports", &ports), 0);
	EXPECT_EQ(ports.find("dgram"), std::string::npos) << ports;
}

} // namespace
