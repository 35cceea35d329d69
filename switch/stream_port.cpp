/*
 * stream_port.cpp: the listening socket of stream ports and their I/O. A
 * stream port never holds up the switch: reads take what is there, and a
 * write that does not fit is kept to be finished when the socket drains
 * (POLLOUT), while later frames for that port are dropped and counted.
 */
#include "stream_port.h"

#include "accept.h"
#include "clock.h"
#include "ctl.h"
#include "fwd.h"
#include "log.h"
#include "port.h"
#include "stream.h"
#include "sys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* One read per readiness report: up to about 40 full frames. */
constexpr size_t READ_MAX = 64 << 10;

Acceptor listener = {-1, "stream socket", 0, false, 0, {}};
char listen_path[sizeof(sockaddr_un::sun_path)];
uint8_t read_buf[READ_MAX];

StreamConn *stream_of(const Port &pt)
{
	return static_cast<StreamConn *>(pt.state);
}

int stream_take(int fd, const char *name);

void stream_accept(const struct pollfd &, const LoopRef &)
{
	for (int n = 0; n < ACCEPT_BURST; n++) {
		int fd = acceptor_take(listener, clock_now_ms());
		if (fd < 0)
			return;
		stream_take(fd, STREAM_SOCK_NAME);
	}
}

int stream_listen_fill(struct pollfd *pfd, LoopRef *ref)
{
	if (!acceptor_listening(listener, clock_now_ms()))
		return 0;
	pfd[0] = {listener.fd, POLLIN, 0};
	ref[0] = {stream_accept, -1, 0};
	return 1;
}

int stream_listen_tidy(int64_t now_ms)
{
	return acceptor_next_ms(listener, now_ms);
}

/* What a stream peer sent that is no frame ends its port. */
void stream_broken(int p, size_t len)
{
	char why[64];

	snprintf(why, sizeof(why), "length %zu is no frame", len);
	port_detach(p, why);
}

/* Reads what stream port p has sent and forwards its frames in batches. */
void stream_read(FwdBatch &b, int p)
{
	Port &pt = port_get(p);
	ssize_t n = recv(pt.data, read_buf, sizeof(read_buf), MSG_DONTWAIT);

	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
		port_detach(p, n == 0 ? "peer closed" : strerror(errno));
		return;
	}
	std::span<const uint8_t> in(read_buf, n > 0 ? (size_t)n : 0);
	b.n = 0;
	for (;;) {
		const uint8_t *frame = nullptr;
		size_t len = 0;
		StreamEvent ev = stream_rx_next(stream_of(pt)->rx, in, &frame, &len);
		if (ev == STREAM_MORE)
			break;
		if (ev == STREAM_SKIP) {
			pt.count.drop_size++;
			log_line(LOG_DEBUG, "port %d: skipped a frame of %zu bytes", p, len);
			continue;
		}
		if (ev == STREAM_BROKEN) {
			/* The frames before it are good and go on. */
			fwd_forward(b, p, clock_now_ms());
			stream_broken(p, len);
			return;
		}
		memcpy(b.buf[b.n], frame, len);
		b.len[b.n++] = len;
		if (b.n == FWD_BATCH) {
			fwd_forward(b, p, clock_now_ms());
			b.n = 0;
		}
	}
	if (b.n > 0)
		fwd_forward(b, p, clock_now_ms());
}

/* Writes the n frames to stream port p, whole or not at all, after the
 * rest of a frame under way; n = 0 only finishes that rest. */
void stream_send(int p, const struct iovec *frames, int n)
{
	Port &pt = port_get(p);
	uint8_t hdr[FWD_BATCH][STREAM_HDR_LEN];
	struct iovec iov[1 + 2 * FWD_BATCH];
	struct msghdr msg = {};

	msg.msg_iov = iov;
	msg.msg_iovlen = (size_t)stream_tx_prepare(stream_of(pt)->tx, {frames, (size_t)n}, hdr, iov);
	if (msg.msg_iovlen == 0)
		return;
	ssize_t w = sendmsg(pt.data, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (w < 0) {
		/* Anything but a full socket means the peer is gone. */
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR)
			port_fail(p);
		w = 0;
	}
	StreamTxCount c = stream_tx_done(stream_of(pt)->tx, iov, (int)msg.msg_iovlen, (size_t)w);
	pt.count.tx_frames += c.sent;
	pt.count.tx_bytes += c.bytes;
	pt.count.drop_queue += c.dropped;
}

int stream_poll(const Port &pt, struct pollfd *pfd, int *sub)
{
	short events = POLLIN;

	/* The rest of a frame under way waits for room in the socket. */
	if (stream_tx_pending(stream_of(pt)->tx))
		events |= POLLOUT;
	pfd[0] = {pt.data, events, 0};
	sub[0] = PORT_SUB_DATA;
	return 1;
}

void stream_receive(FwdBatch &b, int p, const struct pollfd &pfd, int)
{
	/* The rest of a frame goes out before anything is read, so that the
	 * frames read may follow it in this pass. */
	if (pfd.revents & POLLOUT)
		stream_send(p, nullptr, 0);
	if (pfd.revents & (POLLIN | POLLHUP | POLLERR))
		stream_read(b, p);
}

void stream_detach(Port &pt)
{
	free(pt.state);
}

const PortOps STREAM_OPS = {
	.kind = "stream",
	.poll = stream_poll,
	.receive = stream_receive,
	.send = stream_send,
	.queue = nullptr,
	.queue_arm = nullptr,
	.sender_waits = false,
	.tidy = nullptr,
	.detach = stream_detach,
	.notify_suppress = nullptr,
};

/* Takes a connected socket onto the first free port. */
int stream_take(int fd, const char *name)
{
	int pid = sys_peer_pid(fd);
	/* Allocated once per connection, never per frame. */
	auto *conn = static_cast<StreamConn *>(calloc(1, sizeof(StreamConn)));
	int p = conn != nullptr ? port_take(0, &STREAM_OPS, -1, fd, pid, name) : -ENOMEM;

	if (p < 0) {
		log_line(LOG_WARNING, "stream connection from pid %d closed: %s", pid,
			 p == -EBUSY ? "no free port" : strerror(-p));
		free(conn);
		close(fd);
		return p;
	}
	port_get(p).state = conn;
	log_line(LOG_INFO, "port %d attached: stream pid %d \"%s\"", p, pid, port_get(p).name);
	return p;
}

} // namespace

void stream_port_listen(void)
{
	listener.fd = ctl_listen_beside(STREAM_SOCK_NAME, SOCK_STREAM, listen_path);
	loop_add(stream_listen_fill, stream_listen_tidy, 1);
}

void stream_port_unlisten(void)
{
	if (listener.fd < 0)
		return;
	close(listener.fd);
	unlink(listen_path);
	listener.fd = -1;
}

int stream_port_connect(const char *path)
{
	struct sockaddr_un sa = {};

	sa.sun_family = AF_UNIX;
	if ((size_t)snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path) >= sizeof(sa.sun_path))
		return -ENAMETOOLONG;
	/* Nonblocking, so that a peer whose backlog is full is an error now
	 * rather than a wait of the whole switch. */
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		int e = errno;
		close(fd);
		return -e;
	}
	/* A socket this switch listens on, under whatever name, would bring
	 * every frame straight back: a loop with nothing in between, which
	 * the switch would forward round as fast as it can. */
	if (sys_peer_pid(fd) == getpid()) {
		close(fd);
		return -ELOOP;
	}
	return stream_take(fd, path);
}

