// Fuzzes the framing of stream ports, both ways, with no socket at all.
//
// Reading: the input's stream bytes are fed to stream_rx_next in chunks of
// varying sizes, and what comes out must be exactly what a one-pass decoder
// of the whole stream finds: the same frames, the same skipped lengths, the
// same point where a broken length ends the stream. So no read boundary
// changes a frame, and the stream stays in step after every skip.
//
// Writing: the frames read are then written, a few at a time, through
// stream_tx_prepare and stream_tx_done by a "socket" that takes a varying
// number of bytes per write, often none or part of a frame. At the end the
// socket drains whatever is under way. Decoding what it took must give a
// subsequence of the frames, in order and each whole, as many as were
// counted sent, and sent plus dropped must be every frame.
//
// Input: byte 0 seeds the read chunk sizes, byte 1 the write sizes and the
// batch sizes, the rest is the stream.
#include <string.h>

#include <vector>

#include "fuzz_util.h"
#include "stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A record found in a stream. A frame's bytes are not copied: they stay
// where the stream holds them, as copies made for every frame of every
// input cost the fuzzer a good part of its time in the allocator.
struct Record {
	StreamEvent    ev;
	const uint8_t *frame; // a frame's bytes; null for a skip
	size_t         len;
};

bool same_record(const Record &a, StreamEvent ev, const uint8_t *frame, size_t len)
{
	return a.ev == ev && a.len == len &&
	       (ev != STREAM_FRAME || memcmp(a.frame, frame, len) == 0);
}

// A small generator, so that an input decides every size it meets.
struct Dice {
	uint32_t x;
	uint32_t roll(uint32_t n) // 0 .. n - 1
	{
		x = x * 1103515245u + 12345u;
		return (x >> 16) % n;
	}
};

uint32_t get_len(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The one-pass decoder: a record counts once its length is read, except a
// carried frame, which counts once it is all there.
std::vector<Record> decode_whole(const uint8_t *p, size_t n)
{
	std::vector<Record> out;
	size_t pos = 0;

	while (n - pos >= STREAM_HDR_LEN) {
		uint32_t len = get_len(p + pos);
		pos += STREAM_HDR_LEN;
		if (len > STREAM_LEN_MAX) {
			out.push_back({STREAM_BROKEN, nullptr, len});
			break;
		}
		bool carried = len >= KRIX_FRAME_MIN && len <= KRIX_FRAME_MAX;
		if (!carried)
			out.push_back({STREAM_SKIP, nullptr, len});
		if (n - pos < len)
			break;
		if (carried)
			out.push_back({STREAM_FRAME, p + pos, len});
		pos += len;
	}
	return out;
}

// Decodes the stream in chunks and checks each record, as it comes, against
// those the one-pass decoder found; returns how many came.
size_t decode_chunked(const uint8_t *p, size_t n, Dice &dice, const std::vector<Record> &whole)
{
	size_t got = 0;
	static StreamRx rx;

	rx = StreamRx{};
	while (n > 0) {
		// Mostly small chunks, which split lengths and frames; now and
		// then a large one, which holds many records.
		size_t k = dice.roll(4) == 0 ? 1 + dice.roll(4096) : 1 + dice.roll(8);
		k = k < n ? k : n;
		std::span<const uint8_t> in(p, k);
		for (;;) {
			const uint8_t *f = nullptr;
			size_t len = 0;
			StreamEvent ev = stream_rx_next(rx, in, &f, &len);
			if (ev == STREAM_MORE)
				break;
			FUZZ_CHECK(got < whole.size() && same_record(whole[got], ev, f, len));
			got++;
			if (ev == STREAM_BROKEN)
				return got;
		}
		FUZZ_CHECK(in.empty());
		p += k;
		n -= k;
	}
	return got;
}

// Writes the frames in batches through a socket that takes what the dice
// allow; returns the bytes it took and checks the counts on the way.
Bytes write_all(const std::vector<struct iovec> &frames, Dice &dice, unsigned *sent)
{
	static StreamTx tx;
	constexpr int BATCH_MAX = 8;
	uint8_t hdr[BATCH_MAX][STREAM_HDR_LEN];
	struct iovec iov[1 + 2 * BATCH_MAX];
	Bytes wire;
	std::vector<struct iovec> batch;
	size_t next = 0;
	unsigned dropped = 0;

	tx = StreamTx{};
	*sent = 0;
	while (next < frames.size() || stream_tx_pending(tx)) {
		// An empty batch is a flush when the socket becomes writable.
		size_t k = next < frames.size() ? dice.roll(BATCH_MAX + 1) : 0;
		batch.clear();
		for (; k > 0 && next < frames.size(); k--, next++)
			batch.push_back(frames[next]);
		int n = stream_tx_prepare(tx, batch, hdr, iov);
		size_t room = 0;
		for (int i = 0; i < n; i++)
			room += iov[i].iov_len;
		// Whole, nothing, or a cut anywhere; once the frames are all
		// handed over, the socket drains.
		size_t cap = next < frames.size() ? dice.roll(4) : 3;
		size_t written = cap == 0 ? 0 : cap == 1 ? dice.roll((uint32_t)room + 1) : room;
		for (int i = 0, left = (int)written; i < n && left > 0; i++) {
			size_t take = iov[i].iov_len < (size_t)left ? iov[i].iov_len : (size_t)left;
			const uint8_t *b = static_cast<const uint8_t *>(iov[i].iov_base);
			wire.insert(wire.end(), b, b + take);
			left -= (int)take;
		}
		StreamTxCount c = stream_tx_done(tx, iov, n, written);
		*sent += c.sent;
		dropped += c.dropped;
	}
	FUZZ_CHECK(*sent + dropped == frames.size());
	return wire;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return -1;
	Dice rx_dice = {data[0]}, tx_dice = {data[1]};
	const uint8_t *p = data + 2;
	size_t n = size - 2;

	std::vector<Record> whole = decode_whole(p, n);
	FUZZ_CHECK(decode_chunked(p, n, rx_dice, whole) == whole.size());
	std::vector<struct iovec> frames;
	for (const Record &r : whole)
		if (r.ev == STREAM_FRAME)
			frames.push_back({const_cast<uint8_t *>(r.frame), r.len});

	unsigned sent = 0;
	Bytes wire = write_all(frames, tx_dice, &sent);
	std::vector<Record> out = decode_whole(wire.data(), wire.size());
	FUZZ_CHECK(out.size() == sent);
	size_t used = 0, j = 0;
	for (const Record &r : out) {
		FUZZ_CHECK(r.ev == STREAM_FRAME);
		used += STREAM_HDR_LEN + r.len;
		while (j < frames.size() &&
		       !same_record(r, STREAM_FRAME, static_cast<const uint8_t *>(frames[j].iov_base),
				    frames[j].iov_len))
			j++;
		FUZZ_CHECK(j < frames.size()); // in order, and whole
		j++;
	}
	FUZZ_CHECK(used == wire.size()); // no partial frame left behind
	return 0;
}
