/*
 * watch_test.cpp: captures and monitors on their connections, with the
 * real client code on the other end of a socket pair and the loop's part
 * played by a small pass function: the reply header comes first, the
 * client's end of sending ends a capture with its totals, a port that
 * goes ends its capture with ENXIO, and a client that goes is freed.
 */
#include "watch.h"
#include "capture_stream.h"
#include "clock.h"
#include "mgmt_proto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/* One pass of the loop for the watchers alone. */
void pass(void)
{
	struct pollfd pfd[WATCH_POLL_MAX];
	LoopRef ref[WATCH_POLL_MAX];
	int n = watch_poll_fill(pfd, ref);

	if (n > 0 && poll(pfd, (nfds_t)n, 10) > 0)
		for (int i = 0; i < n; i++)
			if (pfd[i].revents)
				ref[i].handle(pfd[i], ref[i]);
	watch_tidy(clock_now_ms());
}

CaptureSetup all_frames(int port)
{
	static const BpfInsn RET_ALL = {0x06, 0, 0, 262144};
	CaptureSetup s = {};

	s.port = port;
	s.dir = KRIX_CAPTURE_INOUT;
	s.snaplen = 262144;
	s.ninsns = 1;
	s.prog[0] = RET_ALL;
	return s;
}

/* Reads the reply header the switch sends first. */
bool read_reply(int fd, uint16_t command)
{
	KrixMgmtReplyHeader h;
	size_t got = 0;

	while (got < sizeof(h)) {
		pass();
		ssize_t n = recv(fd, reinterpret_cast<uint8_t *>(&h) + got, sizeof(h) - got, MSG_DONTWAIT);
		if (n == 0)
			return false;
		if (n > 0)
			got += (size_t)n;
	}
	return mgmt_check_reply(h, command) == 0 && h.error == 0;
}

/* Runs the client in a thread until it ends, passing meanwhile. */
struct Client {
	CaptureResult res = {};
	int rc = 0;
	std::atomic<bool> done{false};
	volatile sig_atomic_t stop = 0;
	FILE *out = tmpfile();
};

void run_client(Client &c, int fd)
{
	std::thread t([&] {
		c.rc = capture_stream_run(fd, fileno(c.out), {262144, false, 0}, &c.stop, &c.res);
		c.done = true;
	});
	while (!c.done)
		pass();
	t.join();
	fclose(c.out);
}

} // namespace

TEST(WatchTest, CaptureEndsWithItsTotalsWhenTheClientStops)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	ASSERT_EQ(watch_capture(sv[0], 0, all_frames(2),
				mgmt_reply_header(KRIX_MGMT_DEL_PORT, 0, 0, 0)), 0);
	ASSERT_TRUE(read_reply(sv[1], KRIX_MGMT_DEL_PORT));
	std::vector<uint8_t> f(60, 0x5a);
	struct iovec iov = {f.data(), f.size()};
	for (int i = 0; i < 10; i++)
		capture_tap(2, KRIX_CAPTURE_IN, &iov, 1);
	Client c;
	c.stop = 1;
	run_client(c, sv[1]);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.res.written, 10u);
	EXPECT_EQ(c.res.error, 0);
	EXPECT_EQ(capture_running, 0);
	/* The switch closed its end after the totals. */
	char b;
	EXPECT_EQ(recv(sv[1], &b, 1, 0), 0);
	close(sv[1]);
}

TEST(WatchTest, PortThatGoesEndsItsCaptureWithEnxio)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	ASSERT_EQ(watch_capture(sv[0], 0, all_frames(3), mgmt_reply_header(KRIX_MGMT_DEL_PORT, 0, 0, 0)), 0);
	ASSERT_TRUE(read_reply(sv[1], KRIX_MGMT_DEL_PORT));
	capture_port_gone(3);
	Client c;
	run_client(c, sv[1]);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.res.error, ENXIO);
	close(sv[1]);
}

TEST(WatchTest, ClientsThatGoAwayAreFreed)
{
	int sv[2], mv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, mv), 0);
	ASSERT_EQ(watch_capture(sv[0], 0, all_frames(0), mgmt_reply_header(KRIX_MGMT_DEL_PORT, 0, 0, 0)), 0);
	ASSERT_EQ(watch_monitor(mv[0], 0, mgmt_reply_header(KRIX_MGMT_DEL_PORT, 0, 0, 0)), 0);
	EXPECT_EQ(capture_running, 1);
	EXPECT_EQ(event_monitors, 1);
	close(sv[1]);
	close(mv[1]);
	for (int i = 0; i < 100 && (capture_running > 0 || event_monitors > 0); i++) {
		std::vector<uint8_t> f(60, 1);
		struct iovec iov = {f.data(), f.size()};
		capture_tap(1, KRIX_CAPTURE_OUT, &iov, 1);
		event_learned(f.data(), 1);
		pass();
	}
	EXPECT_EQ(capture_running, 0);
	EXPECT_EQ(event_monitors, 0);
	/* Every slot is free again. */
	std::vector<int> fds;
	for (int i = 0; i < WATCH_MAX; i++) {
		int p[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
		KrixMgmtReplyHeader h = mgmt_reply_header(KRIX_MGMT_DEL_PORT, 0, 0, 0);
		int r = i < CAPTURE_MAX ? watch_capture(p[0], 0, all_frames(0), h) : watch_monitor(p[0], 0, h);
		EXPECT_EQ(r, 0) << "watcher " << i;
		fds.push_back(p[1]);
	}
	int p[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
	EXPECT_EQ(watch_monitor(p[0], 0, mgmt_reply_header(KRIX_MGMT_DEL_PORT, 0, 0, 0)), -EBUSY);
	close(p[0]);
	close(p[1]);
	watch_close();
	EXPECT_EQ(capture_running, 0);
	EXPECT_EQ(event_monitors, 0);
	for (int fd : fds)
		close(fd);
}

/* A user other than root runs at most its share of captures and of
 * monitors; root, and other users, still get theirs. */
TEST(WatchTest, NoUserButRootTakesEveryWatcher)
{
	std::vector<int> fds;
	auto start = [&](bool capture, long uid) {
		int p[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
		KrixMgmtReplyHeader h = mgmt_reply_header(KRIX_MGMT_DEL_PORT, 0, 0, 0);
		int r = capture ? watch_capture(p[0], uid, all_frames(0), h) : watch_monitor(p[0], uid, h);
		if (r < 0)
			close(p[0]);
		fds.push_back(p[1]);
		return r;
	};
	for (bool capture : {true, false}) {
		SCOPED_TRACE(capture ? "captures" : "monitors");
		for (int i = 0; i < WATCH_PER_USER; i++)
			EXPECT_EQ(start(capture, 1000), 0);
		EXPECT_EQ(start(capture, 1000), -EBUSY);
		EXPECT_EQ(start(capture, -1), 0) << "another user, or one not known";
		EXPECT_EQ(start(capture, 0), 0) << "root";
	}
	watch_close();
	for (int fd : fds)
		close(fd);
}
