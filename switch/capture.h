/*
 * capture.h: copies of the frames that pass a port, for krix_switchctl
 * capture. Each capture has a buffer of its own, allocated when it starts;
 * forwarding copies a frame into it or, when the buffer is full because the
 * client reads too slowly, counts the frame as dropped, so that a capture
 * never slows or stalls the frames themselves. The buffer goes out to the
 * client's socket (capture_wire.h) whenever that takes more.
 */
#ifndef SWITCH_CAPTURE_H
#define SWITCH_CAPTURE_H

#include "capture_proto.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

/* The most captures at once, and the bytes each may hold back for its client. */
constexpr int CAPTURE_MAX = 8;
constexpr size_t CAPTURE_BUFFER = 1u << 20;

/* Starts a capture; returns its id, or a negative errno: EBUSY (CAPTURE_MAX
 * running) or ENOMEM. */
int capture_start(const CaptureSetup &setup);

/* Stops copying frames into capture id and queues its last record; error
 * as in KrixCaptureEnd. Later calls change nothing. */
void capture_stop(int id, int error);

/* Frees capture id, stopped or not, and its buffer. */
void capture_release(int id);

/* Whether capture id has stopped, and whether its last record has gone out. */
bool capture_stopped(int id);
bool capture_done(int id);

/* Bytes that wait to go to the client. */
size_t capture_pending(int id);

/* Sends what fd takes of them without waiting; returns 0, or a negative
 * errno when the socket failed (the client has gone). */
int capture_send(int id, int fd);

/* Stops, with ENXIO, every capture of port p alone, which has gone. */
void capture_port_gone(int p);

/* The count of running captures: while it is 0 forwarding calls nothing
 * here, so that a switch nobody watches pays one test per batch. */
extern int capture_running;

/* Offers the n frames of iov that passed port in direction dir to every
 * running capture. */
void capture_tap(int port, uint8_t dir, const struct iovec *iov, int n);

#endif
