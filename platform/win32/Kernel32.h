// Kernel32 subset on POSIX: pipe client handles, threads, critical sections, last error.
// Included through <windows.h>; it names no POSIX type, so engine, link and plug-in code
// stays free of POSIX headers.
//
// Pipes. "\\.\pipe\NAME" is the AF_UNIX stream socket DIR/NAME, DIR being
// $XDG_RUNTIME_DIR/velothrix or /tmp/velothrix-UID. Only the same user may be on either end:
// the client refuses a DIR not owned by it or open to others, and a peer of another uid.
// Pipe calls never raise SIGPIPE and never allocate, so the audio thread may use them.
//
// Handles. Pipe and thread handles live in a fixed table with a generation per slot: a
// stale or doubly closed handle fails with ERROR_INVALID_HANDLE instead of reaching an
// unrelated descriptor. Closing a pipe handle while another thread is blocked on it wakes
// that call (it fails as if the peer had closed); the descriptor is released when the last
// call using it has returned.
//
// Cancellation. CancelSynchronousIo(thread) makes that thread's current blocking pipe call,
// or its next one if it is between calls, fail with ERROR_OPERATION_ABORTED. Only threads
// made by CreateThread can be cancelled. There is no TerminateThread: stop threads by a
// flag plus CancelSynchronousIo.
#pragma once

// Calling convention marker of the thread routine; the POSIX ABI has only one.
#define WINAPI

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD READ_CONTROL = 0x00020000u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
// Quality of service of a pipe client: the server may identify it, never act as it.
constexpr DWORD SECURITY_SQOS_PRESENT = 0x00100000u;
constexpr DWORD SECURITY_IDENTIFICATION = 0x00010000u;

constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;
constexpr DWORD NMPWAIT_NOWAIT = 1;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;
constexpr DWORD PIPE_READMODE_BYTE = 0;
constexpr DWORD PIPE_WAIT = 0;
constexpr DWORD PIPE_NOWAIT = 1;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD STILL_ACTIVE = 259;

constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x10000;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Asynchronous I/O is not provided; a non-null OVERLAPPED is refused.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID);

// Recursive lock, usable from zero-filled storage once initialised. The storage is sized for
// the platform's own mutex on 32- and 64-bit systems (checked where it is implemented).
struct CRITICAL_SECTION {
    alignas(8) unsigned char opaque[48];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

// Last error: per thread. A failing call sets it; CreateFileA, WaitNamedPipeA, ReadFile and
// WriteFile also set ERROR_SUCCESS when they succeed, so a caller never reads a stale code.
DWORD GetLastError();                // any thread
void SetLastError(DWORD errorCode);  // any thread

// Pipe client. Only OPEN_EXISTING on a pipe name with GENERIC_READ and/or GENERIC_WRITE
// (READ_CONTROL may come with them, the quality-of-service flags are taken as given: a socket
// peer cannot act as its client); anything else (ordinary files, overlapped handles, names that
// would leave DIR) is refused with ERROR_INVALID_PARAMETER. No server: ERROR_FILE_NOT_FOUND; backlog full:
// ERROR_PIPE_BUSY; foreign folder or peer: ERROR_ACCESS_DENIED.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);  // any thread

// Waits while the pipe exists and every instance is busy, until a connect could succeed.
// No pipe of that name: FALSE with ERROR_FILE_NOT_FOUND at once. Time-out: FALSE with
// ERROR_SEM_TIMEOUT. A successful wait costs the server one connection that closes without data.
BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut);  // any thread

// Blocking (PIPE_WAIT, the state after CreateFileA) or non-blocking (PIPE_NOWAIT) writes;
// PIPE_READMODE_BYTE is the only read mode. Needs a handle with GENERIC_WRITE.
BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout);  // any thread

// Blocks until at least one byte is there, returns what arrived (up to the size asked).
// Peer closed: FALSE with ERROR_BROKEN_PIPE. PIPE_NOWAIT and nothing there: FALSE with
// ERROR_NO_DATA.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);  // any thread

// Writes every byte or fails. Peer gone: FALSE with ERROR_NO_DATA or ERROR_BROKEN_PIPE;
// *lpNumberOfBytesWritten then holds what went out before the failure. On a PIPE_NOWAIT
// handle it never waits: TRUE with as many bytes as there was room for, possibly none.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);  // any thread

// Pipe or thread handle. Closing a thread handle does not stop the thread.
BOOL CloseHandle(HANDLE hObject);  // any thread

// Threads. Flags: 0 or STACK_SIZE_PARAM_IS_A_RESERVATION (CREATE_SUSPENDED is refused).
// An exception escaping the routine ends the thread with exit code threadExitUncaught.
constexpr DWORD threadExitUncaught = 0xE0000001u;
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);  // any thread
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);  // any thread; thread and event handles
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);       // any thread
BOOL CancelSynchronousIo(HANDLE hThread);                         // any thread
DWORD GetCurrentThreadId();                                       // any thread
void Sleep(DWORD dwMilliseconds);                                 // any thread

// Unnamed events (a name is refused with ERROR_INVALID_PARAMETER). A wait that sees an
// auto-reset event set resets it, so one waiter is released per SetEvent.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);  // any thread
BOOL SetEvent(HANDLE hEvent);        // any thread
BOOL ResetEvent(HANDLE hEvent);      // any thread

// Critical sections: recursive; Try never waits (audio thread safe).
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
