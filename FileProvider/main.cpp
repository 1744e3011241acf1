// VelmoraDriveFP: the file provider extension.
#include "FileProvider/ExtensionMain.h"
#include "Platform/Bundle.h"
#include "Platform/Memory.h"

int main(int argc, char** argv) {
    // Every upload and every page of a listing runs on a thread of its own. Each allocator heap kept
    // what the listing of the whole working set (after every batch past the service's change limit)
    // had freed, so the process grew by tens of MiB per listing; two heaps keep it to what it holds.
    Platform::Memory::limitHeaps();
    VELMORA_INSTALL_MAIN_BUNDLE();
    return runFileProviderExtension(argc, argv);
}
