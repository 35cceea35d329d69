/*
 * capture_proto.cpp: capture requests. The program is checked here, where
 * the request is read, so that neither the switch nor a fuzzer ever sees a
 * CaptureSetup whose program bpf_run could not bound.
 */
#include "capture_proto.h"

#include <cerrno>
#include <cstring>

size_t capture_request_size(size_t ninsns)
{
	return sizeof(KrixCaptureRequest) + ninsns * sizeof(BpfInsn);
}

size_t capture_encode_request(const CaptureSetup &setup, uint8_t *buf)
{
	KrixCaptureRequest r = {};

	r.port = setup.port;
	r.dir = setup.dir;
	r.snaplen = setup.snaplen;
	r.ninsns = (uint32_t)setup.ninsns;
	memcpy(buf, &r, sizeof(r));
	memcpy(buf + sizeof(r), setup.prog, setup.ninsns * sizeof(BpfInsn));
	return capture_request_size(setup.ninsns);
}

int capture_parse_request(const uint8_t *buf, size_t len, CaptureSetup *setup, const char **why)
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
		setup->port = r.port;
		setup->dir = r.dir;
		setup->snaplen = r.snaplen;
		setup->ninsns = r.ninsns;
		memcpy(setup->prog, buf + sizeof(r), r.ninsns * sizeof(BpfInsn));
		bad = bpf_check(setup->prog, setup->ninsns);
	}
	if (why != nullptr)
		*why = bad;
	return bad == nullptr ? 0 : EINVAL;
}
