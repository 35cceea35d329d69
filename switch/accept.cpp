/*
 * accept.cpp: one accept with a rest after a shortage of descriptors. An
 * episode begins at the first such failure and ends at the next success; a
 * shortage is retried every ACCEPT_REST_MS in between, a few calls a
 * second, and logged once.
 */
#include "accept.h"

#include "log.h"
#include "sys.h"

#include <cerrno>
#include <cstring>

namespace {

bool short_of_descriptors(int err)
{
	return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

} // namespace

int acceptor_take(Acceptor &a, int64_t now_ms)
{
	if (!acceptor_listening(a, now_ms)) {
		errno = EAGAIN;
		return -1;
	}
	int fd = sys_accept(a.fd);
	if (fd >= 0) {
		if (a.refused > 0)
			log_line(LOG_DEBUG, "%s: accepting again after %lu refusals for want of descriptors",
				 a.what, a.refused);
		a.resting = false;
		a.refused = 0;
		return fd;
	}
	int err = errno;
	if (short_of_descriptors(err)) {
		if (a.refused++ == 0)
			log_line(LOG_WARNING, "%s: accept(): %s; retrying every %lld ms until descriptors are free",
				 a.what, strerror(err), (long long)ACCEPT_REST_MS);
		a.resting = true;
		a.resume_ms = now_ms + ACCEPT_REST_MS;
		errno = EAGAIN;
		return -1;
	}
	/* A peer that gave up while queued costs only its own connection. */
	if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED)
		log_limited(a.other_errors, now_ms, LOG_WARNING, "%s: accept(): %s", a.what,
			    strerror(err));
	errno = EAGAIN;
	return -1;
}

bool acceptor_listening(const Acceptor &a, int64_t now_ms)
{
	return a.fd >= 0 && (!a.resting || now_ms >= a.resume_ms);
}

int acceptor_next_ms(const Acceptor &a, int64_t now_ms)
{
	if (a.fd < 0 || !a.resting)
		return -1;
	return a.resume_ms > now_ms ? (int)(a.resume_ms - now_ms) : 0;
}
