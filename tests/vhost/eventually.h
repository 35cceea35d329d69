/*
 * eventually.h: how the vhost tests wait. They poll for a condition rather
 * than sleep a fixed time, so that none depends on how fast or how idle the
 * machine is.
 */
#ifndef TESTS_VHOST_EVENTUALLY_H
#define TESTS_VHOST_EVENTUALLY_H

#include <chrono>
#include <functional>
#include <thread>

/* The longest any one wait of the vhost tests may take, in milliseconds. */
constexpr int WAIT_MS = 10000;

/* Polls cond every 5 ms for up to ms; true as soon as it holds. */
inline bool eventually(const std::function<bool()> &cond, int ms = WAIT_MS)
{
	for (int i = 0; i < ms / 5; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return cond();
}

#endif
