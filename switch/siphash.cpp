/*
 * siphash.cpp: SipHash-2-4 as its authors define it (2 compression rounds
 * per 8-byte word, 4 finalisation rounds), on little-endian words whatever
 * the machine's byte order, so that the reference test vectors hold.
 */
#include "siphash.h"

namespace {

uint64_t rotl(uint64_t x, int b)
{
	return (x << b) | (x >> (64 - b));
}

uint64_t load_le64(const uint8_t *p, size_t n)
{
	uint64_t v = 0;

	for (size_t i = 0; i < n; i++)
		v |= (uint64_t)p[i] << (8 * i);
	return v;
}

struct SipState {
	uint64_t v0, v1, v2, v3;
};

void sipround(SipState &s)
{
	s.v0 += s.v1;
	s.v1 = rotl(s.v1, 13);
	s.v1 ^= s.v0;
	s.v0 = rotl(s.v0, 32);
	s.v2 += s.v3;
	s.v3 = rotl(s.v3, 16);
	s.v3 ^= s.v2;
	s.v0 += s.v3;
	s.v3 = rotl(s.v3, 21);
	s.v3 ^= s.v0;
	s.v2 += s.v1;
	s.v1 = rotl(s.v1, 17);
	s.v1 ^= s.v2;
	s.v2 = rotl(s.v2, 32);
}

void compress(SipState &s, uint64_t m)
{
	s.v3 ^= m;
	sipround(s);
	sipround(s);
	s.v0 ^= m;
}

} // namespace

SipKey siphash_key(const uint8_t *bytes)
{
	return {load_le64(bytes, 8), load_le64(bytes + 8, 8)};
}

uint64_t siphash24(const SipKey &key, const void *data, size_t len)
{
	const auto *p = static_cast<const uint8_t *>(data);
	SipState s = {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
		      key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
	size_t whole = len - len % 8;

	for (size_t i = 0; i < whole; i += 8)
		compress(s, load_le64(p + i, 8));
	/* The last word carries the bytes left over and the length's low byte. */
	compress(s, load_le64(p + whole, len % 8) | (uint64_t)(len & 0xff) << 56);
	s.v2 ^= 0xff;
	for (int i = 0; i < 4; i++)
		sipround(s);
	return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
