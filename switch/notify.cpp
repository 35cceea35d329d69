/* notify.cpp: one datagram per report, only when a service manager asks.
 *
 * The service manager names its socket in $NOTIFY_SOCKET: a path, or with a
 * leading "@" a name in the abstract namespace. Without the variable the
 * switch behaves exactly as when started by hand. A report that cannot be
 * sent is logged and the switch goes on: the manager's start timeout, not
 * the switch, decides what a missing report means. */
#include "notify.h"
#include "log.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void notify_send(const char *state)
{
	const char *path = getenv("NOTIFY_SOCKET");
	struct sockaddr_un sa = {};
	size_t len;

	if (path == nullptr || path[0] == '\0')
		return;
	len = strlen(path);
	if (len >= sizeof(sa.sun_path) || (path[0] != '/' && path[0] != '@')) {
		log_line(LOG_WARNING, "NOTIFY_SOCKET: unusable address \"%s\"", path);
		return;
	}
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, path, len);
	if (path[0] == '@')
		sa.sun_path[0] = '\0';

	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		log_line(LOG_WARNING, "socket(NOTIFY_SOCKET): %s", strerror(errno));
		return;
	}
	/* An abstract name is exactly as long as given; a path ends at its NUL. */
	socklen_t sa_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len + (path[0] == '/'));
	if (sendto(fd, state, strlen(state), MSG_NOSIGNAL, (struct sockaddr *)&sa, sa_len) < 0)
		log_line(LOG_WARNING, "sendto(NOTIFY_SOCKET): %s", strerror(errno));
	close(fd);
}

} // namespace

void notify_ready(void)
{
	notify_send("READY=1");
}

void notify_stopping(void)
{
	notify_send("STOPPING=1");
}
