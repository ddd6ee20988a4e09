/* lwIP options: no OS layer, callback API only, run on the event-loop thread. */
#ifndef QUOR_LWIPOPTS_H
#define QUOR_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_CALLBACK_API 1

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_DNS 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_IPV6_FRAG 1
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_REASS 1
/* Fragments queued for reassembly, all datagrams together: a 64 KiB
   datagram cut at the MTU is 45 of them. */
#define IP_REASS_MAX_PBUFS 256
/* 64-bit pointers do not fit the fragment header: keep a copy instead. */
#define IPV6_FRAG_COPYHEADER 1
#define IP_FORWARD 0
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_LOOPBACK 0
#define SO_REUSE 0
#define TCP_LISTEN_BACKLOG 0

/* Memory comes from the C heap: the limits below are soft. The project's
   allocation functions count what lwIP holds. */
#define MEM_LIBC_MALLOC 1
#define mem_clib_malloc quor_lwip_malloc
#define mem_clib_calloc quor_lwip_calloc
#define mem_clib_free quor_lwip_free
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEM_SIZE (4 * 1024 * 1024)
#define MEMP_NUM_TCP_PCB 4096
#define MEMP_NUM_TCP_PCB_LISTEN 16
#define MEMP_NUM_UDP_PCB 1024
#define MEMP_NUM_TCP_SEG 16384
#define MEMP_NUM_REASSDATA 64
#define PBUF_POOL_SIZE 4096
/* One pool buffer holds a whole 1500-byte packet. */
#define PBUF_POOL_BUFSIZE 1600

#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND 1048576
#define TCP_SND_BUF 65536
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT (TCP_SND_BUF / 4)
#define TCP_QUEUE_OOSEQ 1
/* Out-of-order segments one connection keeps: enough for its window in
   full-sized segments (even at a 536-byte MSS), while a peer that sends a
   window of tiny ones cannot make each arriving segment walk a long queue. */
#define TCP_OOSEQ_MAX_PBUFS 256
/* Selective acknowledgements to senders that offer them: a sender that lost
   several segments of one window resends only those. (Blocks a peer sends
   us are not acted on: this lwIP has no receiving side for them.) */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_STATS 0
/* Not while copying: on the TUN the kernel completes TCP checksums. */
#define LWIP_CHECKSUM_ON_COPY 0
/* Checksums are checked per interface. The TUN device's packets come from
   the local kernel with their checksums already right, and verifying them
   again costs a pass over every byte; an IP tunnel's packets crossed the
   internet between their source and the proxy, where only their own
   checksums guard them. Outgoing checksums are always computed. */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_ICMP 1
#define CHECKSUM_CHECK_ICMP6 1
#define LWIP_CHKSUM_ALGORITHM 3

/* lwIP's own initial sequence numbers are a global counter that anyone can
   predict; this stack's TCP also crosses the internet inside IP tunnels. */
#define LWIP_HOOK_FILENAME "arch/quor_hooks.h"
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  quor_lwip_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))
/* Tells the interface which connection the TCP segment it is handed next
   belongs to (offloaded segments go out in the connection's own MSS). */
#define LWIP_HOOK_TCP_OUT_ADD_TCPOPTS(p, hdr, pcb, opts) (quor_lwip_tcp_out(pcb), (opts))
/* A TCP segment that would break what the receive path relies on ends its
   own connection with a reset and this report, never the process. */
#define LWIP_HOOK_TCP_INPUT_REFUSED(pcb, what) quor_lwip_tcp_refused((pcb), (what))
/* Per connection: the interface's MSS word and the send arena. */
#define LWIP_TCP_PCB_NUM_EXT_ARGS 2

#endif
