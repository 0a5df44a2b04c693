#include "raster/signal_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct unfinished_name {
  std::string aside;      // the name as given
  std::string directory;  // where it lies ("." for a bare name)
  std::string stem;       // .BASE.TAG-PID
};

struct registry {
  std::mutex lock;
  std::vector<unfinished_name> names;
};

// Never destroyed: a signal may arrive while the process is already running
// its exit handlers, and the cleanup thread must still find the names.
registry& the_registry() {
  static registry* r = new registry;
  return *r;
}

unfinished_name split(const std::string& aside) {
  unfinished_name n;
  n.aside = aside;
  const size_t slash = aside.find_last_of('/');
  n.directory = slash == std::string::npos ? "." : slash == 0 ? "/" : aside.substr(0, slash);
  std::string name = slash == std::string::npos ? aside : aside.substr(slash + 1);
  // The stem ends before the extension that follows the process id: the
  // last dot after the last '-'. Without an extension it is the whole name.
  const size_t dash = name.find_last_of('-');
  const size_t dot = name.find('.', dash == std::string::npos ? 0 : dash);
  n.stem = dot == std::string::npos ? name : name.substr(0, dot);
  return n;
}

bool belongs(const char* entry, const std::string& stem) {
  const size_t length = std::strlen(entry);
  return length >= stem.size() && stem.compare(0, stem.size(), entry, stem.size()) == 0 &&
         (length == stem.size() || entry[stem.size()] == '.');
}

// Removes a folder an output is written in (partial_folder), with the
// files in it; they are never folders themselves. A thread still at work
// may create a file in it between its emptying and its removal (the output
// itself, when the signal came just after the folder was made): it is
// emptied again until it can be removed.
bool remove_folder(int parent, const char* name) {
  constexpr int ATTEMPTS = 100;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return false;
    }
    while (const dirent* e = readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) unlinkat(fd, e->d_name, 0);
    closedir(dir);
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
  }
  return false;
}

int remove_belonging(const unfinished_name& n) {
  DIR* dir = opendir(n.directory.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = readdir(dir)) {
    if (!belongs(e->d_name, n.stem)) continue;
    if (unlinkat(dirfd(dir), e->d_name, 0) == 0 ||
        ((errno == EISDIR || errno == EPERM) && remove_folder(dirfd(dir), e->d_name)))
      ++removed;
  }
  closedir(dir);
  return removed;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

sigset_t handled;

void* wait_for_signal(void*) {
  int sig = 0;
  while (sigwait(&handled, &sig) != 0) {
  }
  // The other threads go on writing until the process ends, and may still
  // create a side file while the first pass removes: look again until a
  // pass finds nothing. The registry stays locked so that no new name is
  // started meanwhile.
  // From here on the run's other threads may fail at what they were doing
  // (their output's folder is gone): what they would say is not the
  // user's business, so their standard error goes nowhere, and this
  // thread's one line goes to the real one.
  const int told = dup(STDERR_FILENO);
  const int nowhere = open("/dev/null", O_WRONLY);
  if (told >= 0 && nowhere >= 0) dup2(nowhere, STDERR_FILENO);
  int removed = 0;
  {
    registry& r = the_registry();
    r.lock.lock();  // held until _exit
    for (int pass = 0; pass < 8; ++pass) {
      int now = 0;
      for (const unfinished_name& n : r.names) now += remove_belonging(n);
      removed += now;
      if (now == 0) break;
    }
  }
  const std::string line = std::string("gridtool: stopped by ") + signal_name(sig) +
                           (removed > 0 ? "; removed the unfinished output\n" : "\n");
  ssize_t ignored = write(told >= 0 ? told : STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  // No exit handlers: they would run beside threads still at work.
  _exit(128 + sig);
}

}  // namespace

void unfinished_register(const std::string& aside) {
  registry& r = the_registry();
  const std::lock_guard<std::mutex> hold(r.lock);
  r.names.push_back(split(aside));
}

void unfinished_forget(const std::string& aside) {
  registry& r = the_registry();
  const std::lock_guard<std::mutex> hold(r.lock);
  for (auto it = r.names.begin(); it != r.names.end(); ++it) {
    if (it->aside == aside) {
      r.names.erase(it);
      return;
    }
  }
}

int unfinished_remove_all() {
  registry& r = the_registry();
  const std::lock_guard<std::mutex> hold(r.lock);
  int removed = 0;
  for (const unfinished_name& n : r.names) removed += remove_belonging(n);
  return removed;
}

void start_signal_cleanup() {
  sigemptyset(&handled);
  int count = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&handled, sig);
    ++count;
  }
  if (count == 0) return;
  if (pthread_sigmask(SIG_BLOCK, &handled, nullptr) != 0) return;
  pthread_t waiter;
  if (pthread_create(&waiter, nullptr, wait_for_signal, nullptr) != 0) {
    // Without the waiting thread the signals keep their usual effect.
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    return;
  }
  // Never joined: the process ends with the main thread or from the waiter.
  pthread_detach(waiter);
}
