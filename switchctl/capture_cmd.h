/*
 * capture_cmd.h: the arguments of krix_switchctl capture and where its
 * output goes.
 *
 *   capture [-w FILE] [-c COUNT] [-s SNAPLEN] [-Q in|out|inout] [--nano]
 *           PORT|all [FILTER...]
 *
 * Options come before the port; the words after it make the filter, as
 * tcpdump joins them.
 */
#ifndef SWITCHCTL_CAPTURE_CMD_H
#define SWITCHCTL_CAPTURE_CMD_H

#include <cstdint>
#include <string>

/* tcpdump's default: whole frames, whatever their size. */
constexpr uint32_t CAPTURE_SNAPLEN_DEFAULT = 262144;

struct CaptureArgs {
	const char *out;    /* -w; null: standard output */
	uint64_t    count;  /* -c; 0: until stopped */
	uint32_t    snaplen;
	uint8_t     dir;    /* KRIX_CAPTURE_IN, _OUT or _INOUT */
	bool        nano;
	int32_t     port;   /* 0: all */
	std::string filter;
};

/* Reads argv (argv[0] is "capture"); false with the reason in *err. */
bool capture_parse_args(int argc, char **argv, CaptureArgs *a, std::string *err);

/* Opens where the frames go: FILE (created or emptied), or standard
 * output for "-" or none. Refuses a terminal, which binary would garble.
 * Returns the descriptor, or -1 with the reason in *err. */
int capture_open_output(const char *out, std::string *err);

#endif
