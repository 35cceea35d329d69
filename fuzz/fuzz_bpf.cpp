// Fuzzes the switch's filter machine with what a capture client may send:
// a capture request whose program the switch checks, and that program run
// on frames. A program the check takes must run to a return on any frame,
// of any length, reading nothing outside the frame, the program or its
// scratch memory (the sanitizers watch every byte; both are copied to
// buffers of their exact size first).
//
// Input: byte 0 chooses the variations, then records of a little-endian
// 16-bit length and that many bytes: the request, then frames.
//   bit 0  the first record is a bare program (instructions only, its own
//          length), not a whole capture request
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bpf.h"
#include "capture.h"
#include "fuzz_util.h"

namespace {

CaptureSetup setup;

// Runs the checked program on a frame held in a buffer of its exact size.
void run_on(const uint8_t *frame, size_t len)
{
	std::vector<BpfInsn> prog(setup.prog, setup.prog + setup.ninsns);
	std::vector<uint8_t> exact(frame, frame + len);
	uint32_t keep = bpf_run(prog.data(), exact.data(), exact.size());
	// The answer is the same the second time: nothing leaks between runs.
	FUZZ_CHECK(bpf_run(prog.data(), exact.data(), exact.size()) == keep);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t variations = data[0];
	data++;
	size--;
	const uint8_t *rec;
	size_t len;
	if (!fuzz_take_record(&data, &size, &rec, &len))
		return 0;
	if (variations & 1) {
		size_t n = len / sizeof(BpfInsn);
		if (n > BPF_PROGRAM_MAX)
			return 0;
		memcpy(setup.prog, rec, n * sizeof(BpfInsn));
		setup.ninsns = n;
		if (bpf_check(setup.prog, n) != nullptr)
			return 0;
	} else {
		const char *why = nullptr;
		int r = capture_parse_request(rec, len, &setup, &why);
		FUZZ_CHECK((r == 0) == (why == nullptr));
		if (r != 0)
			return 0;
		FUZZ_CHECK(setup.ninsns >= 1 && setup.ninsns <= BPF_PROGRAM_MAX);
		FUZZ_CHECK(setup.dir >= KRIX_CAPTURE_IN && setup.dir <= KRIX_CAPTURE_INOUT);
		// What was read writes back as the very bytes it came from.
		std::vector<uint8_t> again(capture_request_size(setup.ninsns));
		FUZZ_CHECK(capture_encode_request(setup, again.data()) == len);
		FUZZ_CHECK(memcmp(again.data(), rec, len) == 0);
	}
	bool any = false;
	while (fuzz_take_record(&data, &size, &rec, &len)) {
		run_on(rec, len);
		any = true;
	}
	if (!any)
		run_on(nullptr, 0);
	return 0;
}
