// Fuzzes the switch side's frame handler: one input is one frame as the
// receive from the switch leaves it in the EncapBuffer, handed to
// switch_handle_frame, which learns from it and forwards it with
// vxlan_send. The harness checks every datagram sent.
//
// Input: byte 0 chooses the variations, the rest is the frame (cut to
// RECV_MAX bytes, as the receive cuts it).
//   bit 0     the frame's destination is first learned behind a remote
//             endpoint (198.18.0.2), so that unicast sending is reached
//   bit 1     ... or behind the switch, so that nothing is sent
//   bit 3     the trace lines are on (-v)
//   bits 4-7  seconds the table's clock moves on before the frame
#include <arpa/inet.h>
#include <string.h>

#include "fuzz_bridge.h"
#include "fuzz_util.h"
#include "switch.h"
#include "table.h"
#include "vxlan.h"

namespace {

constexpr size_t FRAME_MAX = 4096;
const in_addr_t GROUP = inet_addr("239.1.1.1");
const in_addr_t PEER = inet_addr("198.18.0.2");
// Written into the header's room first, to see that every byte of the
// header is set.
constexpr uint8_t POISON = 0xa5;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_bridge_init(GROUP);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size - 1 > FRAME_MAX)
		return -1;
	uint8_t opts = data[0];
	const uint8_t *frame = data + 1;
	size_t n = size - 1 < RECV_MAX ? size - 1 : RECV_MAX;

	fuzz_bridge_next_input(opts >> 4, opts & 8);
	if ((opts & 3) && n >= ETH_ADDRS_LEN) {
		// Past the hold-off, so that the destination surely moves there.
		fuzz_bridge_advance(4);
		table_learn(frame + ETH_DST_OFF, FUZZ_VNI, (opts & 1) ? PEER : DEST_SWITCH);
	}

	EncapBuffer buf;
	memset(buf, POISON, VXLAN_HDR_LEN);
	memcpy(buf + VXLAN_HDR_LEN, frame, n);
	switch_handle_frame(buf, int(n));

	const FuzzSent &sent = fuzz_datagrams;
	if (n < ETH_ADDRS_LEN) {
		FUZZ_CHECK(sent.count == 0);
		return 0;
	}
	// The source is learned before anything else: behind the switch, or
	// still where the hold-off keeps it.
	FUZZ_CHECK(table_find(frame + ETH_SRC_OFF, FUZZ_VNI) != DEST_NONE);
	// One datagram, to the group for broadcast and unknown destinations, to
	// the endpoint that the destination was learned behind, and none for a
	// destination behind the switch. The table holds what the handler
	// found: it learned the source before it looked the destination up.
	const uint8_t *dst = frame + ETH_DST_OFF;
	uint32_t dest = mac_is_broadcast(dst) ? DEST_NONE : table_find(dst, FUZZ_VNI);
	if (dest == DEST_SWITCH) {
		FUZZ_CHECK(sent.count == 0);
		return 0;
	}
	FUZZ_CHECK(sent.count == 1);
	FUZZ_CHECK(sent.to == (dest == DEST_NONE ? GROUP : dest));
	// Header and frame leave as one datagram from the buffer itself.
	static const uint8_t HEADER[VXLAN_HDR_LEN] = {0x08, 0, 0, 0, 0, 0, FUZZ_VNI, 0};
	FUZZ_CHECK(sent.data == buf);
	FUZZ_CHECK(sent.length == VXLAN_HDR_LEN + n);
	FUZZ_CHECK(memcmp(buf, HEADER, VXLAN_HDR_LEN) == 0);
	FUZZ_CHECK(memcmp(buf + VXLAN_HDR_LEN, frame, n) == 0);
	return 0;
}
