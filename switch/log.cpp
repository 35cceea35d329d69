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

/* A flood of connections must not become a flood of lines: 400,000 lines in
 * twenty seconds fill a disk and bury whatever else went wrong. A few lines
 * at once still pass, so that separate mishaps close together each show. */
void log_limited(LogLimit &limit, int64_t now_ms, int prio, const char *fmt, ...)
{
	static constexpr int BURST = 5;
	static constexpr int64_t INTERVAL_MS = 1000;
	char text[LOG_LINE_MAX];
	va_list ap;

	if (prio == LOG_DEBUG && !log_verbose)
		return;
	int64_t refills = (now_ms - limit.refill_ms) / INTERVAL_MS;
	if (refills > 0) {
		limit.spent = refills >= limit.spent ? 0 : limit.spent - (int)refills;
		limit.refill_ms = now_ms;
	}
	if (limit.spent >= BURST) {
		limit.held++;
		return;
	}
	limit.spent++;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	if (limit.held > 0)
		log_line(prio, "%s (%lu more like it not logged)", text, limit.held);
	else
		log_line(prio, "%s", text);
	limit.held = 0;
}
