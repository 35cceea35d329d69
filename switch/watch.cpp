/*
 * watch.cpp: captures and monitors on their connections. A watcher's
 * client says nothing after its request; anything it sends, or the end of
 * its sending, ends a capture: the switch stops copying, sends the totals
 * and closes. A monitor ends when its client goes. A client that goes
 * away is freed at once, without a word above debug level: it is how
 * every watcher ends. Data goes out once per pass of the loop, after the
 * frames of the pass were handled, and otherwise when the socket has room
 * again, so a busy capture costs one send per pass, not one per frame.
 */
#include "watch.h"

#include "fdb.h"
#include "log.h"
#include "sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum WatchKind { WATCH_FREE, WATCH_CAPTURE, WATCH_MONITOR };

struct Watcher {
	WatchKind kind;
	int       fd;
	long      uid; /* of the client */
	int       id; /* the capture's or the monitor's */
	int       port; /* a capture's */
	uint8_t   reply[sizeof(KrixMgmtReplyHeader)];
	size_t    reply_sent; /* of reply */
	int64_t   deadline_ms; /* a capture that has stopped: 0 until then */
};

Watcher watchers[WATCH_MAX];

/* How often the learning table is swept for addresses that aged out, while
 * a monitor wants to hear of them. */
constexpr int64_t SWEEP_MS = 1000;
int64_t swept_ms;

void tell_aged(const uint8_t *mac, int port, void *)
{
	event_aged(mac, port);
}

/* "port 3" or "all ports", for the log. */
const char *ports_text(int port)
{
	static char buf[32];

	if (port == 0)
		return "all ports";
	snprintf(buf, sizeof(buf), "port %d", port);
	return buf;
}

/* A free slot for a watcher of kind for user uid, or null when there is
 * none or the user, not root, runs its share of that kind. */
Watcher *free_slot(WatchKind kind, long uid)
{
	Watcher *slot = nullptr;
	int mine = 0;

	for (Watcher &w : watchers) {
		if (w.kind == WATCH_FREE && slot == nullptr)
			slot = &w;
		mine += w.kind == kind && w.uid == uid;
	}
	return uid != 0 && mine >= WATCH_PER_USER ? nullptr : slot;
}

void drop(Watcher &w, const char *why)
{
	if (w.kind == WATCH_CAPTURE) {
		log_line(LOG_INFO, "capture of %s ended: %s", ports_text(w.port), why);
		capture_release(w.id);
	} else {
		log_line(LOG_DEBUG, "monitor ended: %s", why);
		event_close(w.id);
	}
	close(w.fd);
	w = Watcher{};
	w.fd = -1;
}

/* Sends the reply header, then what the watcher's buffer holds. Returns
 * false when the client has gone (w was dropped). */
bool push(Watcher &w)
{
	if (sys_send_rest(w.fd, w.reply, sizeof(w.reply), &w.reply_sent) < 0) {
		drop(w, "the client went away");
		return false;
	}
	if (w.reply_sent < sizeof(w.reply))
		return true;
	int r = w.kind == WATCH_CAPTURE ? capture_send(w.id, w.fd) : event_send(w.id, w.fd);
	if (r < 0) {
		drop(w, "the client went away");
		return false;
	}
	return true;
}

size_t pending(const Watcher &w)
{
	size_t n = sizeof(w.reply) - w.reply_sent;

	return n + (w.kind == WATCH_CAPTURE ? capture_pending(w.id) : event_pending(w.id));
}

/* The client sent something, or stopped sending: for a capture, the end. */
void client_spoke(Watcher &w, const struct pollfd &pfd)
{
	char buf[64];
	ssize_t n = recv(w.fd, buf, sizeof(buf), MSG_DONTWAIT);

	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return;
	if (n < 0 || (pfd.revents & POLLERR)) {
		drop(w, n < 0 ? strerror(errno) : "connection failed");
		return;
	}
	if (w.kind == WATCH_MONITOR) {
		if (n == 0)
			drop(w, "the client went away");
		return;
	}
	if (!capture_stopped(w.id))
		capture_stop(w.id, 0);
}

void watch_handle(const struct pollfd &pfd, const LoopRef &ref)
{
	Watcher &w = watchers[ref.index];

	if (w.kind == WATCH_FREE || w.fd != pfd.fd)
		return;
	if (pfd.revents & (POLLIN | POLLHUP | POLLERR))
		client_spoke(w, pfd);
	if (w.kind != WATCH_FREE && (pfd.revents & POLLOUT))
		push(w);
}

Watcher *adopt(int fd, long uid, WatchKind kind, int id, const KrixMgmtReplyHeader &reply)
{
	Watcher *w = free_slot(kind, uid);

	w->kind = kind;
	w->fd = fd;
	w->uid = uid;
	w->id = id;
	memcpy(w->reply, &reply, sizeof(reply));
	w->reply_sent = 0;
	w->deadline_ms = 0;
	return w;
}

} // namespace

int watch_capture(int fd, long uid, const CaptureSetup &setup, const KrixMgmtReplyHeader &reply)
{
	if (free_slot(WATCH_CAPTURE, uid) == nullptr)
		return -EBUSY;
	int id = capture_start(setup);
	if (id < 0)
		return id;
	Watcher *w = adopt(fd, uid, WATCH_CAPTURE, id, reply);
	w->port = setup.port;
	log_line(LOG_INFO, "capture of %s started (%s, a filter of %zu instructions)",
		 ports_text(setup.port), setup.dir == KRIX_CAPTURE_IN ? "in" : setup.dir == KRIX_CAPTURE_OUT ? "out" : "in and out",
		 setup.ninsns);
	return 0;
}

int watch_monitor(int fd, long uid, const KrixMgmtReplyHeader &reply)
{
	if (free_slot(WATCH_MONITOR, uid) == nullptr)
		return -EBUSY;
	int id = event_open();
	if (id < 0)
		return id;
	adopt(fd, uid, WATCH_MONITOR, id, reply);
	log_line(LOG_DEBUG, "monitor started");
	return 0;
}

int watch_poll_fill(struct pollfd *pfd, LoopRef *ref)
{
	int n = 0;

	for (int i = 0; i < WATCH_MAX; i++) {
		const Watcher &w = watchers[i];
		if (w.kind == WATCH_FREE)
			continue;
		pfd[n] = {w.fd, (short)(POLLIN | (pending(w) > 0 ? POLLOUT : 0)), 0};
		ref[n++] = {watch_handle, i, 0};
	}
	return n;
}

int watch_tidy(int64_t now_ms)
{
	int64_t next = -1;

	if (event_monitors != 0) {
		if (now_ms - swept_ms >= SWEEP_MS) {
			fdb_expire(now_ms, tell_aged, nullptr);
			swept_ms = now_ms;
		}
		next = swept_ms + SWEEP_MS - now_ms;
	}

	for (Watcher &w : watchers) {
		if (w.kind == WATCH_FREE || (pending(w) > 0 && !push(w)))
			continue;
		if (w.kind != WATCH_CAPTURE || !capture_stopped(w.id))
			continue;
		/* A stopped capture has as long as a management reply to be
		 * read to its end. */
		if (w.deadline_ms == 0)
			w.deadline_ms = now_ms + KRIX_MGMT_TIMEOUT_MS;
		if (capture_done(w.id)) {
			drop(w, "its totals were sent");
			continue;
		}
		if (now_ms >= w.deadline_ms) {
			drop(w, "its totals were not read in time");
			continue;
		}
		if (next < 0 || w.deadline_ms - now_ms < next)
			next = w.deadline_ms - now_ms;
	}
	return (int)next;
}

void watch_close(void)
{
	for (Watcher &w : watchers) {
		if (w.kind == WATCH_FREE)
			continue;
		/* The totals go out if the socket takes them now; nobody waits. */
		if (w.kind == WATCH_CAPTURE) {
			capture_stop(w.id, ESHUTDOWN);
			push(w);
		}
		if (w.kind != WATCH_FREE)
			drop(w, "switch stopping");
	}
}
