/*
 * capture_proto.cpp: capture requests. The program is checked here, where
 * the request is read, so that neither the switch nor a fuzzer ever sees a
 * CaptureSpec whose program bpf_run could not bound.
 */
#include "capture_proto.h"

#include <cerrno>
#include <cstring>

size_t capture_request_size(size_t ninsns)
{
	return sizeof(KrixCaptureRequest) + ninsns * sizeof(BpfInsn);
}

size_t capture_encode_request(const CaptureSpec &spec, uint8_t *buf)
{
	KrixCaptureRequest r = {};

	r.port = spec.port;
	r.dir = spec.dir;
	r.snaplen = spec.snaplen;
	r.ninsns = (uint32_t)spec.ninsns;
	memcpy(buf, &r, sizeof(r));
	memcpy(buf + sizeof(r), spec.prog, spec.ninsns * sizeof(BpfInsn));
	return capture_request_size(spec.ninsns);
}

int capture_parse_request(const uint8_t *buf, size_t len, CaptureSpec *spec, const char **why)
{
	KrixCaptureRequest r;
	const char *bad = nullptr;

	if (len < sizeof(r)) {
		bad = "request too short";
	} else {
		memcpy(&r, buf, sizeof(r));
		if (r.ninsns > BPF_PROGRAM_MAX)
			bad = "program too long";
		else if (len != capture_request_size(r.ninsns))
			bad = "program length does not match the request";
		else if (r.port < 0)
			bad = "negative port";
		else if (r.dir < KRIX_CAPTURE_IN || r.dir > KRIX_CAPTURE_INOUT)
			bad = "unknown direction";
		else if (r.reserved[0] | r.reserved[1] | r.reserved[2])
			bad = "reserved bytes set";
		else if (r.snaplen == 0)
			bad = "snap length 0";
	}
	if (bad == nullptr) {
		spec->port = r.port;
		spec->dir = r.dir;
		spec->snaplen = r.snaplen;
		spec->ninsns = r.ninsns;
		memcpy(spec->prog, buf + sizeof(r), r.ninsns * sizeof(BpfInsn));
		bad = bpf_check(spec->prog, spec->ninsns);
	}
	if (why != nullptr)
		*why = bad;
	return bad == nullptr ? 0 : EINVAL;
}
