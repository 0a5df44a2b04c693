// A library preloaded into a tool (LD_PRELOAD) that makes one of its calls
// fail, as a full disk, a failing device or exhausted memory would, so that
// tests can check what the tool does about every failure in turn.
//
// It counts, by kind, the calls a run makes on the files it is given by
// relative names or under FAULT_DIR (the test's directory; the system's own
// files, GDAL's data and standard output are left alone), and the memory
// requests of at least FAULT_ALLOC_MIN bytes (default 64 KiB):
//   open      open, openat, creat, fopen
//   read      read, pread, fread
//   write     write, pwrite, fwrite
//   seek      lseek, fseek, fseeko
//   truncate  ftruncate, truncate
//   flush     fflush, fsync, fdatasync
//   close     close, fclose
//   move      rename
//   alloc     malloc, calloc, realloc, aligned_alloc, posix_memalign
// With FAULT_CALL=KIND and FAULT_AT=N the N-th call of that kind fails the
// way the system reports it: -1 or a null pointer with errno set, a short
// count with the stream's error flag set, a flush or close whose buffered
// bytes are lost. With FAULT_COUNTS=PATH the counts are written there at
// exit, one "KIND COUNT" line each, then "injected yes" or "injected no".
// FAULT_PROGRAM_ONLY=KIND,KIND,... counts the calls of those kinds only
// when the program's own code makes them: when their nearest caller outside
// the C and C++ runtimes lies in the executable, not in a library it uses
// (GDAL, libtiff, ...). FAULT_TRACE=1 prints the stack of the failed call
// on standard error, to find where it was made.
//
// stdio's own functions are interposed, not only the system calls: glibc's
// fread, fwrite and fclose reach the system through internal calls that no
// preloaded library sees.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

enum kind { OPEN, READ, WRITE, SEEK, TRUNCATE, FLUSH, CLOSE, MOVE, ALLOC, KINDS };
const char* const KIND_NAMES[KINDS] = {"open",  "read",  "write", "seek", "truncate",
                                       "flush", "close", "move",  "alloc"};

std::atomic<bool> ready{false};
int fail_kind = -1;
long fail_at = 0;
size_t alloc_min = 64 << 10;
char dir[4096];
char counts_path[4096];
std::atomic<long> counts[KINDS];
std::atomic<bool> injected{false};
bool program_only[KINDS] = {};
// Where the executable's code was loaded.
uintptr_t program_begin = 0, program_end = 0;
// Set while a call is being judged, so that what judging calls (dladdr,
// backtrace) is not judged in turn.
thread_local bool judging = false;

// Descriptors of the files being watched; a stream is watched when its
// descriptor is.
constexpr int MAX_FD = 4096;
std::atomic<bool> watched[MAX_FD];

bool watched_fd(int fd) { return fd >= 0 && fd < MAX_FD && watched[fd].load(); }
bool watched_stream(FILE* f) { return f != nullptr && watched_fd(fileno(f)); }
void watch(int fd, bool on) {
  if (fd >= 0 && fd < MAX_FD) watched[fd] = on;
}

bool watched_path(const char* path) {
  if (!ready || path == nullptr) return false;
  if (path[0] != '/') return std::strncmp(path, "/proc/", 6) != 0;
  const size_t n = std::strlen(dir);
  return n > 0 && std::strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

bool in_program(uintptr_t address) { return address >= program_begin && address < program_end; }

// The runtimes between a program and the call, and this library.
bool in_runtime(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  const char* name = std::strrchr(info.dli_fname, '/');
  name = name != nullptr ? name + 1 : info.dli_fname;
  return std::strncmp(name, "libc.so", 7) == 0 || std::strncmp(name, "libstdc++", 9) == 0 ||
         std::strncmp(name, "libgcc_s", 8) == 0 || std::strncmp(name, "libfault_inject", 15) == 0;
}

// Whether the call being made comes from the program's own code.
bool called_by_program(kind k) {
  if (!program_only[k]) return true;
  if (judging) return false;
  judging = true;
  void* frames[48];
  const int n = backtrace(frames, 48);
  bool mine = false;
  for (int i = 0; i < n; ++i) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(frames[i]);
    if (in_program(at)) {
      mine = true;
      break;
    }
    if (!in_runtime(frames[i])) break;
  }
  judging = false;
  return mine;
}

int find_program(dl_phdr_info* info, size_t, void*) {
  // The first object listed is the executable.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& h = info->dlpi_phdr[i];
    if (h.p_type != PT_LOAD) continue;
    const uintptr_t begin = info->dlpi_addr + h.p_vaddr, end = begin + h.p_memsz;
    if (program_begin == 0 || begin < program_begin) program_begin = begin;
    if (end > program_end) program_end = end;
  }
  return 1;
}

// Counts a call; true when this one is to fail.
bool fails(kind k) {
  if (!ready || !called_by_program(k)) return false;
  const long n = ++counts[k];
  if (k != fail_kind || n != fail_at) return false;
  injected = true;
  if (std::getenv("FAULT_TRACE") != nullptr) {
    void* frames[32];
    backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
  }
  return true;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Marks a stream as failed, as glibc does when a write or read fails.
void set_error_flag(FILE* f) { f->_flags |= _IO_ERR_SEEN; }

__attribute__((constructor)) void start() {
  if (const char* v = std::getenv("FAULT_CALL"))
    for (int k = 0; k < KINDS; ++k)
      if (std::strcmp(v, KIND_NAMES[k]) == 0) fail_kind = k;
  if (const char* v = std::getenv("FAULT_AT")) fail_at = std::atol(v);
  if (const char* v = std::getenv("FAULT_ALLOC_MIN")) alloc_min = static_cast<size_t>(std::atol(v));
  if (const char* v = std::getenv("FAULT_DIR")) std::snprintf(dir, sizeof dir, "%s", v);
  if (const char* v = std::getenv("FAULT_COUNTS")) std::snprintf(counts_path, sizeof counts_path, "%s", v);
  if (const char* v = std::getenv("FAULT_PROGRAM_ONLY"))
    for (int k = 0; k < KINDS; ++k) program_only[k] = std::strstr(v, KIND_NAMES[k]) != nullptr;
  dl_iterate_phdr(find_program, nullptr);
  void* frames[4];
  backtrace(frames, 4);  // loads what backtrace needs now, not inside a call
  ready = true;
}

__attribute__((destructor)) void report() {
  if (counts_path[0] == '\0') return;
  ready = false;
  const int fd =
      real<int (*)(const char*, int, ...)>("open")(counts_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char line[64];
  for (int k = 0; k < KINDS; ++k) {
    const int n = std::snprintf(line, sizeof line, "%s %ld\n", KIND_NAMES[k], counts[k].load());
    real<ssize_t (*)(int, const void*, size_t)>("write")(fd, line, static_cast<size_t>(n));
  }
  const int n = std::snprintf(line, sizeof line, "injected %s\n", injected ? "yes" : "no");
  real<ssize_t (*)(int, const void*, size_t)>("write")(fd, line, static_cast<size_t>(n));
  real<int (*)(int)>("close")(fd);
}

int opened(const char* path, int fd) {
  if (fd >= 0) watch(fd, watched_path(path));
  return fd;
}

FILE* opened_stream(const char* path, FILE* f) {
  if (f != nullptr) watch(fileno(f), watched_path(path));
  return f;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

// Every open call, as openat. The mode is passed on only when the flags
// may create a file, as only then was one given.
int open_at(int at, const char* path, int flags, mode_t mode) {
  if (watched_path(path) && fails(OPEN)) {
    errno = EACCES;
    return -1;
  }
  return opened(path, real<int (*)(int, const char*, int, ...)>("openat")(at, path, flags, mode));
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_at(AT_FDCWD, path, flags, mode);
}

int openat(int at, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_at(at, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  return open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

FILE* fopen(const char* path, const char* mode) {
  if (watched_path(path) && fails(OPEN)) {
    errno = EACCES;
    return nullptr;
  }
  return opened_stream(path, real<FILE* (*)(const char*, const char*)>("fopen")(path, mode));
}

ssize_t read(int fd, void* buf, size_t n) {
  if (watched_fd(fd) && fails(READ)) {
    errno = EIO;
    return -1;
  }
  return real<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  if (watched_fd(fd) && fails(READ)) {
    errno = EIO;
    return -1;
  }
  return real<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buf, n, at);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (watched_fd(fd) && fails(WRITE)) {
    errno = ENOSPC;
    return -1;
  }
  return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (watched_fd(fd) && fails(WRITE)) {
    errno = ENOSPC;
    return -1;
  }
  return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buf, n, at);
}

size_t fread(void* buf, size_t size, size_t n, FILE* f) {
  if (watched_stream(f) && fails(READ)) {
    set_error_flag(f);
    errno = EIO;
    return 0;
  }
  return real<size_t (*)(void*, size_t, size_t, FILE*)>("fread")(buf, size, n, f);
}

size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  if (watched_stream(f) && fails(WRITE)) {
    set_error_flag(f);
    errno = ENOSPC;
    return 0;
  }
  return real<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite")(buf, size, n, f);
}

off_t lseek(int fd, off_t at, int whence) {
  if (watched_fd(fd) && fails(SEEK)) {
    errno = EIO;
    return -1;
  }
  return real<off_t (*)(int, off_t, int)>("lseek")(fd, at, whence);
}

int fseeko(FILE* f, off_t at, int whence) {
  if (watched_stream(f) && fails(SEEK)) {
    errno = EIO;
    return -1;
  }
  return real<int (*)(FILE*, off_t, int)>("fseeko")(f, at, whence);
}
int fseek(FILE* f, long at, int whence) { return fseeko(f, at, whence); }

int ftruncate(int fd, off_t length) {
  if (watched_fd(fd) && fails(TRUNCATE)) {
    errno = EIO;
    return -1;
  }
  return real<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int truncate(const char* path, off_t length) {
  if (watched_path(path) && fails(TRUNCATE)) {
    errno = EIO;
    return -1;
  }
  return real<int (*)(const char*, off_t)>("truncate")(path, length);
}

// A failed flush loses what was buffered, as when the device refuses it.
int fflush(FILE* f) {
  if (watched_stream(f) && fails(FLUSH)) {
    __fpurge(f);
    set_error_flag(f);
    errno = ENOSPC;
    return EOF;
  }
  return real<int (*)(FILE*)>("fflush")(f);
}

int fsync(int fd) {
  if (watched_fd(fd) && fails(FLUSH)) {
    errno = EIO;
    return -1;
  }
  return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  if (watched_fd(fd) && fails(FLUSH)) {
    errno = EIO;
    return -1;
  }
  return real<int (*)(int)>("fdatasync")(fd);
}

// A failed close still closes; what was buffered is lost.
int fclose(FILE* f) {
  const bool was_watched = watched_stream(f);
  if (was_watched) watch(fileno(f), false);
  if (was_watched && fails(CLOSE)) {
    __fpurge(f);
    real<int (*)(FILE*)>("fclose")(f);
    errno = ENOSPC;
    return EOF;
  }
  return real<int (*)(FILE*)>("fclose")(f);
}

int close(int fd) {
  const bool was_watched = watched_fd(fd);
  if (was_watched) watch(fd, false);
  const int r = real<int (*)(int)>("close")(fd);
  if (was_watched && fails(CLOSE)) {
    errno = EIO;
    return -1;
  }
  return r;
}

int rename(const char* from, const char* to) {
  if ((watched_path(from) || watched_path(to)) && fails(MOVE)) {
    errno = EIO;
    return -1;
  }
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}

void* malloc(size_t n) {
  if (n >= alloc_min && fails(ALLOC)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t size) {
  if (count != 0 && size >= alloc_min / count && fails(ALLOC)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t n) {
  if (n >= alloc_min && fails(ALLOC)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, n);
}

void* aligned_alloc(size_t alignment, size_t n) {
  if (n >= alloc_min && fails(ALLOC)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, n);
}

void* memalign(size_t alignment, size_t n) { return aligned_alloc(alignment, n); }

int posix_memalign(void** p, size_t alignment, size_t n) {
  void* block = aligned_alloc(alignment, n);
  if (block == nullptr) return ENOMEM;
  *p = block;
  return 0;
}

// The 64-bit names of the calls above, which on a 64-bit system take the
// same arguments.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int at, const char* path, int flags, ...) __attribute__((alias("openat")));
int creat64(const char* path, mode_t mode) __attribute__((alias("creat")));
FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));
ssize_t pread64(int fd, void* buf, size_t n, off_t at) __attribute__((alias("pread")));
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) __attribute__((alias("pwrite")));
off_t lseek64(int fd, off_t at, int whence) __attribute__((alias("lseek")));
int fseeko64(FILE* f, off_t at, int whence) __attribute__((alias("fseeko")));
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));
int truncate64(const char* path, off_t length) __attribute__((alias("truncate")));

}  // extern "C"
