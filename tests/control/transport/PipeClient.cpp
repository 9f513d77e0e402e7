// A client in a process of its own: connects to the pipe named on the command line, reads until
// the server ends the connection and prints how many bytes it got.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 100 && pipe == INVALID_HANDLE_VALUE; ++tries) {
        pipe = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_PIPE_BUSY)
                WaitNamedPipeA(argv[1], 100);
            else
                Sleep(50);
        }
    }
    if (pipe == INVALID_HANDLE_VALUE) return 3;
    unsigned long total = 0;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
    CloseHandle(pipe);
    std::printf("read %lu\n", total);
    return 0;
}
