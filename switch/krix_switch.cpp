/*
 * krix_switch.cpp: a learning Ethernet switch whose ports are plugs
 * (libkrixplug) and TAP devices. One thread, one poll loop.
 */
#include "ctl.h"
#include "fdb.h"
#include "fwd.h"
#include "krix_version.h"
#include "log.h"
#include "loop.h"
#include "mgmt.h"
#include "notify.h"
#include "plug_port.h"
#include "port.h"
#include "stream_port.h"
#include "sys.h"
#include "tap_port.h"
#include "vhost_fault.h"
#include "vhost_port.h"
#include "watch.h"
#include "../krixplug/krixplug.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int PORTS_DEFAULT = 64;
constexpr int PORTS_MAX = 4096;
constexpr double AGEING_DEFAULT_SEC = 300;
constexpr double HOLDOFF_DEFAULT_SEC = 3;
constexpr mode_t MODE_DEFAULT = 0700;
constexpr int TAPS_MAX = 64;
constexpr int VHOSTS_MAX = 64;
constexpr long WAIT_MAX_MS = 60000;
static_assert(PORTS_MAX <= FDB_PORT_MAX, "the learning table counts addresses for every port");

/* Descriptors the switch holds besides its ports: standard input, output
 * and error; the control, stream and management sockets; the connections
 * owing a hello and the management clients, one more turned away; the
 * syslog socket; and those an attach holds for a moment (the plug's end of
 * its data channel and its region, a stream port being connected). */
constexpr long FDS_FIXED = 3 + 3 + CTL_PENDING_MAX + MGMT_POLL_MAX + 1 + 3 + 4;
/* A plug holds two: its control connection and its data channel. */
constexpr long FDS_PER_PORT = 2;

constexpr long BUSY_POLL_MAX_US = 1000000;

const char *opt_dir = KRIX_DEFAULT_DIR;
const char *opt_taps[TAPS_MAX];
int opt_ntaps;
mode_t opt_mode = MODE_DEFAULT;
bool opt_mode_given;
int opt_ports = PORTS_DEFAULT;
double opt_ageing_sec = AGEING_DEFAULT_SEC;
double opt_holdoff_sec = HOLDOFF_DEFAULT_SEC;
int opt_wait_ms = FWD_WAIT_DEFAULT_MS;
int opt_fdb_size = fdb_capacity_default();
int opt_max_learned = -1; /* -1: an eighth of the table */
int opt_busy_poll_us;
bool opt_daemon;
/* vhost-user ports to open at start-up, in the order given. */
struct VhostOpt {
	const char *path;
	bool        client;
};
VhostOpt opt_vhosts[VHOSTS_MAX];
int opt_nvhosts;

volatile sig_atomic_t stop_signal;

const struct option LONG_OPTIONS[] = {
	{"sock", required_argument, nullptr, 's'},
	{"tap", required_argument, nullptr, 't'},
	{"vhost", required_argument, nullptr, 'u'},
	{"vhost-client", required_argument, nullptr, 'U'},
	{"mode", required_argument, nullptr, 'm'},
	{"ports", required_argument, nullptr, 'n'},
	{"ageing", required_argument, nullptr, 'a'},
	{"hold-off", required_argument, nullptr, 'H'},
	{"wait", required_argument, nullptr, 'w'},
	{"max-learned", required_argument, nullptr, 'L'},
	{"fdb-size", required_argument, nullptr, 'F'},
	{"daemon", no_argument, nullptr, 'd'},
	{"no-shm", no_argument, nullptr, 'S'},
	{"busy-poll", required_argument, nullptr, 'B'},
	{"verbose", no_argument, nullptr, 'v'},
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, 'V'},
	{nullptr, 0, nullptr, 0},
};

void usage(FILE *f)
{
	fprintf(f,
		"Usage: krix_switch [-dhv] [-s DIR] [-t NAME]... [-m MODE] [-n PORTS] [-a SECONDS]\n"
		"                   [-H SECONDS] [-w MS] [-L COUNT] [--fdb-size ENTRIES] [--no-shm]\n"
		"                   [--busy-poll USEC] [-u PATH]... [-U PATH]...\n"
		"  -s, --sock DIR         socket directory (default %s)\n"
		"  -t, --tap NAME         attach the TAP device NAME (may be repeated)\n"
		"  -u, --vhost PATH       a vhost-user port: listen at PATH for a front end\n"
		"                         such as QEMU (may be repeated)\n"
		"  -U, --vhost-client PATH\n"
		"                         a vhost-user port whose front end listens at PATH:\n"
		"                         connect, and again whenever it restarts (may be repeated)\n"
		"  -m, --mode MODE        permissions of the socket directory, octal (default %03o)\n"
		"  -n, --ports PORTS      number of ports (default %d, at most %d)\n"
		"  -a, --ageing SECONDS   how long an unseen address is remembered (default %g)\n"
		"  -H, --hold-off SECONDS how long an address must be silent on its port\n"
		"                         before another port may take it (default %g, 0: at once)\n"
		"  -w, --wait MS          how long a plug's frames wait for a plug that takes\n"
		"                         (almost) nothing before frames for it are dropped\n"
		"                         (default %d, 0: drop at once)\n"
		"  -L, --max-learned COUNT  the most addresses one port may have in the learning\n"
		"                         table (default an eighth of it, 0: no limit)\n"
		"      --fdb-size ENTRIES size of the learning table (default %d)\n"
		"  -d, --daemon           run in the background, logging to syslog\n"
		"      --no-shm           move every plug's frames over its socket, not shared memory\n"
		"      --busy-poll USEC   after handling frames, poll the ports without sleeping\n"
		"                         for up to USEC microseconds (default 0: off)\n"
		"  -v, --verbose          log debug messages\n"
		"  -h, --help             show this help\n"
		"      --version          show the version\n",
		KRIX_DEFAULT_DIR, (unsigned)MODE_DEFAULT, PORTS_DEFAULT, PORTS_MAX,
		AGEING_DEFAULT_SEC, HOLDOFF_DEFAULT_SEC, FWD_WAIT_DEFAULT_MS, fdb_capacity_default());
}

[[noreturn]] void bad_option(const char *what, const char *arg)
{
	log_line(LOG_ERR, "invalid %s: %s", what, arg);
	exit(1);
}

long parse_long(const char *arg, int base, long lo, long hi, const char *what)
{
	char *end;

	errno = 0;
	long v = strtol(arg, &end, base);
	if (errno != 0 || end == arg || *end != '\0' || v < lo || v > hi)
		bad_option(what, arg);
	return v;
}

/* A time in seconds, fractions allowed, from 0 to about 30 years. */
double parse_seconds(const char *arg, const char *what)
{
	char *end;
	double v = strtod(arg, &end);

	if (end == arg || *end != '\0' || !(v >= 0) || v > 1e9)
		bad_option(what, arg);
	return v;
}

void parse_options(int argc, char **argv)
{
	int c;

	while ((c = getopt_long(argc, argv, "s:t:u:U:m:n:a:H:w:L:dvh", LONG_OPTIONS, nullptr)) != -1) {
		switch (c) {
		case 's':
			opt_dir = optarg;
			break;
		case 't':
			if (opt_ntaps == TAPS_MAX)
				bad_option("number of TAP devices", optarg);
			opt_taps[opt_ntaps++] = optarg;
			break;
		case 'u':
		case 'U':
			if (opt_nvhosts == VHOSTS_MAX)
				bad_option("number of vhost-user ports", optarg);
			opt_vhosts[opt_nvhosts++] = {optarg, c == 'U'};
			break;
		case 'm':
			opt_mode = (mode_t)parse_long(optarg, 8, 0, 07777, "mode");
			opt_mode_given = true;
			break;
		case 'n':
			opt_ports = (int)parse_long(optarg, 10, 1, PORTS_MAX, "number of ports");
			break;
		case 'a':
			opt_ageing_sec = parse_seconds(optarg, "ageing time");
			break;
		case 'H':
			opt_holdoff_sec = parse_seconds(optarg, "hold-off time");
			break;
		case 'w':
			opt_wait_ms = (int)parse_long(optarg, 10, 0, WAIT_MAX_MS, "wait");
			break;
		case 'L':
			opt_max_learned = (int)parse_long(optarg, 10, 0, FDB_CAPACITY_MAX, "most addresses per port");
			break;
		case 'F':
			opt_fdb_size = (int)parse_long(optarg, 10, 1, FDB_CAPACITY_MAX, "learning table size");
			break;
		case 'd':
			opt_daemon = true;
			break;
		case 'S':
			port_use_shm(false);
			break;
		case 'B':
			opt_busy_poll_us = (int)parse_long(optarg, 10, 0, BUSY_POLL_MAX_US, "busy-poll time");
			break;
		case 'v':
			log_verbose = true;
			break;
		case 'h':
			usage(stdout);
			exit(0);
		case 'V':
			printf("krix_switch %s\n", KRIX_VERSION);
			exit(0);
		default:
			usage(stderr);
			exit(1);
		}
	}
	if (optind != argc) {
		log_line(LOG_ERR, "unexpected argument: %s", argv[optind]);
		usage(stderr);
		exit(1);
	}
	if (opt_ntaps + opt_nvhosts > opt_ports)
		bad_option("number of ports for the TAP devices", argv[0]);
}

/* The directory is removed at exit, after daemon() has moved to "/". */
const char *absolute_dir(const char *dir)
{
	static char buf[PATH_MAX];
	char cwd[PATH_MAX];

	if (dir[0] == '/')
		return dir;
	if (getcwd(cwd, sizeof(cwd)) == nullptr ||
	    (size_t)snprintf(buf, sizeof(buf), "%s/%s", cwd, dir) >= sizeof(buf)) {
		log_line(LOG_ERR, "%s: cannot make the path absolute", dir);
		exit(1);
	}
	return buf;
}

void on_signal(int sig)
{
	stop_signal = sig;
}

/* SIGINT and SIGTERM are only let through while waiting in ppoll, so a
 * stop can never slip in between the check of the flag and the wait. */
void setup_signals(sigset_t *wait_mask)
{
	struct sigaction sa = {};
	sigset_t block;

	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);
	sigemptyset(&block);
	sigaddset(&block, SIGINT);
	sigaddset(&block, SIGTERM);
	sigprocmask(SIG_BLOCK, &block, wait_mask);
	sigdelset(wait_mask, SIGINT);
	sigdelset(wait_mask, SIGTERM);
}

/* Runs once the directory is known to be free, so that a second switch
 * started by mistake takes no TAP device from the live one. */
/* The vhost-user ports of -u and -U, after the TAP devices. */
void attach_vhosts(void)
{
	for (int i = 0; i < opt_nvhosts; i++) {
		int p = vhost_port_open(opt_vhosts[i].path, opt_vhosts[i].client);
		if (p < 0) {
			log_line(LOG_ERR, "vhost-user port %s: %s", opt_vhosts[i].path, strerror(-p));
			port_detach_all();
			stream_port_unlisten();
			mgmt_close();
			ctl_close();
			exit(1);
		}
	}
}

void attach_taps(void)
{
	for (int i = 0; i < opt_ntaps; i++) {
		int p = port_attach_tap(opt_taps[i]);
		if (p < 0) {
			log_line(LOG_ERR, "tap_open(\"%s\"): %s", opt_taps[i], strerror(errno));
			stream_port_unlisten();
			mgmt_close();
			ctl_close();
			exit(1);
		}
		log_line(LOG_INFO, "port %d attached: TAP device %s", p, opt_taps[i]);
	}
}

/*
 * Makes sure that every port can be taken without running out of
 * descriptors, raising the soft limit as far as the hard one allows when
 * it is too low. A switch that ran out at run time would turn plugs away
 * with nothing but a log line to say why; refusing to start says it once,
 * to whoever started it.
 */
void fit_descriptors(int ports)
{
	struct rlimit rl;
	rlim_t need = (rlim_t)(FDS_FIXED + FDS_PER_PORT * ports);

	if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
		log_line(LOG_ERR, "getrlimit(): %s", strerror(errno));
		exit(1);
	}
	if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need)
		return;
	if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need) {
		log_line(LOG_ERR,
			 "%d ports need up to %llu open files, but the limit is %llu (at most %llu); "
			 "raise it (ulimit -n, LimitNOFILE=) or ask for fewer ports (-n)",
			 ports, (unsigned long long)need, (unsigned long long)rl.rlim_cur,
			 (unsigned long long)rl.rlim_max);
		exit(1);
	}
	unsigned long long was = rl.rlim_cur;
	rl.rlim_cur = need;
	if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
		log_line(LOG_ERR, "setrlimit(RLIMIT_NOFILE, %llu): %s", (unsigned long long)need,
			 strerror(errno));
		exit(1);
	}
	log_line(LOG_INFO, "open-file limit raised from %llu to %llu for %d ports", was,
		 (unsigned long long)need, ports);
}

/* A fresh secret per start places the addresses in the learning table, so
 * that nobody can choose addresses that crowd one bucket. */
void setup_fdb(void)
{
	uint8_t key[16];

	if (opt_max_learned < 0)
		opt_max_learned = fdb_port_limit_default(opt_fdb_size);
	fdb_setup({llround(opt_ageing_sec * 1000), llround(opt_holdoff_sec * 1000), opt_fdb_size,
		   opt_max_learned});
	if (sys_random(key, sizeof(key)) < 0) {
		log_line(LOG_ERR, "getrandom(): %s", strerror(errno));
		exit(1);
	}
	fdb_set_key(key);
}

void run(const sigset_t *wait_mask)
{
	int wait_ms = -1;

	loop_add(ctl_poll_fill, ctl_expire, CTL_POLL_MAX);
	loop_add(fwd_poll_fill, fwd_tidy, fwd_poll_max());
	loop_add(mgmt_poll_fill, mgmt_expire, MGMT_POLL_MAX);
	loop_add(watch_poll_fill, watch_tidy, WATCH_POLL_MAX);
	loop_busy_poll(opt_busy_poll_us, fwd_busy_quiet);
	while (stop_signal == 0)
		loop_pass(wait_ms, wait_mask, &wait_ms);
}

} // namespace

int main(int argc, char **argv)
{
	sigset_t wait_mask;

	parse_options(argc, argv);
	fit_descriptors(opt_ports);
	setup_fdb();
	fwd_set_wait(opt_wait_ms);
	port_init(opt_ports);
	setup_signals(&wait_mask);
	vhost_fault_init();
	ctl_open(absolute_dir(opt_dir), opt_mode, opt_mode_given);
	stream_port_listen();
	mgmt_open(absolute_dir(opt_dir),
		  {llround(opt_ageing_sec * 1000), llround(opt_holdoff_sec * 1000), opt_wait_ms,
		   opt_max_learned});
	attach_taps();
	vhost_port_init();
	attach_vhosts();
	if (opt_daemon) {
		if (daemon(0, 0) < 0) {
			log_line(LOG_ERR, "daemon(): %s", strerror(errno));
			stream_port_unlisten();
			mgmt_close();
			ctl_close();
			exit(1);
		}
		log_to_syslog();
	}
	log_line(LOG_INFO, "switching on %s with %d ports", opt_dir, opt_ports);
	notify_ready();
	run(&wait_mask);
	log_line(LOG_INFO, "stopping on signal %d", (int)stop_signal);
	notify_stopping();
	mgmt_close();
	watch_close();
	port_detach_all();
	stream_port_unlisten();
	ctl_close();
	return 0;
}
