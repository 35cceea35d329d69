/*
 * rtt.cpp: round trips timed from user space to user space, for the
 * latency benchmark (bench/latency/run.sh).
 *
 *   krix_latency_rtt pair [-n COUNT] [-i USEC] [-o FILE]
 *	the machine's floor: two processes pass one byte back and forth
 *	over a socketpair, each sleeping in read() until the other writes.
 *   krix_latency_rtt echo PORT
 *	a UDP echo server, which returns every datagram to its sender.
 *   krix_latency_rtt udp ADDR PORT [-n COUNT] [-i USEC] [-o FILE]
 *	a client of that server: one datagram of 56 bytes at a time, the
 *	next one USEC after the answer (0: at once), a second's wait for
 *	an answer before the datagram counts as lost.
 *
 * pair and udp print one line: count, lost, p50_us, p99_us and wakeups
 * (voluntary context switches per round trip of the processes timed here,
 * the sleeps between round trips left out); with -o FILE they also append
 * every round trip's time to FILE, in microseconds, one a line, so that
 * runs can be pooled. A round trip with a pause
 * before it finds the CPUs idle and the programs on the way asleep; one
 * sent at once finds them awake, or still busy polling.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t PAYLOAD = 56;
constexpr int LOSS_WAIT_MS = 1000;

struct RttRun {
	long count = 20000;
	long gap_us = 2000;
	std::vector<double> rtt_us;
	long lost = 0;
	long wakeups = 0;
	const char *out = nullptr;
};

[[noreturn]] void rtt_fail(const char *what)
{
	perror(what);
	exit(1);
}

double rtt_now_us(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

void rtt_sleep_us(long usec)
{
	struct timespec ts = {usec / 1000000, (usec % 1000000) * 1000};

	while (nanosleep(&ts, &ts) < 0)
		;
}

long rtt_switches(int who)
{
	struct rusage ru;

	getrusage(who, &ru);
	return ru.ru_nvcsw;
}

/* The value below which a share q of the sorted samples lies. */
double rtt_percentile(const std::vector<double> &sorted, double q)
{
	if (sorted.empty())
		return 0;
	return sorted[std::min((size_t)(q * (double)sorted.size()), sorted.size() - 1)];
}

void rtt_print(RttRun &run)
{
	if (run.out != nullptr) {
		FILE *f = fopen(run.out, "a");
		if (f == nullptr)
			rtt_fail(run.out);
		for (double t : run.rtt_us)
			fprintf(f, "%.2f\n", t);
		fclose(f);
	}
	std::sort(run.rtt_us.begin(), run.rtt_us.end());
	printf("count=%ld lost=%ld p50_us=%.1f p99_us=%.1f wakeups=%.2f\n", run.count, run.lost,
	       rtt_percentile(run.rtt_us, 0.50), rtt_percentile(run.rtt_us, 0.99),
	       (double)run.wakeups / (double)run.count);
}

/* One round trip on fd: sends len bytes of buf, waits for as many back.
 * Returns the time taken, or a negative value when nothing came back. */
double rtt_once(int fd, char *buf, size_t len, RttRun &run)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	long before = rtt_switches(RUSAGE_SELF);
	double t0 = rtt_now_us();

	if (send(fd, buf, len, 0) != (ssize_t)len)
		rtt_fail("send");
	if (poll(&pfd, 1, LOSS_WAIT_MS) != 1)
		return -1;
	if (recv(fd, buf, len, 0) != (ssize_t)len)
		rtt_fail("recv");
	double t = rtt_now_us() - t0;
	run.wakeups += rtt_switches(RUSAGE_SELF) - before;
	return t;
}

void rtt_loop(int fd, size_t len, RttRun &run)
{
	char buf[PAYLOAD] = {};

	run.rtt_us.reserve((size_t)run.count);
	for (long i = 0; i < run.count; i++) {
		if (run.gap_us > 0)
			rtt_sleep_us(run.gap_us);
		double t = rtt_once(fd, buf, len, run);
		if (t < 0)
			run.lost++;
		else
			run.rtt_us.push_back(t);
	}
}

[[noreturn]] void rtt_pair(RttRun &run)
{
	int sv[2];
	char b;

	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
		rtt_fail("socketpair");
	pid_t pid = fork();
	if (pid < 0)
		rtt_fail("fork");
	if (pid == 0) {
		close(sv[0]);
		while (read(sv[1], &b, 1) == 1)
			if (write(sv[1], &b, 1) != 1)
				_exit(1);
		_exit(0);
	}
	close(sv[1]);
	rtt_loop(sv[0], 1, run);
	close(sv[0]);
	if (waitpid(pid, nullptr, 0) < 0)
		rtt_fail("waitpid");
	/* The echoing child sleeps only in read(), once per round trip. */
	run.wakeups += rtt_switches(RUSAGE_CHILDREN);
	rtt_print(run);
	exit(0);
}

int rtt_udp_socket(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	if (fd < 0)
		rtt_fail("socket");
	return fd;
}

struct sockaddr_in rtt_address(const char *addr, const char *port)
{
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_port = htons((uint16_t)atoi(port));
	if (addr != nullptr && inet_pton(AF_INET, addr, &sin.sin_addr) != 1) {
		fprintf(stderr, "krix_latency_rtt: not an IPv4 address: %s\n", addr);
		exit(1);
	}
	return sin;
}

[[noreturn]] void rtt_echo(const char *port)
{
	struct sockaddr_in sin = rtt_address(nullptr, port), from;
	char buf[2048];
	int fd = rtt_udp_socket();

	if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0)
		rtt_fail("bind");
	for (;;) {
		socklen_t fl = sizeof(from);
		ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
		if (n >= 0)
			sendto(fd, buf, (size_t)n, 0, (struct sockaddr *)&from, fl);
	}
}

[[noreturn]] void rtt_udp(const char *addr, const char *port, RttRun &run)
{
	struct sockaddr_in sin = rtt_address(addr, port);
	int fd = rtt_udp_socket();

	if (connect(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0)
		rtt_fail("connect");
	rtt_loop(fd, PAYLOAD, run);
	rtt_print(run);
	exit(0);
}

[[noreturn]] void rtt_usage(void)
{
	fprintf(stderr, "usage: krix_latency_rtt pair [-n COUNT] [-i USEC] [-o FILE]\n"
			"       krix_latency_rtt echo PORT\n"
			"       krix_latency_rtt udp ADDR PORT [-n COUNT] [-i USEC] [-o FILE]\n");
	exit(1);
}

} // namespace

int main(int argc, char **argv)
{
	RttRun run;
	int c;

	if (argc < 2)
		rtt_usage();
	const char *mode = argv[1];
	optind = 2;
	while ((c = getopt(argc, argv, "n:i:o:")) != -1) {
		switch (c) {
		case 'n': run.count = atol(optarg); break;
		case 'i': run.gap_us = atol(optarg); break;
		case 'o': run.out = optarg; break;
		default: rtt_usage();
		}
	}
	if (run.count < 1 || run.gap_us < 0)
		rtt_usage();
	char **args = argv + optind;
	int nargs = argc - optind;
	if (strcmp(mode, "pair") == 0 && nargs == 0)
		rtt_pair(run);
	if (strcmp(mode, "echo") == 0 && nargs == 1)
		rtt_echo(args[0]);
	if (strcmp(mode, "udp") == 0 && nargs == 2)
		rtt_udp(args[0], args[1], run);
	rtt_usage();
}
