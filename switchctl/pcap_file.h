/*
 * pcap_file.h: the classic capture file format that tcpdump, tshark and
 * wireshark read: a 24-byte file header, then per frame a 16-byte record
 * header and the bytes kept. The writer uses the host's byte order, which
 * the magic number tells a reader; timestamps are in microseconds or, with
 * the other magic, in nanoseconds. The reader is for tests and takes files
 * of either byte order and either precision.
 */
#ifndef SWITCHCTL_PCAP_FILE_H
#define SWITCHCTL_PCAP_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t PCAP_FILE_HEADER = 24;
constexpr size_t PCAP_RECORD_HEADER = 16;
/* Ethernet frames, the one link type the switch carries. */
constexpr uint32_t PCAP_LINKTYPE_ETHERNET = 1;

/* Writes the file header into out (PCAP_FILE_HEADER bytes). */
void pcap_file_header(uint8_t *out, uint32_t snaplen, bool nano);

/* Writes a record header into out (PCAP_RECORD_HEADER bytes) for a frame
 * of wire_len bytes seen at ts_ns (nanoseconds since the epoch), of which
 * caplen are kept. */
void pcap_record_header(uint8_t *out, int64_t ts_ns, uint32_t caplen, uint32_t wire_len, bool nano);

struct PcapReader {
	FILE    *f;
	bool     swap; /* written in the other byte order */
	bool     nano;
	uint32_t snaplen;
	uint32_t linktype;
};

struct PcapFrame {
	int64_t  ts_ns;
	uint32_t wire_len;
	uint32_t caplen;
	uint8_t  data[65536];
};

/* Reads the file header from f; false when it is not a capture file. */
bool pcap_read_open(PcapReader *r, FILE *f);

/* Reads the next frame: 1, 0 at a clean end, -1 when the file is cut
 * short or a record is larger than the file's snap length allows. */
int pcap_read_frame(PcapReader *r, PcapFrame *frame);

#endif
