/*
 * plug_test.cpp: the contract of libkrixplug, against the real switch and,
 * where the switch's answers must be bent, against a fake control socket.
 */
#include "krix_ring.h"
#include "krix_wire.h"
#include "switch_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/mman.h>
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

class PlugTest : public ::testing::Test {
protected:
	SwitchProc sw;
	void TearDown() override { switch_cleanup(&sw); }
};

/* A listening control socket with nothing behind it but the test. */
int fake_listen(const std::string &dir)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/ctl", dir.c_str());
	mkdir(dir.c_str(), 0700);
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0 || listen(fd, 4) < 0)
		ADD_FAILURE() << "fake switch: " << strerror(errno);
	return fd;
}

void send_reply(int fd, const void *buf, size_t len, int pass_fd, int region_fd = -1)
{
	int pass[2] = {pass_fd, region_fd};
	size_t npass = region_fd >= 0 ? 2 : 1;
	union {
		struct cmsghdr align;
		char buf[CMSG_SPACE(2 * sizeof(int))];
	} cm = {};
	struct iovec iov = {const_cast<void *>(buf), len};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	if (pass_fd >= 0) {
		msg.msg_control = cm.buf;
		msg.msg_controllen = CMSG_SPACE(npass * sizeof(int));
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(npass * sizeof(int));
		memcpy(CMSG_DATA(c), pass, npass * sizeof(int));
	}
	sendmsg(fd, &msg, MSG_NOSIGNAL);
}

/* A successful reply with a data channel and the region fd (closed here). */
void reply_with_region(int fd, int region)
{
	KrixReply r = {KRIX_MAGIC, 0, 7};
	int sv[2];
	socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
	send_reply(fd, &r, sizeof(r), sv[1], region);
	close(sv[1]);
	close(sv[0]);
	close(region);
}

/* A region as the switch lays it out, of size bytes, sealed or not. */
int make_region(size_t size, bool seal)
{
	int fd = memfd_create("test_region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (ftruncate(fd, (off_t)size) < 0)
		ADD_FAILURE() << "ftruncate: " << strerror(errno);
	KrixRegionHead h = {};
	h.magic = KRIX_RING_MAGIC;
	h.version = KRIX_RING_VERSION;
	h.slots = KRIX_RING_SLOTS;
	h.slot_size = KRIX_SLOT_SIZE;
	h.size = KRIX_REGION_SIZE;
	if (pwrite(fd, &h, sizeof(h), 0) != (ssize_t)sizeof(h))
		ADD_FAILURE() << "pwrite: " << strerror(errno);
	if (seal)
		fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
	return fd;
}

/* How many regions of the switch this process has mapped. */
int mapped_regions(void)
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	int n = 0;
	while (std::getline(maps, line))
		n += line.find("memfd:krix_ring") != std::string::npos;
	return n;
}

/* A plug that speaks the protocol itself, so that it can write into its
 * region what the library never would. */
struct RawPlug {
	int ctl = -1, data = -1, port = 0;
	KrixRegionHead *region = nullptr;

	bool open(const SwitchProc &sw, uint32_t mode = KRIX_HELLO_SHM)
	{
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/ctl", sw.dir.c_str());
		ctl = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		KrixHello h = {};
		h.magic = KRIX_MAGIC;
		h.version = KRIX_INTERFACE_VERSION;
		h.mode = mode;
		snprintf(h.descr, sizeof(h.descr), "raw");
		if (connect(ctl, (struct sockaddr *)&sa, sizeof(sa)) < 0 ||
		    send(ctl, &h, sizeof(h), 0) != (ssize_t)sizeof(h))
			return false;
		KrixReply r = {};
		union {
			struct cmsghdr align;
			char buf[CMSG_SPACE(2 * sizeof(int))];
		} cm = {};
		struct iovec iov = {&r, sizeof(r)};
		struct msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = cm.buf;
		msg.msg_controllen = sizeof(cm.buf);
		if (recvmsg(ctl, &msg, MSG_CMSG_CLOEXEC) != (ssize_t)sizeof(r) || r.error != 0)
			return false;
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		int fds[2] = {-1, -1};
		if (c == nullptr || c->cmsg_len != CMSG_LEN(sizeof(fds)))
			return false;
		memcpy(fds, CMSG_DATA(c), sizeof(fds));
		data = fds[0];
		port = r.port;
		void *m = mmap(nullptr, KRIX_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fds[1], 0);
		close(fds[1]);
		region = m == MAP_FAILED ? nullptr : static_cast<KrixRegionHead *>(m);
		return region != nullptr;
	}
	/* Puts a frame of len bytes, as the plug says it is, into to_switch. */
	void publish(uint32_t len)
	{
		uint32_t head = region->to_switch.head;
		Frame f = make_frame("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:0c", 60);
		KrixSlot *s = &krix_ring_slots(region, 1)[head % KRIX_RING_SLOTS];
		memcpy(s->frame, f.data(), f.size());
		s->len = len;
		krix_store_release(&region->to_switch.head, head + 1);
	}
	void ring() { send(data, "", 1, MSG_NOSIGNAL); }
	~RawPlug()
	{
		if (region != nullptr)
			munmap(region, KRIX_REGION_SIZE);
		close(data);
		close(ctl);
	}
};

short poll_one(int fd, int timeout_ms)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	return poll(&pfd, 1, timeout_ms) == 1 ? pfd.revents : 0;
}

} // namespace

TEST(PlugClose, NullHandleIsHarmless)
{
	EXPECT_EQ(krix_close(nullptr), 0);
	EXPECT_EQ(krix_ctlfd(nullptr), -1);
	EXPECT_EQ(krix_datafd(nullptr), -1);
	char b[14];
	EXPECT_EQ(krix_send(nullptr, b, sizeof(b), 0), -1);
	EXPECT_EQ(krix_recv(nullptr, b, sizeof(b), 0), -1);
}

/* Failures that need no switch: the errno tells the caller why. */
TEST_F(PlugTest, OpenFailsWithErrnoSayingWhy)
{
	harness_tmp(&sw);
	std::string stale = sw.tmp + "/stale";
	int l = fake_listen(stale);
	close(l); /* the socket file stays, nobody listens: a dead switch */
	std::string live = sw.tmp + "/live";
	int live_fd = fake_listen(live);

	struct Row {
		const char *name;
		std::string sock;
		int version;
		int err;
	};
	const Row rows[] = {
		{"no such directory", sw.tmp + "/none", 1, ENOENT},
		{"directory without a switch", sw.tmp, 1, ENOENT},
		{"socket of a dead switch", stale, 1, ECONNREFUSED},
		{"interface version 0", live, 0, EPROTONOSUPPORT},
		{"interface version 2", live, 2, EPROTONOSUPPORT},
		{"path too long", std::string(200, 'x'), 1, ENAMETOOLONG},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		SwitchOpenArgs args = {0, nullptr, 0700};
		errno = 0;
		EXPECT_EQ(krix_open_real(row.sock.c_str(), "t", row.version, &args), nullptr);
		EXPECT_EQ(errno, row.err) << strerror(errno);
	}
	/* A refused version is refused before anything is contacted. */
	EXPECT_EQ(poll_one(live_fd, 0), 0);
	close(live_fd);
}

TEST_F(PlugTest, OpenIsRefusedWhereTheDirectoryForbidsIt)
{
	ASSERT_TRUE(switch_start(&sw, {"-m", "0700"}));
	pid_t pid = fork();
	if (pid == 0) {
		/* Root passes any permission check, so the child drops to nobody;
		 * anyone else is kept out by the directory's own mode. */
		if (geteuid() == 0 ? setuid(65534) != 0 : chmod(sw.dir.c_str(), 0) != 0)
			_exit(2);
		KRIXCONN *c = plug_open(sw);
		_exit(c == nullptr && errno == EACCES ? 0 : 1);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

/* The switch's answers as this library must read them. */
TEST_F(PlugTest, OpenReadsTheSwitchReply)
{
	struct Row {
		const char *name;
		std::function<void(int)> answer;
		int err; /* 0: the open succeeds */
	};
	const Row rows[] = {
		{"closed without a reply", [](int) {}, EPROTO},
		{"reply too short", [](int fd) { send_reply(fd, "KRIX", 4, -1); }, EPROTO},
		{"bad magic",
		 [](int fd) {
			 KrixReply r = {0x12345678, 0, 1};
			 send_reply(fd, &r, sizeof(r), -1);
		 },
		 EPROTO},
		{"reply too long",
		 [](int fd) {
			 struct {
				 KrixReply r;
				 uint32_t extra;
			 } longer = {{KRIX_MAGIC, 0, 1}, 0};
			 int sv[2];
			 socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
			 send_reply(fd, &longer, sizeof(longer), sv[1]);
			 close(sv[1]);
			 close(sv[0]);
		 },
		 EPROTO},
		{"success without a data channel",
		 [](int fd) {
			 KrixReply r = {KRIX_MAGIC, 0, 1};
			 send_reply(fd, &r, sizeof(r), -1);
		 },
		 EPROTO},
		{"port in use",
		 [](int fd) {
			 KrixReply r = {KRIX_MAGIC, EADDRINUSE, 0};
			 send_reply(fd, &r, sizeof(r), -1);
		 },
		 EADDRINUSE},
		{"region of the wrong size",
		 [](int fd) { reply_with_region(fd, make_region(KRIX_REGION_HEAD, true)); }, EPROTO},
		{"region that could shrink", [](int fd) { reply_with_region(fd, make_region(KRIX_REGION_SIZE, false)); },
		 EPROTO},
		{"success with a region", [](int fd) { reply_with_region(fd, make_region(KRIX_REGION_SIZE, true)); }, 0},
		{"success",
		 [](int fd) {
			 KrixReply r = {KRIX_MAGIC, 0, 7};
			 int sv[2];
			 socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
			 send_reply(fd, &r, sizeof(r), sv[1]);
			 close(sv[1]);
			 close(sv[0]);
		 },
		 0},
	};
	harness_tmp(&sw);
	std::string dir = sw.tmp + "/fake";
	int lfd = fake_listen(dir);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		KrixHello hello = {};
		ssize_t hello_len = -1;
		std::thread server([&] {
			int fd = accept(lfd, nullptr, nullptr);
			hello_len = recv(fd, &hello, sizeof(hello), MSG_TRUNC);
			row.answer(fd);
			close(fd);
		});
		/* The library must copy what it needs: both texts are changed
		 * and the record destroyed before the hello is looked at. */
		std::string descr(100, 'd');
		char group[] = "grp";
		auto *args = new SwitchOpenArgs{7, group, 0700};
		errno = 0;
		KRIXCONN *c = krix_open_real(dir.c_str(), descr.c_str(), 1, args);
		int err = errno;
		delete args;
		descr.assign(100, 'x');
		group[0] = 'X';
		server.join();
		EXPECT_EQ(c != nullptr, row.err == 0);
		if (row.err != 0) {
			EXPECT_EQ(err, row.err) << strerror(err);
		}
		krix_close(c);
		ASSERT_EQ(hello_len, (ssize_t)sizeof(KrixHello));
		EXPECT_EQ(hello.magic, KRIX_MAGIC);
		EXPECT_EQ(hello.version, 1u);
		EXPECT_EQ(hello.port, 7);
		EXPECT_EQ(hello.pid, getpid());
		EXPECT_EQ(hello.mode, KRIX_HELLO_SHM | KRIX_HELLO_ROOM | 0700);
		EXPECT_STREQ(hello.group, "grp");
		EXPECT_EQ(std::string(hello.descr), std::string(KRIX_DESCR_LEN - 1, 'd'));
	}
	close(lfd);
}

/* One frame per krix_recv, cut at len, the rest of a cut frame gone. */
TEST_F(PlugTest, RecvTakesOneFrameCutAtLen)
{
	ASSERT_TRUE(switch_start(&sw));
	KRIXCONN *a = plug_open(sw), *b = plug_open(sw);
	ASSERT_TRUE(a && b);
	struct Row {
		const char *name;
		size_t sent, buf;
		int flags;
		ssize_t got;
	};
	const Row rows[] = {
		{"cut to len", 100, 20, 0, 20},
		{"cut even when asked for the true size", 1526, 60, MSG_TRUNC, 60},
		{"whole when it fits", 60, 1526, 0, 60},
		{"largest frame whole", 1526, 1526, 0, 1526},
		{"smallest frame whole", 14, 1526, 0, 14},
	};
	for (size_t i = 0; i < std::size(rows); i++) {
		Frame f = make_frame(BCAST, MAC_A, rows[i].sent, (uint8_t)i);
		ASSERT_EQ(krix_send(a, f.data(), f.size(), 0), (ssize_t)f.size());
	}
	for (size_t i = 0; i < std::size(rows); i++) {
		const Row &row = rows[i];
		SCOPED_TRACE(row.name);
		ASSERT_TRUE(poll_one(krix_datafd(b), 2000) & POLLIN);
		Frame got(row.buf + 16, 0xee);
		ASSERT_EQ(krix_recv(b, got.data(), row.buf, row.flags), row.got);
		Frame want = make_frame(BCAST, MAC_A, rows[i].sent, (uint8_t)i);
		EXPECT_TRUE(std::equal(got.begin(), got.begin() + row.got, want.begin()));
		EXPECT_EQ(got[row.buf], 0xee) << "wrote beyond len";
	}
	EXPECT_TRUE(plug_idle(b));
	krix_close(a);
	krix_close(b);
}

/* The switch going away, by any signal, shows on both descriptors; before
 * that the control descriptor has nothing to read. */
TEST_F(PlugTest, SwitchEndShowsAsHangupOnBothDescriptors)
{
	const int sigs[] = {SIGTERM, SIGINT, SIGKILL};
	for (int sig : sigs) {
		SCOPED_TRACE(strsignal(sig));
		ASSERT_TRUE(switch_start(&sw));
		KRIXCONN *a = plug_open(sw), *b = plug_open(sw);
		ASSERT_TRUE(a && b);
		Frame f = make_frame(BCAST, MAC_A, 60), got;
		krix_send(a, f.data(), f.size(), 0);
		ASSERT_TRUE(plug_recv(b, &got));
		EXPECT_EQ(poll_one(krix_ctlfd(a), 100), 0);
		EXPECT_EQ(poll_one(krix_ctlfd(b), 0), 0);
		int status = switch_stop(&sw, sig);
		EXPECT_EQ(status, sig == SIGKILL ? 128 + SIGKILL : 0);
		for (KRIXCONN *c : {a, b}) {
			EXPECT_TRUE(poll_one(krix_ctlfd(c), 2000) & POLLHUP);
			EXPECT_TRUE(poll_one(krix_datafd(c), 2000) & POLLHUP);
		}
		errno = 0;
		EXPECT_LT(krix_send(a, f.data(), f.size(), 0), 0);
		EXPECT_EQ(errno, EPIPE);
		/* A clean stop removes the socket; a killed switch cannot. */
		EXPECT_EQ(access((sw.dir + "/ctl").c_str(), F_OK) == 0, sig == SIGKILL);
		krix_close(a);
		krix_close(b);
		switch_cleanup(&sw);
	}
}

/* A forked child carries on with the connection even after the parent
 * has closed its copy, as a process that went to the background would. */
TEST_F(PlugTest, ConnectionWorksInChildAfterFork)
{
	ASSERT_TRUE(switch_start(&sw));
	KRIXCONN *a = plug_open(sw), *b = plug_open(sw);
	ASSERT_TRUE(a && b);
	pid_t pid = fork();
	if (pid == 0) {
		Frame f = make_frame(MAC_A, MAC_B, 64), got;
		bool ok = krix_send(b, f.data(), f.size(), 0) == 64 && plug_recv(b, &got, 5000) &&
			  got == make_frame(MAC_B, MAC_A, 64);
		_exit(ok ? 0 : 1);
	}
	krix_close(b);
	Frame got;
	ASSERT_TRUE(plug_recv(a, &got, 5000));
	EXPECT_EQ(got, make_frame(MAC_A, MAC_B, 64));
	Frame back = make_frame(MAC_B, MAC_A, 64);
	krix_send(a, back.data(), back.size(), 0);
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	krix_close(a);
}

/* A handle handed from process to process, one at a time, keeps its place
 * in each direction: each child sends from where the last sender stopped
 * and receives from where the last receiver stopped, whichever process that
 * was, as a benchmark or a supervisor that forks its workers does. */
TEST_F(PlugTest, SuccessiveChildrenShareOneConnection)
{
	ASSERT_TRUE(switch_start(&sw));
	KRIXCONN *a = plug_open(sw), *b = plug_open(sw);
	ASSERT_TRUE(a && b);
	Frame hello = make_frame(MAC_B, MAC_A, 60), got;
	ASSERT_EQ(krix_send(b, hello.data(), hello.size(), 0), (ssize_t)hello.size());
	ASSERT_TRUE(plug_recv(a, &got, 5000));
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		pid_t pid = fork();
		if (pid == 0) {
			bool ok = true;
			for (int i = 0; i < 5; i++) {
				Frame f = make_frame(MAC_A, MAC_B, 60 + i), back;
				ok = ok && krix_send(a, f.data(), f.size(), 0) == (ssize_t)f.size() &&
				     plug_recv(a, &back, 5000) && back == make_frame(MAC_B, MAC_A, 70 + i);
			}
			_exit(ok ? 0 : 1);
		}
		for (int i = 0; i < 5; i++) {
			ASSERT_TRUE(plug_recv(b, &got, 5000)) << "frame " << i;
			EXPECT_EQ(got, make_frame(MAC_A, MAC_B, 60 + i));
			Frame back = make_frame(MAC_B, MAC_A, 70 + i);
			ASSERT_EQ(krix_send(b, back.data(), back.size(), 0), (ssize_t)back.size());
		}
		int status = 0;
		waitpid(pid, &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	krix_close(a);
	krix_close(b);
}

/* Frames take the shared-memory channel unless the switch offers none; the
 * library falls back by itself, and the caller sees no difference. */
TEST_F(PlugTest, FramesTakeTheChannelTheSwitchOffers)
{
	struct Row {
		const char *name;
		std::vector<std::string> options;
		int regions; /* mapped while both plugs are open */
	};
	const Row rows[] = {
		{"shared memory", {}, 2},
		{"socket under --no-shm", {"--no-shm"}, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		ASSERT_TRUE(switch_start(&sw, row.options));
		KRIXCONN *a = plug_open(sw), *b = plug_open(sw);
		ASSERT_TRUE(a && b);
		EXPECT_EQ(mapped_regions(), row.regions);
		for (int i = 0; i < 3; i++) {
			Frame there = make_frame(MAC_B, MAC_A, 60 + i), back = make_frame(MAC_A, MAC_B, 1526), got;
			ASSERT_EQ(krix_send(a, there.data(), there.size(), 0), (ssize_t)there.size());
			ASSERT_TRUE(plug_recv(b, &got));
			EXPECT_EQ(got, there);
			ASSERT_EQ(krix_send(b, back.data(), back.size(), 0), (ssize_t)back.size());
			ASSERT_TRUE(plug_recv(a, &got));
			EXPECT_EQ(got, back);
		}
		EXPECT_TRUE(plug_idle(a) && plug_idle(b));
		errno = 0;
		Frame none;
		none.resize(64);
		EXPECT_EQ(krix_recv(a, none.data(), none.size(), MSG_DONTWAIT), -1);
		EXPECT_EQ(errno, EAGAIN);
		krix_close(a);
		krix_close(b);
		EXPECT_EQ(mapped_regions(), 0);
		switch_cleanup(&sw);
	}
}

/* Whatever a plug writes into its region costs that plug its frames or its
 * port; the switch goes on carrying the other plugs' frames. */
TEST_F(PlugTest, GarbageInARegionCostsOnlyThatPlug)
{
	struct Row {
		const char *name;
		std::function<void(RawPlug &)> garbage;
		bool detached;
		unsigned long long bad; /* frames dropped for their length */
	};
	const Row rows[] = {
		{"a head far beyond the tail",
		 [](RawPlug &r) {
			 r.region->to_switch.head = 5000;
			 r.ring();
		 },
		 true, 0},
		{"a tail that overtook the switch's head", [](RawPlug &r) { r.region->to_plug.tail = 0x80000000u; },
		 true, 0},
		{"lengths outside the carried sizes",
		 [](RawPlug &r) {
			 for (uint32_t len : {0u, 13u, 1527u, 0xffffffffu})
				 r.publish(len);
			 r.ring();
		 },
		 false, 4},
		{"an armed word that is never let go",
		 [](RawPlug &r) { r.region->to_plug.armed = 0xffffffffu; },
		 false, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		ASSERT_TRUE(switch_start(&sw));
		KRIXCONN *a = plug_open(sw), *b = plug_open(sw);
		ASSERT_TRUE(a && b);
		RawPlug raw;
		ASSERT_TRUE(raw.open(sw));
		row.garbage(raw);
		/* A broadcast reaches every other port, the raw plug's ring too. */
		Frame f = make_frame(BCAST, MAC_A, 60), got;
		ASSERT_EQ(krix_send(a, f.data(), f.size(), 0), (ssize_t)f.size());
		ASSERT_TRUE(plug_recv(b, &got));
		EXPECT_EQ(got, f);
		EXPECT_EQ((poll_one(raw.ctl, row.detached ? 2000 : 100) & POLLHUP) != 0, row.detached);
		EXPECT_EQ(switch_log_has(sw, "garbage in its ring", row.detached ? 2000 : 0), row.detached);
		/* Still carrying, both ways, after the raw plug's turn. */
		Frame back = make_frame(MAC_A, MAC_B, 64);
		ASSERT_EQ(krix_send(b, back.data(), back.size(), 0), (ssize_t)back.size());
		ASSERT_TRUE(plug_recv(a, &got));
		EXPECT_EQ(got, back);
		if (!row.detached) {
			close(raw.ctl);
			raw.ctl = -1;
			PortCounters pc;
			for (int i = 0; i < 200 && !switch_port_counters(sw, raw.port, &pc); i++)
				poll(nullptr, 0, 10);
			ASSERT_TRUE(switch_port_counters(sw, raw.port, &pc));
			EXPECT_EQ(pc.drop_size, row.bad);
		}
		krix_close(a);
		krix_close(b);
		switch_cleanup(&sw);
	}
}

/* A plug that sends three rings' worth of frames, flat out from a thread,
 * to a raw plug on shared memory that rings for room, whose address the
 * switch has learned. */
struct SenderToRaw {
	static constexpr uint32_t N = 3 * KRIX_RING_SLOTS;
	KRIXCONN *a = nullptr;
	RawPlug raw;
	std::atomic<uint32_t> sent{0};
	std::thread thread;

	bool start(const SwitchProc &sw)
	{
		a = plug_open(sw);
		if (a == nullptr || !raw.open(sw, KRIX_HELLO_SHM | KRIX_HELLO_ROOM))
			return false;
		raw.publish(60); /* from 02:00:00:00:00:0c */
		raw.ring();
		Frame hello;
		if (!plug_recv(a, &hello))
			return false;
		thread = std::thread([this] {
			Frame f = make_frame("02:00:00:00:00:0c", MAC_A, 64);
			while (sent < N && krix_send(a, f.data(), f.size(), 0) == 64)
				sent++;
		});
		return true;
	}

	/* Once the switch has stopped, which ends a send still waiting. */
	void finish()
	{
		thread.join();
		krix_close(a);
	}
};

/* A plug that says it rings when its ring has room, and never does, only
 * slows down the plug whose frames the switch holds back for it: the switch
 * looks again every millisecond, however long its wait (-w). */
TEST_F(PlugTest, PlugThatNeverRingsForRoomOnlySlowsItsSender)
{
	ASSERT_TRUE(switch_start(&sw, {"-w", "60000"}));
	SenderToRaw s;
	ASSERT_TRUE(s.start(sw));
	uint32_t got = 0, tail = 0;
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (got < s.N && std::chrono::steady_clock::now() < end) {
		/* It takes what is there, a look a millisecond, scribbling over
		 * the switch's request for a doorbell instead of answering it. */
		uint32_t head = krix_load_acquire(&s.raw.region->to_plug.head);
		got += head - tail;
		tail = head;
		krix_store_release(&s.raw.region->to_plug.tail, tail);
		s.raw.region->to_plug.room_armed = 0;
		s.raw.region->to_plug.room_at = 0x12345678u;
		poll(nullptr, 0, 1);
	}
	EXPECT_EQ(got, s.N);
	switch_stop(&sw, SIGTERM);
	s.finish();
	EXPECT_EQ(s.sent, s.N);
}

/* A plug that moves its ring's tail back and forth, taking nothing, does not
 * pass for one that reads: its sender is let go after -w, as for a plug that
 * stopped. */
TEST_F(PlugTest, PlugThatRewindsItsTailDoesNotHoldItsSender)
{
	ASSERT_TRUE(switch_start(&sw, {"-w", "50"}));
	SenderToRaw s;
	ASSERT_TRUE(s.start(sw));
	/* A look a millisecond. Once its ring has stood full for a few looks,
	 * the sender waiting, it swings the tail by half a ring and back; once
	 * frames come again, it takes them all. */
	enum { FILLING, SWINGING, TAKING } state = FILLING;
	uint32_t last = 0, still = 0, swings = 0;
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (s.sent < s.N && std::chrono::steady_clock::now() < end) {
		uint32_t head = krix_load_acquire(&s.raw.region->to_plug.head);
		if (state == FILLING && head > KRIX_RING_SLOTS / 2 && head == last && ++still == 5)
			state = SWINGING;
		else if (state == SWINGING && head != last)
			state = TAKING;
		if (state == SWINGING)
			krix_store_release(&s.raw.region->to_plug.tail,
					   swings++ % 2 ? 0 : head - KRIX_RING_SLOTS / 2 - 1);
		else if (state == TAKING)
			krix_store_release(&s.raw.region->to_plug.tail, head);
		if (head != last)
			still = 0;
		last = head;
		poll(nullptr, 0, 1);
	}
	EXPECT_EQ(s.sent, s.N) << "the sender waited through " << swings << " swings";
	switch_stop(&sw, SIGTERM);
	s.finish();
}
