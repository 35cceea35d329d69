// The switch side: one port of a KRIX switch, through its plug library.
#ifndef KRIX_VXLAN_SWITCH_H
#define KRIX_VXLAN_SWITCH_H

#include <stdint.h>

#include "common.h"
#include "krixplug.h"

// The connection to the switch; null until switch_open has run.
extern KRIXCONN *switch_conn;

// Connects to the switch at sock (null: the library's default) and fills
// the switch entries of set. Ends the process when the switch cannot be
// reached.
void switch_open(const char *sock, int port, PollSet set);
// Takes one frame from the switch and hands it to switch_handle_frame.
void switch_on_frame(void);
// Learns the source of the n-byte frame received at buf + VXLAN_HDR_LEN
// and forwards it; buf is an EncapBuffer, whose first bytes take the VXLAN
// header. n is 0 to RECV_MAX.
void switch_handle_frame(uint8_t *buf, int n);
// Hands one frame that came over VXLAN to the switch.
void switch_deliver(const uint8_t *frame, uint64_t length);
// Ends the connection.
void switch_close(void);

#endif
