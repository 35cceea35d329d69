// Fuzzes the switch's split-virtqueue walker, with the input playing a
// guest that writes whatever it likes into its memory between the
// switch's steps: descriptors, avail entries and indexes, any byte.
//
// Guest memory is one heap block of exactly 64 KiB, so the sanitizer ends
// the run at any read or write outside it; the memory table maps its two
// halves as two regions at unrelated guest and front-end addresses (the
// second only when the input's first byte says so). The ring lies at the
// start of the first region. After every step the walker's own state must
// be sound: a frame it takes has a carried length, a take or a put moves
// the avail and used positions together, a put that finds no room leaves
// both where they were, and the used index it publishes is its own. Once
// the queue is broken the input is done, as the switch would stop the port.
//
// Input: one byte of set-up (bits 0-3: ring size 1 << (b % 9); bit 4: event
// index; bit 5: indirect descriptors; bit 6: mergeable receive buffers;
// bit 7: two regions), then records of one operation byte and its
// arguments (little-endian), read until the input ends:
//   0 o o v v        store v at byte o of guest memory
//   1 i a*8 l*4 f f n n   write descriptor i % size
//   2 h h            the guest makes head h available
//   3                the switch takes a transmitted frame
//   4 l l            the switch puts a frame of l % 1600 bytes in
//   5                the switch publishes what it used
//   6 b              the switch asks for kicks (b odd) or not
//   7 x x            the guest sets its avail index to x
//   8 o o n bytes    the guest writes n bytes at byte o
#include <stdlib.h>
#include <string.h>

#include "fuzz_util.h"
#include "vhost_vq.h"

namespace {

constexpr size_t MEM = 64 << 10;
constexpr size_t HALF = MEM / 2;
constexpr uint64_t GPA0 = 0x10000, GPA1 = 0x200000;
constexpr uint64_t UVA0 = 0x7f0000000000ull, UVA1 = 0x7f0000100000ull;
constexpr size_t FRAME_MIN = 14, FRAME_MAX = 1526;

uint8_t *mem;
uint8_t frame[FRAME_MAX];
uint8_t source[1600];

struct Input {
	const uint8_t *p;
	size_t         n;
};

bool take(Input *in, void *out, size_t len)
{
	if (in->n < len)
		return false;
	memcpy(out, in->p, len);
	in->p += len;
	in->n -= len;
	return true;
}

uint16_t guest_used_idx(const VhostVq &vq)
{
	return __atomic_load_n(&vq.used[1], __ATOMIC_RELAXED);
}

// One operation; false when the input ran out or the queue broke.
bool step(Input *in, VhostVq *vq, const VhostMem &m, bool mergeable, uint16_t *avail_idx)
{
	uint8_t op;
	if (!take(in, &op, 1))
		return false;
	uint16_t a0 = vq->last_avail, u0 = vq->used_idx;
	switch (op % 9) {
	case 0: {
		uint16_t off, v;
		if (!take(in, &off, 2) || !take(in, &v, 2))
			return false;
		memcpy(mem + off % (MEM - 1), &v, 2);
		break;
	}
	case 1: {
		uint8_t i;
		VringDesc d;
		if (!take(in, &i, 1) || !take(in, &d, sizeof(d)))
			return false;
		memcpy(&vq->desc[i % vq->num], &d, sizeof(d));
		break;
	}
	case 2: {
		uint16_t h;
		if (!take(in, &h, 2))
			return false;
		vq->avail[2 + *avail_idx % vq->num] = h;
		__atomic_store_n(&vq->avail[1], ++*avail_idx, __ATOMIC_RELEASE);
		break;
	}
	case 3: {
		size_t len = 0;
		int r = vq_pop_tx(vq, m, frame, FRAME_MAX, FRAME_MIN, &len);
		if (r == VQ_BROKEN)
			return false;
		FUZZ_CHECK(r == VQ_EMPTY || r == VQ_OK || r == VQ_DROP);
		FUZZ_CHECK(r != VQ_OK || (len >= FRAME_MIN && len <= FRAME_MAX));
		uint16_t moved = r == VQ_EMPTY ? 0 : 1;
		FUZZ_CHECK(uint16_t(vq->last_avail - a0) == moved && uint16_t(vq->used_idx - u0) == moved);
		break;
	}
	case 4: {
		uint16_t l;
		if (!take(in, &l, 2))
			return false;
		int r = vq_push_rx(vq, m, source, l % sizeof(source), mergeable);
		if (r == VQ_BROKEN)
			return false;
		uint16_t took = uint16_t(vq->last_avail - a0), used = uint16_t(vq->used_idx - u0);
		FUZZ_CHECK(took == used);
		FUZZ_CHECK(r != VQ_EMPTY || took == 0);
		FUZZ_CHECK(r != VQ_DROP || (took == 1 && !mergeable));
		FUZZ_CHECK(r != VQ_OK || (took >= 1 && (mergeable || took == 1)));
		FUZZ_CHECK(took <= vq->num);
		break;
	}
	case 5: {
		// With nothing new the guest's index is left as the guest wrote it.
		bool news = vq->used_idx != vq->published;
		vq_publish(vq);
		FUZZ_CHECK(vq->published == vq->used_idx);
		FUZZ_CHECK(!news || guest_used_idx(*vq) == vq->used_idx);
		break;
	}
	case 6: {
		uint8_t b;
		if (!take(in, &b, 1))
			return false;
		vq_kicks(vq, b & 1);
		if (vq->broken)
			return false;
		break;
	}
	case 7:
		if (!take(in, avail_idx, 2))
			return false;
		__atomic_store_n(&vq->avail[1], *avail_idx, __ATOMIC_RELEASE);
		break;
	case 8: {
		uint16_t off;
		uint8_t n;
		if (!take(in, &off, 2) || !take(in, &n, 1))
			return false;
		size_t at = off % MEM;
		size_t k = n < MEM - at ? n : MEM - at;
		k = k < in->n ? k : in->n;
		memcpy(mem + at, in->p, k);
		in->p += k;
		in->n -= k;
		break;
	}
	}
	FUZZ_CHECK(!vq->broken);
	return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	mem = static_cast<uint8_t *>(malloc(MEM));
	for (size_t i = 0; i < sizeof(source); i++)
		source[i] = uint8_t(i * 13);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t setup = data[0];
	Input in = {data + 1, size - 1};
	memset(mem, 0, MEM);
	VhostMem m = {};
	m.n = setup & 0x80 ? 2 : 1;
	m.r[0] = {GPA0, HALF, UVA0, mem, nullptr, 0};
	m.r[1] = {GPA1, HALF, UVA1, mem + HALF, nullptr, 0};
	uint32_t num = 1u << ((setup & 0x0f) % 9);
	VhostVq vq = {};
	int err = vq_setup(&vq, m, num, UVA0, UVA0 + 4096, UVA0 + 8192, 0);
	FUZZ_CHECK(err == 0);
	vq.event_idx = setup & 0x10;
	vq.indirect = setup & 0x20;
	bool mergeable = setup & 0x40;
	uint16_t avail_idx = 0;
	while (step(&in, &vq, m, mergeable, &avail_idx))
		;
	return 0;
}
