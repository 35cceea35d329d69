/*
 * dgram_port.cpp: the datagram kind of port. One frame per datagram, both
 * ways; a send never waits. A Unix datagram socket queues only so many
 * datagrams for its reader (net.unix.max_dgram_qlen on Linux, 10 in a new
 * network namespace), and a send that finds the peer's queue full fails at
 * once: that frame is dropped and counted like any other the peer's queue
 * had no room for. Frames for a peer the switch does not know yet (none was
 * given, and nothing has come in) are dropped and counted too.
 */
#include "dgram_port.h"

#include "clock.h"
#include "fwd.h"
#include "log.h"
#include "port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* What a datagram port keeps beside its descriptor. */
struct DgramConn {
	struct sockaddr_un peer;
	socklen_t          peer_len; /* 0: no peer known */
	bool               fixed;    /* the peer was given; it is not learned */
	char               path[sizeof(sockaddr_un::sun_path)]; /* where the switch is bound */
};

DgramConn *dgram_of(const Port &pt)
{
	return static_cast<DgramConn *>(pt.state);
}

/* The address of the socket at path; false when it does not fit. */
bool dgram_address(const char *path, struct sockaddr_un *sa)
{
	*sa = {};
	sa->sun_family = AF_UNIX;
	return (size_t)snprintf(sa->sun_path, sizeof(sa->sun_path), "%s", path) < sizeof(sa->sun_path);
}

/* A sender that never bound its socket has no address to answer to. */
bool dgram_has_address(socklen_t len)
{
	return len > offsetof(struct sockaddr_un, sun_path);
}

int dgram_poll(const Port &pt, struct pollfd *pfd, int *sub)
{
	pfd[0] = {pt.data, POLLIN, 0};
	sub[0] = PORT_SUB_DATA;
	return 1;
}

/* Reads up to a batch of datagrams, each one frame, and learns the peer
 * from the last one when none was given. A datagram longer than the room
 * for a frame is still seen with its length, and dropped for its size. */
void dgram_receive(FwdBatch &b, int p, const struct pollfd &, int)
{
	Port &pt = port_get(p);
	DgramConn *c = dgram_of(pt);
	struct sockaddr_un from;
	int n = 0;

	while (n < FWD_BATCH) {
		struct iovec iov = {b.buf[n], FWD_FRAME_ROOM};
		struct msghdr msg = {};
		msg.msg_name = &from;
		msg.msg_namelen = sizeof(from);
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		ssize_t r = recvmsg(pt.data, &msg, MSG_DONTWAIT | MSG_TRUNC);
		if (r < 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
				log_line(LOG_WARNING, "port %d: recvmsg(%s): %s", p, c->path, strerror(errno));
			break;
		}
		b.len[n++] = (msg.msg_flags & MSG_TRUNC) && (size_t)r <= FWD_FRAME_ROOM ? FWD_FRAME_ROOM + 1
											  : (size_t)r;
		if (!c->fixed && dgram_has_address(msg.msg_namelen)) {
			c->peer = from;
			c->peer_len = msg.msg_namelen;
		}
	}
	b.n = n;
	fwd_forward(b, p, clock_now_ms());
}

/* Sends each frame as one datagram. A peer that has gone (its socket was
 * removed, or nobody holds it) loses the frame; a learned one is then
 * forgotten until it sends again, a given one is tried again next time,
 * as it may come back at the same path. */
void dgram_send(int p, const struct iovec *iov, int k)
{
	Port &pt = port_get(p);
	DgramConn *c = dgram_of(pt);

	for (int i = 0; i < k; i++) {
		if (c->peer_len == 0) {
			pt.count.drop_nopeer++;
			port_skipped(pt, i);
			continue;
		}
		struct msghdr msg = {};
		msg.msg_name = &c->peer;
		msg.msg_namelen = c->peer_len;
		msg.msg_iov = const_cast<struct iovec *>(&iov[i]);
		msg.msg_iovlen = 1;
		if (sendmsg(pt.data, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
			pt.count.tx_frames++;
			pt.count.tx_bytes += iov[i].iov_len;
			continue;
		}
		pt.count.drop_queue++;
		port_skipped(pt, i);
		if ((errno == ECONNREFUSED || errno == ENOENT) && !c->fixed)
			c->peer_len = 0;
	}
}

void dgram_detach(Port &pt)
{
	unlink(dgram_of(pt)->path);
	free(pt.state);
}

const PortOps DGRAM_OPS = {
	.kind = "dgram",
	.poll = dgram_poll,
	.receive = dgram_receive,
	.send = dgram_send,
	.queue = nullptr,
	.queue_arm = nullptr,
	.sender_waits = false,
	.tidy = nullptr,
	.detach = dgram_detach,
	.notify_suppress = nullptr,
};

bool same_file(const struct stat &a, const char *path)
{
	struct stat b;

	return stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/*
 * True when a port bound at path and sending to peer (null: learned) would
 * send to a socket of this switch's own, or another of its datagram ports
 * would send to path: each frame would come straight back in, a loop with
 * nothing in between, which the switch would forward round as fast as it
 * can. Sockets compare by file, so that no other name for one hides it.
 */
bool dgram_loops(const char *path, const char *peer)
{
	struct stat mine, st;

	if (stat(path, &mine) < 0)
		return false;
	if (peer != nullptr && stat(peer, &st) == 0 && same_file(st, path))
		return true;
	for (int p = 1; p <= port_count(); p++) {
		const Port &pt = port_get(p);
		if (pt.ops != &DGRAM_OPS)
			continue;
		const DgramConn *c = dgram_of(pt);
		if (peer != nullptr && stat(peer, &st) == 0 && same_file(st, c->path))
			return true;
		if (c->fixed && same_file(mine, c->peer.sun_path))
			return true;
	}
	return false;
}

/* Removes a socket at sa that nobody holds any more, as a switch that was
 * killed leaves behind; anything else at that path stays. */
void dgram_clear_stale(const struct sockaddr_un &sa)
{
	struct stat st;

	if (lstat(sa.sun_path, &st) < 0 || !S_ISSOCK(st.st_mode))
		return;
	int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (probe < 0)
		return;
	if (connect(probe, (const struct sockaddr *)&sa, sizeof(sa)) < 0 && errno == ECONNREFUSED)
		unlink(sa.sun_path);
	close(probe);
}

/* A datagram socket bound at sa; -1 with errno. */
int dgram_bind(const struct sockaddr_un &sa)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

	if (fd < 0)
		return -1;
	dgram_clear_stale(sa);
	if (bind(fd, (const struct sockaddr *)&sa, sizeof(sa)) < 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

} // namespace

int dgram_port_open(const char *path, const char *peer)
{
	struct sockaddr_un sa;
	int p = port_find_free(0);

	if (p < 0)
		return p;
	auto *c = static_cast<DgramConn *>(calloc(1, sizeof(DgramConn)));
	if (c == nullptr)
		return -ENOMEM;
	c->fixed = peer != nullptr && *peer != '\0';
	if (!dgram_address(path, &sa) || (c->fixed && !dgram_address(peer, &c->peer))) {
		free(c);
		return -ENAMETOOLONG;
	}
	if (c->fixed)
		c->peer_len = sizeof(c->peer);
	int fd = dgram_bind(sa);
	if (fd < 0) {
		int e = errno;
		free(c);
		return -e;
	}
	if (dgram_loops(sa.sun_path, c->fixed ? peer : nullptr)) {
		close(fd);
		unlink(sa.sun_path);
		free(c);
		return -ELOOP;
	}
	memcpy(c->path, sa.sun_path, sizeof(c->path));
	port_take(p, &DGRAM_OPS, -1, fd, 0, path);
	port_get(p).state = c;
	log_line(LOG_INFO, "port %d attached: datagram socket %s, peer %s", p, path,
		 c->fixed ? peer : "learned");
	return p;
}
