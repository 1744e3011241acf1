#pragma once
// The update's code signature: Contents/CodeSignature/Manifest.json names the bundle identifier,
// every file with its SHA-256 and executable bit, every symlink with its target and every folder;
// Contents/CodeSignature/Manifest.p7s is a detached CMS signature over it (DER) that carries the
// signing certificate. A copy is trusted when the signature chains to the pinned root, the signer's
// OU is the team id, the identifier is ours and every file matches, with nothing extra: no file,
// link or folder the manifest does not name (a manifest without its folder list allows the
// folders its files and links lie in).
#include <filesystem>
#include <optional>
#include <string>

namespace CodeSignature {

inline constexpr const char* manifestPath = "Contents/CodeSignature/Manifest.json";
inline constexpr const char* signaturePath = "Contents/CodeSignature/Manifest.p7s";

// The application's own bundle identifier, built in.
const std::string& builtInBundleIdentifier();

struct Trust {
    std::optional<std::string> rootCertificatePEM{};
    std::optional<std::string> teamId{};
    std::string bundleIdentifier = builtInBundleIdentifier();

    // updateRootCertificate and updateTeamId of the service configuration; none when it cannot be read.
    static Trust configured();
};

// The manifest of a bundle as it stands (the two signature files left out), sorted by path.
std::string makeManifest(const std::filesystem::path& bundle, const std::string& identifier);

// Writes both signature files into the bundle: the manifest and its signature by the key and its
// certificate (PEM), with any intermediate certificates (PEM, may be empty) carried along.
void sign(const std::filesystem::path& bundle, const std::string& privateKeyPEM, const std::string& certificatePEM,
          const std::string& identifier = builtInBundleIdentifier(), const std::string& intermediatesPEM = "");

// Checks, in this order: a trust is configured, the chain to the pinned root at the current time,
// the signer's OU, the identifier, the files. Throws DriveUpdater::UpdateError::signature.
void verify(const std::filesystem::path& bundle, const Trust& trust);

}  // namespace CodeSignature
