/*
 * switch_bench.cpp: frames per second between two plugs through a real
 * krix_switch, and the switch's CPU time per frame, at 64, 512 and 1500
 * bytes (or the sizes given as arguments), side by side for the two data
 * channels: shared memory ("shm") and one message per frame ("socket", a
 * second switch run with --no-shm). Unix sockets only.
 *
 * With -b A:B it also measures the Linux bridge between the TAP devices A
 * and B ("bridge"): a generator writes frames to A, a sink reads B, fed and
 * drained as the plugs are. The TAP devices must exist in the namespace the
 * benchmark runs in; bench/switch/run.sh sets them up in a private one.
 *
 * With -c it also measures the shared-memory path while krix_switchctl
 * captures every port: "shm+cap", whose capture writes to /dev/null as
 * fast as it can, and "shm+stall", whose capture's output is a pipe that
 * nobody reads, so that the switch drops (and counts) every frame for it.
 *
 * Usage: krix_switch_bench [-c] [-t SECONDS] [-b TAP_IN:TAP_OUT] [SIZE...]
 */
#include "bench_common.h"
#include "krixplug.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/* utime + stime of a process, in seconds. */
double cpu_sec(pid_t pid)
{
	char path[64], buf[1024];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	FILE *f = fopen(path, "r");
	if (f == nullptr || fgets(buf, sizeof(buf), f) == nullptr)
		abort();
	fclose(f);
	/* Fields 14 and 15, counted after the ")" that ends the name. */
	const char *p = strrchr(buf, ')') + 2;
	unsigned long ut = 0, st = 0;
	sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
	return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

pid_t start_switch(const std::string &dir, bool shm)
{
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDERR_FILENO);
		std::string bin = std::string(KRIX_BUILD_DIR) + "/krix_switch";
		execl(bin.c_str(), bin.c_str(), "-s", dir.c_str(), shm ? (char *)nullptr : "--no-shm",
		      (char *)nullptr);
		_exit(127);
	}
	return pid;
}

KRIXCONN *open_plug(const std::string &dir)
{
	SwitchOpenArgs args = {0, nullptr, 0700};
	for (int i = 0; i < 300; i++) {
		KRIXCONN *c = krix_open_real(dir.c_str(), "bench:", 1, &args);
		if (c != nullptr)
			return c;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	fprintf(stderr, "krix_switch_bench: no switch at %s: %s\n", dir.c_str(), strerror(errno));
	exit(1);
}

/* One end of a measured path: a plug, or a TAP device's descriptor. */
struct End {
	KRIXCONN *plug = nullptr;
	int       tap = -1;
};

ssize_t end_send(const End &e, const void *buf, size_t len)
{
	return e.plug ? krix_send(e.plug, buf, len, 0) : write(e.tap, buf, len);
}

ssize_t end_recv(const End &e, void *buf, size_t len)
{
	return e.plug ? krix_recv(e.plug, buf, len, MSG_DONTWAIT) : read(e.tap, buf, len);
}

int end_fd(const End &e)
{
	return e.plug ? krix_datafd(e.plug) : e.tap;
}

int tap_attach(const char *name, bool nonblock)
{
	struct ifreq ifr = {};
	int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | (nonblock ? O_NONBLOCK : 0));
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
	if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) {
		fprintf(stderr, "krix_switch_bench: TAP device %s: %s\n", name, strerror(errno));
		exit(1);
	}
	return fd;
}

/* The sender: blocking sends for secs seconds; writes its count to fd. */
[[noreturn]] void sender(const End &s, size_t size, double secs, int fd)
{
	std::vector<uint8_t> f(size, 0xa5);
	memcpy(f.data(), MAC_R, 6);
	memcpy(f.data() + 6, MAC_S, 6);
	unsigned long long sent = 0;
	double end = now_sec() + secs;
	while (true) {
		for (int i = 0; i < 256; i++)
			if (end_send(s, f.data(), f.size()) == (ssize_t)f.size())
				sent++;
		if (now_sec() >= end)
			break;
	}
	if (write(fd, &sent, sizeof(sent)) != sizeof(sent))
		_exit(1);
	_exit(0);
}

/* Measures s to r for secs seconds; sw is the switch's pid, or -1 when the
 * path is the kernel's and no process's CPU time can be told apart. */
void measure(const char *label, const End &s, const End &r, pid_t sw, size_t size, double secs)
{
	std::vector<uint8_t> buf(2048), hello(64, 0);
	/* The receiver speaks first, so the switch knows where MAC_R lives and
	 * the run measures unicast forwarding rather than flooding. */
	memset(hello.data(), 0xff, 6);
	memcpy(hello.data() + 6, MAC_R, 6);
	end_send(r, hello.data(), hello.size());
	struct pollfd ps = {end_fd(s), POLLIN, 0};
	if (poll(&ps, 1, 1000) == 1)
		end_recv(s, buf.data(), buf.size());

	int pfd[2];
	if (pipe(pfd) < 0)
		exit(1);
	double cpu0 = sw > 0 ? cpu_sec(sw) : 0, t0 = now_sec();
	pid_t child = fork();
	if (child == 0)
		sender(s, size, secs, pfd[1]);
	unsigned long long got = 0;
	struct pollfd p = {end_fd(r), POLLIN, 0};
	while (poll(&p, 1, 200) == 1) {
		while (end_recv(r, buf.data(), buf.size()) > 0)
			got++;
	}
	unsigned long long sent = 0;
	if (read(pfd[0], &sent, sizeof(sent)) != sizeof(sent))
		exit(1);
	waitpid(child, nullptr, 0);
	/* The last 200 ms waited for stragglers and are not counted as time. */
	double t = now_sec() - t0 - 0.2, cpu = sw > 0 ? cpu_sec(sw) - cpu0 : 0;
	double load[1] = {0};
	getloadavg(load, 1);
	printf("%-9s %5zu bytes: sent %10.0f frames/s, delivered %10.0f frames/s (%.2f%% lost), "
	       "%.0f MB/s, ",
	       label, size, sent / t, got / t,
	       sent ? 100.0 * (double)(sent - got) / (double)sent : 0.0, got * size / t / 1e6);
	if (sw > 0)
		printf("switch CPU %.2f us/frame (%.0f%% of a core), ", sent ? cpu * 1e6 / (double)sent : 0.0,
		       100 * cpu / t);
	printf("load %.1f\n", load[0]);
	fflush(stdout);
	close(pfd[0]);
	close(pfd[1]);
}

/* krix_switchctl capturing every port of the switch at dir: to /dev/null,
 * or, with stall, into a pipe whose reading end *hold keeps and nobody
 * reads. Returns once the switch has taken the capture. */
pid_t start_capture(const std::string &dir, bool stall, int *hold)
{
	int err[2], out[2];

	if (pipe(err) < 0 || pipe(out) < 0)
		exit(1);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(stall ? out[1] : null, STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		std::string bin = std::string(KRIX_BUILD_DIR) + "/krix_switchctl";
		execl(bin.c_str(), bin.c_str(), "-s", dir.c_str(), "capture", "all", (char *)nullptr);
		_exit(127);
	}
	close(err[1]);
	close(out[1]);
	*hold = out[0];
	/* The first line on its standard error says the capture runs. */
	char c;
	while (read(err[0], &c, 1) == 1 && c != '\n')
		;
	close(err[0]);
	return pid;
}

void stop_capture(pid_t pid, int hold)
{
	kill(pid, SIGINT);
	waitpid(pid, nullptr, 0);
	close(hold);
}

void run_plugs(const char *label, const std::string &dir, pid_t sw, size_t size, double secs)
{
	End s, r;
	s.plug = open_plug(dir);
	r.plug = open_plug(dir);
	measure(label, s, r, sw, size, secs);
	krix_close(s.plug);
	krix_close(r.plug);
}

} // namespace

int main(int argc, char **argv)
{
	double secs = 2;
	std::vector<size_t> sizes;
	std::string taps;
	int c;

	bool captures = false;
	while ((c = getopt(argc, argv, "ct:b:")) != -1) {
		if (c == 'c') {
			captures = true;
		} else if (c == 't') {
			secs = atof(optarg);
		} else if (c == 'b' && strchr(optarg, ':') != nullptr) {
			taps = optarg;
		} else {
			fprintf(stderr, "usage: krix_switch_bench [-c] [-t SECONDS] [-b TAP_IN:TAP_OUT] [SIZE...]\n");
			return 1;
		}
	}
	for (int i = optind; i < argc; i++)
		sizes.push_back((size_t)atol(argv[i]));
	if (sizes.empty())
		sizes = {64, 512, 1500};
	signal(SIGPIPE, SIG_IGN);
	char tmpl[] = "/tmp/krix_switch_bench.XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		return 1;
	std::string dir_shm = std::string(tmpl) + "/shm", dir_sock = std::string(tmpl) + "/socket";
	pid_t sw_shm = start_switch(dir_shm, true), sw_sock = start_switch(dir_sock, false);
	printf("%.1f s per size and configuration, one sender and one receiver, %ld CPUs\n", secs,
	       sysconf(_SC_NPROCESSORS_ONLN));
	End tap_in, tap_out;
	if (!taps.empty()) {
		std::string in = taps.substr(0, taps.find(':')), out = taps.substr(taps.find(':') + 1);
		tap_in.tap = tap_attach(in.c_str(), false);
		tap_out.tap = tap_attach(out.c_str(), true);
	}
	for (size_t size : sizes) {
		run_plugs("socket", dir_sock, sw_sock, size, secs);
		run_plugs("shm", dir_shm, sw_shm, size, secs);
		for (int stall = 0; captures && stall < 2; stall++) {
			int hold;
			pid_t cap = start_capture(dir_shm, stall, &hold);
			run_plugs(stall ? "shm+stall" : "shm+cap", dir_shm, sw_shm, size, secs);
			stop_capture(cap, hold);
		}
		if (tap_in.tap >= 0)
			measure("bridge", tap_in, tap_out, -1, size, secs);
	}
	for (pid_t sw : {sw_shm, sw_sock}) {
		kill(sw, SIGTERM);
		waitpid(sw, nullptr, 0);
	}
	rmdir(tmpl);
	return 0;
}
