/* log.cpp: standard error in the foreground, syslog once in the background. */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

bool log_verbose = false;
static bool log_syslog = false;

/* Longer lines are cut; no line the switch writes comes near this. */
static constexpr size_t LOG_LINE_MAX = 1024;

void log_to_syslog(void)
{
	openlog("krix_switch", LOG_PID, LOG_DAEMON);
	log_syslog = true;
}

/* The line is made whole in memory and leaves in one write, so that lines
 * from the switch never interleave with others on a shared standard error
 * and a busy log costs one system call per line. */
static void log_stderr(const char *fmt, va_list ap)
{
	static const char PREFIX[] = "krix_switch: ";
	char line[LOG_LINE_MAX];
	size_t n = sizeof(PREFIX) - 1;
	/* Room for the text and its NUL, keeping one byte for the newline. */
	size_t room = sizeof(line) - n - 1;

	memcpy(line, PREFIX, n);
	int r = vsnprintf(line + n, room, fmt, ap);
	if (r > 0)
		n += (size_t)r < room ? (size_t)r : room - 1;
	line[n++] = '\n';
	ssize_t w = write(STDERR_FILENO, line, n);
	(void)w;
}

void log_line(int prio, const char *fmt, ...)
{
	va_list ap;

	if (prio == LOG_DEBUG && !log_verbose)
		return;
	va_start(ap, fmt);
	if (log_syslog)
		vsyslog(prio, fmt, ap);
	else
		log_stderr(fmt, ap);
	va_end(ap);
}
