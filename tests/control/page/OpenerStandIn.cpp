// The program the Windows page tests register for .html files, in place of a browser: notes on
// a line of the file VELOTHRIX_TEST_OPENER_LOG names the file it was given, then its whole
// command line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* log = std::getenv("VELOTHRIX_TEST_OPENER_LOG");
    if (log == nullptr || argc < 2) return 2;
    std::FILE* out = std::fopen(log, "a");
    if (out == nullptr) return 1;
    std::fprintf(out, "%s\t%s\n", argv[1], GetCommandLineA());
    std::fclose(out);
    return 0;
}
