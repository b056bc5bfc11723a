// Threads and named mutexes: see threads.h.
//
// A thread's record is shared by its handle and by the thread itself and
// freed by whichever lets go of it last, so a handle may be closed while
// the thread runs and a thread may end before its handle is closed.
#include "platform/threads.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/errors.h"

struct PlatThread {
  ThreadRoutine routine;         // what the thread runs
  void* argument;                // its argument
  std::mutex lock;               // guards ended and result
  std::condition_variable endedSignal;   // ended became true
  bool ended = false;            // the routine has returned
  uint32_t result = 0;           // its result
  std::atomic<int> holders{2};   // the handle and the thread
};

static void LetGo(PlatThread* t) {
  if (t->holders.fetch_sub(1) == 1) delete t;
}

static void* ThreadStart(void* p) {
  PlatThread* t = static_cast<PlatThread*>(p);
  uint32_t r = t->routine(t->argument);
  {
    std::lock_guard<std::mutex> g(t->lock);
    t->ended = true;
    t->result = r;
  }
  t->endedSignal.notify_all();
  LetGo(t);
  return nullptr;
}

ThreadHandle PlatCreateThread(ThreadRoutine routine, void* argument) {
  PlatThread* t = new (std::nothrow) PlatThread;
  if (!t) {
    PlatSetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  t->routine = routine;
  t->argument = argument;
  pthread_t id;
  if (pthread_create(&id, nullptr, ThreadStart, t) != 0) {
    delete t;
    PlatSetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  pthread_detach(id);
  return t;
}

bool PlatWaitThread(ThreadHandle t, unsigned timeoutMs, uint32_t* exitCode) {
  if (!t) return false;
  std::unique_lock<std::mutex> g(t->lock);
  if (timeoutMs == kWaitInfinite)
    t->endedSignal.wait(g, [t] { return t->ended; });
  else
    t->endedSignal.wait_for(g, std::chrono::milliseconds(timeoutMs), [t] { return t->ended; });
  if (t->ended && exitCode) *exitCode = t->result;
  return t->ended;
}

void PlatCloseThread(ThreadHandle t) {
  if (t) LetGo(t);
}

// ---------------------------------------------------------------------------
// Named mutexes

struct PlatMutex {
  std::string name;              // the name it is found by
  int handles = 0;               // open handles (guarded by gMutexes.lock)
  std::mutex lock;               // guards owner and depth
  std::condition_variable freed;   // depth went to 0
  pthread_t owner{};             // the owning thread while depth > 0
  int depth = 0;                 // holds by the owner
  PlatMutex* next = nullptr;     // next in the table
};

static struct {
  std::mutex lock;               // guards the list and every handles count
  PlatMutex* first;              // named mutexes with open handles
} gMutexes;

static PlatMutex* FindMutex(const char* name) {
  for (PlatMutex* m = gMutexes.first; m; m = m->next)
    if (m->name == name) return m;
  return nullptr;
}

MutexHandle PlatCreateMutex(const char* name, bool initialOwner) {
  if (!name || !*name) {
    PlatSetLastError(kErrorInvalidName);
    return nullptr;
  }
  PlatMutex* m;
  {
    std::lock_guard<std::mutex> g(gMutexes.lock);
    m = FindMutex(name);
    if (m) {
      PlatSetLastError(kErrorAlreadyExists);
    } else {
      m = new (std::nothrow) PlatMutex;
      if (!m) {
        PlatSetLastError(kErrorNotEnoughMemory);
        return nullptr;
      }
      m->name = name;
      m->next = gMutexes.first;
      gMutexes.first = m;
      PlatSetLastError(kErrorSuccess);
    }
    m->handles++;
  }
  if (initialOwner) PlatWaitMutex(m, kWaitInfinite);
  return m;
}

MutexHandle PlatOpenMutex(const char* name) {
  std::lock_guard<std::mutex> g(gMutexes.lock);
  PlatMutex* m = name ? FindMutex(name) : nullptr;
  if (!m) {
    PlatSetLastError(kErrorFileNotFound);
    return nullptr;
  }
  m->handles++;
  return m;
}

bool PlatWaitMutex(MutexHandle m, unsigned timeoutMs) {
  if (!m) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  pthread_t self = pthread_self();
  std::unique_lock<std::mutex> g(m->lock);
  if (m->depth > 0 && pthread_equal(m->owner, self)) {
    m->depth++;
    return true;
  }
  auto isFree = [m] { return m->depth == 0; };
  if (timeoutMs == kWaitInfinite)
    m->freed.wait(g, isFree);
  else if (!m->freed.wait_for(g, std::chrono::milliseconds(timeoutMs), isFree))
    return false;
  m->owner = self;
  m->depth = 1;
  return true;
}

bool PlatReleaseMutex(MutexHandle m) {
  if (!m) return false;
  {
    std::lock_guard<std::mutex> g(m->lock);
    if (m->depth == 0 || !pthread_equal(m->owner, pthread_self())) {
      PlatSetLastError(kErrorAccessDenied);
      return false;
    }
    if (--m->depth > 0) return true;
  }
  m->freed.notify_one();
  return true;
}

void PlatCloseMutex(MutexHandle m) {
  if (!m) return;
  std::lock_guard<std::mutex> g(gMutexes.lock);
  if (--m->handles > 0) return;
  for (PlatMutex** p = &gMutexes.first; *p; p = &(*p)->next) {
    if (*p == m) {
      *p = m->next;
      break;
    }
  }
  delete m;
}
