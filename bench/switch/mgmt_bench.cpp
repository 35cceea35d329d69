/*
 * mgmt_bench.cpp: what a management client costs the switch's forwarding.
 * One sender plug sends 64-byte frames flat out to one receiver plug through
 * a real krix_switch, in rounds that take turns: without management traffic,
 * then with a client that asks for `ports` in a loop, as krix_switchctl does
 * (one connection per request). Each round prints the frames per second
 * delivered; the end prints the medians and their ratio, and what the
 * switch's CPU time per request, measured with the client alone, comes to
 * at the request rate of the rounds. Unix sockets only; the plugs use the
 * channel the switch offers them (shared memory), or with -S the sockets.
 *
 * Usage: krix_switch_mgmt_bench [-x] [-S] [-t SECONDS] [-r ROUNDS] [-i INTERVAL_MS] [-p PLUGS]
 *   -x  the client runs krix_switchctl ports for each request, as a shell
 *       loop would, rather than asking itself
 *   -i  the client's pause between requests (0: back to back, the default)
 *   -p  idle plugs attached besides the two, so that `ports` has rows to list
 *   -S  the switch runs with --no-shm: every frame then costs it system
 *       calls, as a management request does
 */
#include "bench_common.h"
#include "krixplug.h"
#include "mgmt_proto.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t FRAME = 64;

/* The time a process has run, in seconds, from the scheduler's own
 * nanosecond count: clock ticks are too coarse for a few hundred requests. */
double cpu_sec(pid_t pid)
{
	char path[64];
	unsigned long long ns = 0;
	snprintf(path, sizeof(path), "/proc/%d/schedstat", (int)pid);
	FILE *f = fopen(path, "r");
	if (f == nullptr || fscanf(f, "%llu", &ns) != 1)
		abort();
	fclose(f);
	return (double)ns / 1e9;
}

bool opt_no_shm;

pid_t start_switch(const std::string &dir)
{
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDERR_FILENO);
		std::string bin = std::string(KRIX_BUILD_DIR) + "/krix_switch";
		execl(bin.c_str(), bin.c_str(), "-s", dir.c_str(), opt_no_shm ? "--no-shm" : (char *)nullptr,
		      (char *)nullptr);
		_exit(127);
	}
	return pid;
}

KRIXCONN *open_plug(const std::string &dir, const char *descr)
{
	SwitchOpenArgs args = {0, nullptr, 0700};
	for (int i = 0; i < 300; i++) {
		KRIXCONN *c = krix_open_real(dir.c_str(), descr, 1, &args);
		if (c != nullptr)
			return c;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	fprintf(stderr, "krix_switch_mgmt_bench: no switch at %s: %s\n", dir.c_str(),
		strerror(errno));
	exit(1);
}

/* One `ports` request on a connection of its own; false on any failure. */
bool ask_ports(const struct sockaddr_un &sa, std::vector<uint8_t> *buf)
{
	uint8_t req[KRIX_MGMT_REQUEST_MAX];
	size_t len = mgmt_encode_request(KRIX_MGMT_PORTS, 0, nullptr, nullptr, req);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	bool ok = fd >= 0 && connect(fd, (const struct sockaddr *)&sa, sizeof(sa)) == 0 &&
		  send(fd, req, len, MSG_NOSIGNAL) == (ssize_t)len;
	KrixMgmtReplyHeader h;
	ok = ok && recv(fd, &h, sizeof(h), MSG_WAITALL) == (ssize_t)sizeof(h) &&
	     mgmt_check_reply(h, KRIX_MGMT_PORTS) == 0 && h.error == 0;
	size_t body = ok ? (size_t)h.count * h.record_size : 0;
	buf->resize(std::max(body, (size_t)1));
	ok = ok && (body == 0 || recv(fd, buf->data(), body, MSG_WAITALL) == (ssize_t)body);
	if (fd >= 0)
		close(fd);
	return ok;
}

bool opt_exec;

/* One run of build/krix_switchctl -s dir ports, its output thrown away. */
bool run_switchctl(const std::string &dir)
{
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		std::string bin = std::string(KRIX_BUILD_DIR) + "/krix_switchctl";
		execl(bin.c_str(), bin.c_str(), "-s", dir.c_str(), "ports", (char *)nullptr);
		_exit(127);
	}
	int status = 0;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

/* The management client: asks until secs have passed; writes its count. */
[[noreturn]] void client(const std::string &dir, double secs, int interval_ms, int fd)
{
	struct sockaddr_un sa = {};
	std::vector<uint8_t> buf;
	unsigned long long n = 0, failed = 0;

	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/%s", dir.c_str(), KRIX_MGMT_NAME);
	for (double end = now_sec() + secs; now_sec() < end;) {
		if (opt_exec ? run_switchctl(dir) : ask_ports(sa, &buf))
			n++;
		else
			failed++;
		if (interval_ms > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
	}
	unsigned long long out[2] = {n, failed};
	if (write(fd, out, sizeof(out)) != sizeof(out))
		_exit(1);
	_exit(0);
}

/* The sender: blocking sends of 64-byte frames until secs have passed. */
[[noreturn]] void sender(KRIXCONN *s, double secs)
{
	std::vector<uint8_t> f(FRAME, 0xa5);
	memcpy(f.data(), MAC_R, 6);
	memcpy(f.data() + 6, MAC_S, 6);
	for (double end = now_sec() + secs; now_sec() < end;)
		for (int i = 0; i < 256; i++)
			krix_send(s, f.data(), f.size(), 0);
	_exit(0);
}

/* The switch's CPU time per request, with the client alone: a figure that a
 * loaded machine disturbs far less than a rate. */
double cpu_per_request(const std::string &dir, pid_t sw, double secs, double *rate)
{
	int pfd[2];
	unsigned long long out[2] = {0, 0};

	if (pipe(pfd) < 0)
		exit(1);
	double cpu0 = cpu_sec(sw);
	pid_t cl = fork();
	if (cl == 0)
		client(dir, secs, 0, pfd[1]);
	if (read(pfd[0], out, sizeof(out)) != sizeof(out))
		exit(1);
	waitpid(cl, nullptr, 0);
	close(pfd[0]);
	close(pfd[1]);
	*rate = out[0] / secs;
	return out[0] ? (cpu_sec(sw) - cpu0) / (double)out[0] : 0;
}

struct Round {
	double fps;
	double requests; /* per second; 0 without the client */
};

Round run_round(const std::string &dir, KRIXCONN *s, KRIXCONN *r, double secs, bool with_client,
	    int interval_ms)
{
	std::vector<uint8_t> buf(2048);
	int pfd[2];
	pid_t cl = -1;

	if (pipe(pfd) < 0)
		exit(1);
	double t0 = now_sec();
	pid_t tx = fork();
	if (tx == 0)
		sender(s, secs);
	if (with_client && (cl = fork()) == 0)
		client(dir, secs, interval_ms, pfd[1]);
	unsigned long long got = 0;
	struct pollfd p = {krix_datafd(r), POLLIN, 0};
	bool sent_all = false;
	/* Frames are taken until the sender has ended and 200 ms pass without
	 * one. A pause while the sender still runs (a busy machine) must not
	 * end the count: the sender would wait for room for ever. */
	for (;;) {
		bool woken = poll(&p, 1, 200) == 1;
		while (krix_recv(r, buf.data(), buf.size(), MSG_DONTWAIT) > 0)
			got++;
		if (woken)
			continue;
		if (!sent_all)
			sent_all = waitpid(tx, nullptr, WNOHANG) == tx;
		if (sent_all)
			break;
	}
	/* The last 200 ms waited for stragglers and are not counted as time. */
	double t = now_sec() - t0 - 0.2;
	Round res = {got / t, 0};
	if (cl > 0) {
		unsigned long long out[2] = {0, 0};
		if (read(pfd[0], out, sizeof(out)) != sizeof(out))
			exit(1);
		waitpid(cl, nullptr, 0);
		if (out[1] > 0)
			fprintf(stderr, "krix_switch_mgmt_bench: %llu requests failed\n", out[1]);
		res.requests = out[0] / secs;
	}
	close(pfd[0]);
	close(pfd[1]);
	return res;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
	double secs = 2;
	int rounds = 5, interval_ms = 0, extra = 8, c;

	while ((c = getopt(argc, argv, "xSt:r:i:p:")) != -1) {
		switch (c) {
		case 'x': opt_exec = true; break;
		case 'S': opt_no_shm = true; break;
		case 't': secs = atof(optarg); break;
		case 'r': rounds = atoi(optarg); break;
		case 'i': interval_ms = atoi(optarg); break;
		case 'p': extra = atoi(optarg); break;
		default:
			fprintf(stderr, "usage: krix_switch_mgmt_bench [-x] [-S] [-t SECONDS] [-r ROUNDS] "
					"[-i INTERVAL_MS] [-p PLUGS]\n");
			return 1;
		}
	}
	signal(SIGPIPE, SIG_IGN);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	char tmpl[] = "/tmp/krix_mgmt_bench.XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		return 1;
	std::string dir = std::string(tmpl) + "/sw";
	pid_t sw = start_switch(dir);
	KRIXCONN *s = open_plug(dir, "bench sender"), *r = open_plug(dir, "bench receiver");
	std::vector<KRIXCONN *> idle;
	for (int i = 0; i < extra; i++)
		idle.push_back(open_plug(dir, "bench idle"));
	/* The receiver speaks first, so that the run measures unicast
	 * forwarding rather than flooding to the idle plugs. */
	std::vector<uint8_t> hello(64, 0), buf(2048);
	memset(hello.data(), 0xff, 6);
	memcpy(hello.data() + 6, MAC_R, 6);
	krix_send(r, hello.data(), hello.size(), 0);
	struct pollfd ps = {krix_datafd(s), POLLIN, 0};
	if (poll(&ps, 1, 1000) == 1)
		krix_recv(s, buf.data(), buf.size(), MSG_DONTWAIT);

	printf("krix_switch pid %d, %d rounds of %.1f s each way, %zu-byte frames, %zu ports "
	       "in use, client %s, pause %d ms, %ld CPUs\n",
	       (int)sw, rounds, secs, FRAME, idle.size() + 2,
	       opt_exec ? "krix_switchctl ports" : "in process", interval_ms,
	       sysconf(_SC_NPROCESSORS_ONLN));
	double alone_rate;
	double per_req = cpu_per_request(dir, sw, secs, &alone_rate);
	printf("client alone: %.0f ports requests/s, switch CPU %.1f us per request\n", alone_rate,
	       per_req * 1e6);
	std::vector<double> base, loaded, reqs;
	for (int i = 0; i < rounds; i++) {
		Round a = run_round(dir, s, r, secs, false, interval_ms);
		Round b = run_round(dir, s, r, secs, true, interval_ms);
		base.push_back(a.fps);
		loaded.push_back(b.fps);
		reqs.push_back(b.requests);
		printf("round %d: without %10.0f frames/s, with %10.0f frames/s (%6.0f ports/s)\n",
		       i + 1, a.fps, b.fps, b.requests);
	}
	double mb = median(base), ml = median(loaded);
	printf("median: without %.0f frames/s, with %.0f frames/s, %.0f ports requests/s; "
	       "cost %.1f %%\n",
	       mb, ml, median(reqs), mb > 0 ? 100 * (mb - ml) / mb : 0.0);
	printf("switch CPU taken from forwarding at that request rate: %.2f %% of its time\n",
	       100 * per_req * median(reqs));
	for (KRIXCONN *c2 : idle)
		krix_close(c2);
	krix_close(s);
	krix_close(r);
	kill(sw, SIGTERM);
	waitpid(sw, nullptr, 0);
	rmdir(tmpl);
	return 0;
}
