/*
 * capture_proc.h: krix_switchctl capture as the tests of the port kinds run
 * it against a real switch: in the background into a file of the switch's
 * temporary directory, stopped as Ctrl-C stops it, the file read back with
 * the project's own reader and compared with the frames that passed.
 * Unix sockets only.
 */
#ifndef TESTS_OBSERVE_CAPTURE_PROC_H
#define TESTS_OBSERVE_CAPTURE_PROC_H

#include "switch_harness.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct CaptureProc {
	pid_t       pid = -1;
	std::string file; /* the capture file it writes */
	std::string err;  /* its standard error */
};

/* Starts krix_switchctl capture -w FILE args... on sw, FILE and its
 * standard error named after name in sw's directory, and waits until it
 * says it captures; false when it did not get that far. */
bool capture_begin(CaptureProc *c, const SwitchProc &sw, const std::string &name,
		   const std::vector<std::string> &args);

/* Stops the capture as Ctrl-C does; its exit status, or -1. */
int capture_end(CaptureProc *c);

/* Stops the capture and checks, as GoogleTest failures, that it ended well
 * and that its file holds exactly the frames want, whole and in order. */
void capture_expect(CaptureProc *c, const std::vector<Frame> &want);

/* The captures of one port in each direction, in, out and both, running
 * at once over the same frames, and the frames each must hold. */
constexpr int CAPTURE_DIRS = 3;
struct CaptureSet {
	CaptureProc        proc[CAPTURE_DIRS];
	std::vector<Frame> want[CAPTURE_DIRS];
};

/* Starts the three captures of port; false when one did not start. */
bool capture_set_begin(CaptureSet *s, const SwitchProc &sw, int port);

/* Frame f passed the port, in from its peer or out to it. */
void capture_set_passed(CaptureSet *s, const Frame &f, bool in);

/* capture_expect for each of the three. */
void capture_set_expect(CaptureSet *s);

/* Counter name of port, now, as krix_switchctl -j ports shows it;
 * UINT64_MAX when it is not there. */
uint64_t switch_counter_now(const SwitchProc &sw, int port, const char *name);

#endif
