/*
 * What the switch benchmarks share: the sender's and the receiver's
 * addresses, and a clock for their timed loops.
 */
#ifndef KRIX_BENCH_COMMON_H
#define KRIX_BENCH_COMMON_H

#include <chrono>
#include <cstdint>

inline constexpr uint8_t MAC_S[6] = {2, 0, 0, 0, 0, 0x51};
inline constexpr uint8_t MAC_R[6] = {2, 0, 0, 0, 0, 0x52};

inline double now_sec(void)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

#endif
