/*
 * krix_switchctl: shows what a running krix_switch is doing and changes it,
 * through the switch's management socket <dir>/mgmt.
 *
 * Every command is one row of the table the switch serves from
 * (KRIX_MGMT_COMMANDS in mgmt_wire.h): its name, its request, how its
 * arguments are read and which record answers it. The same field list of
 * that record prints the human columns and the JSON objects, so the two can
 * never disagree on names or values. A field that the switch's records are
 * too short to hold (an older switch) is absent: "-" in the columns, left
 * out of the JSON.
 */
#include "../krixplug/krixplug.h"
#include "../switch/event_wire.h"
#include "../switch/mgmt_proto.h"
#include "../switch/mgmt_wire.h"
#include "capture_cmd.h"
#include "capture_stream.h"
#include "filter.h"
#include "json.h"
#include "krix_version.h"
#include "metrics.h"
#include "monitor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

/* A reply that takes longer than this means the switch is stuck. */
constexpr int REPLY_TIMEOUT_MS = 10000;
/* Far beyond the largest reply a switch can give (4096 ports, 16384
 * addresses), yet small enough that a broken reply cannot exhaust memory. */
constexpr size_t REPLY_MAX = 64u << 20;

/* A reply's records, each copied to the size this build knows. */
struct Records {
	const MgmtRecord    *record; /* nullptr: the command has none */
	uint32_t             count;
	size_t               filled; /* bytes of each that the switch's records held */
	std::vector<uint8_t> data;   /* count records of record->size bytes */
};

const struct option LONG_OPTIONS[] = {
	{"sock", required_argument, nullptr, 's'},
	{"json", no_argument, nullptr, 'j'},
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, 'V'},
	{nullptr, 0, nullptr, 0},
};

void usage(FILE *f)
{
	fprintf(f,
		"Usage: krix_switchctl [-hj] [-s DIR] COMMAND [ARGS]\n"
		"  -s, --sock DIR   the switch's socket directory (default %s)\n"
		"  -j, --json       print JSON instead of columns\n"
		"  -h, --help       show this help\n"
		"      --version    show the version\n"
		"Commands:\n",
		KRIX_DEFAULT_DIR);
	size_t n;
	const MgmtCommand *commands = mgmt_commands(&n);

	for (size_t i = 0; i < n; i++)
		fprintf(f, "  %s\n", commands[i].synopsis);
}

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void fail(const char *fmt, ...)
{
	char line[512];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	/* One write, so that the line arrives whole next to other output. */
	dprintf(STDERR_FILENO, "krix_switchctl: %s\n", line);
	exit(1);
}

int32_t parse_port(const char *cmd, const char *arg)
{
	char *end;

	errno = 0;
	long v = strtol(arg, &end, 10);
	if (errno != 0 || end == arg || *end != '\0' || v < 1 || v > INT32_MAX)
		fail("%s: invalid port: %s", cmd, arg);
	return (int32_t)v;
}

/* The switch may run anywhere (in / once in the background), so a path is
 * sent whole: a relative one is taken from here. */
std::string absolute_path(const char *name, const char *path)
{
	char cwd[PATH_MAX];

	if (*path == '\0')
		fail("%s: invalid path: \"\"", name);
	if (path[0] == '/')
		return path;
	if (getcwd(cwd, sizeof(cwd)) == nullptr)
		fail("%s: getcwd: %s", name, strerror(errno));
	return std::string(cwd) + "/" + path;
}

/* A command's arguments: a port (0: none) and up to two words of text. */
struct Args {
	int32_t     port = 0;
	std::string word[2];
};

/* Reads the path argv[i] into a->word[w]. */
void path_arg(const MgmtCommand &c, char **argv, int i, Args *a, int w)
{
	a->word[w] = absolute_path(c.name, argv[i]);
	if (a->word[0].size() + (w ? 1 + a->word[1].size() : 0) > KRIX_MGMT_ARG_MAX)
		fail("%s: path too long: \"%s\"", c.name, a->word[w].c_str());
}

/* A MAC address argument, checked here so that the error can say what is
 * wrong with it; written the way the switch reads it. */
std::string mac_arg(const MgmtCommand &c, const char *arg)
{
	static const uint8_t ZERO[6] = {};
	uint8_t mac[6];
	char text[18];

	if (!mgmt_parse_mac(arg, mac))
		fail("%s: invalid MAC address: %s (six hex pairs: 52:54:00:12:34:56)", c.name, arg);
	snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
		 mac[4], mac[5]);
	if (c.args == ARGS_MAC_PORT && (mac[0] & 1))
		fail("%s: %s is a group address; only a unicast address stays on one port", c.name, text);
	if (c.args == ARGS_MAC_PORT && memcmp(mac, ZERO, sizeof(ZERO)) == 0)
		fail("%s: %s is the all-zero address, which no frame comes from", c.name, text);
	return text;
}

/* Reads a command's arguments (argv[0] is the command). */
Args parse_args(const MgmtCommand &c, int argc, char **argv)
{
	Args a;
	int i = 1;

	switch (c.args) {
	case ARGS_NONE:
		break;
	case ARGS_NAME:
		if (argc < 2)
			fail("%s: a name is missing (usage: %s)", c.name, c.synopsis);
		a.word[0] = argv[i++];
		if (a.word[0].empty() || a.word[0].size() > KRIX_MGMT_ARG_MAX)
			fail("%s: invalid name: \"%s\"", c.name, a.word[0].c_str());
		break;
	case ARGS_PATH:
	case ARGS_PATH_PEER:
		if (argc < 2)
			fail("%s: a path is missing (usage: %s)", c.name, c.synopsis);
		path_arg(c, argv, i++, &a, 0);
		if (c.args == ARGS_PATH_PEER && argc >= 3)
			path_arg(c, argv, i++, &a, 1);
		break;
	case ARGS_COUNT:
		if (argc < 2)
			fail("%s: a count is missing (usage: %s)", c.name, c.synopsis);
		a.word[0] = argv[i++];
		if (a.word[0].empty() || a.word[0].size() > 9 ||
		    a.word[0].find_first_not_of("0123456789") != std::string::npos)
			fail("%s: invalid count: %s", c.name, a.word[0].c_str());
		break;
	case ARGS_CLIENT_PATH:
		if (argc >= 2 && strcmp(argv[1], "--client") == 0) {
			a.word[1] = "client";
			i = 2;
		}
		if (argc <= i)
			fail("%s: a path is missing (usage: %s)", c.name, c.synopsis);
		path_arg(c, argv, i++, &a, 0);
		if (a.word[0].size() + 1 + a.word[1].size() > KRIX_MGMT_ARG_MAX)
			fail("%s: path too long: \"%s\"", c.name, a.word[0].c_str());
		break;
	case ARGS_PORT:
		if (argc < 2)
			fail("%s: a port is missing (usage: %s)", c.name, c.synopsis);
		a.port = parse_port(c.name, argv[i++]);
		break;
	case ARGS_OPT_PORT:
		if (argc >= 2)
			a.port = parse_port(c.name, argv[i++]);
		break;
	case ARGS_PORT_OPTION:
		if (argc >= 2 && strcmp(argv[1], "-p") == 0) {
			if (argc < 3)
				fail("%s: -p needs a port (usage: %s)", c.name, c.synopsis);
			a.port = parse_port(c.name, argv[2]);
			i = 3;
		}
		break;
	case ARGS_FLUSH:
		if (argc >= 2 && strcmp(argv[1], "--static") == 0) {
			a.word[0] = "static";
			i++;
		}
		if (i < argc)
			a.port = parse_port(c.name, argv[i++]);
		break;
	case ARGS_MAC:
	case ARGS_MAC_PORT:
		if (argc < 2)
			fail("%s: an address is missing (usage: %s)", c.name, c.synopsis);
		a.word[0] = mac_arg(c, argv[i++]);
		if (c.args == ARGS_MAC)
			break;
		if (argc < 3)
			fail("%s: a port is missing (usage: %s)", c.name, c.synopsis);
		a.port = parse_port(c.name, argv[i++]);
		break;
	case ARGS_CAPTURE:
		/* run_capture reads its own arguments. */
		break;
	}
	if (i < argc)
		fail("%s: unexpected argument \"%s\" (usage: %s)", c.name, argv[i], c.synopsis);
	return a;
}

int connect_switch(const char *dir)
{
	struct sockaddr_un sa = {};

	sa.sun_family = AF_UNIX;
	if ((size_t)snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/%s", dir, KRIX_MGMT_NAME) >=
	    sizeof(sa.sun_path))
		fail("%s: path too long", dir);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		fail("socket(): %s", strerror(errno));
	if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0)
		return fd;
	switch (errno) {
	case ENOENT:
	case ENOTDIR:
	case ECONNREFUSED:
		fail("no switch at %s", dir);
	case EACCES:
	case EPERM:
		fail("%s: permission denied", sa.sun_path);
	default:
		fail("%s: %s", sa.sun_path, strerror(errno));
	}
}

void send_all(int fd, const uint8_t *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		/* A switch that turns a client away answers at once and closes;
		 * its answer is still there to be read. */
		if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
			return;
		if (n < 0)
			fail("sending the request: %s", strerror(errno));
		buf += n;
		len -= (size_t)n;
	}
}

/* Reads exactly len bytes; false when the switch closed the connection first. */
bool recv_all(int fd, void *buf, size_t len)
{
	auto *p = static_cast<uint8_t *>(buf);

	while (len > 0) {
		struct pollfd pfd = {fd, POLLIN, 0};
		int r = poll(&pfd, 1, REPLY_TIMEOUT_MS);
		if (r < 0 && errno == EINTR)
			continue;
		if (r == 0)
			fail("no reply from the switch within %d s", REPLY_TIMEOUT_MS / 1000);
		ssize_t n = recv(fd, p, len, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == ECONNRESET)
			return false;
		if (n < 0)
			fail("reading the reply: %s", strerror(errno));
		if (n == 0)
			return false;
		p += n;
		len -= (size_t)n;
	}
	return true;
}

/* Says what a refusal means, in the words of the command that got it. */
[[noreturn]] void refused(const MgmtCommand &c, const KrixMgmtReplyHeader &h, int32_t port,
			  const char *arg)
{
	int e = h.error;

	if (h.command == 0 && e == EBUSY)
		fail("the switch is busy: too many management clients at once");
	if (c.command == KRIX_MGMT_FDB_DEL && e == ENOENT)
		fail("%s: %s: no such address", c.name, arg);
	if (c.command == KRIX_MGMT_FDB_ADD && e == ENOSPC)
		fail("%s: %s: the learning table has no room for it (its bucket holds static addresses only)",
		     c.name, arg);
	if ((c.command == KRIX_MGMT_CAPTURE || c.command == KRIX_MGMT_MONITOR) && e == EBUSY)
		fail("%s: the switch runs as many captures and monitors as it takes", c.name);
	if (e == ENXIO)
		fail("%s: no such port: %d", c.name, port);
	if (e == ENOSPC)
		fail("%s: no free port", c.name);
	if (arg != nullptr && e == EBUSY)
		fail("%s: %s: device busy", c.name, arg);
	if (arg != nullptr && e == ELOOP)
		fail("%s: %s: a socket of this switch itself; the port would be a loop", c.name, arg);
	if (arg != nullptr)
		fail("%s: %s: %s", c.name, arg, strerror(e));
	fail("%s: %s", c.name, strerror(e));
}

/* Reads the reply header to a request of c; ends the program when the
 * switch refused the request or the header cannot be read. */
KrixMgmtReplyHeader reply_header(int fd, const MgmtCommand &c, int32_t port, const char *arg)
{
	KrixMgmtReplyHeader h;

	if (!recv_all(fd, &h, sizeof(h)))
		fail("the switch closed the connection without a reply");
	int check = mgmt_check_reply(h, c.command);
	if (check == -EPROTONOSUPPORT)
		fail("the switch speaks management version %u, krix_switchctl version %u",
		     (unsigned)h.version, (unsigned)KRIX_MGMT_VERSION);
	if (check < 0)
		fail("the switch's reply cannot be read");
	if (h.error != 0)
		refused(c, h, port, arg);
	return h;
}

/* Sends the request and returns the reply's records. */
Records request(int fd, const MgmtCommand &c, const Args &a)
{
	int32_t port = a.port;
	const char *arg = a.word[0].empty() ? nullptr : a.word[0].c_str();
	uint8_t req[KRIX_MGMT_REQUEST_MAX];
	KrixMgmtReplyHeader h;
	Records r = {mgmt_record(c.reply), 0, 0, {}};

	send_all(fd, req, mgmt_encode_request(c.command, port, arg, a.word[1].c_str(), req));
	h = reply_header(fd, c, port, arg);
	if (r.record == nullptr)
		return r;
	if (h.count > REPLY_MAX / std::max(h.record_size, r.record->size))
		fail("the switch's reply is too long");
	std::vector<uint8_t> wire((size_t)h.count * h.record_size);
	if (!recv_all(fd, wire.data(), wire.size()))
		fail("the switch closed the connection in the middle of its reply");
	r.data.resize((size_t)h.count * r.record->size);
	for (uint32_t i = 0; i < h.count; i++)
		r.filled = mgmt_record_read(wire.data() + (size_t)i * h.record_size, h.record_size,
					    r.data.data() + (size_t)i * r.record->size, r.record->size);
	r.count = h.count;
	return r;
}

/* Text from the switch, kept to printable ASCII: it came from any local
 * user that attached a plug. */
std::string text_of(const uint8_t *p, size_t size)
{
	std::string s;

	for (size_t i = 0; i < size && p[i] != '\0'; i++)
		s += (p[i] >= 0x20 && p[i] < 0x7f) ? (char)p[i] : '?';
	return s;
}

/* A field's value as text; with json, as a JSON value. */
std::string cell(const MgmtField &f, const uint8_t *rec, bool json)
{
	const uint8_t *p = rec + f.offset;
	char buf[64];
	int32_t i32;
	uint32_t u32;
	uint64_t u64;

	switch (f.type) {
	case MGMT_I32:
		memcpy(&i32, p, sizeof(i32));
		snprintf(buf, sizeof(buf), "%d", (int)i32);
		break;
	case MGMT_U32:
		memcpy(&u32, p, sizeof(u32));
		snprintf(buf, sizeof(buf), "%u", (unsigned)u32);
		break;
	case MGMT_U64:
		memcpy(&u64, p, sizeof(u64));
		snprintf(buf, sizeof(buf), "%llu", (unsigned long long)u64);
		break;
	case MGMT_SEC:
		/* Milliseconds on the wire: exact in JSON, tenths for people. */
		memcpy(&u64, p, sizeof(u64));
		if (json)
			snprintf(buf, sizeof(buf), "%llu.%03u", (unsigned long long)(u64 / 1000),
				 (unsigned)(u64 % 1000));
		else
			snprintf(buf, sizeof(buf), "%.1f", (double)u64 / 1000);
		break;
	case MGMT_MAC:
		snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3],
			 p[4], p[5]);
		return json ? json_quote(buf) : buf;
	case MGMT_TEXT:
		return json ? json_quote(text_of(p, f.size)) : text_of(p, f.size);
	case MGMT_BOOL:
		return *p ? (json ? "true" : "yes") : (json ? "false" : "no");
	}
	return buf;
}

bool is_text(const MgmtField &f)
{
	return f.type == MGMT_TEXT || f.type == MGMT_MAC;
}

/* Record i of r. */
const uint8_t *record_at(const Records &r, uint32_t i)
{
	return r.data.data() + (size_t)i * r.record->size;
}

void print_json_object(const Records &r, uint32_t i)
{
	const MgmtRecord &m = *r.record;
	const char *sep = "";

	fputc('{', stdout);
	for (size_t f = 0; f < m.nfields; f++) {
		if (!mgmt_field_present(m.fields[f], r.filled))
			continue;
		printf("%s\"%s\": %s", sep, m.fields[f].name, cell(m.fields[f], record_at(r, i), true).c_str());
		sep = ", ";
	}
	fputc('}', stdout);
}

void print_json(const Records &r)
{
	if (r.record->key == nullptr) {
		if (r.count >= 1)
			print_json_object(r, 0);
		fputc('\n', stdout);
		return;
	}
	printf("{\"%s\": [", r.record->key);
	for (uint32_t i = 0; i < r.count; i++) {
		fputs(i ? ",\n  " : "\n  ", stdout);
		print_json_object(r, i);
	}
	fputs(r.count ? "\n]}\n" : "]}\n", stdout);
}

/* Field f of record i as people read it; "-" when the switch has no such field. */
std::string human_cell(const Records &r, size_t f, uint32_t i)
{
	const MgmtField &field = r.record->fields[f];

	return mgmt_field_present(field, r.filled) ? cell(field, record_at(r, i), false) : "-";
}

/* Aligned columns with a header line: numbers to the right, text to the left. */
void print_table(const Records &r)
{
	const MgmtRecord &m = *r.record;
	std::vector<std::vector<std::string>> rows(r.count + 1);
	std::vector<size_t> width(m.nfields);

	for (size_t f = 0; f < m.nfields; f++)
		rows[0].push_back(m.fields[f].name);
	for (uint32_t i = 0; i < r.count; i++)
		for (size_t f = 0; f < m.nfields; f++)
			rows[i + 1].push_back(human_cell(r, f, i));
	for (const auto &row : rows)
		for (size_t f = 0; f < m.nfields; f++)
			width[f] = std::max(width[f], row[f].size());
	for (const auto &row : rows) {
		std::string line;
		for (size_t f = 0; f < m.nfields; f++) {
			size_t pad = width[f] - row[f].size();
			bool last = f + 1 == m.nfields;
			if (f > 0)
				line += "  ";
			if (!is_text(m.fields[f]))
				line.append(pad, ' ');
			line += row[f];
			if (is_text(m.fields[f]) && !last)
				line.append(pad, ' ');
		}
		puts(line.c_str());
	}
}

void print_keys(const Records &r)
{
	const MgmtRecord &m = *r.record;
	size_t width = 0;

	if (r.count < 1)
		return;
	for (size_t f = 0; f < m.nfields; f++)
		width = std::max(width, strlen(m.fields[f].name));
	for (size_t f = 0; f < m.nfields; f++)
		printf("%-*s  %s\n", (int)width, m.fields[f].name, human_cell(r, f, 0).c_str());
}

/* Addresses in the order people look for them: by port, then address. */
void sort_fdb(Records *r)
{
	std::vector<KrixMgmtFdb> v(r->count);

	if (r->count == 0)
		return;
	memcpy(v.data(), r->data.data(), (size_t)r->count * sizeof(KrixMgmtFdb));
	std::sort(v.begin(), v.end(), [](const KrixMgmtFdb &a, const KrixMgmtFdb &b) {
		if (a.port != b.port)
			return a.port < b.port;
		return memcmp(a.mac, b.mac, sizeof(a.mac)) < 0;
	});
	memcpy(r->data.data(), v.data(), (size_t)r->count * sizeof(KrixMgmtFdb));
}


/* Set by Ctrl-C (and a polite kill): a capture then ends with its totals. */
volatile sig_atomic_t stop_requested;

void on_stop(int)
{
	stop_requested = 1;
}

/* Catches SIGINT and SIGTERM without restarting what they interrupt, so
 * that a write stuck on a reader that stopped reading returns; ignores
 * SIGPIPE, so that a reader that went away is an error of write(). */
void catch_stop(void)
{
	struct sigaction sa = {};

	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);
}

const char *direction_text(uint8_t dir)
{
	return dir == KRIX_CAPTURE_IN ? "in" : dir == KRIX_CAPTURE_OUT ? "out" : "in and out";
}

/* capture: the frames of a port as a pcap stream (capture_cmd.h). */
int run_capture(const char *dir, const MgmtCommand &c, int argc, char **argv)
{
	CaptureArgs a;
	std::string err;
	std::vector<BpfInsn> prog;
	/* 32 KiB: too large for the stack of main. */
	static CaptureSetup setup;
	static uint8_t req[KRIX_MGMT_REQUEST_MAX];

	if (!capture_parse_args(argc, argv, &a, &err))
		fail("capture: %s (usage: %s)", err.c_str(), c.synopsis);
	if (!filter_compile(a.filter.c_str(), a.snaplen, &prog, &err))
		fail("capture: filter: %s", err.c_str());
	int out = capture_open_output(a.out, &err);
	if (out < 0)
		fail("capture: %s", err.c_str());
	setup.port = a.port;
	setup.dir = a.dir;
	setup.snaplen = a.snaplen;
	setup.ninsns = prog.size();
	memcpy(setup.prog, prog.data(), prog.size() * sizeof(BpfInsn));
	int fd = connect_switch(dir);
	send_all(fd, req, mgmt_encode_capture(setup, req));
	reply_header(fd, c, a.port, nullptr);
	catch_stop();
	/* Said once the switch has taken the capture, as tcpdump does, so a
	 * script knows when frames start to count. */
	char where[32] = "all ports";
	if (a.port != 0)
		snprintf(where, sizeof(where), "port %d", (int)a.port);
	dprintf(STDERR_FILENO, "capturing on %s (%s), snap length %u\n", where, direction_text(a.dir),
		(unsigned)a.snaplen);
	CaptureResult res;
	int rc = capture_stream_run(fd, out, {a.snaplen, a.nano, a.count}, &stop_requested, &res);
	close(fd);
	dprintf(STDERR_FILENO, "%llu frames captured, %llu dropped by the switch\n",
		(unsigned long long)res.written, (unsigned long long)res.dropped);
	if (rc < 0)
		fail("capture: the switch ended the capture without its totals");
	if (res.error == ENXIO)
		fail("capture: port %d was detached", (int)a.port);
	if (res.error != 0)
		fail("capture: the switch ended it: %s", strerror(res.error));
	if (out != STDOUT_FILENO && close(out) < 0)
		fail("capture: %s: %s", a.out, strerror(errno));
	return 0;
}

/* monitor: one line per event until the switch or the reader goes. */
int run_monitor(const char *dir, const MgmtCommand &c, int argc, char **argv, bool json)
{
	static const char *names[KRIX_PORT_COUNTER_COUNT];
	uint8_t req[KRIX_MGMT_REQUEST_MAX];
	std::vector<uint8_t> in;
	uint8_t buf[16384];

	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-j") != 0)
			fail("%s: unexpected argument \"%s\" (usage: %s)", c.name, argv[i], c.synopsis);
		json = true;
	}
	for (size_t i = 0; i < KRIX_PORT_COUNTER_COUNT; i++)
		names[i] = PORT_COUNTER_INFO[i].name;
	int fd = connect_switch(dir);
	send_all(fd, req, mgmt_encode_request(c.command, 0, nullptr, nullptr, req));
	reply_header(fd, c, 0, nullptr);
	/* Each line as it happens, whatever standard output is. */
	setvbuf(stdout, nullptr, _IOLBF, 0);
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			fail("monitor: the switch went away");
		in.insert(in.end(), buf, buf + n);
		size_t off = 0;
		while (in.size() - off >= sizeof(uint32_t)) {
			uint32_t size;
			memcpy(&size, in.data() + off, sizeof(size));
			if (size < offsetof(KrixEvent, count) || size > KRIX_MGMT_RECORD_MAX)
				fail("monitor: the switch's events cannot be read");
			if (in.size() - off < size)
				break;
			/* A shorter event (an older switch) leaves the fields it
			 * lacks at zero; a longer one's new fields are skipped. */
			KrixEvent e = {};
			memcpy(&e, in.data() + off, std::min<size_t>(size, sizeof(e)));
			off += size;
			if (printf("%s\n", monitor_line(e, names, KRIX_PORT_COUNTER_COUNT, json).c_str()) < 0)
				return 1;
		}
		in.erase(in.begin(), in.begin() + (long)off);
	}
}

/* metrics: the switch's state and every port's counters, in the text
 * format Prometheus reads, one connection, two requests. */
int run_metrics(const char *dir, const MgmtCommand &c)
{
	int fd = connect_switch(dir);
	Records show = request(fd, *mgmt_command(KRIX_MGMT_SHOW), Args{});
	Records ports = request(fd, c, Args{});
	close(fd);
	if (show.count < 1)
		fail("the switch's reply cannot be read");
	KrixMgmtShow sh;
	memcpy(&sh, show.data.data(), sizeof(sh));
	std::vector<KrixMgmtPort> pv(ports.count);
	if (ports.count > 0)
		memcpy(pv.data(), ports.data.data(), ports.count * sizeof(KrixMgmtPort));
	fputs(metrics_text(sh, pv.data(), pv.size(), ports.filled).c_str(), stdout);
	return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	const char *dir = KRIX_DEFAULT_DIR;
	bool json = false;
	int opt;

	/* "+": options end at the command, whose own arguments follow it. */
	while ((opt = getopt_long(argc, argv, "+s:jh", LONG_OPTIONS, nullptr)) != -1) {
		switch (opt) {
		case 's':
			dir = optarg;
			break;
		case 'j':
			json = true;
			break;
		case 'h':
			usage(stdout);
			return 0;
		case 'V':
			printf("krix_switchctl %s\n", KRIX_VERSION);
			return 0;
		default:
			usage(stderr);
			return 1;
		}
	}
	if (optind == argc) {
		usage(stderr);
		return 1;
	}
	const MgmtCommand *c = mgmt_command_named(argv[optind]);
	if (c == nullptr)
		fail("unknown command \"%s\" (krix_switchctl -h lists them)", argv[optind]);
	if (c->reply == REPLY_CAPTURE)
		return run_capture(dir, *c, argc - optind, argv + optind);
	if (c->reply == REPLY_EVENTS)
		return run_monitor(dir, *c, argc - optind, argv + optind, json);
	if (c->command == KRIX_MGMT_METRICS) {
		parse_args(*c, argc - optind, argv + optind);
		return run_metrics(dir, *c);
	}
	Args a = parse_args(*c, argc - optind, argv + optind);
	int fd = connect_switch(dir);
	Records r = request(fd, *c, a);
	close(fd);
	if (r.record == nullptr)
		return 0;
	if (c->reply == REPLY_FDB)
		sort_fdb(&r);
	if (json)
		print_json(r);
	else if (r.record->key == nullptr)
		print_keys(r);
	else
		print_table(r);
	return fflush(stdout) == 0 ? 0 : 1;
}
