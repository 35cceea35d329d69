/* clock.cpp: monotonic milliseconds. */
#include "clock.h"

#include <ctime>

int64_t clock_now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	// Seconds scale to milliseconds and nanoseconds truncate: 3 s and 2,500,000 ns give 3002.
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t clock_wall_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_REALTIME, &ts);
	// The cast comes before the multiply, so the product is computed in 64 bits.
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
