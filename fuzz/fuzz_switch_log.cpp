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

void log_line(int prio, const char *fmt, ...)
{
	char line[1024];
	va_list ap;

	if (prio == LOG_DEBUG && !log_verbose)
		return;
	va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
}
