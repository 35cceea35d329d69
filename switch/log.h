/* log.h: the switch's one logger: standard error, or syslog in the background. */
#ifndef SWITCH_LOG_H
#define SWITCH_LOG_H

#include <cstdint>
#include <syslog.h>

/* Set by -v; LOG_DEBUG lines are dropped without it. */
extern bool log_verbose;

/* Sends every later line to syslog under the ident krix_switch. */
void log_to_syslog(void);

/* Writes one line at a syslog level. */
void log_line(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The state of one cause of messages that others can make the switch repeat
 * (refused connections, malformed hellos): zero it to begin. */
struct LogLimit {
	int64_t       refill_ms; /* when the last line was allowed for */
	int           spent;     /* lines of the burst used up */
	unsigned long held;      /* lines not written since the last one */
};

/* Writes a line for that cause unless a burst of them has been written
 * lately: a few at once, then one a second (now_ms on the switch's clock).
 * A line that follows lines held back says how many. */
void log_limited(LogLimit &limit, int64_t now_ms, int prio, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));

#endif
