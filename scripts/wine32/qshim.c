/* Preloaded into every process of the 32-bit Wine lane, which runs Wine's 32-bit build under
 * qemu's user-mode emulator (this machine's kernel runs no 32-bit code). It works around two
 * faults of qemu-i386 7.2 that break Wine:
 *   1. MAP_FIXED_NOREPLACE is taken for a hint and the mapping lands elsewhere, so Wine's
 *      address-space reservation never succeeds and each process spends ~40 s retrying;
 *      here such a mapping fails with EEXIST, as the kernel's would.
 *   2. One descriptor table serves all threads of a process and %gs/%fs are reloaded from it
 *      after every signal, so threads end up on another thread's thread-local storage and
 *      Wine's service processes crash; here each thread gets an LDT selector of its own.
 * Built by scripts/wine32-setup.sh for i386 (and as an empty library for x86_64, since
 * LD_PRELOAD reaches the 64-bit emulator and wineserver too). */
#define _GNU_SOURCE
#include <asm/ldt.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

/* MAP_FIXED_NOREPLACE: the kernel's answer (EEXIST) instead of a mapping elsewhere. */
static void *checked(void *want, void *got, size_t len, int flags)
{
    if ((flags & MAP_FIXED_NOREPLACE) && got != MAP_FAILED && got != want) {
        munmap(got, len);
        errno = EEXIST;
        return MAP_FAILED;
    }
    return got;
}
void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    static void *(*real)(void *, size_t, int, int, int, off_t);
    if (!real) real = dlsym(RTLD_NEXT, "mmap");
    return checked(addr, real(addr, len, prot, flags, fd, off), len, flags);
}
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
    static void *(*real)(void *, size_t, int, int, int, off64_t);
    if (!real) real = dlsym(RTLD_NEXT, "mmap64");
    return checked(addr, real(addr, len, prot, flags, fd, off), len, flags);
}

/* Wine's %fs: refuse it a shared GDT slot, so that it gives each thread an LDT selector. */
long syscall(long nr, ...)
{
    static long (*real)(long, ...);
    long a[6];
    va_list ap;
    va_start(ap, nr);
    for (int i = 0; i < 6; i++) a[i] = va_arg(ap, long);
    va_end(ap);
    if (!real) real = dlsym(RTLD_NEXT, "syscall");
    if (nr == SYS_set_thread_area && a[0] &&
        ((struct user_desc *)a[0])->entry_number == (unsigned)-1) {
        errno = ENOSYS;
        return -1;
    }
    return real(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* glibc's %gs: each thread gets its own LDT selector, from the top of the LDT down. */
static int next_entry = 8191;
static uint16_t gdt_sel;
static pthread_mutex_t create_lock = PTHREAD_MUTEX_INITIALIZER;
static uint16_t get_gs(void) { uint16_t s; __asm__ volatile("movw %%gs, %0" : "=r"(s)); return s; }
static void set_gs(uint16_t s) { __asm__ volatile("movw %0, %%gs" : : "r"(s)); }
static uint32_t tcb(void) { uint32_t b; __asm__ volatile("movl %%gs:0, %0" : "=r"(b)); return b; }
static void describe(struct user_desc *d, int entry, uint32_t base)
{
    *d = (struct user_desc){0};
    d->entry_number = entry;
    d->base_addr = base;
    d->limit = 0xfffff;
    d->seg_32bit = 1;
    d->limit_in_pages = 1;
    d->useable = 1;
}
static void own_gs(void)
{
    struct user_desc d;
    int idx = __atomic_fetch_sub(&next_entry, 1, __ATOMIC_SEQ_CST);
    describe(&d, idx, tcb());
    if (syscall(SYS_modify_ldt, 1, &d, sizeof d) == 0) set_gs((idx << 3) | 7);
}
struct start { void *(*fn)(void *); void *arg; sigset_t mask; };
static void *trampoline(void *p)
{
    struct start s = *(struct start *)p;
    free(p);
    own_gs();
    pthread_sigmask(SIG_SETMASK, &s.mask, NULL);
    return s.fn(s.arg);
}
int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
    struct start *s = malloc(sizeof *s);
    if (!s) return EAGAIN;
    s->fn = fn;
    s->arg = arg;
    /* qemu starts the child on a copy of our %gs selector, reloaded after it wrote the
       child's TLS into the GDT slot: the child must get glibc's GDT selector, and the slot
       must hold our own TLS while we run on it. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    s->mask = old;
    pthread_mutex_lock(&create_lock);
    uint16_t mine = get_gs();
    if (gdt_sel && mine != gdt_sel) {
        struct user_desc d;
        describe(&d, gdt_sel >> 3, tcb());
        syscall(SYS_set_thread_area, &d);
        set_gs(gdt_sel);
    }
    int rc = real(t, attr, trampoline, s);
    set_gs(mine);
    pthread_mutex_unlock(&create_lock);
    if (rc) free(s);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    return rc;
}
__attribute__((constructor)) static void init(void)
{
    gdt_sel = get_gs();
    if (gdt_sel & 4) gdt_sel = 0;
    else own_gs();
}
