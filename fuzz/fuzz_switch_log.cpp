// The switch's logger for its fuzz harnesses. libFuzzer sends the code's
// standard error to /dev/null anyway, and with a plug attached and detached
// on every input the writes were a system call in every sixteen. Each line
// is still formatted, so that the sanitizers see every argument read.
#include "log.h"

#include <cstdarg>
#include <cstdio>

bool log_verbose = false;

void log_to_syslog(void)
{
}

static void format_line(int prio, const char *fmt, va_list ap)
{
	char line[1024];

	if (prio == LOG_DEBUG && !log_verbose)
		return;
	vsnprintf(line, sizeof(line), fmt, ap);
}

void log_line(int prio, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	format_line(prio, fmt, ap);
	va_end(ap);
}

void log_limited(LogLimit &limit, int64_t now_ms, int prio, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	format_line(prio, fmt, ap);
	va_end(ap);
	limit.refill_ms = now_ms;
}
