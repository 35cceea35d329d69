// Set-up shared by the bridge's harnesses (fuzz_datagram, fuzz_frame). They
// call the handlers' in-memory halves. What the handlers send is recorded
// instead: the plug library is replaced by a recorder here, and the send of
// datagrams by another through vxlan_sendto. The learning table runs on a
// clock the harness moves. No socket, no namespace, no root.
#ifndef FUZZ_BRIDGE_H
#define FUZZ_BRIDGE_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

constexpr int FUZZ_VNI = 42;

// What one kind of output received during the current input: how many
// calls, and the bytes, length and (for datagrams) address of the last.
struct FuzzSent {
	int count;
	const uint8_t *data;
	size_t length;
	in_addr_t to;
};
// Datagrams that vxlan_send sent.
extern FuzzSent fuzz_datagrams;
// Frames that switch_deliver handed to the switch.
extern FuzzSent fuzz_frames;

// Sets the settings (VNI 42, port 4879, the group), creates the table and
// puts the recorders in place.
void fuzz_bridge_init(in_addr_t group);
// Starts an input: the clock moves on by secs (every so many inputs past
// the expiry too, so that learned addresses do not pile up), the sweep runs,
// the records are cleared and the trace lines are on when verbose.
void fuzz_bridge_next_input(unsigned secs, bool verbose);
// Moves the clock on by secs.
void fuzz_bridge_advance(unsigned secs);

#endif
