#include "notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"

// The protocol is one datagram of "NAME=VALUE" lines to the socket named in
// $NOTIFY_SOCKET. Only POSIX calls are used, so the module builds wherever
// the bridge does; where no service manager sets the variable, as on BSD
// systems, nothing is ever sent.
bool notify_send(const char *state)
{
	const char *path = getenv("NOTIFY_SOCKET");
	if (path == nullptr || path[0] == '\0')
		return true;

	struct sockaddr_un sa = {};
	size_t len = strlen(path);
	if (len >= sizeof(sa.sun_path) || (path[0] != '/' && path[0] != '@')) {
		log_line(LOG_WARNING, "NOTIFY_SOCKET: unusable address \"%s\"", path);
		return false;
	}
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, path, len);
	// A leading "@" names a socket in Linux's abstract namespace, whose
	// address starts with a NUL byte and is as long as given, not to the
	// first NUL.
	socklen_t sa_len = sizeof(sa);
	if (path[0] == '@') {
		sa.sun_path[0] = '\0';
		sa_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
	}

	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (fd < 0) {
		log_line(LOG_WARNING, "socket(NOTIFY_SOCKET): %s", strerror(errno));
		return false;
	}
	ssize_t sent = sendto(fd, state, strlen(state), 0,
			      reinterpret_cast<struct sockaddr *>(&sa), sa_len);
	if (sent < 0)
		log_line(LOG_WARNING, "sendto(NOTIFY_SOCKET): %s", strerror(errno));
	close(fd);
	return sent >= 0;
}

void notify_ready(void)
{
	notify_send("READY=1");
}

void notify_stopping(void)
{
	notify_send("STOPPING=1");
}
