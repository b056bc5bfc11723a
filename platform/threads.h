// Threads and named mutexes in Windows terms.
//
// A thread handle stands for one thread until it is closed; closing the
// handle of a running thread lets the thread run on (as closing a Windows
// thread handle does). PlatWaitThread waits for the end of the thread with
// a time limit.
//
// A named mutex is found by its name within the process: creating a name
// that exists opens the existing mutex. It is owned by one thread at a
// time, may be taken again by its owner (each wait needs its release), and
// lives until its last handle is closed.
//
// State: the table of named mutexes (module state of threads.cpp), guarded
// by its own lock; any thread may call every routine here.
#pragma once

#include <cstdint>

constexpr unsigned kWaitInfinite = 0xFFFFFFFFu;

struct PlatThread;
using ThreadHandle = PlatThread*;
using ThreadRoutine = uint32_t (*)(void* argument);

// Starts routine(argument) on a new thread; null on failure (last error set).
ThreadHandle PlatCreateThread(ThreadRoutine routine, void* argument);
// Waits up to timeoutMs (kWaitInfinite: no limit) for the thread to end.
// True when it has ended; *exitCode (optional) gets the routine's result.
bool PlatWaitThread(ThreadHandle thread, unsigned timeoutMs, uint32_t* exitCode = nullptr);
void PlatCloseThread(ThreadHandle thread);

struct PlatMutex;
using MutexHandle = PlatMutex*;

// Creates the mutex of that name, or opens it when it exists; with
// initialOwner the calling thread takes it. Null on failure.
MutexHandle PlatCreateMutex(const char* name, bool initialOwner);
// Opens an existing mutex; null (last error kErrorFileNotFound) when there
// is none of that name.
MutexHandle PlatOpenMutex(const char* name);
// Takes the mutex, waiting up to timeoutMs; false when the time ran out.
bool PlatWaitMutex(MutexHandle mutex, unsigned timeoutMs);
// Gives up one hold of the mutex; false when the caller does not own it.
bool PlatReleaseMutex(MutexHandle mutex);
void PlatCloseMutex(MutexHandle mutex);
