/*
 * krix_switchctl: shows what a running krix_switch is doing and changes it,
 * through the switch's management socket <dir>/mgmt.
 *
 * Every command is one row of COMMANDS: its name, its request, how its
 * arguments are read and which fields its reply records hold. The same
 * field list prints the human columns and the JSON objects, so the two can
 * never disagree on names or values.
 */
#include "../krixplug/krixplug.h"
#include "../switch/mgmt_proto.h"
#include "../switch/mgmt_wire.h"
#include "krix_version.h"

#include <algorithm>
#include <cerrno>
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

enum FieldType { F_I32, F_U32, F_U64, F_SEC, F_MS, F_TEXT, F_MAC };

/* One field of a reply record: its name in both outputs and where it is. */
struct Field {
	const char *name;
	FieldType   type;
	size_t      offset;
	size_t      size;
};

#define FIELD(T, member, name, type) {name, type, offsetof(T, member), sizeof(T::member)}

const Field SHOW_FIELDS[] = {
	FIELD(KrixMgmtShow, dir, "dir", F_TEXT),
	FIELD(KrixMgmtShow, pid, "pid", F_I32),
	FIELD(KrixMgmtShow, uptime_ms, "uptime", F_SEC),
	FIELD(KrixMgmtShow, ports_used, "ports_used", F_U32),
	FIELD(KrixMgmtShow, ports_total, "ports_total", F_U32),
	FIELD(KrixMgmtShow, fdb_entries, "fdb_entries", F_U32),
	FIELD(KrixMgmtShow, fdb_capacity, "fdb_capacity", F_U32),
	FIELD(KrixMgmtShow, ageing_ms, "ageing", F_SEC),
	FIELD(KrixMgmtShow, hold_off_ms, "hold_off", F_SEC),
	FIELD(KrixMgmtShow, wait_ms, "wait_ms", F_MS),
};

const Field PORT_FIELDS[] = {
	FIELD(KrixMgmtPort, port, "port", F_I32),
	FIELD(KrixMgmtPort, kind, "kind", F_TEXT),
	FIELD(KrixMgmtPort, name, "name", F_TEXT),
	FIELD(KrixMgmtPort, pid, "pid", F_I32),
	FIELD(KrixMgmtPort, attached_ms, "attached", F_SEC),
	FIELD(KrixMgmtPort, rx_frames, "rx_frames", F_U64),
	FIELD(KrixMgmtPort, rx_bytes, "rx_bytes", F_U64),
	FIELD(KrixMgmtPort, tx_frames, "tx_frames", F_U64),
	FIELD(KrixMgmtPort, tx_bytes, "tx_bytes", F_U64),
	FIELD(KrixMgmtPort, drop_queue, "drop_queue", F_U64),
	FIELD(KrixMgmtPort, drop_size, "drop_size", F_U64),
	FIELD(KrixMgmtPort, drop_source, "drop_source", F_U64),
	FIELD(KrixMgmtPort, held_ms, "held", F_SEC),
};

const Field FDB_FIELDS[] = {
	FIELD(KrixMgmtFdb, mac, "mac", F_MAC),
	FIELD(KrixMgmtFdb, port, "port", F_I32),
	FIELD(KrixMgmtFdb, age_ms, "age", F_SEC),
};

/* How a command's reply is shown. */
enum Layout { L_NONE, L_KEYS, L_TABLE };

/* How a command's arguments are read. */
enum Args { A_NONE, A_NAME, A_PATH, A_PORT, A_OPT_PORT, A_PORT_OPTION };

struct Command {
	const char  *name;
	const char  *synopsis;
	uint16_t     code;
	Args         args;
	Layout       layout;
	const char  *key; /* the JSON array of a table */
	const Field *fields;
	size_t       nfields;
};

#define FIELDS(f) f, sizeof(f) / sizeof(f[0])

const Command COMMANDS[] = {
	{"show", "show", KRIX_MGMT_SHOW, A_NONE, L_KEYS, nullptr, FIELDS(SHOW_FIELDS)},
	{"ports", "ports", KRIX_MGMT_PORTS, A_NONE, L_TABLE, "ports", FIELDS(PORT_FIELDS)},
	{"fdb", "fdb [-p PORT]", KRIX_MGMT_FDB, A_PORT_OPTION, L_TABLE, "fdb", FIELDS(FDB_FIELDS)},
	{"add-tap", "add-tap NAME", KRIX_MGMT_ADD_TAP, A_NAME, L_NONE, nullptr, nullptr, 0},
	{"del-port", "del-port PORT", KRIX_MGMT_DEL_PORT, A_PORT, L_NONE, nullptr, nullptr, 0},
	{"fdb-flush", "fdb-flush [PORT]", KRIX_MGMT_FDB_FLUSH, A_OPT_PORT, L_NONE, nullptr,
	 nullptr, 0},
	{"add-stream", "add-stream PATH", KRIX_MGMT_ADD_STREAM, A_PATH, L_NONE, nullptr, nullptr, 0},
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
	for (const Command &c : COMMANDS)
		fprintf(f, "  %s\n", c.synopsis);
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
const char *absolute_path(const char *name, const char *path)
{
	static std::string buf;
	char cwd[PATH_MAX];

	if (*path == '\0')
		fail("%s: invalid path: \"\"", name);
	if (path[0] == '/')
		return path;
	if (getcwd(cwd, sizeof(cwd)) == nullptr)
		fail("%s: getcwd: %s", name, strerror(errno));
	buf = std::string(cwd) + "/" + path;
	return buf.c_str();
}

/* Reads a command's arguments (argv[0] is the command) into *port and *arg. */
void parse_args(const Command &c, int argc, char **argv, int32_t *port, const char **arg)
{
	int i = 1;

	switch (c.args) {
	case A_NONE:
		break;
	case A_NAME:
		if (argc < 2)
			fail("%s: a name is missing (usage: %s)", c.name, c.synopsis);
		*arg = argv[i++];
		if (**arg == '\0' || strlen(*arg) > KRIX_MGMT_ARG_MAX)
			fail("%s: invalid name: \"%s\"", c.name, *arg);
		break;
	case A_PATH:
		if (argc < 2)
			fail("%s: a path is missing (usage: %s)", c.name, c.synopsis);
		*arg = absolute_path(c.name, argv[i++]);
		if (strlen(*arg) > KRIX_MGMT_ARG_MAX)
			fail("%s: path too long: \"%s\"", c.name, *arg);
		break;
	case A_PORT:
		if (argc < 2)
			fail("%s: a port is missing (usage: %s)", c.name, c.synopsis);
		*port = parse_port(c.name, argv[i++]);
		break;
	case A_OPT_PORT:
		if (argc >= 2)
			*port = parse_port(c.name, argv[i++]);
		break;
	case A_PORT_OPTION:
		if (argc >= 2 && strcmp(argv[1], "-p") == 0) {
			if (argc < 3)
				fail("%s: -p needs a port (usage: %s)", c.name, c.synopsis);
			*port = parse_port(c.name, argv[2]);
			i = 3;
		}
		break;
	}
	if (i < argc)
		fail("%s: unexpected argument \"%s\" (usage: %s)", c.name, argv[i], c.synopsis);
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
[[noreturn]] void refused(const Command &c, const KrixMgmtReplyHeader &h, int32_t port,
			  const char *arg)
{
	int e = h.error;

	if (h.command == 0 && e == EBUSY)
		fail("the switch is busy: too many management clients at once");
	if (e == ENXIO)
		fail("%s: no such port: %d", c.name, port);
	if (e == ENOSPC)
		fail("%s: no free port", c.name);
	if (arg != nullptr && e == EBUSY)
		fail("%s: %s: device busy", c.name, arg);
	if (arg != nullptr)
		fail("%s: %s: %s", c.name, arg, strerror(e));
	fail("%s: %s", c.name, strerror(e));
}

/* Sends the request and returns the reply's records. */
std::vector<uint8_t> request(int fd, const Command &c, int32_t port, const char *arg,
			     uint32_t *count)
{
	uint8_t req[KRIX_MGMT_REQUEST_MAX];
	KrixMgmtReplyHeader h;

	send_all(fd, req, mgmt_encode_request(c.code, port, arg, req));
	if (!recv_all(fd, &h, sizeof(h)))
		fail("the switch closed the connection without a reply");
	int check = mgmt_check_reply(h, c.code);
	if (check == -EPROTONOSUPPORT)
		fail("the switch speaks management version %u, krix_switchctl version %u",
		     (unsigned)h.version, (unsigned)KRIX_MGMT_VERSION);
	if (check < 0)
		fail("the switch's reply cannot be read");
	if (h.error != 0)
		refused(c, h, port, arg);
	if (h.record_size != 0 && h.count > REPLY_MAX / h.record_size)
		fail("the switch's reply is too long");
	std::vector<uint8_t> records((size_t)h.count * h.record_size);
	if (!recv_all(fd, records.data(), records.size()))
		fail("the switch closed the connection in the middle of its reply");
	*count = h.count;
	return records;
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

std::string json_quote(const std::string &s)
{
	std::string q = "\"";

	for (char ch : s) {
		if (ch == '"' || ch == '\\')
			q += '\\';
		q += ch;
	}
	return q + "\"";
}

/* A field's value as text; with json, as a JSON value. */
std::string cell(const Field &f, const uint8_t *rec, bool json)
{
	const uint8_t *p = rec + f.offset;
	char buf[64];
	int32_t i32;
	uint32_t u32;
	uint64_t u64;

	switch (f.type) {
	case F_I32:
		memcpy(&i32, p, sizeof(i32));
		snprintf(buf, sizeof(buf), "%d", (int)i32);
		break;
	case F_U32:
		memcpy(&u32, p, sizeof(u32));
		snprintf(buf, sizeof(buf), "%u", (unsigned)u32);
		break;
	case F_U64:
	case F_MS: /* milliseconds, which its name says */
		memcpy(&u64, p, sizeof(u64));
		snprintf(buf, sizeof(buf), "%llu", (unsigned long long)u64);
		break;
	case F_SEC:
		/* Milliseconds on the wire: exact in JSON, tenths for people. */
		memcpy(&u64, p, sizeof(u64));
		if (json)
			snprintf(buf, sizeof(buf), "%llu.%03u", (unsigned long long)(u64 / 1000),
				 (unsigned)(u64 % 1000));
		else
			snprintf(buf, sizeof(buf), "%.1f", (double)u64 / 1000);
		break;
	case F_MAC:
		snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3],
			 p[4], p[5]);
		return json ? json_quote(buf) : buf;
	case F_TEXT:
		return json ? json_quote(text_of(p, f.size)) : text_of(p, f.size);
	}
	return buf;
}

bool is_text(const Field &f)
{
	return f.type == F_TEXT || f.type == F_MAC;
}

void print_json_object(const Command &c, const uint8_t *rec)
{
	fputc('{', stdout);
	for (size_t i = 0; i < c.nfields; i++)
		printf("%s\"%s\": %s", i ? ", " : "", c.fields[i].name,
		       cell(c.fields[i], rec, true).c_str());
	fputc('}', stdout);
}

void print_json(const Command &c, const std::vector<uint8_t> &recs, uint32_t count)
{
	uint32_t size = (uint32_t)(recs.size() / std::max<uint32_t>(count, 1));

	if (c.layout == L_KEYS) {
		if (count >= 1)
			print_json_object(c, recs.data());
		fputc('\n', stdout);
		return;
	}
	printf("{\"%s\": [", c.key);
	for (uint32_t r = 0; r < count; r++) {
		fputs(r ? ",\n  " : "\n  ", stdout);
		print_json_object(c, recs.data() + (size_t)r * size);
	}
	fputs(count ? "\n]}\n" : "]}\n", stdout);
}

/* Aligned columns with a header line: numbers to the right, text to the left. */
void print_table(const Command &c, const std::vector<uint8_t> &recs, uint32_t count)
{
	uint32_t size = (uint32_t)(recs.size() / std::max<uint32_t>(count, 1));
	std::vector<std::vector<std::string>> rows(count + 1);
	std::vector<size_t> width(c.nfields);

	for (size_t i = 0; i < c.nfields; i++)
		rows[0].push_back(c.fields[i].name);
	for (uint32_t r = 0; r < count; r++)
		for (size_t i = 0; i < c.nfields; i++)
			rows[r + 1].push_back(cell(c.fields[i], recs.data() + (size_t)r * size, false));
	for (const auto &row : rows)
		for (size_t i = 0; i < c.nfields; i++)
			width[i] = std::max(width[i], row[i].size());
	for (const auto &row : rows) {
		std::string line;
		for (size_t i = 0; i < c.nfields; i++) {
			size_t pad = width[i] - row[i].size();
			bool last = i + 1 == c.nfields;
			if (i > 0)
				line += "  ";
			if (!is_text(c.fields[i]))
				line.append(pad, ' ');
			line += row[i];
			if (is_text(c.fields[i]) && !last)
				line.append(pad, ' ');
		}
		puts(line.c_str());
	}
}

void print_keys(const Command &c, const std::vector<uint8_t> &recs, uint32_t count)
{
	size_t width = 0;

	if (count < 1)
		return;
	for (size_t i = 0; i < c.nfields; i++)
		width = std::max(width, strlen(c.fields[i].name));
	for (size_t i = 0; i < c.nfields; i++)
		printf("%-*s  %s\n", (int)width, c.fields[i].name,
		       cell(c.fields[i], recs.data(), false).c_str());
}

/* Addresses in the order people look for them: by port, then address. */
void sort_fdb(std::vector<uint8_t> *recs, uint32_t count)
{
	std::vector<KrixMgmtFdb> v(count);

	if (count == 0)
		return;
	memcpy(v.data(), recs->data(), (size_t)count * sizeof(KrixMgmtFdb));
	std::sort(v.begin(), v.end(), [](const KrixMgmtFdb &a, const KrixMgmtFdb &b) {
		if (a.port != b.port)
			return a.port < b.port;
		return memcmp(a.mac, b.mac, sizeof(a.mac)) < 0;
	});
	memcpy(recs->data(), v.data(), (size_t)count * sizeof(KrixMgmtFdb));
}

const Command *find_command(const char *name)
{
	for (const Command &c : COMMANDS)
		if (strcmp(c.name, name) == 0)
			return &c;
	return nullptr;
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
	const Command *c = find_command(argv[optind]);
	if (c == nullptr)
		fail("unknown command \"%s\" (krix_switchctl -h lists them)", argv[optind]);
	int32_t port = 0;
	const char *arg = nullptr;
	parse_args(*c, argc - optind, argv + optind, &port, &arg);

	int fd = connect_switch(dir);
	uint32_t count = 0;
	std::vector<uint8_t> recs = request(fd, *c, port, arg, &count);
	close(fd);
	if (c->code == KRIX_MGMT_FDB)
		sort_fdb(&recs, count);
	if (c->layout == L_NONE)
		return 0;
	if (json)
		print_json(*c, recs, count);
	else if (c->layout == L_KEYS)
		print_keys(*c, recs, count);
	else
		print_table(*c, recs, count);
	return fflush(stdout) == 0 ? 0 : 1;
}
