/* lwIP compiler and platform glue for Linux with GCC or Clang. */
#ifndef QUOR_LWIP_ARCH_CC_H
#define QUOR_LWIP_ARCH_CC_H
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Defined by the TUN stack's port file: logging, the process-wide random
   source, the assertion handler and the counted heap. */
void quor_lwip_assert(const char *msg, const char *file, int line);
unsigned int quor_lwip_rand(void);
void *quor_lwip_malloc(size_t size);
void *quor_lwip_calloc(size_t count, size_t size);
void quor_lwip_free(void *mem);
#ifdef __cplusplus
}
#endif

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_PLATFORM_DIAG(x) do { } while (0)
#define LWIP_PLATFORM_ASSERT(x) quor_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() ((u32_t)quor_lwip_rand())
#define LWIP_ERRNO_STDINCLUDE 1
#endif
