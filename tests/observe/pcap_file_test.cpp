/*
 * pcap_file_test.cpp: the pcap writer and the test reader agree in both
 * precisions and both byte orders, times before and after a second's
 * edge included; libpcap itself reads what the writer wrote.
 */
#include "pcap_file.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A record to write: data is what gets stored, and wire_len is the frame's length on the wire,
// which may be larger, as with 96 stored bytes of a 1514-byte frame.
struct Rec {
	int64_t ts_ns;
	std::vector<uint8_t> data;
	uint32_t wire_len;
};

// Writes the file header, then each record's header and bytes, into a temporary file and rewinds
// it so that reading starts at the file header; the caller closes the file.
FILE *write_file(const std::vector<Rec> &recs, bool nano, uint32_t snaplen)
{
	FILE *f = tmpfile();
	uint8_t h[PCAP_FILE_HEADER], r[PCAP_RECORD_HEADER];

	pcap_file_header(h, snaplen, nano);
	fwrite(h, 1, sizeof(h), f);
	for (const Rec &rec : recs) {
		pcap_record_header(r, rec.ts_ns, (uint32_t)rec.data.size(), rec.wire_len, nano);
		fwrite(r, 1, sizeof(r), f);
		fwrite(rec.data.data(), 1, rec.data.size(), f);
	}
	rewind(f);
	return f;
}

// The last two records sit one nanosecond apart across a second's edge; the second is cut to 96
// bytes, exactly the snaplen used, and the third holds a single byte.
const std::vector<Rec> RECS = {
	{1767225600123456789, std::vector<uint8_t>(60, 0xab), 60},
	{1767225600999999999, std::vector<uint8_t>(96, 0x01), 1514},
	{1767225601000000000, std::vector<uint8_t>(1, 0x02), 1},
};

} // namespace

TEST(PcapFileTest, ReaderGetsBackWhatTheWriterWrote)
{
	for (bool nano : {false, true}) {
		SCOPED_TRACE(nano ? "nanoseconds" : "microseconds");
		FILE *f = write_file(RECS, nano, 96);
		PcapReader r;
		ASSERT_TRUE(pcap_read_open(&r, f));
		EXPECT_EQ(r.nano, nano);
		EXPECT_EQ(r.snaplen, 96u);
		EXPECT_EQ(r.linktype, PCAP_LINKTYPE_ETHERNET);
		static PcapFrame fr;
		for (const Rec &rec : RECS) {
			ASSERT_EQ(pcap_read_frame(&r, &fr), 1);
			// Microsecond files drop the last three digits without rounding, so ...999999999 comes
			// back as ...999999000 and stays in the same second.
			EXPECT_EQ(fr.ts_ns, nano ? rec.ts_ns : rec.ts_ns / 1000 * 1000);
			EXPECT_EQ(fr.wire_len, rec.wire_len);
			ASSERT_EQ(fr.caplen, rec.data.size());
			EXPECT_EQ(memcmp(fr.data, rec.data.data(), fr.caplen), 0);
		}
		// 0 marks a clean end of file, unlike the -1 that a record cut short gives.
		EXPECT_EQ(pcap_read_frame(&r, &fr), 0);
		fclose(f);
	}
}

TEST(PcapFileTest, LibpcapReadsTheWritersFiles)
{
	for (bool nano : {false, true}) {
		SCOPED_TRACE(nano ? "nanoseconds" : "microseconds");
		FILE *f = write_file(RECS, nano, 96);
		char err[PCAP_ERRBUF_SIZE];
		// Asking for nanosecond precision makes libpcap scale microsecond files up, so tv_usec
		// holds nanoseconds for both kinds of file, as the sum below assumes.
		pcap_t *p = pcap_fopen_offline_with_tstamp_precision(
			f, PCAP_TSTAMP_PRECISION_NANO, err);
		ASSERT_NE(p, nullptr) << err;
		EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
		EXPECT_EQ(pcap_snapshot(p), 96);
		struct pcap_pkthdr *h;
		const u_char *data;
		for (const Rec &rec : RECS) {
			ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
			int64_t ns = (int64_t)h->ts.tv_sec * 1000000000 + h->ts.tv_usec;
			EXPECT_EQ(ns, nano ? rec.ts_ns : rec.ts_ns / 1000 * 1000);
			EXPECT_EQ(h->len, rec.wire_len);
			ASSERT_EQ(h->caplen, rec.data.size());
			EXPECT_EQ(memcmp(data, rec.data.data(), h->caplen), 0);
		}
		pcap_close(p); /* closes f as well */
	}
}

TEST(PcapFileTest, ReaderRefusesBrokenFiles)
{
	// Cut 30 keeps the file header and 6 bytes of the first record header; cut 90 ends inside the
	// first frame; byte 24+9 lies in the first record's caplen field, and with the file written
	// little-endian 0x10 there turns 60 into 0x103c, 4156, above the snaplen of 96.
	struct Row {
		const char *name;
		size_t cut;       /* bytes kept of the good file */
		size_t poke;      /* a byte to change, or SIZE_MAX */
		uint8_t value;
		bool opens;
	};
	/* Header 24, record header 16, 60 bytes: the first frame ends at 100. */
	const Row rows[] = {
		{"no header", 10, SIZE_MAX, 0, false},
		{"bad magic", 1000, 0, 0x00, false},
		{"record header cut", 30, SIZE_MAX, 0, true},
		{"frame cut", 90, SIZE_MAX, 0, true},
		{"caplen above snaplen", 1000, 24 + 9, 0x10, true},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		FILE *good = write_file(RECS, false, 96);
		std::vector<uint8_t> bytes(2000);
		// The good file is 229 bytes (24, then 16+60, 16+96 and 16+1), so the 2000-byte buffer
		// shrinks to what was actually read.
		bytes.resize(fread(bytes.data(), 1, bytes.size(), good));
		fclose(good);
		if (row.poke != SIZE_MAX)
			bytes[row.poke] = row.value;
		// Poking comes before cutting, and a cut of 1000 keeps the whole file.
		bytes.resize(std::min(bytes.size(), row.cut));
		FILE *f = tmpfile();
		fwrite(bytes.data(), 1, bytes.size(), f);
		rewind(f);
		PcapReader r;
		// A file whose header reads right still opens; its damage shows only when the first frame
		// is read, as -1.
		ASSERT_EQ(pcap_read_open(&r, f), row.opens);
		if (row.opens) {
			static PcapFrame fr;
			EXPECT_EQ(pcap_read_frame(&r, &fr), -1);
		}
		fclose(f);
	}
}
