/*
 * stream.h: the framing of stream ports. On a stream connection each frame
 * travels, in both directions, as a 4-byte length in network byte order
 * followed by that many bytes of Ethernet frame, with nothing else around
 * it. These functions cut a byte stream into frames and lay frames out for
 * a nonblocking write, over a state kept per port. They make no system
 * call, so that tests and the fuzzer drive them directly.
 */
#ifndef SWITCH_STREAM_H
#define SWITCH_STREAM_H

#include "../krixplug/krix_wire.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/uio.h>

constexpr size_t STREAM_HDR_LEN = 4;
/* A length above this is no frame at all: the peer has lost its way. */
constexpr uint32_t STREAM_LEN_MAX = 65535;
/* The name of the listening socket in the switch's directory. */
constexpr const char *STREAM_SOCK_NAME = "stream";

/* What has been read of the record under way. */
struct StreamRx {
	uint8_t  hdr[STREAM_HDR_LEN];
	uint32_t hdr_n; /* bytes of the length held in hdr */
	uint32_t len;   /* the record's length, once hdr_n is 4 */
	uint32_t done;  /* bytes of the record taken so far */
	uint8_t  frame[KRIX_FRAME_MAX]; /* a carried frame split across reads */
};

enum StreamEvent {
	STREAM_MORE,   /* the input is used up; a partial record stays in the state */
	STREAM_FRAME,  /* a whole frame, at *frame, *frame_len bytes */
	STREAM_SKIP,   /* a record of *frame_len bytes that the switch does not
	                  carry; its bytes are passed over as they come */
	STREAM_BROKEN, /* a length above STREAM_LEN_MAX; the stream is lost */
};

/* Takes bytes from the front of in until one record is complete or the
 * input ends. A frame's bytes stay valid until the next call; a broken
 * stream stays broken. */
StreamEvent stream_rx_next(StreamRx &s, std::span<const uint8_t> &in, const uint8_t **frame,
			   size_t *frame_len);

/* The unwritten end of a frame whose writing has begun. */
struct StreamTx {
	uint32_t rest_off;  /* where the unwritten bytes begin in rest */
	uint32_t rest_len;  /* how many there are; 0 when no frame is under way */
	uint32_t frame_len; /* the length of that frame, counted once it is out */
	uint8_t  rest[STREAM_HDR_LEN + KRIX_FRAME_MAX];
};

/* What one write achieved. */
struct StreamTxCount {
	unsigned sent;    /* frames now written whole */
	uint64_t bytes;   /* their frame bytes, the lengths not counted */
	unsigned dropped; /* frames never begun, lost for want of room */
};

/* Both directions of one stream port. */
struct StreamConn {
	StreamRx rx;
	StreamTx tx;
};

/* True while a frame is written in part. */
bool stream_tx_pending(const StreamTx &s);

/*
 * Lays out one write of the frames (each 14 to 1526 bytes): the unwritten
 * end of a frame under way first, then each frame behind its length. hdr
 * holds frames.size() lengths and iov 1 + 2 * frames.size() entries, which
 * must live until stream_tx_done. Returns the number of entries.
 */
int stream_tx_prepare(const StreamTx &s, std::span<const struct iovec> frames,
		      uint8_t (*hdr)[STREAM_HDR_LEN], struct iovec *iov);

/*
 * Accounts for a write of the first written bytes of iov (0 when the write
 * failed): frames written whole are sent, the unwritten end of a frame
 * begun is kept in s, and frames not begun are dropped. So the peer sees
 * each frame whole or not at all, never one frame cut by another.
 */
StreamTxCount stream_tx_done(StreamTx &s, const struct iovec *iov, int niov, size_t written);

#endif
