// Fuzzes the VXLAN side's datagram handler: one input is one datagram as
// the receive from the network leaves it, handed with its sender's address
// to vxlan_handle_datagram, which checks it, learns from it and perhaps
// delivers its frame to the switch. The harness checks every delivery.
//
// Input: byte 0 chooses the variations, the rest is the datagram (cut to
// RECV_MAX bytes, as the receive cuts it).
//   bits 0-1  the sender: 198.18.0.2, 198.18.0.3, or one of the two
//             addresses whose values (0 and 1) are never learned
//   bit 2     the inner destination is first learned behind the switch, so
//             that delivery to a known station is reached
//   bit 3     the trace lines are on (-v)
//   bits 4-7  seconds the table's clock moves on before the datagram
#include <arpa/inet.h>
#include <string.h>

#include "fuzz_bridge.h"
#include "fuzz_util.h"
#include "switch.h"
#include "table.h"
#include "vxlan.h"

namespace {

constexpr size_t DATAGRAM_MAX = 4096;
const in_addr_t SENDERS[] = {inet_addr("198.18.0.2"), inet_addr("198.18.0.3"), DEST_NONE, DEST_SWITCH};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_bridge_init(inet_addr("239.1.1.1"));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size - 1 > DATAGRAM_MAX)
		return -1;
	uint8_t opts = data[0];
	// Handed over in place, so that the sanitizer sees any read past the
	// bytes received.
	const uint8_t *dgram = data + 1;
	size_t n = size - 1 < RECV_MAX ? size - 1 : RECV_MAX;
	struct in_addr from = {};
	from.s_addr = SENDERS[opts & 3];

	fuzz_bridge_next_input(opts >> 4, opts & 8);
	bool whole = n >= VXLAN_HDR_LEN + ETH_HDR_LEN;
	const uint8_t *dst = dgram + VXLAN_HDR_LEN + ETH_DST_OFF;
	const uint8_t *src = dgram + VXLAN_HDR_LEN + ETH_SRC_OFF;
	if ((opts & 4) && whole)
		table_learn(dst, FUZZ_VNI, DEST_SWITCH);
	uint32_t src_before = whole ? table_find(src, FUZZ_VNI) : DEST_NONE;

	vxlan_handle_datagram(dgram, n, from);

	const FuzzSent &sent = fuzz_frames;
	bool valid = whole && dgram[0] == 0x08 && vxlan_header_vni(dgram) == FUZZ_VNI;
	// Only a datagram with a good header reaches the switch, and then once
	// exactly when its destination is broadcast or learned behind the
	// switch (the table holds what the handler found: it learned the
	// source before it looked the destination up).
	if (!valid) {
		FUZZ_CHECK(sent.count == 0);
		if (whole)
			FUZZ_CHECK(table_find(src, FUZZ_VNI) == src_before);
		return 0;
	}
	// A sender valued 0 or 1 teaches nothing.
	if (from.s_addr == DEST_NONE || from.s_addr == DEST_SWITCH)
		FUZZ_CHECK(table_find(src, FUZZ_VNI) == src_before);
	bool to_switch = mac_is_broadcast(dst) || table_find(dst, FUZZ_VNI) == DEST_SWITCH;
	FUZZ_CHECK(sent.count == (to_switch ? 1 : 0));
	if (to_switch) {
		// The inner frame, from the datagram itself.
		FUZZ_CHECK(sent.data == dgram + VXLAN_HDR_LEN);
		FUZZ_CHECK(sent.length == n - VXLAN_HDR_LEN);
	}
	return 0;
}
