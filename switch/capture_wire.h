/*
 * capture_wire.h: what krix_switchctl and krix_switch exchange for a
 * capture, after the management request that starts it (mgmt_wire.h,
 * KRIX_MGMT_CAPTURE) and its reply. The request carries a
 * KrixCaptureRequest and the filter program; the switch then sends a
 * stream of records, each a KrixCaptureRecord whose size says how many
 * bytes it takes, the header included: frame records, with the frame (cut
 * to the snap length) after the header, and a last record,
 * KRIX_CAPTURE_END, with the totals. The client ends the capture by
 * shutting down its sending side; the switch answers with the last record
 * and closes. A reader skips records of a type it does not know. Both ends
 * run on one host, so every field is in host byte order.
 */
#ifndef KRIX_CAPTURE_WIRE_H
#define KRIX_CAPTURE_WIRE_H

#include <assert.h>
#include <stdint.h>

/* Which frames of a port, as seen from the port: in, those it sent into
 * the switch; out, those the switch gave it. */
#define KRIX_CAPTURE_IN 1
#define KRIX_CAPTURE_OUT 2
#define KRIX_CAPTURE_INOUT 3

/* What a client asks for: this header, then ninsns instructions (bpf.h)
 * of a program that bpf_check takes. port 0 captures every port. The
 * program's return value and snaplen both bound how much of each frame is
 * kept. */
typedef struct {
	int32_t  port;
	uint8_t  dir; /* KRIX_CAPTURE_IN, _OUT or _INOUT */
	uint8_t  reserved[3];
	uint32_t snaplen;
	uint32_t ninsns;
} KrixCaptureRequest;

/* Record types. */
#define KRIX_CAPTURE_FRAME 1
#define KRIX_CAPTURE_END 2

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

#endif
