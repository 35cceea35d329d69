/*
 * siphash.h: SipHash-2-4, a keyed hash of short inputs. The learning table
 * hashes addresses with a key chosen at random when the switch starts, so
 * that nobody who picks source addresses can pick which bucket they land in.
 */
#ifndef SWITCH_SIPHASH_H
#define SWITCH_SIPHASH_H

#include <cstddef>
#include <cstdint>

/* The 128-bit key as two little-endian words, as the algorithm reads it. */
struct SipKey {
	uint64_t k0, k1;
};

/* Reads a key from 16 bytes, in the byte order the algorithm defines. */
SipKey siphash_key(const uint8_t *bytes);

/* SipHash-2-4 of len bytes at data under key. */
uint64_t siphash24(const SipKey &key, const void *data, size_t len);

#endif
