// A preloaded census of the C heap: every live allocation with its size,
// the chunk glibc gave it and the call stack that made it. Creating the
// file $ALLOC_CENSUS_DIR/dump makes a thread write every live allocation to
// $ALLOC_CENSUS_DIR/census.N (one line: chunk bytes, requested bytes, return
// addresses, after a first line of glibc's heap totals) and /proc/self/maps beside it as maps.N, then remove the
// trigger; allocs.N counts every allocation made so far by call stack
// (count, chunk bytes, addresses). bench/alloc_census.py compares two of them. Slow (a backtrace
// per allocation): for finding what an object holds, not for timing.
//   cc -O2 -shared -fPIC -o alloc_census.so bench/alloc_census.c -ldl -lpthread
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define DEPTH 8
#define SLOTS (1u << 22)

struct entry {
  uintptr_t ptr;  // 0 empty, 1 deleted
  uint32_t size;
  uint32_t chunk;
  void* frames[DEPTH];
};

static struct entry* table;
// Every allocation ever made, by call stack: what an object costs on its way
// in, freed or not.
#define SITES (1u << 16)
struct site {
  uint64_t hash;  // 0 empty
  uint64_t count, bytes;
  void* frames[DEPTH];
};
static struct site* sites;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static __thread int inside;
static void* (*real_malloc)(size_t);
static void (*real_free)(void*);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static int (*real_memalign)(void**, size_t, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);
static char boot[65536];
static size_t bootUsed;

static size_t slotOf(uintptr_t p) { return (size_t)((p >> 4) * 0x9E3779B97F4A7C15ull >> 42) & (SLOTS - 1); }

static void remember(void* p, size_t size) {
  if (!p || !table || inside) return;
  inside = 1;
  struct entry e = {(uintptr_t)p, (uint32_t)size, (uint32_t)(malloc_usable_size(p) + 8), {0}};
  void* frames[DEPTH + 2];
  int n = backtrace(frames, DEPTH + 2);
  for (int i = 2; i < n && i - 2 < DEPTH; i++) e.frames[i - 2] = frames[i];
  uint64_t hash = 1469598103934665603ull;
  for (int f = 0; f < DEPTH; f++) hash = (hash ^ (uintptr_t)e.frames[f]) * 1099511628211ull;
  hash |= 1;
  pthread_mutex_lock(&lock);
  for (size_t i = slotOf(e.ptr);; i = (i + 1) & (SLOTS - 1)) {
    if (table[i].ptr <= 1) {
      table[i] = e;
      break;
    }
  }
  for (size_t i = hash & (SITES - 1), tries = 0; tries < SITES; i = (i + 1) & (SITES - 1), tries++) {
    if (sites[i].hash == 0) {
      sites[i].hash = hash;
      memcpy(sites[i].frames, e.frames, sizeof e.frames);
    }
    if (sites[i].hash == hash) {
      sites[i].count++;
      sites[i].bytes += e.chunk;
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  inside = 0;
}

static void forget(void* p) {
  if (!p || !table) return;
  pthread_mutex_lock(&lock);
  for (size_t i = slotOf((uintptr_t)p); table[i].ptr; i = (i + 1) & (SLOTS - 1)) {
    if (table[i].ptr == (uintptr_t)p) {
      table[i].ptr = 1;
      break;
    }
  }
  pthread_mutex_unlock(&lock);
}

static void writeAll(int fd, const char* s, size_t n) {
  while (n) {
    ssize_t w = write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= (size_t)w;
  }
}

static void dump(const char* dir, int round) {
  char path[4096], line[512];
  snprintf(path, sizeof path, "%s/census.%d", dir, round);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  pthread_mutex_lock(&lock);
  // The heap as glibc sees it: what is in use, and what it keeps free.
  struct mallinfo2 mi = mallinfo2();
  int h = snprintf(line, sizeof line, "# heap %zu inuse %zu free %zu mmapped %zu\n", mi.arena, mi.uordblks, mi.fordblks,
                   mi.hblkhd);
  writeAll(fd, line, (size_t)h);
  for (size_t i = 0; i < SLOTS; i++) {
    if (table[i].ptr <= 1) continue;
    int k = snprintf(line, sizeof line, "%u %u", table[i].chunk, table[i].size);
    for (int f = 0; f < DEPTH && table[i].frames[f]; f++)
      k += snprintf(line + k, sizeof line - (size_t)k, " %lx", (unsigned long)(uintptr_t)table[i].frames[f]);
    line[k++] = '\n';
    writeAll(fd, line, (size_t)k);
  }
  close(fd);
  snprintf(path, sizeof path, "%s/allocs.%d", dir, round);
  fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t i = 0; fd >= 0 && i < SITES; i++) {
    if (!sites[i].hash) continue;
    int k = snprintf(line, sizeof line, "%lu %lu", (unsigned long)sites[i].count, (unsigned long)sites[i].bytes);
    for (int f = 0; f < DEPTH && sites[i].frames[f]; f++)
      k += snprintf(line + k, sizeof line - (size_t)k, " %lx", (unsigned long)(uintptr_t)sites[i].frames[f]);
    line[k++] = '\n';
    writeAll(fd, line, (size_t)k);
  }
  pthread_mutex_unlock(&lock);
  if (fd >= 0) close(fd);
  snprintf(path, sizeof path, "%s/maps.%d", dir, round);
  int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644), in = open("/proc/self/maps", O_RDONLY);
  ssize_t r;
  while (in >= 0 && out >= 0 && (r = read(in, line, sizeof line)) > 0) writeAll(out, line, (size_t)r);
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

static void* watch(void* arg) {
  const char* dir = arg;
  char trigger[4096];
  snprintf(trigger, sizeof trigger, "%s/dump", dir);
  inside = 1;  // this thread's own allocations are not counted
  for (int round = 0;; usleep(100000)) {
    if (access(trigger, F_OK) == 0) {
      dump(dir, round++);
      unlink(trigger);
    }
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  inside = 1;
  real_malloc = dlsym(RTLD_NEXT, "malloc");
  real_free = dlsym(RTLD_NEXT, "free");
  real_calloc = dlsym(RTLD_NEXT, "calloc");
  real_realloc = dlsym(RTLD_NEXT, "realloc");
  real_memalign = dlsym(RTLD_NEXT, "posix_memalign");
  real_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder before any count
  table = mmap(NULL, sizeof(struct entry) * SLOTS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  sites = mmap(NULL, sizeof(struct site) * SITES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (table == MAP_FAILED || sites == MAP_FAILED) table = NULL;
  const char* dir = getenv("ALLOC_CENSUS_DIR");
  pthread_t t;
  if (dir && table) pthread_create(&t, NULL, watch, (void*)dir);
  inside = 0;
}

void* malloc(size_t n) {
  if (!real_malloc) {
    void* p = boot + bootUsed;
    bootUsed += (n + 15) & ~(size_t)15;
    return p;
  }
  void* p = real_malloc(n);
  remember(p, n);
  return p;
}

void free(void* p) {
  if ((char*)p >= boot && (char*)p < boot + sizeof boot) return;
  forget(p);
  real_free(p);
}

void* calloc(size_t a, size_t b) {
  if (!real_calloc) return malloc(a * b);  // boot is zeroed
  void* p = real_calloc(a, b);
  remember(p, a * b);
  return p;
}

void* realloc(void* p, size_t n) {
  if ((char*)p >= boot && (char*)p < boot + sizeof boot) {
    void* q = malloc(n);
    if (q) memcpy(q, p, n);
    return q;
  }
  forget(p);
  void* q = real_realloc(p, n);
  remember(q ? q : p, q ? n : malloc_usable_size(p));
  return q;
}

int posix_memalign(void** out, size_t align, size_t n) {
  int r = real_memalign(out, align, n);
  if (r == 0) remember(*out, n);
  return r;
}

void* aligned_alloc(size_t align, size_t n) {
  void* p = real_aligned_alloc(align, n);
  remember(p, n);
  return p;
}

void* memalign(size_t align, size_t n) {
  void* p = NULL;
  return posix_memalign(&p, align, n) == 0 ? p : NULL;
}
