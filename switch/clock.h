/* clock.h: the switch's one clock, for ageing, hold-off and hello deadlines. */
#ifndef SWITCH_CLOCK_H
#define SWITCH_CLOCK_H

#include <cstdint>

/* CLOCK_MONOTONIC in milliseconds: never steps back when the date is set. */
int64_t clock_now_ms(void);

/* The date, CLOCK_REALTIME in nanoseconds, for what people and capture
 * files read: the times of captured frames and of events. */
int64_t clock_wall_ns(void);

#endif
