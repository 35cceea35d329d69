/*
 * capture_cmd.cpp: reading capture's arguments. Numbers are checked whole,
 * as krix_switchctl checks every number, so that "-c 10x" is an error, not
 * ten frames.
 */
#include "capture_cmd.h"

#include "../switch/capture_wire.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

/* The reason for a refusal, made in a buffer: a chain of std::string
 * concatenations here draws a false -Wrestrict from GCC 12 at -O3. */
bool refuse(std::string *err, const char *what, const char *arg, const char *after = "")
{
	char buf[512];

	snprintf(buf, sizeof(buf), "%s%s%s", what, arg, after);
	*err = buf;
	return false;
}

bool number(const char *s, unsigned long long max, unsigned long long *v)
{
	char *end;

	if (*s == '\0' || *s == '-' || *s == '+')
		return false;
	// strtoull sets errno only on failure, so it is cleared first; otherwise an errno left over
	// from an earlier call would refuse a good number.
	errno = 0;
	*v = strtoull(s, &end, 10);
	// The whole string must be digits: for "10x", end stops at 'x' and the number is refused. A
	// value above max is refused too, so "-s 300000" fails against the 262144 limit.
	return errno == 0 && *end == '\0' && *v <= max;
}

bool direction(const char *s, uint8_t *dir)
{
	if (strcmp(s, "in") == 0)
		*dir = KRIX_CAPTURE_IN;
	else if (strcmp(s, "out") == 0)
		*dir = KRIX_CAPTURE_OUT;
	else if (strcmp(s, "inout") == 0)
		*dir = KRIX_CAPTURE_INOUT;
	else
		return false;
	return true;
}

} // namespace

bool capture_parse_args(int argc, char **argv, CaptureArgs *a, std::string *err)
{
	int i = 1;
	unsigned long long v;

	*a = CaptureArgs{nullptr, 0, CAPTURE_SNAPLEN_DEFAULT, KRIX_CAPTURE_INOUT, false, 0, ""};
	// Options end at the first word that does not start with '-', so the port and the filter words
	// after it are never read as options. A lone "-" also ends them.
	for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
		const char *opt = argv[i];
		if (strcmp(opt, "--") == 0) {
			i++;
			break;
		}
		if (strcmp(opt, "--nano") == 0) {
			a->nano = true;
			continue;
		}
		bool takes = strcmp(opt, "-w") == 0 || strcmp(opt, "-c") == 0 ||
			     strcmp(opt, "-s") == 0 || strcmp(opt, "-Q") == 0;
		if (!takes)
			return refuse(err, "unknown option ", opt);
		if (i + 1 >= argc)
			return refuse(err, opt, " needs a value");
		const char *val = argv[++i];
		// The second character picks the option. Only -w, -c, -s and -Q reach this point, so -Q is
		// the final branch.
		if (opt[1] == 'w') {
			a->out = val;
		} else if (opt[1] == 'c') {
			// A count of 0 is refused because in CaptureArgs 0 means "until stopped".
			if (!number(val, ULLONG_MAX, &v) || v == 0)
				return refuse(err, "invalid count: ", val);
			a->count = v;
		} else if (opt[1] == 's') {
			/* 0 means the whole frame, as it does to tcpdump. */
			if (!number(val, CAPTURE_SNAPLEN_DEFAULT, &v))
				return refuse(err, "invalid snap length: ", val);
			a->snaplen = v == 0 ? CAPTURE_SNAPLEN_DEFAULT : (uint32_t)v;
		} else if (!direction(val, &a->dir)) {
			return refuse(err, "invalid direction: ", val, " (in, out or inout)");
		}
	}
	if (i >= argc)
		return refuse(err, "a port is missing", "");
	// Port 0 stands for "all", so a typed 0 is refused below and only the word "all" gives 0.
	if (strcmp(argv[i], "all") == 0) {
		a->port = 0;
	} else if (!number(argv[i], INT32_MAX, &v) || v == 0) {
		return refuse(err, "invalid port: ", argv[i]);
	} else {
		a->port = (int32_t)v;
	}
	// The remaining words are joined with single spaces: "tcp port 80" becomes one expression.
	for (i++; i < argc; i++) {
		if (!a->filter.empty())
			a->filter += ' ';
		a->filter += argv[i];
	}
	return true;
}

int capture_open_output(const char *out, std::string *err)
{
	int fd = STDOUT_FILENO;

	if (out != nullptr && strcmp(out, "-") != 0) {
		fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0) {
			refuse(err, out, ": ", strerror(errno));
			return -1;
		}
	}
	// The check comes after open so that it also covers a FILE that is a terminal. Standard output
	// is never closed here.
	if (isatty(fd)) {
		*err = "refusing to write a capture to a terminal; use -w FILE or a pipe";
		if (fd != STDOUT_FILENO)
			close(fd);
		return -1;
	}
	return fd;
}
