/*
 * capture.h: copies of the frames that pass a port, for krix_switchctl
 * capture. Each capture has a buffer of its own, allocated when it starts;
 * forwarding copies a frame into it or, when the buffer is full because the
 * client reads too slowly, counts the frame as dropped, so that a capture
 * never slows or stalls the frames themselves. The buffer goes out to the
 * client's socket whenever that takes more.
 *
 * The stream the client reads is a sequence of records, each a
 * KrixCaptureRecord whose size says how many bytes it takes, the header
 * included: frame records, with the frame (cut to the snap length) after
 * the header, and a last record, KRIX_CAPTURE_END, with the totals. Both
 * ends run on one host, so every field is in host byte order.
 */
#ifndef SWITCH_CAPTURE_H
#define SWITCH_CAPTURE_H

#include "bpf.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

/* Which frames of a port, as seen from the port: in, those it sent into
 * the switch; out, those the switch gave it. */
enum : uint8_t {
	KRIX_CAPTURE_IN = 1,
	KRIX_CAPTURE_OUT = 2,
	KRIX_CAPTURE_INOUT = 3,
};

/* What a client asks for: this header, then ninsns BpfInsn of a program
 * that bpf_check takes. port 0 captures every port. The program's return
 * value and snaplen both bound how much of each frame is kept. */
typedef struct {
	int32_t  port;
	uint8_t  dir; /* KRIX_CAPTURE_IN, _OUT or _INOUT */
	uint8_t  reserved[3];
	uint32_t snaplen;
	uint32_t ninsns;
} KrixCaptureRequest;

enum : uint16_t {
	KRIX_CAPTURE_FRAME = 1,
	KRIX_CAPTURE_END = 2,
};

typedef struct {
	uint32_t size;     /* of the whole record, header included */
	uint16_t type;     /* KRIX_CAPTURE_FRAME or KRIX_CAPTURE_END */
	uint8_t  dir;      /* a frame's: KRIX_CAPTURE_IN or KRIX_CAPTURE_OUT */
	uint8_t  reserved;
	int32_t  port;     /* the port the frame passed */
	uint32_t wire_len; /* the frame's whole length; the record holds size - 24 bytes of it */
	int64_t  ts_ns;    /* when the switch saw it, CLOCK_REALTIME in nanoseconds */
} KrixCaptureRecord;

/* The body of the last record. */
typedef struct {
	uint64_t captured; /* frame records sent */
	uint64_t dropped;  /* frames that matched but found the buffer full */
	int32_t  error;    /* 0: the client ended it; ENXIO: its port went away */
	uint32_t reserved;
} KrixCaptureEnd;

static_assert(sizeof(KrixCaptureRequest) == 16, "request layout is part of the wire format");
static_assert(sizeof(KrixCaptureRecord) == 24, "record layout is part of the wire format");
static_assert(sizeof(KrixCaptureEnd) == 24, "end layout is part of the wire format");

/* A request once read. */
struct CaptureSpec {
	int32_t  port;
	uint8_t  dir;
	uint32_t snaplen;
	size_t   ninsns;
	BpfInsn  prog[BPF_PROGRAM_MAX];
};

/* The most captures at once, and the bytes each may hold back for its client. */
constexpr int CAPTURE_MAX = 8;
constexpr size_t CAPTURE_BUFFER = 1u << 20;

/* Writes a request into buf, which holds capture_request_size(ninsns)
 * bytes; returns that size. */
size_t capture_request_size(size_t ninsns);
size_t capture_encode_request(const CaptureSpec &spec, uint8_t *buf);

/* Reads a request of exactly len bytes into *spec: 0, or EINVAL when it is
 * malformed or its program is refused (*why then says why, when non-null). */
int capture_parse_request(const uint8_t *buf, size_t len, CaptureSpec *spec, const char **why);

/* Starts a capture; returns its id, or a negative errno: EBUSY (CAPTURE_MAX
 * running) or ENOMEM. */
int capture_start(const CaptureSpec &spec);

/* Stops copying frames into capture id and queues its last record; error
 * as in KrixCaptureEnd. Later calls change nothing. */
void capture_stop(int id, int error);

/* Frees capture id, stopped or not, and its buffer. */
void capture_release(int id);

/* Whether capture id has stopped, and whether its last record has gone out. */
bool capture_stopped(int id);
bool capture_done(int id);

/* Bytes that wait to go to the client. */
size_t capture_pending(int id);

/* Sends what fd takes of them without waiting; returns 0, or a negative
 * errno when the socket failed (the client has gone). */
int capture_send(int id, int fd);

/* Stops, with ENXIO, every capture of port p alone, which has gone. */
void capture_port_gone(int p);

/* The count of running captures: while it is 0 forwarding calls nothing
 * here, so that a switch nobody watches pays one test per batch. */
extern int capture_running;

/* Offers the n frames of iov that passed port in direction dir to every
 * running capture. */
void capture_tap(int port, uint8_t dir, const struct iovec *iov, int n);

#endif
