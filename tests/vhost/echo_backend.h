/*
 * echo_backend.h: the switch's vhost-user device on a thread of the test,
 * sending back every frame the guest transmits. It runs the same code a
 * vhost-user port runs (vhost_dev_*) over a socket pair, so the tests of
 * the protocol and of hostile rings need no switch process; what it saw
 * is read only through the atomics below.
 */
#ifndef TESTS_VHOST_ECHO_BACKEND_H
#define TESTS_VHOST_ECHO_BACKEND_H

#include "vhost_dev.h"

#include <atomic>
#include <string>
#include <thread>

struct EchoBackend {
	VhostDev              dev;
	int                   stop = -1; /* an eventfd that ends the thread */
	std::thread           thread;
	std::atomic<bool>     ended{false};  /* the connection ended or broke */
	std::atomic<bool>     broken{false}; /* a ring broke */
	std::atomic<uint64_t> echoed{0}, dropped{0};
	std::string           why; /* read only once ended or broken is seen */
};

/* Starts the device on sock, which it owns from then on. */
void echo_start(EchoBackend *b, int sock);

/* Stops the thread and closes the device. */
void echo_stop(EchoBackend *b);

#endif
