/*
 * stream.cpp: the framing of stream ports, as pure functions over the
 * per-port state. A stream has no message boundaries, so a read may end
 * anywhere in a record and a write may stop anywhere in one; both sides
 * keep just enough to go on where they stopped.
 */
#include "stream.h"

#include <algorithm>
#include <cstring>

namespace {

bool stream_carried(uint32_t len)
{
	return len >= KRIX_FRAME_MIN && len <= KRIX_FRAME_MAX;
}

uint32_t stream_get_len(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void stream_put_len(uint8_t *p, uint32_t len)
{
	p[0] = (uint8_t)(len >> 24);
	p[1] = (uint8_t)(len >> 16);
	p[2] = (uint8_t)(len >> 8);
	p[3] = (uint8_t)len;
}

/* Moves up to want bytes from the front of in to dst (when dst is set). */
size_t stream_take(std::span<const uint8_t> &in, uint8_t *dst, size_t want)
{
	size_t k = std::min(in.size(), want);

	if (dst != nullptr && k > 0)
		memcpy(dst, in.data(), k);
	in = in.subspan(k);
	return k;
}

/* Copies the bytes of iov[0..n) from offset off on into dst. */
size_t stream_gather(uint8_t *dst, const struct iovec *iov, int n, size_t off)
{
	size_t out = 0;

	for (int i = 0; i < n; i++) {
		size_t len = iov[i].iov_len;
		if (off < len) {
			memcpy(dst + out, static_cast<const uint8_t *>(iov[i].iov_base) + off, len - off);
			out += len - off;
			off = 0;
		} else {
			off -= len;
		}
	}
	return out;
}

} // namespace

StreamEvent stream_rx_next(StreamRx &s, std::span<const uint8_t> &in, const uint8_t **frame,
			   size_t *frame_len)
{
	for (;;) {
		if (s.hdr_n < STREAM_HDR_LEN) {
			s.hdr_n += (uint32_t)stream_take(in, s.hdr + s.hdr_n, STREAM_HDR_LEN - s.hdr_n);
			if (s.hdr_n < STREAM_HDR_LEN)
				return STREAM_MORE;
			s.len = stream_get_len(s.hdr);
			s.done = 0;
			*frame_len = s.len;
			if (s.len > STREAM_LEN_MAX)
				return STREAM_BROKEN;
			if (!stream_carried(s.len))
				return STREAM_SKIP;
		}
		if (s.len > STREAM_LEN_MAX)
			return STREAM_BROKEN;
		bool carried = stream_carried(s.len);
		/* A frame that lies whole in the input is not copied. */
		if (carried && s.done == 0 && in.size() >= s.len) {
			*frame = in.data();
			*frame_len = s.len;
			in = in.subspan(s.len);
			s.hdr_n = 0;
			return STREAM_FRAME;
		}
		s.done += (uint32_t)stream_take(in, carried ? s.frame + s.done : nullptr, s.len - s.done);
		if (s.done < s.len)
			return STREAM_MORE;
		s.hdr_n = 0;
		if (carried) {
			*frame = s.frame;
			*frame_len = s.len;
			return STREAM_FRAME;
		}
		/* The end of a skipped record: go on with the next one. */
	}
}

bool stream_tx_pending(const StreamTx &s)
{
	return s.rest_len > 0;
}

int stream_tx_prepare(const StreamTx &s, std::span<const struct iovec> frames,
		      uint8_t (*hdr)[STREAM_HDR_LEN], struct iovec *iov)
{
	int n = 0;

	if (stream_tx_pending(s))
		iov[n++] = {const_cast<uint8_t *>(s.rest + s.rest_off), s.rest_len};
	for (size_t i = 0; i < frames.size(); i++) {
		stream_put_len(hdr[i], (uint32_t)frames[i].iov_len);
		iov[n++] = {hdr[i], STREAM_HDR_LEN};
		iov[n++] = frames[i];
	}
	return n;
}

StreamTxCount stream_tx_done(StreamTx &s, const struct iovec *iov, int niov, size_t written)
{
	StreamTxCount c = {};
	int i = 0;

	if (stream_tx_pending(s)) {
		size_t k = std::min<size_t>(written, s.rest_len);
		s.rest_off += (uint32_t)k;
		s.rest_len -= (uint32_t)k;
		written -= k;
		i = 1;
		if (stream_tx_pending(s)) {
			c.dropped = (unsigned)(niov - i) / 2;
			return c;
		}
		c.sent++;
		c.bytes += s.frame_len;
	}
	for (; i + 1 < niov; i += 2) {
		size_t len = iov[i].iov_len + iov[i + 1].iov_len;
		if (written < len)
			break;
		written -= len;
		c.sent++;
		c.bytes += iov[i + 1].iov_len;
	}
	if (i + 1 < niov && written > 0) {
		/* Begun but not finished: the rest must follow before any
		 * other frame, or the peer would read it as a length. */
		s.rest_off = 0;
		s.rest_len = (uint32_t)stream_gather(s.rest, iov + i, 2, written);
		s.frame_len = (uint32_t)iov[i + 1].iov_len;
		i += 2;
	}
	c.dropped = (unsigned)(niov - i) / 2;
	return c;
}
