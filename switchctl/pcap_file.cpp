/*
 * pcap_file.cpp: headers of the classic capture file format. Fields are
 * copied with memcpy in the host's byte order, as libpcap itself writes
 * them; the reader swaps them when the magic shows the other order.
 */
#include "pcap_file.h"

#include <cstring>

namespace {

constexpr uint32_t MAGIC_MICRO = 0xa1b2c3d4;
constexpr uint32_t MAGIC_NANO = 0xa1b23c4d;
constexpr uint16_t VERSION_MAJOR = 2;
constexpr uint16_t VERSION_MINOR = 4;

void put16(uint8_t *p, uint16_t v)
{
	memcpy(p, &v, sizeof(v));
}

void put32(uint8_t *p, uint32_t v)
{
	memcpy(p, &v, sizeof(v));
}

uint32_t get32(const uint8_t *p, bool swap)
{
	uint32_t v;

	memcpy(&v, p, sizeof(v));
	return swap ? __builtin_bswap32(v) : v;
}

} // namespace

void pcap_file_header(uint8_t *out, uint32_t snaplen, bool nano)
{
	put32(out, nano ? MAGIC_NANO : MAGIC_MICRO);
	put16(out + 4, VERSION_MAJOR);
	put16(out + 6, VERSION_MINOR);
	put32(out + 8, 0);  /* the time zone: timestamps are in UTC */
	put32(out + 12, 0); /* accuracy of the timestamps, unused by every reader */
	put32(out + 16, snaplen);
	put32(out + 20, PCAP_LINKTYPE_ETHERNET);
}

void pcap_record_header(uint8_t *out, int64_t ts_ns, uint32_t caplen, uint32_t wire_len, bool nano)
{
	int64_t sec = ts_ns / 1000000000;
	int64_t frac = ts_ns % 1000000000;

	if (frac < 0) {
		sec--;
		frac += 1000000000;
	}
	put32(out, (uint32_t)sec);
	put32(out + 4, (uint32_t)(nano ? frac : frac / 1000));
	put32(out + 8, caplen);
	put32(out + 12, wire_len);
}

bool pcap_read_open(PcapReader *r, FILE *f)
{
	uint8_t h[PCAP_FILE_HEADER];

	if (fread(h, 1, sizeof(h), f) != sizeof(h))
		return false;
	uint32_t magic = get32(h, false);
	r->f = f;
	r->swap = magic == __builtin_bswap32(MAGIC_MICRO) || magic == __builtin_bswap32(MAGIC_NANO);
	magic = get32(h, r->swap);
	if (magic != MAGIC_MICRO && magic != MAGIC_NANO)
		return false;
	r->nano = magic == MAGIC_NANO;
	r->snaplen = get32(h + 16, r->swap);
	r->linktype = get32(h + 20, r->swap);
	return true;
}

int pcap_read_frame(PcapReader *r, PcapFrame *frame)
{
	uint8_t h[PCAP_RECORD_HEADER];
	size_t n = fread(h, 1, sizeof(h), r->f);

	if (n == 0 && feof(r->f))
		return 0;
	if (n != sizeof(h))
		return -1;
	int64_t frac = get32(h + 4, r->swap);
	frame->ts_ns = (int64_t)get32(h, r->swap) * 1000000000 + (r->nano ? frac : frac * 1000);
	frame->caplen = get32(h + 8, r->swap);
	frame->wire_len = get32(h + 12, r->swap);
	if (frame->caplen > sizeof(frame->data) || frame->caplen > r->snaplen ||
	    frame->caplen > frame->wire_len)
		return -1;
	return fread(frame->data, 1, frame->caplen, r->f) == frame->caplen ? 1 : -1;
}
