/*
 * mgmt.cpp: the management socket. Each client has a slot with a request
 * buffer and a reply buffer allocated at start, large enough for the
 * longest reply the switch can give, so serving a request allocates
 * nothing and a reply is built whole in one go, a snapshot of one moment.
 * A client is read only while no reply is owed to it, and every slot has a
 * deadline, so a client that stops reading or never speaks costs one slot
 * for a few seconds and never holds up the frames. Requests are taken one
 * per millisecond on average at most, so even a client that never pauses
 * leaves the frames nearly all of the switch's time.
 */
#include "mgmt.h"

#include "accept.h"
#include "clock.h"
#include "dgram_port.h"
#include "event.h"
#include "fdb.h"
#include "log.h"
#include "mgmt_proto.h"
#include "port.h"
#include "stream_port.h"
#include "vhost_port.h"
#include "sys.h"
#include "tap_port.h"
#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int LISTEN_BACKLOG = 8;
/* Requests are taken at most one per millisecond on average, with bursts
 * of a few. A request costs the switch some microseconds, so a client that
 * asks back to back gets a small, bounded share of its time, and the frames
 * keep the rest; one that asks now and then is never held back, and costs
 * the switch no wake-up of its own. */
constexpr int REQUEST_BURST = 8;

/* A connection has this long to send its first request: krix_switchctl
 * sends it at once, and a client that says nothing holds a slot others may
 * need. */
constexpr int64_t FIRST_REQUEST_MS = 1000;
/* How many slots one user other than root may hold, and all of them
 * together: no user can take every slot from another, and one is always
 * left for root, the operator. */
constexpr int SLOTS_PER_USER = KRIX_MGMT_CLIENTS / 2;
constexpr int SLOTS_NOT_ROOT = KRIX_MGMT_CLIENTS - 1;
/* With every slot taken, one client gives way to a newcomer at most this
 * often; newcomers wait in the backlog meanwhile. So clients that connect
 * again as soon as they are dropped cannot push out a newcomer before its
 * request, sent right after its connect, has been read. */
constexpr int64_t GIVE_WAY_MS = 20;

struct MgmtClient {
	int      fd; /* -1: a free slot */
	long     uid; /* of the peer; -1: unknown, treated as any user but root */
	uint64_t idle_since; /* when it last became idle, as a count of such moments */
	int64_t  deadline_ms;
	uint8_t  in[KRIX_MGMT_REQUEST_MAX];
	size_t   in_len;
	uint8_t *out; /* the reply owed, out_sent of out_len bytes gone */
	size_t   out_len, out_sent;
	bool     close_after; /* the request was unreadable: end after the reply */
};

MgmtClient clients[KRIX_MGMT_CLIENTS];
/* Orders the moments clients become idle; many can fall in one millisecond. */
uint64_t idle_count;
int64_t gave_way_ms = INT64_MIN / 2; /* when a client last gave way to a newcomer */
size_t reply_cap;
Acceptor mgmt_listener = {-1, "management socket", 0, false, 0, {}};
int &mgmt_fd = mgmt_listener.fd;
char mgmt_path[sizeof(sockaddr_un::sun_path)];
KrixMgmtShow show_fixed; /* what show reports that never changes */
int64_t start_ms;
int request_tokens = REQUEST_BURST; /* one per request; none: nothing is taken */
int64_t tokens_ms;                  /* when request_tokens was last topped up */

/* True while a request may be taken, or a connection accepted. */
bool taking(int64_t now_ms)
{
	if (now_ms > tokens_ms) {
		request_tokens = (int)std::min<int64_t>(REQUEST_BURST,
							request_tokens + (now_ms - tokens_ms));
		tokens_ms = now_ms;
	}
	return request_tokens > 0;
}

void client_drop(MgmtClient &c, const char *why)
{
	if (why != nullptr)
		log_line(LOG_DEBUG, "management client dropped: %s", why);
	close(c.fd);
	c.fd = -1;
	c.in_len = 0;
	c.out_len = 0;
	c.out_sent = 0;
	c.close_after = false;
}

/* Starts a reply in c's buffer; returns where its records go. */
uint8_t *reply_begin(MgmtClient &c, uint16_t command, int error, uint32_t count,
		     uint32_t record_size)
{
	KrixMgmtReplyHeader h = mgmt_reply_header(command, error, count, record_size);

	memcpy(c.out, &h, sizeof(h));
	c.out_len = sizeof(h) + (size_t)count * record_size;
	c.out_sent = 0;
	return c.out + sizeof(h);
}

void reply_error(MgmtClient &c, uint16_t command, int error)
{
	reply_begin(c, command, error, 0, 0);
}

/* Frees c's slot without closing its connection, which a watcher (a
 * capture or a monitor) has taken over. */
void client_hand_over(MgmtClient &c)
{
	c.fd = -1;
	c.in_len = 0;
	c.out_len = 0;
	c.out_sent = 0;
	c.close_after = false;
}

/* "52:54:00:12:34:56", for the log. */
const char *mac_text(const uint8_t *m)
{
	static char buf[18];

	snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return buf;
}

void cmd_show(MgmtClient &c, const MgmtRequest &, int64_t now_ms)
{
	KrixMgmtShow s = show_fixed;

	s.ports_used = (uint32_t)port_used();
	s.fdb_entries = (uint32_t)fdb_walk(0, now_ms, nullptr, nullptr);
	s.uptime_ms = (uint64_t)(now_ms - start_ms);
	memcpy(reply_begin(c, KRIX_MGMT_SHOW, 0, 1, sizeof(s)), &s, sizeof(s));
}

void cmd_ports(MgmtClient &c, const MgmtRequest &req, int64_t now_ms)
{
	uint8_t *rec = reply_begin(c, req.command, 0, (uint32_t)port_used(), sizeof(KrixMgmtPort));

	for (int p = 1; p <= port_count(); p++) {
		const Port &pt = port_get(p);
		if (pt.ops == nullptr)
			continue;
		KrixMgmtPort r = mgmt_port_record(p, pt, now_ms);
		memcpy(rec, &r, sizeof(r));
		rec += sizeof(r);
	}
}

struct FdbFill {
	uint8_t *rec;
};

void fdb_fill_one(const uint8_t *mac, int port, int64_t age_ms, void *ctx)
{
	auto *f = static_cast<FdbFill *>(ctx);
	KrixMgmtFdb r = {};

	r.port = port;
	memcpy(r.mac, mac, sizeof(r.mac));
	if (fdb_is_static(mac))
		r.flags = KRIX_MGMT_FDB_STATIC;
	else
		r.age_ms = (uint64_t)age_ms;
	memcpy(f->rec, &r, sizeof(r));
	f->rec += sizeof(r);
}

void cmd_fdb(MgmtClient &c, const MgmtRequest &req, int64_t now_ms)
{
	if (req.port != 0 && !port_in_use(req.port)) {
		reply_error(c, req.command, ENXIO);
		return;
	}
	/* The count goes first on the wire, so the table is walked twice;
	 * nothing can change it in between. */
	int n = fdb_walk(req.port, now_ms, nullptr, nullptr);
	FdbFill f = {reply_begin(c, KRIX_MGMT_FDB, 0, (uint32_t)n, sizeof(KrixMgmtFdb))};
	fdb_walk(req.port, now_ms, fdb_fill_one, &f);
}

void cmd_add_tap(MgmtClient &c, const MgmtRequest &req, int64_t)
{
	if (port_used() == port_count()) {
		reply_error(c, req.command, ENOSPC);
		return;
	}
	int p = port_attach_tap(req.arg);
	if (p < 0) {
		int e = errno;
		log_line(LOG_WARNING, "tap_open(\"%s\"): %s", req.arg, strerror(e));
		reply_error(c, req.command, e);
		return;
	}
	log_line(LOG_INFO, "port %d attached: TAP device %s", p, req.arg);
	reply_error(c, req.command, 0);
}

void cmd_add_stream(MgmtClient &c, const MgmtRequest &req, int64_t)
{
	if (port_used() == port_count()) {
		reply_error(c, req.command, ENOSPC);
		return;
	}
	int p = stream_port_connect(req.arg);
	if (p == -ELOOP)
		log_line(LOG_WARNING, "add-stream \"%s\": refused, a socket of this switch itself", req.arg);
	else if (p < 0)
		log_line(LOG_WARNING, "connect(\"%s\"): %s", req.arg, strerror(-p));
	reply_error(c, req.command, p < 0 ? -p : 0);
}

void cmd_add_dgram(MgmtClient &c, const MgmtRequest &req, int64_t)
{
	int p = port_used() == port_count() ? -ENOSPC : dgram_port_open(req.arg, req.arg2);

	if (p == -ELOOP)
		log_line(LOG_WARNING, "add-dgram \"%s\": refused, it would send to a socket of this switch itself",
			 req.arg);
	else if (p < 0 && p != -ENOSPC)
		log_line(LOG_WARNING, "add-dgram \"%s\": %s", req.arg, strerror(-p));
	reply_error(c, req.command, p < 0 ? -p : 0);
}

/* Sets the limit of -L while the switch runs. A port that holds more
 * addresses than a lower limit keeps them until they age out; it learns no
 * new one until it is below the limit. */
void cmd_max_learned(MgmtClient &c, const MgmtRequest &req, int64_t)
{
	char *end;

	errno = 0;
	unsigned long n = strtoul(req.arg, &end, 10);
	if (errno != 0 || end == req.arg || *end != '\0' || req.arg[0] == '-' ||
	    n > (unsigned long)FDB_CAPACITY_MAX) {
		reply_error(c, req.command, EINVAL);
		return;
	}
	fdb_set_port_limit((int)n);
	show_fixed.max_learned = n;
	log_line(LOG_INFO, "addresses per port: at most %lu%s", n, n == 0 ? " (no limit)" : "");
	reply_error(c, req.command, 0);
}

void cmd_add_vhost(MgmtClient &c, const MgmtRequest &req, int64_t)
{
	bool client = strcmp(req.arg2, "client") == 0;
	int p = req.arg2[0] != '\0' && !client ? -EINVAL
		: port_used() == port_count()   ? -ENOSPC
						  : vhost_port_open(req.arg, client);

	if (p == -ELOOP)
		log_line(LOG_WARNING, "add-vhost \"%s\": refused, a socket of this switch itself", req.arg);
	else if (p < 0 && p != -ENOSPC)
		log_line(LOG_WARNING, "add-vhost \"%s\": %s", req.arg, strerror(-p));
	reply_error(c, req.command, p < 0 ? -p : 0);
}

void cmd_del_port(MgmtClient &c, const MgmtRequest &req, int64_t)
{
	if (!port_in_use(req.port)) {
		reply_error(c, req.command, ENXIO);
		return;
	}
	port_detach(req.port, "detached by krix_switchctl");
	reply_error(c, req.command, 0);
}

void cmd_fdb_flush(MgmtClient &c, const MgmtRequest &req, int64_t)
{
	bool statics = strcmp(req.arg, "static") == 0;

	if (req.port != 0 && !port_in_use(req.port)) {
		reply_error(c, req.command, ENXIO);
		return;
	}
	/* Addresses pinned by the operator stay, unless --static asks for
	 * them too. The table keeps no count of a port's statics, so the
	 * addresses that went are counted from the walks around the flush. */
	int64_t now_ms = clock_now_ms();
	int before = fdb_walk(req.port, now_ms, nullptr, nullptr);
	fdb_flush_port(req.port, statics);
	int n = before - fdb_walk(req.port, now_ms, nullptr, nullptr);
	log_line(LOG_INFO, "learning table flushed%s%s: %d addresses", req.port ? " for one port" : "",
		 statics ? ", static addresses too" : "", n);
	if (event_monitors != 0)
		event_flushed(req.port, (uint64_t)n, statics);
	reply_error(c, req.command, 0);
}

void cmd_fdb_add(MgmtClient &c, const MgmtRequest &req, int64_t now_ms)
{
	uint8_t mac[6];

	mgmt_parse_mac(req.arg, mac);
	if (!port_in_use(req.port)) {
		reply_error(c, req.command, ENXIO);
		return;
	}
	int r = fdb_add_static(mac, req.port, now_ms);
	if (r == 0)
		log_line(LOG_INFO, "static address %s on port %d", mac_text(mac), req.port);
	reply_error(c, req.command, -r);
}

void cmd_fdb_del(MgmtClient &c, const MgmtRequest &req, int64_t)
{
	uint8_t mac[6];

	mgmt_parse_mac(req.arg, mac);
	int r = fdb_del(mac);
	if (r == 0)
		log_line(LOG_INFO, "address %s removed from the learning table", mac_text(mac));
	reply_error(c, req.command, -r);
}

/* The gauges and counters of metrics are those of ports. */
void cmd_metrics(MgmtClient &c, const MgmtRequest &req, int64_t now_ms)
{
	cmd_ports(c, req, now_ms);
}

void cmd_capture(MgmtClient &c, const MgmtRequest &req, int64_t)
{
	/* Too large for the stack of every request; one capture starts at a time. */
	static CaptureSetup setup;

	capture_parse_request(req.body, req.body_len, &setup, nullptr);
	if (setup.port != 0 && !port_in_use(setup.port)) {
		reply_error(c, req.command, ENXIO);
		return;
	}
	int r = watch_capture(c.fd, c.uid, setup, mgmt_reply_header(req.command, 0, 0, 0));
	if (r < 0)
		reply_error(c, req.command, -r);
	else
		client_hand_over(c);
}

void cmd_monitor(MgmtClient &c, const MgmtRequest &req, int64_t)
{
	int r = watch_monitor(c.fd, c.uid, mgmt_reply_header(req.command, 0, 0, 0));

	if (r < 0)
		reply_error(c, req.command, -r);
	else
		client_hand_over(c);
}

/* The handler of each command, cmd_<ident> for each row of
 * KRIX_MGMT_COMMANDS; mgmt_proto.cpp has already checked its arguments. */
struct MgmtHandler {
	uint16_t command;
	void (*run)(MgmtClient &c, const MgmtRequest &req, int64_t now_ms);
};

#define MGMT_HANDLER(ID, ident, ...) {KRIX_MGMT_##ID, cmd_##ident},

const MgmtHandler HANDLERS[] = {KRIX_MGMT_COMMANDS(MGMT_HANDLER)};

void serve(MgmtClient &c, const MgmtRequest &req, int64_t now_ms)
{
	for (const MgmtHandler &h : HANDLERS) {
		if (h.command == req.command) {
			h.run(c, req, now_ms);
			return;
		}
	}
	/* A command the parser knows and this table does not. */
	reply_error(c, req.command, EOPNOTSUPP);
}

/* Sends what the socket takes of the reply owed; false when c was dropped. */
bool client_flush(MgmtClient &c, int64_t now_ms)
{
	int r = sys_send_rest(c.fd, c.out, c.out_len, &c.out_sent);
	if (r < 0) {
		client_drop(c, strerror(-r));
		return false;
	}
	if (c.out_sent < c.out_len)
		return true;
	c.out_len = c.out_sent = 0;
	if (c.close_after) {
		client_drop(c, "unreadable request");
		return false;
	}
	/* The next request has as long as the first had. */
	c.deadline_ms = now_ms + KRIX_MGMT_TIMEOUT_MS;
	c.idle_since = ++idle_count;
	return true;
}

/* Serves the request at the front of c's buffer, if it is whole. */
bool client_serve(MgmtClient &c, int64_t now_ms)
{
	MgmtRequest req;
	long n = mgmt_parse_request(c.in, c.in_len, &req);

	if (n == 0)
		return true;
	request_tokens--;
	if (n < 0) {
		uint16_t command = 0;
		if (c.in_len >= sizeof(KrixMgmtRequest))
			memcpy(&command, c.in + offsetof(KrixMgmtRequest, command), sizeof(command));
		log_line(LOG_DEBUG, "management request refused: %s", strerror((int)-n));
		reply_error(c, n == -EPROTO ? 0 : command, (int)-n);
		c.close_after = true;
	} else {
		serve(c, req, now_ms);
		/* A capture or a monitor took the connection over. */
		if (c.fd < 0)
			return false;
		c.in_len -= (size_t)n;
		memmove(c.in, c.in + n, c.in_len);
	}
	c.deadline_ms = now_ms + KRIX_MGMT_TIMEOUT_MS;
	return client_flush(c, now_ms);
}

/* Serves the requests sent back to back, one at a time, as long as the
 * socket takes the replies; the rest wait until it takes more. */
void client_serve_all(MgmtClient &c, int64_t now_ms)
{
	while (c.fd >= 0 && c.out_len == 0 && c.in_len > 0 && taking(now_ms)) {
		size_t before = c.in_len;
		if (!client_serve(c, now_ms) || c.in_len == before)
			return;
	}
}

void client_read(MgmtClient &c, int64_t now_ms)
{
	ssize_t n = recv(c.fd, c.in + c.in_len, sizeof(c.in) - c.in_len, MSG_DONTWAIT);

	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return;
	if (n <= 0) {
		client_drop(c, n == 0 ? nullptr : strerror(errno));
		return;
	}
	c.in_len += (size_t)n;
	client_serve_all(c, now_ms);
}

/* Turns away a connection beyond the last slot with an answer that says why. */
void turn_away(int fd, int64_t now_ms)
{
	static LogLimit limit;
	KrixMgmtReplyHeader h = mgmt_reply_header(0, EBUSY, 0, 0);

	log_limited(limit, now_ms, LOG_WARNING, "too many management clients; one turned away");
	send(fd, &h, sizeof(h), MSG_DONTWAIT | MSG_NOSIGNAL);
	close(fd);
}

/* Waiting for its next request, with nothing under way either way. */
bool client_idle(const MgmtClient &c)
{
	return c.fd >= 0 && c.in_len == 0 && c.out_len == 0;
}

/*
 * A slot for a newcomer of user uid, or null. When the newcomer's user
 * holds its share, or the users but root hold theirs, or no slot is free,
 * the client idle the longest that stands in the way gives way: one of the
 * same user, else one of any user but root. A client whose request or reply
 * is under way is never dropped for another, nor is root's for anyone but
 * root.
 */
MgmtClient *slot_for(long uid)
{
	MgmtClient *free_slot = nullptr, *own = nullptr, *other = nullptr;
	int mine = 0, not_root = 0;

	for (MgmtClient &c : clients) {
		if (c.fd < 0) {
			free_slot = free_slot != nullptr ? free_slot : &c;
			continue;
		}
		mine += c.uid == uid;
		not_root += c.uid != 0;
		if (!client_idle(c))
			continue;
		if (c.uid == uid && (own == nullptr || c.idle_since < own->idle_since))
			own = &c;
		if (c.uid != 0 && (other == nullptr || c.idle_since < other->idle_since))
			other = &c;
	}
	bool over_user = uid != 0 && mine >= SLOTS_PER_USER;
	bool over_all = uid != 0 && not_root >= SLOTS_NOT_ROOT;
	if (free_slot != nullptr && !over_user && !over_all)
		return free_slot;
	MgmtClient *gives_way = over_user ? own : other != nullptr ? other : own;
	if (gives_way == nullptr)
		return nullptr;
	client_drop(*gives_way, "gave way to a new client");
	gave_way_ms = clock_now_ms();
	return gives_way;
}

/* The milliseconds until a newcomer may be let in: 0 while a slot is free
 * or a client may give way. */
int64_t until_room(int64_t now_ms)
{
	for (const MgmtClient &c : clients)
		if (c.fd < 0)
			return 0;
	return std::max<int64_t>(0, gave_way_ms + GIVE_WAY_MS - now_ms);
}

/* One connection per pass: a client connects once per request, and a second
 * accept would mostly fail for want of a connection, one system call wasted
 * on each request. Any others wait for the next pass. */
void mgmt_accept(void)
{
	int64_t now_ms = clock_now_ms();
	int fd = acceptor_take(mgmt_listener, now_ms);

	if (fd < 0)
		return;
	long uid = sys_peer_uid(fd);
	MgmtClient *c = slot_for(uid);
	if (c == nullptr) {
		turn_away(fd, now_ms);
		return;
	}
	c->fd = fd;
	c->uid = uid;
	c->idle_since = ++idle_count;
	c->deadline_ms = now_ms + FIRST_REQUEST_MS;
}

void mgmt_handle(const struct pollfd &pfd, const LoopRef &ref)
{
	if (ref.index < 0) {
		mgmt_accept();
		return;
	}
	MgmtClient &c = clients[ref.index];
	int64_t now_ms = clock_now_ms();
	if (c.fd != pfd.fd)
		return;
	if (c.out_len == 0)
		client_read(c, now_ms);
	else if (client_flush(c, now_ms))
		client_serve_all(c, now_ms);
}

[[noreturn]] void mgmt_fail(const char *what)
{
	log_line(LOG_ERR, "%s: %s", what, strerror(errno));
	exit(1);
}

/* The longest reply: one record per port or per table entry, at most. */
size_t mgmt_reply_max(void)
{
	size_t ports = (size_t)port_count() * sizeof(KrixMgmtPort);
	size_t fdb = (size_t)fdb_capacity() * sizeof(KrixMgmtFdb);

	return sizeof(KrixMgmtReplyHeader) + std::max({ports, fdb, sizeof(KrixMgmtShow)});
}

} // namespace

KrixMgmtPort mgmt_port_record(int p, const Port &pt, int64_t now_ms)
{
	KrixMgmtPort r = {};
	PortCounters count = port_counters(pt, now_ms);

	r.port = p;
	r.pid = pt.pid;
	snprintf(r.kind, sizeof(r.kind), "%s", pt.ops->kind);
	snprintf(r.name, sizeof(r.name), "%s", pt.name);
	r.attached_ms = (uint64_t)(now_ms - pt.since_ms);
#define COPY_COUNTER(name, unit, help) r.name = count.name;
	KRIX_PORT_COUNTERS(COPY_COUNTER)
#undef COPY_COUNTER
	return r;
}

void mgmt_open(const char *dir, const MgmtSettings &settings)
{
	struct sockaddr_un sa = {};
	char ctl_path[sizeof(sa.sun_path)];
	struct stat st;

	sa.sun_family = AF_UNIX;
	if ((size_t)snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/%s", dir, KRIX_MGMT_NAME) >=
	    sizeof(sa.sun_path)) {
		log_line(LOG_ERR, "%s: socket path too long", dir);
		exit(1);
	}
	snprintf(ctl_path, sizeof(ctl_path), "%s/%s", dir, KRIX_CTL_NAME);
	if (stat(ctl_path, &st) < 0)
		mgmt_fail(ctl_path);
	reply_cap = mgmt_reply_max();
	for (MgmtClient &c : clients) {
		c.fd = -1;
		c.out = static_cast<uint8_t *>(malloc(reply_cap));
		if (c.out == nullptr)
			mgmt_fail("malloc()");
	}
	/* ctl_open has made sure that no live switch owns this directory, so
	 * a management socket found here was left by one that was killed. */
	if (unlink(sa.sun_path) < 0 && errno != ENOENT)
		mgmt_fail(sa.sun_path);
	mgmt_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (mgmt_fd < 0)
		mgmt_fail("socket()");
	if (bind(mgmt_fd, (struct sockaddr *)&sa, sizeof(sa)) < 0)
		mgmt_fail(sa.sun_path);
	memcpy(mgmt_path, sa.sun_path, sizeof(mgmt_path));
	if (chmod(mgmt_path, st.st_mode & 07777) < 0 || listen(mgmt_fd, LISTEN_BACKLOG) < 0) {
		int e = errno;
		unlink(mgmt_path);
		errno = e;
		mgmt_fail(mgmt_path);
	}
	start_ms = clock_now_ms();
	snprintf(show_fixed.dir, sizeof(show_fixed.dir), "%s", dir);
	show_fixed.pid = (int32_t)getpid();
	show_fixed.ports_total = (uint32_t)port_count();
	show_fixed.fdb_capacity = (uint32_t)fdb_capacity();
	show_fixed.ageing_ms = (uint64_t)settings.ageing_ms;
	show_fixed.hold_off_ms = (uint64_t)settings.hold_off_ms;
	show_fixed.wait_ms = (uint64_t)settings.wait_ms;
	show_fixed.max_learned = (uint64_t)settings.max_learned;
}

void mgmt_close(void)
{
	for (MgmtClient &c : clients) {
		if (c.fd >= 0)
			client_drop(c, "switch stopping");
		free(c.out);
		c.out = nullptr;
	}
	if (mgmt_fd >= 0) {
		close(mgmt_fd);
		unlink(mgmt_path);
		mgmt_fd = -1;
	}
}

int mgmt_poll_fill(struct pollfd *pfd, LoopRef *ref)
{
	int n = 0;
	/* Until the next request may be taken, only replies move. */
	bool take = taking(clock_now_ms());

	if (mgmt_fd < 0)
		return 0;
	if (take && acceptor_listening(mgmt_listener, clock_now_ms()) && until_room(clock_now_ms()) == 0) {
		pfd[n] = {mgmt_fd, POLLIN, 0};
		ref[n++] = {mgmt_handle, -1, 0};
	}
	for (int i = 0; i < KRIX_MGMT_CLIENTS; i++) {
		if (clients[i].fd < 0 || (clients[i].out_len == 0 && !take))
			continue;
		pfd[n] = {clients[i].fd, (short)(clients[i].out_len > 0 ? POLLOUT : POLLIN), 0};
		ref[n++] = {mgmt_handle, i, 0};
	}
	return n;
}

int mgmt_expire(int64_t now_ms)
{
	int64_t next = acceptor_next_ms(mgmt_listener, now_ms);

	for (MgmtClient &c : clients) {
		if (c.fd < 0)
			continue;
		/* Requests sent back to back wait here for their turn. */
		client_serve_all(c, now_ms);
		if (c.fd < 0)
			continue;
		if (now_ms >= c.deadline_ms) {
			client_drop(c, c.out_len > 0 ? "reply not read in time" : "no request in time");
			continue;
		}
		if (next < 0 || c.deadline_ms - now_ms < next)
			next = c.deadline_ms - now_ms;
	}
	/* Whatever waits for its turn is let in at the next millisecond. */
	if (!taking(now_ms) && (next < 0 || next > 1))
		next = 1;
	int64_t room = until_room(now_ms);
	if (room > 0 && (next < 0 || room < next))
		next = room;
	return (int)next;
}
