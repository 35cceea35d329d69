// Readiness reports to a service manager that asked for them through
// $NOTIFY_SOCKET. Without that variable every call here does nothing.
#ifndef KRIX_VXLAN_NOTIFY_H
#define KRIX_VXLAN_NOTIFY_H

// Reports that the switch connection and the VXLAN socket are up.
void notify_ready(void);

// Reports that the bridge is ending of its own accord.
void notify_stopping(void);

// Sends one state line, such as "READY=1"; true when it was sent or when
// no service manager asked for it.
bool notify_send(const char *state);

#endif
