/*
 * sys.h: the socket and wait calls the switch needs beyond POSIX, in one
 * place. sys_linux.cpp uses the Linux calls; another platform would provide
 * the same functions over plain accept, recvmsg, sendmsg and poll.
 */
#ifndef SWITCH_SYS_H
#define SWITCH_SYS_H

#include <csignal>
#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

/* The most messages one sys_recv_many or sys_send_many call moves. */
constexpr int SYS_BATCH_MAX = 32;

/* Accepts one connection, nonblocking and close-on-exec; -1 with errno. */
int sys_accept(int listen_fd);

/* The process ID of the peer of a connected Unix socket, as the system
 * tells it; 0 when it does not. */
int sys_peer_pid(int fd);

/* The user ID of the peer of a connected Unix socket, or -1 when the
 * system does not tell. */
long sys_peer_uid(int fd);

/* Makes a connected pair of close-on-exec datagram-preserving Unix sockets;
 * sv[0] (the switch's end) is nonblocking. Both get send buffers of bytes,
 * beyond the system's limit when the process may. -1 with errno. */
int sys_channel_pair(int sv[2], int bytes);

/* Receives up to n (<= SYS_BATCH_MAX) messages without waiting, message i
 * into iov[i] and its length, cut to iov[i].iov_len, into len[i]. Returns
 * how many, or -1 with errno. */
int sys_recv_many(int fd, const struct iovec *iov, size_t *len, int n);

/* Sends n (<= SYS_BATCH_MAX) messages without waiting and without SIGPIPE;
 * returns how many left, or -1 with errno when not even the first did. */
int sys_send_many(int fd, const struct iovec *iov, int n);

/* Sends buf[*sent, len) on the nonblocking stream socket fd as far as it
 * takes it, without SIGPIPE, adding to *sent what went. Returns 0 when all
 * went or the socket is full (*sent < len), -errno when the peer is gone. */
int sys_send_rest(int fd, const void *buf, size_t len, size_t *sent);

/* Fills buf with n (<= 256) bytes from the system's random source, fit
 * for keys; -1 with errno when it cannot. */
int sys_random(void *buf, size_t n);

/* Waits for pfd with signals of mask let through; timeout_ms < 0 waits
 * for ever. Returns as poll does. */
int sys_wait(struct pollfd *pfd, nfds_t n, int timeout_ms, const sigset_t *mask);

#endif
