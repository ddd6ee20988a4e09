/* lwIP hooks the project implements (src/netstack/tcp_isn.cc, lwip_runtime.cc). */
#ifndef QUOR_LWIP_ARCH_HOOKS_H
#define QUOR_LWIP_ARCH_HOOKS_H
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif
u32_t quor_lwip_tcp_isn(const ip_addr_t *local_ip, u16_t local_port, const ip_addr_t *remote_ip, u16_t remote_port);
struct tcp_pcb;
void quor_lwip_tcp_out(const struct tcp_pcb *pcb);
void quor_lwip_tcp_refused(const struct tcp_pcb *pcb, const char *what);
#ifdef __cplusplus
}
#endif

#endif
