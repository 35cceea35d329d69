/*
 * siphash_test.cpp: SipHash-2-4 against the test vectors its authors
 * publish: the key 00 01 .. 0f and the messages 00 01 .. (len - 1). The
 * lengths chosen cover every count of bytes left over after the whole
 * words, the paper's own 15-byte example, and several whole words.
 */
#include "siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

TEST(SiphashTest, MatchesTheReferenceVectors)
{
	const struct {
		size_t len;
		uint64_t want;
	} rows[] = {
		{0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {2, 0x0d6c8009d9a94f5aull},
		{3, 0x85676696d7fb7e2dull},  {4, 0xcf2794e0277187b7ull},  {5, 0x18765564cd99a68dull},
		{6, 0xcbc9466e58fee3ceull},  {7, 0xab0200f58b01d137ull},  {8, 0x93f5f5799a932462ull},
		{9, 0x9e0082df0ba9e4b0ull},  {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull},
		{17, 0x699ae9f52cbe4794ull}, {31, 0x32d892fad841c342ull}, {32, 0x7127512f72f27cceull},
		{63, 0x958a324ceb064572ull},
	};
	uint8_t key[16], msg[64];
	for (int i = 0; i < 16; i++)
		key[i] = (uint8_t)i;
	for (int i = 0; i < 64; i++)
		msg[i] = (uint8_t)i;
	SipKey k = siphash_key(key);
	for (const auto &row : rows) {
		SCOPED_TRACE("length " + std::to_string(row.len));
		EXPECT_EQ(siphash24(k, msg, row.len), row.want);
	}
}

/* The point of a key: the same input lands elsewhere under another. */
TEST(SiphashTest, AnotherKeyGivesAnotherHash)
{
	const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
	uint8_t a[16] = {}, b[16] = {};
	b[15] = 1;
	EXPECT_NE(siphash24(siphash_key(a), mac, 6), siphash24(siphash_key(b), mac, 6));
}
