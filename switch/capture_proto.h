/*
 * capture_proto.h: reading and writing capture requests (capture_wire.h).
 * Pure functions on buffers, shared by the switch, krix_switchctl, the
 * management parser and the fuzz harnesses.
 */
#ifndef SWITCH_CAPTURE_PROTO_H
#define SWITCH_CAPTURE_PROTO_H

#include "bpf.h"
#include "capture_wire.h"

#include <cstddef>
#include <cstdint>

/* A request once read. */
struct CaptureSetup {
	int32_t  port;
	uint8_t  dir;
	uint32_t snaplen;
	size_t   ninsns;
	BpfInsn  prog[BPF_PROGRAM_MAX];
};

/* The longest request: a header and the longest program. */
constexpr size_t CAPTURE_REQUEST_MAX = sizeof(KrixCaptureRequest) + BPF_PROGRAM_MAX * sizeof(BpfInsn);

/* Writes a request into buf, which holds capture_request_size(ninsns)
 * bytes; returns that size. */
size_t capture_request_size(size_t ninsns);
size_t capture_encode_request(const CaptureSetup &setup, uint8_t *buf);

/* Reads a request of exactly len bytes into *setup: 0, or EINVAL when it is
 * malformed or its program is refused (*why then says why, when non-null). */
int capture_parse_request(const uint8_t *buf, size_t len, CaptureSetup *setup, const char **why);

#endif
