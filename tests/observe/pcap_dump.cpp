/*
 * pcap_dump.cpp: prints a capture file, one frame per line, with the
 * project's own reader, so that the shell tests compare what a capture
 * wrote with what was sent, byte for byte:
 *
 *   <caplen> <wire length> <frame in hex>
 *
 * preceded by one line "linktype <n> snaplen <n> nano <0|1>". Reads the
 * file named, or standard input given "-". Exits 1 when the file is not a
 * capture file or ends in the middle of a record.
 *
 * Usage: krix_pcap_dump FILE|-
 */
#include "pcap_file.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: krix_pcap_dump FILE|-\n");
		return 2;
	}
	FILE *f = strcmp(argv[1], "-") == 0 ? stdin : fopen(argv[1], "rb");
	PcapReader r;
	if (f == nullptr || !pcap_read_open(&r, f)) {
		fprintf(stderr, "krix_pcap_dump: %s: not a capture file\n", argv[1]);
		return 1;
	}
	printf("linktype %u snaplen %u nano %d\n", r.linktype, r.snaplen, r.nano ? 1 : 0);
	static PcapFrame frame;
	int got;
	while ((got = pcap_read_frame(&r, &frame)) == 1) {
		printf("%u %u ", frame.caplen, frame.wire_len);
		for (uint32_t i = 0; i < frame.caplen; i++)
			printf("%02x", frame.data[i]);
		putchar('\n');
	}
	if (got < 0) {
		fprintf(stderr, "krix_pcap_dump: %s: cut short\n", argv[1]);
		return 1;
	}
	return 0;
}
