/*
 * krixplug.c: the plug library. One control connection and one data socket
 * per plug, both plain descriptors, and when the switch offers one a shared
 * mapping that carries the frames (krix_ring.h), so a plug survives fork and
 * daemon and needs no thread.
 */
#define _GNU_SOURCE
#include "krixplug.h"
#include "krix_ring.h"
#include "krix_wire.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#define KRIX_EXPORT __attribute__((visibility("default")))

/* A switch that accepts but never answers must not hang the caller. */
#define OPEN_TIMEOUT_SEC 5

/* How long a sender waits between looks at a full ring. */
#define ROOM_WAIT_NS 50000L

struct krix_conn {
	int ctl;
	int data;
	int port;
	KrixRegionHead *region; /* NULL: frames go over the data socket */
	uint32_t rx_tail;       /* frames taken from to_plug */
	uint32_t tx_head;       /* frames put into to_switch */
	int rx_armed;           /* the plug's state of krix_ring.h: armed, or lit */
};

/* The caller may name the switch directory or its control socket. */
static int plug_ctl_path(const char *sock, struct sockaddr_un *sa)
{
	struct stat st;
	int n;

	memset(sa, 0, sizeof(*sa));
	sa->sun_family = AF_UNIX;
	if (sock == NULL)
		sock = KRIX_DEFAULT_DIR;
	if (stat(sock, &st) == 0 && S_ISSOCK(st.st_mode))
		n = snprintf(sa->sun_path, sizeof(sa->sun_path), "%s", sock);
	else
		n = snprintf(sa->sun_path, sizeof(sa->sun_path), "%s/%s", sock, KRIX_CTL_NAME);
	if (n < 0 || (size_t)n >= sizeof(sa->sun_path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return 0;
}

static int plug_connect(const char *sock)
{
	struct sockaddr_un sa;
	struct timeval tv = { OPEN_TIMEOUT_SEC, 0 };
	int fd;

	if (plug_ctl_path(sock, &sa) < 0)
		return -1;
	fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		int e = (errno == EAGAIN) ? ETIMEDOUT : errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

static void plug_hello(KrixHello *h, const char *descr, const SwitchOpenArgs *args)
{
	memset(h, 0, sizeof(*h));
	h->magic = KRIX_MAGIC;
	h->version = KRIX_INTERFACE_VERSION;
	h->pid = (int32_t)getpid();
	h->mode = KRIX_HELLO_SHM | KRIX_HELLO_ROOM;
	if (args != NULL) {
		h->port = args->port;
		h->mode |= (uint32_t)args->mode & KRIX_HELLO_MODE_BITS;
		if (args->group != NULL)
			snprintf(h->group, sizeof(h->group), "%s", args->group);
	}
	if (descr != NULL)
		snprintf(h->descr, sizeof(h->descr), "%s", descr);
}

/* Reads the one reply and the data descriptor it carries, and the region
 * when there is one (else *region is -1). Any descriptor beyond these two is
 * closed so a confused switch cannot leak them into us. */
static int plug_reply(int ctl, KrixReply *r, int *region)
{
	union {
		struct cmsghdr align;
		char buf[CMSG_SPACE(4 * sizeof(int))];
	} cm;
	struct iovec iov = { r, sizeof(*r) };
	struct msghdr msg;
	struct cmsghdr *c;
	ssize_t n;
	int data = -1;

	*region = -1;
	memset(&msg, 0, sizeof(msg));
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = cm.buf;
	msg.msg_controllen = sizeof(cm.buf);
	do
		n = recvmsg(ctl, &msg, MSG_CMSG_CLOEXEC);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return (errno == EAGAIN) ? (errno = ETIMEDOUT, -1) : -1;
	for (c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		size_t nfd = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < nfd; i++) {
			int fd;
			memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
			if (data < 0)
				data = fd;
			else if (*region < 0)
				*region = fd;
			else
				close(fd);
		}
	}
	if (n != (ssize_t)sizeof(*r) || r->magic != KRIX_MAGIC || (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) ||
	    (r->error == 0 && data < 0) || r->error < 0 || r->error != 0) {
		int e = (r->error > 0 && n == (ssize_t)sizeof(*r) && r->magic == KRIX_MAGIC &&
			 !(msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC))) ? r->error : EPROTO;
		if (data >= 0)
			close(data);
		if (*region >= 0)
			close(*region);
		*region = -1;
		errno = e;
		return -1;
	}
	return data;
}

/* Maps the region the switch made for this plug. The descriptor is closed
 * either way: the mapping alone keeps the region, through fork and exec
 * alike, and leaves no descriptor to leak. */
static KrixRegionHead *plug_map(int fd)
{
	struct stat st;
	KrixRegionHead *h;

	/* Unsealed, the region could shrink under the mapping and turn a read
	 * into SIGBUS. */
	if (fstat(fd, &st) < 0 || st.st_size != (off_t)KRIX_REGION_SIZE ||
	    fcntl(fd, F_GET_SEALS) < 0 || !(fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK)) {
		close(fd);
		errno = EPROTO;
		return NULL;
	}
	/* Populated at once: the plug's resident size is then the same from
	 * its first frame on, and no frame waits for a page fault. */
	h = mmap(NULL, KRIX_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
	close(fd);
	if (h == MAP_FAILED)
		return NULL;
	if (h->magic != KRIX_RING_MAGIC || h->version != KRIX_RING_VERSION ||
	    h->slots != KRIX_RING_SLOTS || h->slot_size != KRIX_SLOT_SIZE ||
	    h->size != KRIX_REGION_SIZE) {
		munmap(h, KRIX_REGION_SIZE);
		errno = EPROTO;
		return NULL;
	}
	return h;
}

KRIX_EXPORT KRIXCONN *krix_open_real(const char *sock, const char *descr, int interface_version,
				     SwitchOpenArgs *args)
{
	KrixHello hello;
	KrixReply reply;
	KRIXCONN *conn;
	int ctl, data, region_fd, e;

	if (interface_version != KRIX_INTERFACE_VERSION) {
		errno = EPROTONOSUPPORT;
		return NULL;
	}
	conn = calloc(1, sizeof(*conn));
	if (conn == NULL)
		return NULL;
	ctl = plug_connect(sock);
	if (ctl < 0)
		goto fail;
	plug_hello(&hello, descr, args);
	if (send(ctl, &hello, sizeof(hello), MSG_NOSIGNAL) != (ssize_t)sizeof(hello))
		goto fail_ctl;
	data = plug_reply(ctl, &reply, &region_fd);
	if (data < 0)
		goto fail_ctl;
	if (region_fd >= 0) {
		conn->region = plug_map(region_fd);
		if (conn->region == NULL) {
			e = errno;
			close(data);
			errno = e;
			goto fail_ctl;
		}
		/* The switch made the region with to_plug armed: its first frame
		 * brings the first doorbell. */
		conn->rx_armed = 1;
	}
	/* The descriptors are handed to callers that block on them; the
	 * timeouts only guarded the exchange above. */
	struct timeval none = { 0, 0 };
	setsockopt(ctl, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
	setsockopt(ctl, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
	fcntl(data, F_SETFL, fcntl(data, F_GETFL) & ~O_NONBLOCK);
	conn->ctl = ctl;
	conn->data = data;
	conn->port = reply.port;
	return conn;

fail_ctl:
	e = errno;
	close(ctl);
	errno = e;
fail:
	e = errno;
	free(conn);
	errno = e;
	return NULL;
}

KRIX_EXPORT int krix_ctlfd(KRIXCONN *conn)
{
	if (conn == NULL) {
		errno = EBADF;
		return -1;
	}
	return conn->ctl;
}

KRIX_EXPORT int krix_datafd(KRIXCONN *conn)
{
	if (conn == NULL) {
		errno = EBADF;
		return -1;
	}
	return conn->data;
}

/* Reads one doorbell, waiting for it when the switch has swapped the armed
 * word but not yet sent. Returns at once when the switch has gone. */
static void ring_bell_read(KRIXCONN *conn)
{
	char b;

	for (;;) {
		if (recv(conn->data, &b, 1, MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EINTR))
			return;
		struct pollfd p = { conn->data, POLLIN, 0 };
		poll(&p, 1, -1);
	}
}

/* An armed plug found a frame: the switch swaps armed right after publishing
 * it and then rings. The plug turns lit once the swap is done, waiting for
 * the doorbell only when it caught the switch in between, so that its next
 * arming is never merged into this one. */
static void ring_light(KRIXCONN *conn)
{
	while (krix_load_acquire(&conn->region->to_plug.armed) != 0) {
		struct pollfd p = { conn->data, POLLIN, 0 };
		if (poll(&p, 1, -1) > 0 && (p.revents & (POLLHUP | POLLERR)))
			break;
	}
	conn->rx_armed = 0;
}

/* The plug took what looked like the last frame while lit: arm, or stay lit
 * with exactly one doorbell (krix_ring.h). */
static void ring_rx_settle(KRIXCONN *conn)
{
	KrixRingIdx *idx = &conn->region->to_plug;

	if (krix_ring_arm(idx) == conn->rx_tail) {
		ring_bell_read(conn);
		conn->rx_armed = 1;
		return;
	}
	if (__atomic_exchange_n(&idx->armed, 0u, __ATOMIC_SEQ_CST) == 0)
		ring_bell_read(conn);
}

/* Copies the frame at rx_tail out (cut to len) and gives its slot back. */
static ssize_t ring_take(KRIXCONN *conn, void *buf, size_t len, uint32_t head)
{
	const KrixSlot *s = &krix_ring_slots(conn->region, 0)[conn->rx_tail % KRIX_RING_SLOTS];
	size_t n = krix_load_once(&s->len);

	if (n > KRIX_FRAME_MAX)
		n = KRIX_FRAME_MAX;
	if (n > len)
		n = len;
	memcpy(buf, s->frame, n);
	conn->rx_tail++;
	krix_store_release(&conn->region->to_plug.tail, conn->rx_tail);
	/* The switch may be holding a sender back until this ring has room. */
	if (krix_ring_room_due(&conn->region->to_plug, conn->rx_tail))
		send(conn->data, "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (head == conn->rx_tail)
		ring_rx_settle(conn);
	return (ssize_t)n;
}

/* Waits on the data socket for a doorbell (not at all with MSG_DONTWAIT or
 * a nonblocking descriptor). Returns 1 when one came; otherwise the result
 * recv(2) gives on the socket channel: 0 once the switch has gone, -1 with
 * EAGAIN or EINTR. A switch that has gone leaves its last frames takeable. */
static int ring_wait(KRIXCONN *conn, int flags)
{
	struct pollfd p = { conn->data, POLLIN, 0 };
	int block = !(flags & MSG_DONTWAIT) && !(fcntl(conn->data, F_GETFL) & O_NONBLOCK);
	int r = poll(&p, 1, block ? -1 : 0);

	if (r < 0)
		return -1;
	if (p.revents & (POLLHUP | POLLERR))
		return krix_load_acquire(&conn->region->to_plug.head) != conn->rx_tail;
	if (p.revents & POLLIN)
		return 1;
	errno = EAGAIN;
	return -1;
}

/* Between calls the plug is armed with to_plug empty, or lit with a frame
 * and its doorbell waiting; only this function takes frames. */
static ssize_t ring_recv(KRIXCONN *conn, void *buf, size_t len, int flags)
{
	/* As for the sender's head: the region's tail is the one that counts
	 * when the handle has been used by another process since. */
	conn->rx_tail = krix_load_once(&conn->region->to_plug.tail);
	for (;;) {
		uint32_t head = krix_load_acquire(&conn->region->to_plug.head);
		if (head != conn->rx_tail) {
			if (conn->rx_armed)
				ring_light(conn);
			return ring_take(conn, buf, len, head);
		}
		int r = ring_wait(conn, flags);
		if (r <= 0)
			return r;
	}
}

/* Waits for room in to_switch; -1 with EPIPE when the switch goes meanwhile,
 * EAGAIN under MSG_DONTWAIT, or EINTR. The switch drains the ring on its
 * own once rung, so a short sleep that a hang-up cuts short is enough. */
static int ring_room(KRIXCONN *conn, int flags)
{
	KrixRegionHead *h = conn->region;

	while (conn->tx_head - krix_load_acquire(&h->to_switch.tail) >= KRIX_RING_SLOTS) {
		if (flags & MSG_DONTWAIT) {
			errno = EAGAIN;
			return -1;
		}
		struct pollfd p = { conn->data, 0, 0 };
		struct timespec ts = { 0, ROOM_WAIT_NS };
		int r = ppoll(&p, 1, &ts, NULL);
		if (r < 0)
			return -1;
		if (r > 0 || krix_load_once(&h->gone)) {
			errno = EPIPE;
			return -1;
		}
	}
	return 0;
}

/* A frame longer than a slot keeps its true length, so that the switch
 * drops and counts it as it would one sent on the socket. */
static ssize_t ring_send(KRIXCONN *conn, const void *buf, size_t len, int flags)
{
	KrixRegionHead *h = conn->region;

	if (krix_load_once(&h->gone)) {
		errno = EPIPE;
		return -1;
	}
	/* Only the plug writes to_switch.head, so the region holds the count
	 * that the last sender published, whichever process it was: a child
	 * that sent after fork() leaves its parent's copy behind, and a parent
	 * that forks the next sender must not hand it a stale head. */
	conn->tx_head = krix_load_once(&h->to_switch.head);
	if (ring_room(conn, flags) < 0)
		return -1;
	KrixSlot *s = &krix_ring_slots(h, 1)[conn->tx_head % KRIX_RING_SLOTS];
	s->len = len > UINT32_MAX ? UINT32_MAX : (uint32_t)len;
	memcpy(s->frame, buf, len < sizeof(s->frame) ? len : sizeof(s->frame));
	conn->tx_head++;
	krix_store_release(&h->to_switch.head, conn->tx_head);
	if (krix_ring_must_kick(&h->to_switch) &&
	    send(conn->data, "", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
		errno = EPIPE;
		return -1;
	}
	return (ssize_t)len;
}

/* MSG_TRUNC is taken out so that the count never exceeds len: a caller that
 * trusts the count as the size of what is in its buffer stays safe. */
KRIX_EXPORT ssize_t krix_recv(KRIXCONN *conn, void *buf, size_t len, int flags)
{
	if (conn == NULL) {
		errno = EBADF;
		return -1;
	}
	if (conn->region != NULL)
		return ring_recv(conn, buf, len, flags);
	return recv(conn->data, buf, len, flags & ~MSG_TRUNC);
}

/* MSG_NOSIGNAL: a switch that went away must show up as EPIPE, not as a
 * SIGPIPE that ends the caller. */
KRIX_EXPORT ssize_t krix_send(KRIXCONN *conn, const void *buf, size_t len, int flags)
{
	if (conn == NULL) {
		errno = EBADF;
		return -1;
	}
	if (conn->region != NULL)
		return ring_send(conn, buf, len, flags);
	return send(conn->data, buf, len, flags | MSG_NOSIGNAL);
}

KRIX_EXPORT int krix_close(KRIXCONN *conn)
{
	if (conn == NULL)
		return 0;
	if (conn->region != NULL)
		munmap(conn->region, KRIX_REGION_SIZE);
	close(conn->data);
	close(conn->ctl);
	free(conn);
	return 0;
}
