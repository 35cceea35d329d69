/*
 * echo_backend.cpp: one poll loop over the device's socket and its
 * transmit doorbell, turning every frame around into the receive ring.
 */
#include "echo_backend.h"

#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Each pass takes at most 32 transmitted frames, echoes them and then polls again.
constexpr int BATCH = 32;
constexpr size_t STRIDE = 2048;

std::mutex why_lock;

void echo_run(EchoBackend *b)
{
	// Static thread_local keeps the 64 KiB of frames off the stack, one copy per echo thread.
	static thread_local uint8_t frames[BATCH][STRIDE];
	size_t lens[BATCH];
	VhostDev *d = &b->dev;
	for (;;) {
		struct pollfd p[3] = {{b->stop, POLLIN, 0}, {d->sock, POLLIN, 0},
				      {d->ring[VHOST_TXQ].kick, POLLIN, 0}};
		// The 20 ms timeout lets a pass run without any kick; a failed poll just retries.
		if (poll(p, 3, 20) < 0)
			continue;
		if (p[0].revents)
			return;
		// The read clears the eventfd so that the next poll does not wake at once.
		if (p[2].revents & POLLIN) {
			uint64_t v;
			ssize_t r = read(p[2].fd, &v, sizeof(v));
			(void)r;
		}
		if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && vhost_dev_read(d) < 0) {
			// why is a plain string, so it is written under the lock and before the atomic flag.
			std::lock_guard<std::mutex> g(why_lock);
			b->why = d->why;
			b->ended = true;
			return;
		}
		uint64_t dropped = 0, bytes = 0;
		int n = vhost_dev_take(d, &frames[0][0], STRIDE, 1526, 14, lens, BATCH, &dropped);
		struct iovec iov[BATCH];
		for (int i = 0; i < n; i++)
			iov[i] = {frames[i], lens[i]};
		int put = n > 0 ? vhost_dev_put(d, iov, n, &dropped, &bytes) : 0;
		vhost_dev_call(d);
		if (n < 0 || put < 0 || vhost_dev_broken(d)) {
			std::lock_guard<std::mutex> g(why_lock);
			b->why = d->ring[VHOST_RXQ].vq.broken ? d->ring[VHOST_RXQ].vq.why
							       : d->ring[VHOST_TXQ].vq.why;
			b->broken = true;
			return;
		}
		b->echoed += uint64_t(put);
		b->dropped += dropped;
	}
}

} // namespace

void echo_start(EchoBackend *b, int sock)
{
	vhost_dev_init(&b->dev, sock);
	b->ended = b->broken = false;
	b->echoed = b->dropped = 0;
	b->why.clear();
	b->stop = eventfd(0, EFD_CLOEXEC);
	b->thread = std::thread(echo_run, b);
}

void echo_stop(EchoBackend *b)
{
	// Only a running thread is woken and joined.
	if (b->thread.joinable()) {
		uint64_t one = 1;
		ssize_t w = write(b->stop, &one, sizeof(one));
		(void)w;
		b->thread.join();
	}
	vhost_dev_close(&b->dev);
	if (b->stop >= 0)
		close(b->stop);
	// Set to -1 so that a second stop does not close it again.
	b->stop = -1;
}
