/* sys_linux.cpp: accept4, recvmmsg, sendmmsg, SO_SNDBUFFORCE, getrandom and ppoll. */
#include "sys.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* Forcing passes the system's limit when the process has CAP_NET_ADMIN;
 * otherwise the plain option gives what the limit allows. */
void sys_set_sndbuf(int fd, int bytes)
{
	// When forcing fails, the plain option is tried once; its own failure is ignored, leaving the
	// buffer at whatever size the socket already had.
	if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) < 0)
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

// Each message i gets exactly one iovec, iov[i], and a zeroed header, so no address and no control
// data is sent or received.
void sys_msgs(struct mmsghdr *msg, const struct iovec *iov, int n)
{
	for (int i = 0; i < n; i++) {
		msg[i] = mmsghdr{};
		msg[i].msg_hdr.msg_iov = const_cast<struct iovec *>(&iov[i]);
		msg[i].msg_hdr.msg_iovlen = 1;
	}
}

} // namespace

int sys_accept(int listen_fd)
{
	return accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int sys_peer_pid(int fd)
{
	struct ucred cred = {};
	socklen_t len = sizeof(cred);

	// A failed query yields 0, which callers read as a peer the system did not name.
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
		return 0;
	return (int)cred.pid;
}

long sys_peer_uid(int fd)
{
	struct ucred cred = {};
	socklen_t len = sizeof(cred);

	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
		return -1;
	return (long)cred.uid;
}

int sys_channel_pair(int sv[2], int bytes)
{
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
		return -1;
	// O_NONBLOCK is set on sv[0] only; close-on-exec is a descriptor flag, so F_SETFL leaves it in
	// place.
	fcntl(sv[0], F_SETFL, O_NONBLOCK);
	sys_set_sndbuf(sv[0], bytes);
	sys_set_sndbuf(sv[1], bytes);
	return 0;
}

int sys_recv_many(int fd, const struct iovec *iov, size_t *len, int n)
{
	struct mmsghdr msg[SYS_BATCH_MAX];

	sys_msgs(msg, iov, n);
	int got = recvmmsg(fd, msg, (unsigned)n, MSG_DONTWAIT, nullptr);
	for (int i = 0; i < got; i++) {
		len[i] = msg[i].msg_len;
		// A datagram longer than its buffer is reported at the buffer's length, so len[i] never
		// exceeds iov[i].iov_len.
		if (msg[i].msg_hdr.msg_flags & MSG_TRUNC)
			len[i] = iov[i].iov_len;
	}
	return got;
}

int sys_send_many(int fd, const struct iovec *iov, int n)
{
	struct mmsghdr msg[SYS_BATCH_MAX];

	sys_msgs(msg, iov, n);
	return sendmmsg(fd, msg, (unsigned)n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

int sys_send_rest(int fd, const void *buf, size_t len, size_t *sent)
{
	const auto *p = static_cast<const uint8_t *>(buf);

	while (*sent < len) {
		ssize_t n = send(fd, p + *sent, len - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return 0;
		if (n < 0)
			return -errno;
		*sent += (size_t)n;
	}
	return 0;
}

int sys_random(void *buf, size_t n)
{
	ssize_t got;

	do
		got = getrandom(buf, n, 0);
	while (got < 0 && errno == EINTR);
	// A short result is turned into EIO, so callers see either all n bytes or -1.
	if (got >= 0 && (size_t)got != n) {
		errno = EIO;
		return -1;
	}
	return got < 0 ? -1 : 0;
}

int sys_wait(struct pollfd *pfd, nfds_t n, int timeout_ms, const sigset_t *mask)
{
	// For example, 2500 ms gives {2, 500000000}; a negative timeout passes nullptr, so that value
	// goes unused.
	struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};

	return ppoll(pfd, n, timeout_ms < 0 ? nullptr : &ts, mask);
}
