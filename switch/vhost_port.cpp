/*
 * vhost_port.cpp: the vhost-user kind of port. A loop source of the kind
 * polls each port's listening socket while no front end is connected, and
 * otherwise the front end's socket; the port itself polls the guest's
 * transmit doorbell, and its receive doorbell while a sender is held back
 * for room in the guest's receive ring, as for a plug's. A kick costs one
 * read of the eventfd, after which every frame waiting in the ring is
 * taken, a batch at a time; the guest is told of the buffers it got back
 * and of frames put into its receive ring once per pass of the loop, and
 * only when it asked to be.
 *
 * A guest that breaks the rules of its rings gets one log line, and its
 * port carries nothing until the front end sets the rings up again (as it
 * does when the guest's driver restarts); every other port goes on. So
 * does a front end that shrinks the guest's memory under the switch (see
 * vhost_fault.h), until it sends its memory table and rings again.
 */
#include "vhost_port.h"

#include "clock.h"
#include "fwd.h"
#include "log.h"
#include "loop.h"
#include "port.h"
#include "sys.h"
#include "vhost_dev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* The kind's operations, defined below the functions they name. */
extern const PortOps VHOST_OPS;

namespace {

/* A client port tries again after this long, doubling up to the most. */
constexpr int RETRY_FIRST_MS = 100;
constexpr int RETRY_MAX_MS = 5000;
/* Batches one kick takes before other ports get their turn. */
constexpr int KICK_BATCHES = 4;

/* The port's poll entries: the guest's two doorbells. The front end's
 * socket, or the listening one, is polled by the kind's own loop source. */
constexpr int SUB_RX_KICK = PORT_SUB_CTL;
constexpr int SUB_TX_KICK = PORT_SUB_DATA;

struct VhostConn {
	VhostDev dev;        /* dev.sock < 0: no front end connected */
	bool     client;     /* the switch connects, and reconnects */
	int      listen_fd;  /* the switch listens: its socket */
	int64_t  retry_ms;   /* client: when to connect next */
	int      backoff_ms;
	bool     broken_told; /* the broken ring has had its log line */
	bool     polling;    /* kicks are off while the switch busy polls */
	bool     rx_armed;   /* a sender waits: the guest kicks when it gives buffers */
	uint32_t rx_taken;   /* receive buffers the guest has given, in all */
	uint16_t rx_avail;   /* its avail index when that was counted */
	struct sockaddr_un addr;
};

VhostConn *conn_of(const Port &pt)
{
	return static_cast<VhostConn *>(pt.state);
}

bool connected(const VhostConn *c)
{
	return c->dev.sock >= 0;
}

/* The port's descriptors as the loop checks them: ctl is the guest's
 * receive doorbell, data its transmit doorbell. They are the device's, and
 * closed by it. */
void sync_fds(Port &pt)
{
	const VhostConn *c = conn_of(pt);
	pt.ctl = connected(c) ? c->dev.ring[VHOST_RXQ].kick : -1;
	pt.data = connected(c) ? c->dev.ring[VHOST_TXQ].kick : -1;
}

int vhost_poll(const Port &pt, struct pollfd *pfd, int *sub)
{
	const VhostConn *c = conn_of(pt);
	int n = 0;
	if (!connected(c))
		return 0;
	const VhostRing &tx = c->dev.ring[VHOST_TXQ];
	if (vhost_dev_live(&c->dev, VHOST_TXQ) && tx.kick >= 0) {
		pfd[n] = {tx.kick, POLLIN, 0};
		sub[n++] = SUB_TX_KICK;
	}
	const VhostRing &rx = c->dev.ring[VHOST_RXQ];
	if (c->rx_armed && rx.kick >= 0) {
		pfd[n] = {rx.kick, POLLIN, 0};
		sub[n++] = SUB_RX_KICK;
	}
	return n;
}

/* The front end is gone: the port waits for the next one. */
void hang_up(int p, VhostConn *c, const char *why)
{
	log_line(LOG_INFO, "port %d: vhost-user front end disconnected: %s", p, why);
	vhost_dev_close(&c->dev);
	c->dev.sock = -1;
	c->polling = false;
	c->rx_armed = false;
	c->broken_told = false;
	if (c->client) {
		c->backoff_ms = RETRY_FIRST_MS;
		c->retry_ms = clock_now_ms() + c->backoff_ms;
	}
	sync_fds(port_get(p));
}

/* One log line for a ring the guest broke; the port then carries nothing
 * until the front end lays the ring out again. */
void check_broken(int p, VhostConn *c)
{
	bool broken = vhost_dev_broken(&c->dev);
	if (broken && !c->broken_told && vhost_dev_mem_lost(&c->dev)) {
		log_line(LOG_WARNING, "port %d: vhost-user front end shrank the guest's memory under the "
			 "switch; the port carries nothing until the front end sets it up again", p);
	} else if (broken && !c->broken_told) {
		int q = c->dev.ring[VHOST_RXQ].vq.broken ? VHOST_RXQ : VHOST_TXQ;
		log_line(LOG_WARNING, "port %d: vhost-user guest broke its %s ring: %s; the port carries "
			 "nothing until the ring is set up again",
			 p, q == VHOST_RXQ ? "receive" : "transmit", c->dev.ring[q].vq.why);
	}
	c->broken_told = broken;
}

void take_connection(int p, VhostConn *c, int fd)
{
	vhost_dev_init(&c->dev, fd);
	c->backoff_ms = RETRY_FIRST_MS;
	sync_fds(port_get(p));
	log_line(LOG_INFO, "port %d: vhost-user front end connected on %s", p, c->addr.sun_path);
}

/* Takes up to KICK_BATCHES batches from the guest's transmit ring; returns
 * the frames taken. More waiting leaves the port marked for fwd_tidy. */
int take_frames(FwdBatch &b, int p)
{
	Port &pt = port_get(p);
	VhostConn *c = conn_of(pt);
	int total = 0, n = 0;
	pt.more = false;
	/* A sender held back for a slower port leaves its frames in its own
	 * ring, and its guest waits for room there. */
	if (fwd_held(p, clock_now_ms())) {
		vhost_dev_kicks(&c->dev, false);
		pt.more = true;
		return 0;
	}
	for (int i = 0; i < KICK_BATCHES; i++) {
		uint64_t dropped = 0;
		n = vhost_dev_take(&c->dev, b.buf[0], FWD_FRAME_ROOM, FWD_FRAME_ROOM, 0, b.len, FWD_BATCH,
				   &dropped);
		pt.count.drop_size += dropped;
		if (n <= 0)
			break;
		b.n = n;
		fwd_forward(b, p, clock_now_ms());
		total += n;
		/* The batch may have filled its reader's ring: the rest waits. */
		if (pt.hold.held_for != 0) {
			pt.more = true;
			return total;
		}
		if (n < FWD_BATCH)
			break;
	}
	if (n < 0) {
		check_broken(p, c);
		return total;
	}
	/* While the loop polls, the ring is read on every pass. */
	if (n == FWD_BATCH || c->polling)
		pt.more = true;
	else
		pt.more = vhost_dev_kicks(&c->dev, true);
	return total;
}

void vhost_receive(FwdBatch &b, int p, const struct pollfd &pfd, int sub)
{
	Port &pt = port_get(p);
	VhostConn *c = conn_of(pt);
	uint64_t v;
	ssize_t r = read(pfd.fd, &v, sizeof(v));
	(void)r;
	if (sub == SUB_RX_KICK) {
		/* The guest gave receive buffers: whoever waits for them is
		 * looked at again after this pass. */
		c->rx_armed = false;
		vhost_dev_rx_kicks(&c->dev, false);
		return;
	}
	take_frames(b, p);
}

/* The front end's socket, or the listening one: a message, or a front end. */
void vhost_socket(const struct pollfd &pfd, const LoopRef &ref)
{
	int p = ref.index;
	Port &pt = port_get(p);
	if (pt.ops != &VHOST_OPS)
		return;
	VhostConn *c = conn_of(pt);
	if (!connected(c)) {
		if (pfd.fd != c->listen_fd)
			return;
		int fd = accept4(c->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd >= 0)
			take_connection(p, c, fd);
		return;
	}
	if (pfd.fd != c->dev.sock)
		return;
	if (vhost_dev_read(&c->dev) < 0) {
		hang_up(p, c, c->dev.why);
		return;
	}
	sync_fds(pt);
	check_broken(p, c);
	/* A ring just set up may hold frames from before. */
	if (vhost_dev_waiting(&c->dev))
		pt.more = true;
}

void vhost_send(int p, const struct iovec *iov, int k)
{
	Port &pt = port_get(p);
	VhostConn *c = conn_of(pt);
	if (!connected(c)) {
		pt.count.drop_queue += uint64_t(k);
		return;
	}
	uint64_t dropped = 0, bytes = 0;
	int put = vhost_dev_put(&c->dev, iov, k, &dropped, &bytes, &pt.skipped);
	if (put < 0) {
		check_broken(p, c);
		pt.count.drop_queue += uint64_t(k);
		return;
	}
	pt.count.tx_frames += uint64_t(put);
	pt.count.tx_bytes += bytes;
	pt.count.drop_queue += dropped;
}

/* A ring with frames beyond its last batch, or one read on every pass
 * while the loop polls: only frames taken count as work, so that the
 * polling ends once the guest is quiet. */
int vhost_tidy(FwdBatch &b, int p, int64_t now_ms)
{
	Port &pt = port_get(p);
	if (!connected(conn_of(pt)))
		return -1;
	int n = take_frames(b, p);
	if (n > 0 && pt.more)
		return 0;
	if (pt.hold.held_for == 0)
		return -1;
	return fwd_held(p, now_ms) ? 1 : 0;
}

/* The guest's receive ring as a queue a sender may wait for: its room is
 * the buffers given and not used, its progress the buffers given in all. */
bool vhost_queue(Port &pt, HoldQueue *q)
{
	VhostConn *c = conn_of(pt);
	if (!connected(c))
		return false;
	int room = vhost_dev_rx_room(&c->dev);
	if (room < 0)
		return false;
	uint16_t now = vq_avail_now(&c->dev.ring[VHOST_RXQ].vq);
	c->rx_taken += uint16_t(now - c->rx_avail);
	c->rx_avail = now;
	*q = {true, room, c->rx_taken, c->dev.ring[VHOST_RXQ].vq.num};
	return true;
}

/* The guest kicks its receive ring once it gives buffers again; the
 * switch then looks at whoever waits. True when they are there already. */
bool vhost_queue_arm(Port &pt, uint32_t room)
{
	VhostConn *c = conn_of(pt);
	if (!connected(c))
		return true;
	c->rx_armed = true;
	vhost_dev_rx_kicks(&c->dev, true);
	return vhost_dev_rx_room(&c->dev) >= int(room);
}

bool vhost_notify_suppress(Port &pt, bool quiet)
{
	VhostConn *c = conn_of(pt);
	if (!connected(c))
		return false;
	c->polling = quiet;
	bool waiting = vhost_dev_kicks(&c->dev, !quiet);
	pt.more = quiet || waiting;
	return !quiet && waiting;
}

void vhost_detach(Port &pt)
{
	VhostConn *c = conn_of(pt);
	vhost_dev_close(&c->dev);
	if (c->listen_fd >= 0) {
		close(c->listen_fd);
		unlink(c->addr.sun_path);
	}
	free(c);
	pt.state = nullptr;
	pt.ctl = pt.data = -1;
}

/* Removes a socket at sa that nobody listens on any more, as a switch that
 * was killed leaves behind; anything else at that path stays. */
void clear_stale(const struct sockaddr_un &sa)
{
	struct stat st;
	if (lstat(sa.sun_path, &st) < 0 || !S_ISSOCK(st.st_mode))
		return;
	int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (probe < 0)
		return;
	if (connect(probe, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) < 0 &&
	    errno == ECONNREFUSED)
		unlink(sa.sun_path);
	close(probe);
}

int listen_at(const struct sockaddr_un &sa)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	clear_stale(sa);
	if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) < 0 || listen(fd, 1) < 0) {
		int e = errno;
		close(fd);
		return -e;
	}
	return fd;
}

/* A socket of this very switch (its stream socket, or a listening
 * vhost-user port of its own) is never a front end: a port connected to it
 * would be the switch talking to itself. */
bool own_socket(int fd)
{
	return sys_peer_pid(fd) == getpid();
}

/* One attempt of a client port; a front end that does not listen yet is
 * tried again later, less and less often. */
void try_connect(int p, VhostConn *c, int64_t now_ms)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&c->addr), sizeof(c->addr)) == 0 &&
	    !own_socket(fd)) {
		take_connection(p, c, fd);
		return;
	}
	if (fd >= 0)
		close(fd);
	c->retry_ms = now_ms + c->backoff_ms;
	c->backoff_ms = c->backoff_ms * 2 > RETRY_MAX_MS ? RETRY_MAX_MS : c->backoff_ms * 2;
}

int vhost_loop_fill(struct pollfd *pfd, LoopRef *ref)
{
	int n = 0;
	for (int p = 1; p <= port_last(); p++) {
		const Port &pt = port_get(p);
		if (pt.ops != &VHOST_OPS)
			continue;
		const VhostConn *c = conn_of(pt);
		int fd = connected(c) ? c->dev.sock : c->listen_fd;
		if (fd < 0)
			continue;
		pfd[n] = {fd, POLLIN, 0};
		ref[n++] = {vhost_socket, p, 0};
	}
	return n;
}

/* Tells each guest of what the pass gave it and took from it (this source
 * comes after the ports' own, so its tidy is the last word of a pass), and
 * connects the client ports that are due; the time until the next one. */
int vhost_loop_tidy(int64_t now_ms)
{
	int next = -1;
	for (int p = 1; p <= port_last(); p++) {
		Port &pt = port_get(p);
		if (pt.ops != &VHOST_OPS)
			continue;
		VhostConn *c = conn_of(pt);
		if (connected(c))
			vhost_dev_call(&c->dev);
		if (!c->client || connected(c))
			continue;
		if (now_ms >= c->retry_ms)
			try_connect(p, c, now_ms);
		if (!connected(c)) {
			int wait = int(c->retry_ms - now_ms);
			if (next < 0 || wait < next)
				next = wait < 0 ? 0 : wait;
		}
	}
	return next;
}

} // namespace

const PortOps VHOST_OPS = {
	.kind = "vhost-user",
	.poll = vhost_poll,
	.receive = vhost_receive,
	.send = vhost_send,
	.queue = vhost_queue,
	.queue_arm = vhost_queue_arm,
	.sender_waits = true,
	.tidy = vhost_tidy,
	.detach = vhost_detach,
	.notify_suppress = vhost_notify_suppress,
};

void vhost_port_init(void)
{
	loop_add(vhost_loop_fill, vhost_loop_tidy, port_count());
}

int vhost_port_open(const char *path, bool client)
{
	int p = port_find_free(0);
	if (p < 0)
		return p;
	auto *c = static_cast<VhostConn *>(calloc(1, sizeof(VhostConn)));
	if (c == nullptr)
		return -ENOMEM;
	vhost_dev_init(&c->dev, -1);
	c->client = client;
	c->listen_fd = -1;
	c->backoff_ms = RETRY_FIRST_MS;
	c->addr.sun_family = AF_UNIX;
	if ((size_t)snprintf(c->addr.sun_path, sizeof(c->addr.sun_path), "%s", path) >=
	    sizeof(c->addr.sun_path)) {
		free(c);
		return -ENAMETOOLONG;
	}
	/* A client port makes its first attempt before it takes a port, so
	 * that a path naming the switch's own socket is refused at once. */
	int first = -1;
	if (client) {
		first = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (first >= 0 &&
		    connect(first, reinterpret_cast<const sockaddr *>(&c->addr), sizeof(c->addr)) < 0) {
			close(first);
			first = -1;
		}
		if (first >= 0 && own_socket(first)) {
			close(first);
			free(c);
			return -ELOOP;
		}
	}
	if (!client) {
		c->listen_fd = listen_at(c->addr);
		if (c->listen_fd < 0) {
			int e = c->listen_fd;
			free(c);
			return e;
		}
	}
	port_take(p, &VHOST_OPS, -1, -1, 0, path);
	port_get(p).state = c;
	sync_fds(port_get(p));
	log_line(LOG_INFO, "port %d attached: vhost-user %s %s", p, client ? "client of" : "listening on",
		 path);
	if (first >= 0)
		take_connection(p, c, first);
	else if (client)
		c->retry_ms = clock_now_ms() + c->backoff_ms;
	return p;
}
