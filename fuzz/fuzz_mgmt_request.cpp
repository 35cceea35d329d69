// Fuzzes the switch's reading of management requests: the input is what a
// client wrote on the management socket, requests back to back. Each whole
// request must read back exactly as krix_switchctl would have written it,
// every shorter piece of it must ask for more bytes, and a malformed one
// must be refused with one of the documented errors, never read past.
#include <errno.h>
#include <string.h>

#include "fuzz_util.h"
#include "mgmt_proto.h"

namespace {

bool documented_error(long n)
{
	return n == -EPROTO || n == -EPROTONOSUPPORT || n == -EMSGSIZE || n == -EOPNOTSUPP ||
	       n == -EINVAL;
}

// Every piece shorter than the whole asks for more, or is refused for the
// same reason as the whole: the switch may see a request arrive in any
// pieces and must come to the same end.
void check_prefixes(const uint8_t *data, size_t whole, long result)
{
	MgmtRequest req;
	/* A capture's request runs to 32 KiB; beyond the header and the first
	 * bytes of its body, pieces are tried at a stride, or a long request
	 * would cost as many parses as it has bytes. */
	for (size_t k = 0; k < whole; k += k < 512 ? 1 : 61) {
		long n = mgmt_parse_request(data, k, &req);
		FUZZ_CHECK(n == 0 || (result < 0 && n == result));
	}
}

// A capture's body is a request the switch would carry out, for the port
// of the header, and writes back as the very bytes it came from.
void check_capture(const uint8_t *data, size_t n, const MgmtRequest &req)
{
	static CaptureSetup setup;
	static uint8_t again[KRIX_MGMT_REQUEST_MAX];

	FUZZ_CHECK(req.command == KRIX_MGMT_CAPTURE);
	FUZZ_CHECK(req.body == data + sizeof(KrixMgmtRequest));
	FUZZ_CHECK(req.body_len == n - sizeof(KrixMgmtRequest));
	FUZZ_CHECK(capture_parse_request(req.body, req.body_len, &setup, nullptr) == 0);
	FUZZ_CHECK(setup.port == req.port && bpf_check(setup.prog, setup.ninsns) == nullptr);
	FUZZ_CHECK(mgmt_encode_capture(setup, again) == n && memcmp(again, data, n) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	size_t off = 0;
	while (off < size) {
		MgmtRequest req;
		long n = mgmt_parse_request(data + off, size - off, &req);
		if (n == 0) {
			check_prefixes(data + off, size - off, 0);
			break;
		}
		if (n < 0) {
			FUZZ_CHECK(documented_error(n));
			check_prefixes(data + off, size - off, n);
			break;
		}
		FUZZ_CHECK(n >= long(sizeof(KrixMgmtRequest)) && size_t(n) <= KRIX_MGMT_REQUEST_MAX);
		FUZZ_CHECK(size_t(n) <= size - off);
		if (req.body != nullptr) {
			check_capture(data + off, size_t(n), req);
			check_prefixes(data + off, size_t(n), n);
			off += size_t(n);
			continue;
		}
		size_t words = (req.arg[0] != '\0') + (req.arg2[0] != '\0');
		size_t text = strlen(req.arg) + (req.arg2[0] ? 1 + strlen(req.arg2) : 0);
		FUZZ_CHECK(text == size_t(n) - sizeof(KrixMgmtRequest));
		FUZZ_CHECK(req.arg[0] != '\0' || req.arg2[0] == '\0');
		const MgmtCommand *c = mgmt_command(req.command);
		FUZZ_CHECK(c != nullptr);
		FUZZ_CHECK(req.port >= 0 && (req.port > 0 || !mgmt_port_required(*c)));
		FUZZ_CHECK(req.port == 0 || mgmt_port_allowed(*c));
		FUZZ_CHECK(words <= size_t(mgmt_words_max(*c)));
		FUZZ_CHECK((mgmt_words_max(*c) > 0) == (words > 0) || (c->args == ARGS_FLUSH && words == 0));
		uint8_t again[KRIX_MGMT_REQUEST_MAX];
		size_t m = mgmt_encode_request(req.command, req.port, req.arg, req.arg2, again);
		FUZZ_CHECK(m == size_t(n) && memcmp(again, data + off, m) == 0);
		check_prefixes(data + off, size_t(n), n);
		off += size_t(n);
	}
	return 0;
}
