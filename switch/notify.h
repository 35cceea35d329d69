/* notify.h: readiness reports to the service manager named in $NOTIFY_SOCKET. */
#ifndef SWITCH_NOTIFY_H
#define SWITCH_NOTIFY_H

/* Reports that the sockets are up and plugs may connect. */
void notify_ready(void);

/* Reports that the switch has been told to stop and is tidying up. */
void notify_stopping(void);

#endif
