/*
 * capture_stream.h: krix_switchctl's end of a capture: reads the switch's
 * capture records (switch/capture.h) from the management connection and
 * writes them out as a pcap stream. It stops when told to (Ctrl-C), when
 * COUNT frames are written or when the reader of the output has gone; then
 * it tells the switch, which stops copying and sends its totals, and reads
 * on to them, writing the frames that were still on their way unless COUNT
 * was reached or nobody reads.
 */
#ifndef SWITCHCTL_CAPTURE_STREAM_H
#define SWITCHCTL_CAPTURE_STREAM_H

#include <csignal>
#include <cstdint>

struct CaptureOptions {
	uint32_t snaplen;
	bool     nano;  /* nanosecond timestamps */
	uint64_t count; /* stop after this many frames; 0: never */
};

struct CaptureResult {
	uint64_t written;  /* frames written to the output */
	uint64_t dropped;  /* frames the switch dropped for want of room */
	int      error;    /* the switch's reason to end (ENXIO: the port went away), or 0 */
	bool     out_gone; /* the output's reader went away */
};

/*
 * Runs a capture whose request the switch has taken on sock, writing to out.
 * *stop is polled at least every 100 ms. Returns 0, or a negative errno
 * when the switch's stream broke off or could not be read (EPROTO).
 */
int capture_stream_run(int sock, int out, const CaptureOptions &o, volatile sig_atomic_t *stop,
		       CaptureResult *res);

#endif
