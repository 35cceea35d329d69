/*
 * capture_stream.cpp: from capture records to pcap records. Records are
 * read in large pieces and written out one read at a time, so that a
 * reader at the other end of a pipe sees frames as they come, without a
 * write per frame. A record of a type this program does not know is
 * skipped by its size, so a newer switch may add kinds of record.
 */
#include "capture_stream.h"

#include "pcap_file.h"
#include "../switch/capture_wire.h"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int POLL_MS = 100;
constexpr size_t READ_MAX = 256 * 1024;
/* No record is larger: a frame is at most 64 KiB, whatever the snap length. */
constexpr size_t RECORD_MAX = sizeof(KrixCaptureRecord) + 65536;

struct Run {
	int                sock, out;
	CaptureOptions     o;
	CaptureResult     *res;
	std::vector<uint8_t> in, pcap;
	bool               stopping, ended;
	volatile sig_atomic_t *stop;
	bool               gave_up; /* stopped while the output took nothing */
	uint64_t           queued;  /* frames in pcap, not yet written */
	bool               nonblocking;
};

/* Writes what is gathered; a reader that went away stops the capture. */
void flush_out(Run &r)
{
	size_t off = 0;

	while (!r.res->out_gone && !r.gave_up && off < r.pcap.size()) {
		/* After Ctrl-C only what the output takes at once is written: a
		 * reader that has stopped reading would hold the capture up for
		 * good. The program ends soon after, so the output's mode is
		 * not put back. */
		if (*r.stop && !r.nonblocking) {
			fcntl(r.out, F_SETFL, fcntl(r.out, F_GETFL) | O_NONBLOCK);
			r.nonblocking = true;
		}
		ssize_t n = write(r.out, r.pcap.data() + off, r.pcap.size() - off);
		if (n < 0 && errno == EINTR && !*r.stop)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
			r.gave_up = true;
			break;
		}
		if (n < 0) {
			r.res->out_gone = true;
			r.stopping = true;
			break;
		}
		off += n > 0 ? (size_t)n : 0;
	}
	/* Frames count as written once all of them are; a piece left over
	 * when the output failed is not counted. */
	if (off == r.pcap.size())
		r.res->written += r.queued;
	r.queued = 0;
	r.pcap.clear();
}

void take_frame(Run &r, const KrixCaptureRecord &h, const uint8_t *data)
{
	uint8_t rec[PCAP_RECORD_HEADER];
	uint32_t caplen = h.size - (uint32_t)sizeof(h);

	/* Frames that come after Ctrl-C were captured before it, and are
	 * written; beyond COUNT, or with nobody reading, nothing is. */
	if (r.res->out_gone || r.gave_up ||
	    (r.o.count != 0 && r.res->written + r.queued >= r.o.count))
		return;
	pcap_record_header(rec, h.ts_ns, caplen, h.wire_len, r.o.nano);
	r.pcap.insert(r.pcap.end(), rec, rec + sizeof(rec));
	r.pcap.insert(r.pcap.end(), data, data + caplen);
	if (r.res->written + ++r.queued == r.o.count)
		r.stopping = true;
}

/* Takes the whole records at the front of r.in; false on a broken record. */
bool take_records(Run &r)
{
	size_t off = 0;

	while (!r.ended && r.in.size() - off >= sizeof(KrixCaptureRecord)) {
		KrixCaptureRecord h;
		memcpy(&h, r.in.data() + off, sizeof(h));
		if (h.size < sizeof(h) || h.size > RECORD_MAX)
			return false;
		if (r.in.size() - off < h.size)
			break;
		const uint8_t *body = r.in.data() + off + sizeof(h);
		if (h.type == KRIX_CAPTURE_FRAME) {
			take_frame(r, h, body);
		} else if (h.type == KRIX_CAPTURE_END) {
			KrixCaptureEnd e;
			if (h.size < sizeof(h) + sizeof(e))
				return false;
			memcpy(&e, body, sizeof(e));
			r.res->dropped = e.dropped;
			r.res->error = e.error;
			r.ended = true;
		}
		off += h.size;
	}
	r.in.erase(r.in.begin(), r.in.begin() + (long)off);
	return true;
}

} // namespace

int capture_stream_run(int sock, int out, const CaptureOptions &o, volatile sig_atomic_t *stop,
		       CaptureResult *res)
{
	Run r = {sock, out, o, res, {}, {}, false, false, stop, false, 0, false};
	bool told = false;
	std::vector<uint8_t> buf(READ_MAX);

	*res = CaptureResult{};
	r.pcap.resize(PCAP_FILE_HEADER);
	pcap_file_header(r.pcap.data(), o.snaplen, o.nano);
	flush_out(r);
	while (!r.ended) {
		if (*stop)
			r.stopping = true;
		if (r.stopping && !told) {
			/* The switch takes the end of our sending as the end of
			 * the capture, and answers with its totals. */
			shutdown(sock, SHUT_WR);
			told = true;
		}
		/* The output is watched for its reader going away (a pipe
		 * reports an error, a socket a hang-up), so that a capture whose
		 * reader has gone ends even when no frame comes to be written. */
		struct pollfd pfd[2] = {{sock, POLLIN, 0}, {out, 0, 0}};
		int p = poll(pfd, r.res->out_gone ? 1 : 2, POLL_MS);
		if (p < 0 && errno != EINTR)
			return -errno;
		if (p > 0 && !r.res->out_gone && (pfd[1].revents & (POLLERR | POLLHUP))) {
			r.res->out_gone = true;
			r.stopping = true;
		}
		if (p <= 0 || !(pfd[0].revents & (POLLIN | POLLHUP | POLLERR)))
			continue;
		ssize_t n = recv(sock, buf.data(), buf.size(), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -errno;
		if (n == 0)
			return -ECONNRESET;
		r.in.insert(r.in.end(), buf.data(), buf.data() + n);
		if (!take_records(r))
			return -EPROTO;
		flush_out(r);
	}
	return 0;
}
