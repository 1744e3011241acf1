// VelmoraDriveFP: the file provider extension.
#include "FileProvider/ExtensionMain.h"
#include "Platform/Bundle.h"

#include <malloc.h>

int main(int argc, char** argv) {
    // Every upload and every page of a listing runs on a thread of its own, and glibc gives threads
    // that meet at the allocator heaps of their own, up to eight per core. Each heap kept what the
    // listing of the whole working set (after every batch past the service's change limit) had freed,
    // so the process grew by tens of MiB per listing; two heaps keep it to what it holds.
    mallopt(M_ARENA_MAX, 2);
    VELMORA_INSTALL_MAIN_BUNDLE();
    return runFileProviderExtension(argc, argv);
}
