/*
 * vhost_bench.cpp: frames per second between two guests through a real
 * krix_switch, side by side for three ways a guest attaches: vhost-user
 * (the guests are front ends of tests/vhost, each owning its memory and
 * rings as QEMU does), stream ports (a 4-byte length and the frame in one
 * write per frame, as QEMU's -netdev stream sends) and libkrixplug plugs
 * on their shared-memory channel. One sender and one receiver, each a
 * process of its own; the sender goes as fast as its port lets it.
 *
 * After each run the switch's CPU time is measured for two seconds more,
 * with no traffic: what an idle switch costs, busy polling or not.
 *
 * Usage: krix_vhost_bench [-t SECONDS] [-q RING] [-k KINDS] [-b USEC] [SIZE...]
 * KINDS is a comma-separated list of vhost, stream and plug (default all);
 * -b runs the switch with --busy-poll USEC.
 */
#include "front.h"
#include "krixplug.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint8_t MAC_S[6] = {2, 0, 0, 0, 0, 0x51};
constexpr uint8_t MAC_R[6] = {2, 0, 0, 0, 0, 0x52};
constexpr int IDLE_MS = 300; /* the receiver stops after this long without a frame */

uint32_t ring_size = 1024;
const char *busy_poll = "0";

/* utime + stime of a process, in seconds. */
double cpu_sec(pid_t pid)
{
	char path[64], buf[1024];
	snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
	FILE *f = fopen(path, "r");
	if (!f || !fgets(buf, sizeof(buf), f))
		abort();
	fclose(f);
	const char *p = strrchr(buf, ')') + 2;
	unsigned long ut = 0, st = 0;
	sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
	return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

double now_sec()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* One guest: whichever kind of port it has. */
struct Guest {
	Front     front;
	int       stream = -1;
	KRIXCONN *plug = nullptr;
	std::vector<uint8_t> rbuf;
	size_t    rlen = 0;
};

bool wait_for(const std::function<bool()> &f)
{
	for (int i = 0; i < 500; i++) {
		if (f())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

void open_guest(Guest *g, const std::string &kind, const std::string &dir, const char *name)
{
	if (kind == "vhost") {
		FrontCfg cfg;
		cfg.num = ring_size;
		cfg.rx_buf_len = 2048;
		if (!front_init(&g->front, cfg) ||
		    !wait_for([&] { return front_connect(&g->front, (dir + "/" + name).c_str()) == 0; }) ||
		    front_handshake(&g->front) != 0) {
			fprintf(stderr, "vhost guest %s: set-up failed\n", name);
			_exit(1);
		}
		front_refill(&g->front);
	} else if (kind == "stream") {
		sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/stream", dir.c_str());
		g->stream = socket(AF_UNIX, SOCK_STREAM, 0);
		if (!wait_for([&] { return connect(g->stream, (sockaddr *)&sa, sizeof(sa)) == 0; }))
			_exit(1);
		g->rbuf.resize(1 << 16);
	} else {
		SwitchOpenArgs args = {0, nullptr, 0700};
		if (!wait_for([&] { return (g->plug = krix_open_real(dir.c_str(), "bench:", 1, &args)) != nullptr; }))
			_exit(1);
	}
}

/* Sends one frame, waiting while the port is full; false when it is gone. */
bool guest_send(Guest *g, const uint8_t *f, size_t len, bool last_of_batch)
{
	if (g->plug)
		return krix_send(g->plug, f, len, 0) == ssize_t(len);
	if (g->stream >= 0) {
		uint32_t n = htonl(uint32_t(len));
		struct iovec iov[2] = {{&n, 4}, {const_cast<uint8_t *>(f), len}};
		return writev(g->stream, iov, 2) == ssize_t(len + 4);
	}
	while (front_send(&g->front, f, len, last_of_batch) == -ENOSPC) {
		front_kick(&g->front);
		front_wait_tx(&g->front, 10);
	}
	return true;
}

/* Takes what has arrived, waiting up to IDLE_MS; the frames counted. */
long guest_recv(Guest *g)
{
	static uint8_t buf[2048];
	if (g->plug) {
		struct pollfd p = {krix_datafd(g->plug), POLLIN, 0};
		if (poll(&p, 1, IDLE_MS) != 1)
			return -1;
		long n = 0;
		while (krix_recv(g->plug, buf, sizeof(buf), MSG_DONTWAIT) > 0)
			n++;
		return n;
	}
	if (g->stream >= 0) {
		struct pollfd p = {g->stream, POLLIN, 0};
		if (poll(&p, 1, IDLE_MS) != 1)
			return -1;
		ssize_t r = read(g->stream, g->rbuf.data() + g->rlen, g->rbuf.size() - g->rlen);
		if (r <= 0)
			return -1;
		g->rlen += size_t(r);
		long n = 0;
		size_t off = 0;
		while (g->rlen - off >= 4) {
			uint32_t l;
			memcpy(&l, g->rbuf.data() + off, 4);
			l = ntohl(l);
			if (g->rlen - off < 4 + l)
				break;
			off += 4 + l;
			n++;
		}
		memmove(g->rbuf.data(), g->rbuf.data() + off, g->rlen - off);
		g->rlen -= off;
		return n;
	}
	long n = 0;
	if (front_recv(&g->front, buf, sizeof(buf), IDLE_MS) < 0)
		return -1;
	n = 1;
	while (front_recv(&g->front, buf, sizeof(buf), 0) >= 0)
		if (++n % 64 == 0)
			front_refill(&g->front);
	front_refill(&g->front);
	return n;
}

/* The sender's process: frames to MAC_R for secs; writes its count to fd. */
[[noreturn]] void sender(const std::string &kind, const std::string &dir, size_t size, double secs,
			 int fd, int go)
{
	Guest g;
	open_guest(&g, kind, dir, "va");
	std::vector<uint8_t> f(size, 0xa5);
	memcpy(f.data(), MAC_R, 6);
	memcpy(f.data() + 6, MAC_S, 6);
	char c;
	if (read(go, &c, 1) != 1)
		_exit(1);
	unsigned long long sent = 0;
	double end = now_sec() + secs;
	while (now_sec() < end)
		for (int i = 0; i < 32; i++)
			if (guest_send(&g, f.data(), f.size(), i == 31))
				sent++;
	if (write(fd, &sent, sizeof(sent)) != sizeof(sent))
		_exit(1);
	_exit(0);
}

pid_t start_switch(const std::string &dir)
{
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDERR_FILENO);
		std::string bin = std::string(KRIX_BUILD_DIR) + "/krix_switch";
		std::string va = dir + "/va", vb = dir + "/vb";
		if (strcmp(busy_poll, "0") == 0)
			execl(bin.c_str(), bin.c_str(), "-s", dir.c_str(), "--vhost", va.c_str(), "--vhost",
			      vb.c_str(), (char *)nullptr);
		else
			execl(bin.c_str(), bin.c_str(), "-s", dir.c_str(), "--vhost", va.c_str(), "--vhost",
			      vb.c_str(), "--busy-poll", busy_poll, (char *)nullptr);
		_exit(127);
	}
	return pid;
}

void measure(const std::string &kind, const std::string &dir, pid_t sw, size_t size, double secs)
{
	Guest r;
	open_guest(&r, kind, dir, "vb");
	/* The receiver speaks first, so the switch knows where MAC_R lives. */
	std::vector<uint8_t> hello(60, 0);
	memset(hello.data(), 0xff, 6);
	memcpy(hello.data() + 6, MAC_R, 6);
	int pfd[2], go[2];
	if (pipe(pfd) < 0 || pipe(go) < 0)
		exit(1);
	pid_t child = fork();
	if (child == 0)
		sender(kind, dir, size, secs, pfd[1], go[0]);
	guest_send(&r, hello.data(), hello.size(), true);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	while (guest_recv(&r) > 0) /* the sender's own hello, if any */
		;
	double t0 = now_sec();
	if (write(go[1], "g", 1) != 1)
		exit(1);
	unsigned long long got = 0;
	long n;
	while ((n = guest_recv(&r)) >= 0 || now_sec() < t0 + secs)
		if (n > 0)
			got += uint64_t(n);
	unsigned long long sent = 0;
	if (read(pfd[0], &sent, sizeof(sent)) != sizeof(sent))
		exit(1);
	waitpid(child, nullptr, 0);
	double t = now_sec() - t0 - IDLE_MS / 1000.0;
	double idle0 = cpu_sec(sw);
	std::this_thread::sleep_for(std::chrono::seconds(2));
	double idle = (cpu_sec(sw) - idle0) / 2;
	double load[1] = {0};
	getloadavg(load, 1);
	printf("%-6s %5zu bytes busy-poll %4s: sent %10.0f frames/s, delivered %10.0f frames/s "
	       "(%.2f%% lost), idle switch %.1f%% CPU, load %.1f\n",
	       kind.c_str(), size, busy_poll, sent / t, got / t,
	       sent ? 100.0 * double(sent - std::min(sent, got)) / double(sent) : 0.0, 100 * idle, load[0]);
	fflush(stdout);
	if (r.plug)
		krix_close(r.plug);
	if (r.stream >= 0)
		close(r.stream);
	if (kind == "vhost")
		front_free(&r.front);
	for (int fd : {pfd[0], pfd[1], go[0], go[1]})
		close(fd);
}

} // namespace

int main(int argc, char **argv)
{
	double secs = 2;
	std::vector<size_t> sizes;
	std::vector<std::string> kinds = {"vhost", "stream", "plug"};
	int c;
	while ((c = getopt(argc, argv, "t:q:k:b:")) != -1) {
		if (c == 'b') {
			busy_poll = optarg;
		} else if (c == 't') {
			secs = atof(optarg);
		} else if (c == 'q') {
			ring_size = uint32_t(atoi(optarg));
		} else if (c == 'k') {
			kinds.clear();
			std::string s = optarg;
			for (size_t at = 0; at <= s.size();) {
				size_t comma = s.find(',', at);
				if (comma == std::string::npos)
					comma = s.size();
				kinds.push_back(s.substr(at, comma - at));
				at = comma + 1;
			}
		} else {
			fprintf(stderr, "usage: krix_vhost_bench [-t SECONDS] [-q RING] [-k KINDS] [-b USEC] "
					"[SIZE...]\n");
			return 1;
		}
	}
	for (int i = optind; i < argc; i++)
		sizes.push_back(size_t(atol(argv[i])));
	if (sizes.empty())
		sizes = {64, 1500};
	signal(SIGPIPE, SIG_IGN);
	char tmpl[] = "/tmp/krix_vhost_bench.XXXXXX";
	if (!mkdtemp(tmpl))
		return 1;
	printf("%.1f s per size and kind, one sender and one receiver, rings of %u, %ld CPUs\n", secs,
	       ring_size, sysconf(_SC_NPROCESSORS_ONLN));
	for (size_t size : sizes) {
		for (const std::string &kind : kinds) {
			/* A fresh switch for every run, so that no run inherits another's
			 * learned addresses or ports. */
			std::string dir = std::string(tmpl) + "/" + kind + std::to_string(size);
			pid_t sw = start_switch(dir);
			measure(kind, dir, sw, size, secs);
			kill(sw, SIGTERM);
			waitpid(sw, nullptr, 0);
		}
	}
	rmdir(tmpl);
	return 0;
}
