// Fuzzes the switch's side of a plug's shared-memory region, with the input
// playing a plug that writes whatever it likes into the region between the
// switch's steps: any index, any armed word, any room request, any slot
// length, or a properly published frame now and then so that the rings move.
//
// The region lies in a heap block of exactly its size, so the sanitizer
// ends the run at any read or write outside it. After every step the
// switch's own state must stay sound: a take returns at most what was asked
// and copies exactly the bytes of the slots it took; a put never places more
// than it was given; the indexes the switch publishes are its own. When the
// switch calls the region garbage it would detach the plug: the harness lays
// out a fresh region instead and goes on.
//
// Input: records of one operation byte and its arguments, read until the
// input ends:
//   0 w v    store v (4 bytes) in index word w (a head, tail, armed, gone or
//            room word)
//   1 s s v  store v as the length of to_switch slot s (2 bytes)
//   2 l l    the plug publishes a frame of l bytes (2 bytes) in to_switch
//   3 m      the switch takes up to m % 32 + 1 frames
//   4 k l    the switch puts k % 32 + 1 frames of l + 14 bytes in to_plug
//   5        the switch arms to_switch
//   6 t      the plug takes t % 8 frames from to_plug
//   7 w w    the switch asks how much room to_plug has, and for a doorbell
//            once the plug has left only w % (slots + 1) frames in it
#include <stdlib.h>
#include <string.h>

#include "fuzz_util.h"
#include "ring.h"

namespace {

constexpr int BATCH = 32;
constexpr size_t STRIDE = 2048;

uint8_t *region_mem;
uint8_t out[BATCH][STRIDE];
size_t out_len[BATCH];
uint8_t frames[BATCH][STRIDE];

struct Input {
	const uint8_t *p;
	size_t n;
	uint32_t take(size_t bytes)
	{
		uint32_t v = 0;
		for (size_t i = 0; i < bytes && n > 0; i++, p++, n--)
			v |= (uint32_t)*p << (8 * i);
		return v;
	}
};

uint32_t *index_word(KrixRegionHead *h, uint32_t w)
{
	uint32_t *words[] = {&h->to_switch.head, &h->to_switch.tail, &h->to_switch.armed,
			     &h->to_plug.head,   &h->to_plug.tail,   &h->to_plug.armed,
			     &h->gone,           &h->to_plug.room_at, &h->to_plug.room_armed};
	return words[w % (sizeof(words) / sizeof(words[0]))];
}

void plug_publish(KrixRegionHead *h, uint32_t len)
{
	uint32_t head = h->to_switch.head;
	KrixSlot *s = &krix_ring_slots(h, 1)[head % KRIX_RING_SLOTS];
	s->len = len;
	memset(s->frame, (int)(head & 0xff), len < sizeof(s->frame) ? len : sizeof(s->frame));
	h->to_switch.head = head + 1;
}

// Takes a batch; false when the switch would detach the plug.
bool switch_take(Ring *r, uint32_t max)
{
	uint32_t before = r->rx_tail;
	int n = ring_take(r, &out[0][0], STRIDE, out_len, (int)max);
	if (n == RING_GARBAGE)
		return false;
	FUZZ_CHECK(n >= 0 && (uint32_t)n <= max);
	FUZZ_CHECK(r->rx_tail == before + (uint32_t)n);
	FUZZ_CHECK(r->region->to_switch.tail == r->rx_tail);
	for (int i = 0; i < n; i++) {
		const KrixSlot *s = &krix_ring_slots(r->region, 1)[(before + i) % KRIX_RING_SLOTS];
		FUZZ_CHECK(out_len[i] == s->len);
		if (out_len[i] >= KRIX_FRAME_MIN && out_len[i] <= KRIX_FRAME_MAX)
			FUZZ_CHECK(memcmp(out[i], s->frame, out_len[i]) == 0);
	}
	return true;
}

// Puts a batch; false when the switch would detach the plug.
bool switch_put(Ring *r, uint32_t k, uint32_t len)
{
	struct iovec iov[BATCH];
	uint32_t before = r->tx_head;
	bool kick;
	for (uint32_t i = 0; i < k; i++) {
		memset(frames[i], (int)i, len);
		iov[i] = {frames[i], len};
	}
	int n = ring_put(r, iov, k, &kick);
	if (n == RING_GARBAGE)
		return false;
	FUZZ_CHECK(n >= 0 && (uint32_t)n <= k);
	FUZZ_CHECK(r->tx_head == before + (uint32_t)n);
	FUZZ_CHECK(n == 0 || r->region->to_plug.head == r->tx_head);
	for (int i = 0; i < n; i++)
		FUZZ_CHECK(krix_ring_slots(r->region, 0)[(before + i) % KRIX_RING_SLOTS].len == len);
	return true;
}

// Whatever the plug's tail says, the room is within the ring or garbage, and
// a request for a doorbell names the switch's own head less what it wants.
void room_ask(Ring *r, uint32_t want)
{
	uint32_t head = r->tx_head;
	int room = ring_tx_room(r);
	FUZZ_CHECK(room == RING_GARBAGE || (room >= 0 && room <= (int)KRIX_RING_SLOTS));
	bool there = ring_tx_arm_room(r, want);
	FUZZ_CHECK(r->tx_head == head);
	FUZZ_CHECK(r->region->to_plug.room_at == head - want);
	FUZZ_CHECK(r->region->to_plug.room_armed == (there ? 0u : 1u));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	region_mem = static_cast<uint8_t *>(malloc(KRIX_REGION_SIZE));
	FUZZ_CHECK(region_mem != nullptr);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Ring r;
	ring_init(&r, region_mem);
	KrixRegionHead *h = r.region;
	Input in{data, size};
	while (in.n > 0) {
		bool ok = true;
		switch (in.take(1) % 8) {
		case 0: {
			uint32_t *w = index_word(h, in.take(1));
			*w = in.take(4);
			break;
		}
		case 1: {
			uint32_t s = in.take(2) % KRIX_RING_SLOTS;
			krix_ring_slots(h, 1)[s].len = in.take(4);
			break;
		}
		case 2:
			plug_publish(h, in.take(2) % 1600);
			break;
		case 3:
			ok = switch_take(&r, in.take(1) % BATCH + 1);
			break;
		case 4: {
			uint32_t k = in.take(1) % BATCH + 1;
			ok = switch_put(&r, k, in.take(1) * 5 % (KRIX_FRAME_MAX - KRIX_FRAME_MIN + 1) +
						       KRIX_FRAME_MIN);
			break;
		}
		case 5:
			ring_rx_arm(&r);
			FUZZ_CHECK(h->to_switch.armed == 1);
			break;
		case 6:
			h->to_plug.tail += in.take(1) % 8;
			break;
		case 7:
			room_ask(&r, in.take(2) % (KRIX_RING_SLOTS + 1));
			break;
		}
		if (!ok)
			ring_init(&r, region_mem);
	}
	return 0;
}
