// velmora-sign-bundle: signs a release bundle and packs it for the self-update.
//
//   velmora-sign-bundle <bundle> <key.pem> <certificate.pem> [archive]
//
// Writes Contents/CodeSignature/Manifest.json and Manifest.p7s into the bundle, then the archive
// (default: VelmoraDrive.tar.gz beside the bundle) with the bundle as "VelmoraDrive.app/" at its
// top. The certificate's subject OU must be the team id the clients are configured with, and it
// must chain to their pinned root; the key never leaves the machine that signs.
#include "Platform/Files.h"
#include "VelmoraDrive/Update/BundleArchive.h"
#include "VelmoraDrive/Update/CodeSignature.h"
#include "VelmoraDrive/Update/DriveUpdater.h"

#include <exception>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: velmora-sign-bundle <bundle> <key.pem> <certificate.pem> [archive]\n";
        return 2;
    }
    std::filesystem::path bundle = argv[1];
    auto key = Platform::Files::readAll(argv[2]);
    auto certificate = Platform::Files::readAll(argv[3]);
    if (!key || !certificate) {
        std::cerr << "velmora-sign-bundle: cannot read the key or the certificate\n";
        return 1;
    }
    auto full = std::filesystem::absolute(bundle);
    if (!full.has_filename()) full = full.parent_path();  // "VelmoraDrive.app/"
    std::filesystem::path archive = argc == 5 ? std::filesystem::path(argv[4]) : full.parent_path() / DriveUpdater::fallbackArchiveName;
    try {
        CodeSignature::sign(bundle, *key, *certificate);
        BundleArchive::write(bundle, archive);
    } catch (const std::exception& error) {
        std::cerr << "velmora-sign-bundle: " << error.what() << "\n";
        return 1;
    }
    std::cout << archive.string() << "\n";
    return 0;
}
