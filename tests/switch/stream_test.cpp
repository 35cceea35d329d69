/*
 * stream_test.cpp: stream ports as a peer sees them. A scripted peer,
 * written here from the framing alone (a 4-byte length in network byte
 * order, then the frame), talks to a real krix_switch over <dir>/stream
 * while plugs sit on the other ports. Unix sockets only.
 */
#include "krix_wire.h"
#include "switch_fixture.h"
#include "switch_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char *BCAST = "ff:ff:ff:ff:ff:ff";
const char *MAC_A = "02:00:00:00:00:0a";
const char *MAC_B = "02:00:00:00:00:0b";
const char *MAC_S = "02:00:00:00:00:5e";
const char *MAC_T = "02:00:00:00:00:5f";

using Bytes = std::vector<uint8_t>;

/* One record: the length, then the frame. */
Bytes record(const Bytes &frame, uint32_t len)
{
	/* Sized first and filled in place: inserting after a four-byte initial
	 * list makes GCC 12 warn of a copy out of bounds that cannot happen. */
	Bytes r(4 + frame.size());
	r[0] = (uint8_t)(len >> 24);
	r[1] = (uint8_t)(len >> 16);
	r[2] = (uint8_t)(len >> 8);
	r[3] = (uint8_t)len;
	std::copy(frame.begin(), frame.end(), r.begin() + 4);
	return r;
}

Bytes record(const Bytes &frame)
{
	return record(frame, (uint32_t)frame.size());
}

/* The peer's end of a stream connection, with what it has read so far. */
struct Peer {
	int   fd = -1;
	Bytes in;

	~Peer() { hang_up(); }

	void hang_up()
	{
		if (fd >= 0)
			close(fd);
		fd = -1;
	}

	bool connect_to(const SwitchProc &sw)
	{
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/stream", sw.dir.c_str());
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		return fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
	}

	void send_bytes(const Bytes &b)
	{
		for (size_t off = 0; off < b.size();) {
			ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
			ASSERT_GT(n, 0) << strerror(errno);
			off += (size_t)n;
		}
	}

	/* Waits until the switch has taken every byte sent, so that the next
	 * send surely arrives in a read of its own. */
	bool drained(int timeout_ms = 5000)
	{
		for (int waited = 0; waited < timeout_ms; waited += 5) {
			int queued = -1;
			if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return false;
	}

	/* Reads what is there within timeout_ms; false at the end of the
	 * stream or on timeout. */
	bool fill(int timeout_ms)
	{
		struct pollfd pfd = {fd, POLLIN, 0};
		uint8_t buf[65536];
		if (poll(&pfd, 1, timeout_ms) != 1)
			return false;
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n <= 0)
			return false;
		in.insert(in.end(), buf, buf + n);
		return true;
	}

	/* The next record, whatever its length; false when none is whole in time. */
	bool next(Frame *f, int timeout_ms = 2000)
	{
		for (;;) {
			if (in.size() >= 4) {
				size_t len = (size_t)in[0] << 24 | in[1] << 16 | in[2] << 8 | in[3];
				if (in.size() >= 4 + len) {
					f->assign(in.begin() + 4, in.begin() + 4 + (long)len);
					in.erase(in.begin(), in.begin() + 4 + (long)len);
					return true;
				}
			}
			if (!fill(timeout_ms))
				return false;
		}
	}

	/* True when the switch has closed the connection within timeout_ms. */
	bool closed_by_switch(int timeout_ms = 2000)
	{
		for (int waited = 0; waited < timeout_ms; waited += 10) {
			uint8_t c;
			ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
			if (n == 0 || (n < 0 && errno == ECONNRESET))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	}
};

/* A Unix stream socket listening at path, as a guest started with
 * server=on has. */
int listen_at(const std::string &path)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0 || listen(fd, 1) < 0)
		ADD_FAILURE() << path << ": " << strerror(errno);
	return fd;
}

class StreamTest : public SwitchFixture {
protected:
	/* Connects a peer and waits until the switch has given it port. */
	void attach(Peer *peer, int port)
	{
		ASSERT_TRUE(peer->connect_to(sw)) << strerror(errno);
		ASSERT_TRUE(switch_log_has(sw, "port " + std::to_string(port) + " attached: stream"));
	}

	/* Runs krix_switchctl on the test's switch; returns its exit status
	 * and what it wrote, both streams. */
	int switchctl(const std::string &args, std::string *out)
	{
		std::string cmd = harness_bin("krix_switchctl") + " -s " + sw.dir + " " + args + " 2>&1";
		FILE *p = popen(cmd.c_str(), "r");
		char buf[512];
		out->clear();
		while (fgets(buf, sizeof(buf), p) != nullptr)
			*out += buf;
		int status = pclose(p);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	/* The counters the switch logged when it freed port, after the
	 * peer on it hung up. */
	PortCounters counters_after_leaving(Peer *peer, int port)
	{
		PortCounters pc;
		peer->hang_up();
		EXPECT_TRUE(switch_log_has(sw, "port " + std::to_string(port) + " (stream"));
		EXPECT_TRUE(switch_port_counters(sw, port, &pc));
		return pc;
	}
};

TEST_F(StreamTest, SocketTakesTheModeOfTheControlSocket)
{
	start(0, {"-m", "0750"});
	struct stat ctl, stream;
	ASSERT_EQ(stat((sw.dir + "/ctl").c_str(), &ctl), 0);
	ASSERT_EQ(stat((sw.dir + "/stream").c_str(), &stream), 0);
	EXPECT_TRUE(S_ISSOCK(stream.st_mode));
	EXPECT_EQ(stream.st_mode & 07777, ctl.st_mode & 07777);
	EXPECT_EQ(switch_stop(&sw, SIGTERM), 0);
	EXPECT_NE(access((sw.dir + "/stream").c_str(), F_OK), 0) << "left behind at stop";
}

TEST_F(StreamTest, FramesGoBothWaysBetweenPeerAndPlug)
{
	start(1);
	Peer peer;
	attach(&peer, 2);
	ASSERT_TRUE(switch_log_has(sw, "pid " + std::to_string(getpid())))
		<< "the peer's process ID, as the system tells it";
	Frame hello = make_frame(BCAST, MAC_S, 60);
	peer.send_bytes(record(hello));
	Frame got;
	ASSERT_TRUE(plug_recv(plugs[0], &got));
	EXPECT_EQ(got, hello);
	for (size_t len : {14, 60, 1526}) {
		SCOPED_TRACE(len);
		Frame f = make_frame(MAC_S, MAC_A, len, (uint8_t)len);
		ASSERT_EQ(krix_send(plugs[0], f.data(), f.size(), 0), (ssize_t)f.size());
		ASSERT_TRUE(peer.next(&got));
		EXPECT_EQ(got, f);
	}
	PortCounters pc = counters_after_leaving(&peer, 2);
	EXPECT_EQ(pc.rx_frames, 1u);
	EXPECT_EQ(pc.tx_frames, 3u);
}

/* Records cut anywhere, the length included, arrive whole. */
TEST_F(StreamTest, ReassemblesRecordsSplitOverWrites)
{
	start(1);
	Peer peer;
	attach(&peer, 2);
	for (size_t cut : {1, 2, 3, 4, 5, 30, 63}) {
		SCOPED_TRACE("cut after " + std::to_string(cut));
		Frame f = make_frame(BCAST, MAC_S, 64, (uint8_t)cut);
		Bytes r = record(f);
		peer.send_bytes(Bytes(r.begin(), r.begin() + (long)cut));
		ASSERT_TRUE(peer.drained());
		EXPECT_TRUE(plug_idle(plugs[0]));
		peer.send_bytes(Bytes(r.begin() + (long)cut, r.end()));
		Frame got;
		ASSERT_TRUE(plug_recv(plugs[0], &got));
		EXPECT_EQ(got, f);
	}
}

TEST_F(StreamTest, HundredFramesInOneWriteArriveInOrder)
{
	start(1);
	Peer peer;
	attach(&peer, 2);
	Bytes all;
	for (int i = 0; i < 100; i++) {
		Bytes r = record(make_frame(BCAST, MAC_S, 60 + i, (uint8_t)i));
		all.insert(all.end(), r.begin(), r.end());
	}
	peer.send_bytes(all);
	for (int i = 0; i < 100; i++) {
		Frame got;
		ASSERT_TRUE(plug_recv(plugs[0], &got)) << "frame " << i;
		ASSERT_EQ(got, make_frame(BCAST, MAC_S, 60 + i, (uint8_t)i)) << "frame " << i;
	}
	EXPECT_TRUE(plug_idle(plugs[0]));
}

/* A length the switch does not carry is skipped exactly: the record after
 * it is read from the right place. */
TEST_F(StreamTest, SkipsAndCountsLengthsNotCarried)
{
	start(1);
	Peer peer;
	attach(&peer, 2);
	struct Row {
		size_t len;
		bool carried;
	};
	const Row rows[] = {{0, false},   {13, false},   {14, true},   {1526, true},
			    {1527, false}, {9000, false}, {65535, false}};
	Bytes all;
	for (const Row &row : rows) {
		/* Each skipped body looks like a record of its own, so a
		 * switch that did not skip it whole would go out of step. */
		Bytes body = make_frame(BCAST, MAC_T, row.len);
		if (!row.carried) {
			Bytes inner = record(make_frame(BCAST, MAC_T, 60));
			body.assign(row.len, 0);
			std::copy_n(inner.begin(), std::min(inner.size(), body.size()), body.begin());
		}
		Bytes r = record(body);
		all.insert(all.end(), r.begin(), r.end());
		Bytes after = record(make_frame(BCAST, MAC_S, 100, (uint8_t)row.len));
		all.insert(all.end(), after.begin(), after.end());
	}
	peer.send_bytes(all);
	Frame got;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.len);
		if (row.carried) {
			ASSERT_TRUE(plug_recv(plugs[0], &got));
			EXPECT_EQ(got.size(), row.len);
		}
		ASSERT_TRUE(plug_recv(plugs[0], &got));
		EXPECT_EQ(got, make_frame(BCAST, MAC_S, 100, (uint8_t)row.len));
	}
	EXPECT_TRUE(plug_idle(plugs[0]));
	PortCounters pc = counters_after_leaving(&peer, 2);
	EXPECT_EQ(pc.drop_size, 5u);
	EXPECT_EQ(pc.rx_frames, 2u + std::size(rows));
}

/* A length beyond any frame means the peer is lost; only its port ends. */
TEST_F(StreamTest, BrokenLengthClosesOnlyThatPort)
{
	start(1);
	Peer broken, good;
	attach(&broken, 2);
	attach(&good, 3);
	Frame before = make_frame(BCAST, MAC_S, 60);
	Bytes b = record(before);
	Bytes bad = record(Bytes(64, 0), 65536);
	b.insert(b.end(), bad.begin(), bad.end());
	broken.send_bytes(b);
	EXPECT_TRUE(broken.closed_by_switch());
	EXPECT_TRUE(switch_log_has(sw, "port 2 (stream"));
	Frame got;
	ASSERT_TRUE(plug_recv(plugs[0], &got));
	EXPECT_EQ(got, before) << "the frame before the broken length";
	ASSERT_TRUE(good.next(&got));
	EXPECT_EQ(got, before);

	Frame f = make_frame(BCAST, MAC_T, 80);
	good.send_bytes(record(f));
	ASSERT_TRUE(plug_recv(plugs[0], &got));
	EXPECT_EQ(got, f);
	Frame back = make_frame(MAC_T, MAC_A, 90);
	ASSERT_EQ(krix_send(plugs[0], back.data(), back.size(), 0), 90);
	ASSERT_TRUE(good.next(&got));
	EXPECT_EQ(got, back);
}

/*
 * A peer that stops reading holds up nobody: the other ports keep exchanging
 * frames, its own frames are dropped whole and counted, and once it reads
 * again every record it gets is a whole frame, the stream in step.
 */
TEST_F(StreamTest, PeerThatStopsReadingLosesWholeFramesOnly)
{
	start(1);
	Peer source, stuck;
	attach(&source, 2);
	attach(&stuck, 3);
	/* Far beyond the socket's buffer. The source writes a burst at once,
	 * so that the switch reads many frames together and writes them to
	 * the stuck peer together, in more than the system moves in one go:
	 * then writes stop inside frames. */
	const int BURST = 64, BURSTS = 60;
	const size_t LEN = 1500;
	for (int b = 0; b < BURSTS; b++) {
		Bytes burst;
		for (int i = 0; i < BURST; i++) {
			Bytes r = record(make_frame(BCAST, MAC_A, LEN, (uint8_t)i));
			burst.insert(burst.end(), r.begin(), r.end());
		}
		source.send_bytes(burst);
		for (int i = 0; i < BURST; i++) {
			Frame got;
			ASSERT_TRUE(plug_recv(plugs[0], &got)) << "burst " << b << " frame " << i;
			ASSERT_EQ(got, make_frame(BCAST, MAC_A, LEN, (uint8_t)i));
		}
	}
	/* Fences from the other plug show how far the peer has read; those
	 * sent while its socket is still full are dropped like the rest. */
	unsigned whole = 0, fences_sent = 0, fences_got = 0;
	int last_fence = -1;
	auto read_until_fence = [&](int timeout_ms) {
		Frame got;
		while (stuck.next(&got, timeout_ms)) {
			if (got.size() == 77) {
				last_fence = (uint8_t)(got[14] - 14);
				EXPECT_EQ(got, make_frame(BCAST, MAC_B, 77, (uint8_t)last_fence));
				fences_got++;
				return true;
			}
			EXPECT_EQ(got, make_frame(BCAST, MAC_A, LEN, (uint8_t)(got[14] - 14)))
				<< "record " << whole << " is no whole frame";
			whole++;
		}
		return false;
	};
	auto send_fence = [&]() {
		Frame fence = make_frame(BCAST, MAC_B, 77, (uint8_t)fences_sent++);
		ASSERT_EQ(krix_send(plugs[0], fence.data(), fence.size(), 0), 77);
	};
	do {
		ASSERT_LT(fences_sent, 200u) << "the peer never caught up; " << whole << " frames read";
		send_fence();
	} while (!read_until_fence(200));
	/* Caught up: nothing is under way, so one more fence surely arrives. */
	send_fence();
	while (last_fence != (int)(uint8_t)(fences_sent - 1))
		ASSERT_TRUE(read_until_fence(5000)) << "the last fence did not arrive";
	const unsigned total = BURST * BURSTS;
	EXPECT_LT(whole, total) << "nothing was dropped";
	PortCounters pc = counters_after_leaving(&stuck, 3);
	EXPECT_EQ(pc.tx_frames, whole + fences_got);
	EXPECT_EQ(pc.drop_queue, total + fences_sent - whole - fences_got);
}

/* A peer that leaves frees its port; with no port free, a newcomer is
 * turned away. */
TEST_F(StreamTest, PeerThatLeavesFreesItsPort)
{
	start(1, {"-n", "2"});
	Peer first, extra;
	attach(&first, 2);
	ASSERT_TRUE(extra.connect_to(sw));
	EXPECT_TRUE(extra.closed_by_switch());
	EXPECT_TRUE(switch_log_has(sw, "no free port"));
	first.hang_up();
	ASSERT_TRUE(switch_log_has(sw, "port 2 (stream"));
	Peer again;
	attach(&again, 2);
	Frame f = make_frame(BCAST, MAC_S, 60);
	again.send_bytes(record(f));
	Frame got;
	ASSERT_TRUE(plug_recv(plugs[0], &got));
	EXPECT_EQ(got, f);
}

/* A guest that listens, as QEMU's server=on does, is reached by add-stream
 * and shows in the port list as a stream with its process ID. */
TEST_F(StreamTest, SwitchConnectsToAPeerThatListens)
{
	start(1);
	std::string path = sw.tmp + "/vm.sock", out;
	int lfd = listen_at(path);
	ASSERT_EQ(switchctl("add-stream " + path, &out), 0) << out;
	EXPECT_EQ(out, "");
	Peer guest;
	guest.fd = accept(lfd, nullptr, nullptr);
	close(lfd);
	ASSERT_GE(guest.fd, 0) << strerror(errno);

	Frame f = make_frame(BCAST, MAC_S, 60), got;
	guest.send_bytes(record(f));
	ASSERT_TRUE(plug_recv(plugs[0], &got));
	EXPECT_EQ(got, f);
	Frame back = make_frame(MAC_S, MAC_A, 70);
	ASSERT_EQ(krix_send(plugs[0], back.data(), back.size(), 0), 70);
	ASSERT_TRUE(guest.next(&got));
	EXPECT_EQ(got, back);

	ASSERT_EQ(switchctl("-j ports", &out), 0) << out;
	EXPECT_NE(out.find("{\"port\": 2, \"kind\": \"stream\", \"name\": \"" + path +
			   "\", \"pid\": " + std::to_string(getpid()) + ","),
		  std::string::npos)
		<< out;
	EXPECT_NE(out.find("\"rx_frames\": 1, \"rx_bytes\": 60, \"tx_frames\": 1, \"tx_bytes\": 70"),
		  std::string::npos)
		<< "byte counts are frame bytes, without the lengths: " << out;
}

TEST_F(StreamTest, AddStreamSaysWhyItFailed)
{
	start(0, {"-n", "1"});
	std::string closed = sw.tmp + "/closed.sock", out;
	close(listen_at(closed)); /* a socket that nobody listens on any more */
	struct Row {
		std::string path, message;
	};
	const Row rows[] = {
		{sw.tmp + "/none", "No such file or directory"},
		{closed, "Connection refused"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.path);
		EXPECT_EQ(switchctl("add-stream " + row.path, &out), 1);
		EXPECT_EQ(out, "krix_switchctl: add-stream: " + row.path + ": " + row.message + "\n");
	}
	int lfd = listen_at(sw.tmp + "/vm.sock");
	Peer first;
	attach(&first, 1);
	EXPECT_EQ(switchctl("add-stream " + sw.tmp + "/vm.sock", &out), 1);
	EXPECT_EQ(out, "krix_switchctl: add-stream: no free port\n");
	close(lfd);
}

} // namespace
