/*
 * Signs an app bundle and checks that signature later. Signing lists the bundle's files with their
 * hashes, its symlinks and its folders in a JSON manifest, then stores the manifest and a detached
 * CMS signature over its exact bytes inside the bundle. Verification goes the other way: the
 * signature and its chain to the configured root come first, then the signer's team, and only then
 * is the manifest parsed and compared with what is on disk. Both directions share one directory
 * walk and one hashing routine, so they see the same items in the same way.
 */
#include "VelmoraDrive/Update/CodeSignature.h"

#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Shared/DriveServiceConfiguration.h"
#include "Shared/JSONCoding.h"
#include "VelmoraDrive/Update/DriveUpdater.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using DriveUpdater::UpdateError;

#ifndef VELMORA_UPDATE_BUNDLE_IDENTIFIER
#error "VELMORA_UPDATE_BUNDLE_IDENTIFIER is set by the build"
#endif

namespace CodeSignature {

namespace {

// The free function is part of the type, so a handle stores no function pointer and cannot be
// given the wrong one at run time.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BIOHandle = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Handle = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyHandle = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using StoreHandle = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using CMSHandle = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;

struct FreeCertificates {
    // Frees the certificates along with the stack, so this handle is for stacks that own their
    // elements.
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using Certificates = std::unique_ptr<STACK_OF(X509), FreeCertificates>;

BIOHandle memoryBIO(const std::string& bytes) {
    // The BIO reads the string's bytes in place without copying them, so the string must outlive
    // it.
    return BIOHandle(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// OpenSSL's queued errors as one line, and the queue emptied.
std::string openSSLErrors() {
    std::string out;
    const char* data = nullptr;
    int flags = 0;
    // Each call takes the oldest error off the queue and returns 0 once it is empty, which ends
    // the loop.
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        if (!out.empty()) out += "; ";
        const char* reason = ERR_reason_error_string(code);
        out += reason ? reason : "error " + std::to_string(code);
        // The extra data is readable text only when ERR_TXT_STRING is set.
        if ((flags & ERR_TXT_STRING) && data && *data) out += std::string(" (") + data + ")";
    }
    return out.empty() ? std::string("不明なエラー") : out;
}

struct FileEntry {
    std::string sha256;
    bool executable = false;
};

// The folder that holds the two signature files: made by signing, after the manifest is taken.
std::string signatureFolder() { return fs::path(manifestPath).parent_path().generic_string(); }

// Every item of the bundle, folders included, but the two signature files and their folder, by
// relative path, sorted.
std::vector<std::pair<std::string, fs::file_status>> bundleItems(const fs::path& bundle) {
    std::vector<std::pair<std::string, fs::file_status>> items;
    for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
        // The link itself is described, not its target. The walk does not enter linked folders
        // either, so a link stays a single item.
        auto status = it->symlink_status();
        std::string relative = it->path().lexically_relative(bundle).generic_string();
        // Only the folder's own entry is skipped, not its contents: an extra file placed beside
        // the two signature files is still returned, and checkFiles() refuses it as unlisted.
        if (relative == manifestPath || relative == signaturePath || relative == signatureFolder()) continue;
        items.emplace_back(std::move(relative), status);
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return items;
}

// Reads the file in blocks of up to 1 MiB and throws std::system_error on failure, which
// checkFiles() turns into a signature error. O_NOFOLLOW makes the open fail if the path has become
// a symlink since it was listed.
FileEntry hashFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
    // Closes the descriptor on every way out, the exceptions below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Taken from the open descriptor, so the mode and the hashed bytes belong to the same file.
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), file.string());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Platform::Digest::Sha256 digest;
    // Kept between calls on the same thread, so hashing many files does not allocate a new buffer
    // for each.
    static thread_local std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), file.string());
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    FileEntry entry;
    entry.sha256 = digest.hex();
    // Only the owner's execute bit counts: 0755 and 0700 both give true, 0644 gives false. Other
    // mode differences do not show in the manifest.
    entry.executable = (st.st_mode & S_IXUSR) != 0;
    return entry;
}

struct Manifest {
    std::string identifier;
    std::map<std::string, FileEntry> files;
    std::map<std::string, std::string> symlinks;
    std::set<std::string> folders;  // those listed, and every folder that holds a listed item
};

Manifest decodeManifest(const std::string& bytes) {
    auto value = JSONCoding::parse(bytes);
    JSONCoding::requireObject(value, "manifest");
    Manifest manifest;
    manifest.identifier = JSONCoding::requiredString(value, "identifier");
    JSONCoding::requiredArray(value, "files", [&](const JSONCoding::json& item) {
        JSONCoding::requireObject(item, "file");
        // Assigning by path means that a path listed twice keeps its last entry.
        manifest.files[JSONCoding::requiredString(item, "path")] = {JSONCoding::requiredString(item, "sha256"),
                                                                    JSONCoding::requiredBool(item, "executable")};
        return 0;
    });
    JSONCoding::optionalArray(value, "symlinks", [&](const JSONCoding::json& item) {
        JSONCoding::requireObject(item, "symlink");
        manifest.symlinks[JSONCoding::requiredString(item, "path")] = JSONCoding::requiredString(item, "target");
        return 0;
    });
    JSONCoding::optionalArray(value, "folders", [&](const JSONCoding::json& item) {
        if (!item.is_string()) throw DecodingError("a folder of the manifest is not a text");
        manifest.folders.insert(item.get<std::string>());
        return 0;
    });
    // A manifest that lists no folders still allows the ones its files and links lie in.
    auto addParents = [&](const std::string& relative) {
        // Walks up until no parent is left: "Contents/MacOS/tool" adds "Contents/MacOS" and then
        // "Contents".
        for (fs::path folder = fs::path(relative).parent_path(); !folder.empty(); folder = folder.parent_path())
            manifest.folders.insert(folder.generic_string());
    };
    for (const auto& [relative, entry] : manifest.files) addParents(relative);
    for (const auto& [relative, target] : manifest.symlinks) addParents(relative);
    return manifest;
}

// Reads the first organizational unit of the subject. A missing or unconvertible one gives an
// empty string, which cannot match in verify() because an empty team id is refused there
// beforehand.
std::string certificateOU(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    int index = subject ? X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1) : -1;
    if (index < 0) return {};
    unsigned char* text = nullptr;
    int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) return {};
    // Built from the reported length, so a NUL inside the name stays part of it and cannot shorten
    // it to a matching team id.
    std::string ou(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return ou;
}

// The chain to the pinned root, at the current time; answers the one signer's certificate.
X509* checkChain(CMS_ContentInfo* cms, const std::string& rootPEM, const std::string& manifestBytes) {
    auto rootBIO = memoryBIO(rootPEM);
    X509Handle root(PEM_read_bio_X509(rootBIO.get(), nullptr, nullptr, nullptr));
    StoreHandle store(X509_STORE_new());
    // The store takes its own reference to the certificate, so both handles can release theirs
    // independently.
    if (!root || !store || X509_STORE_add_cert(store.get(), root.get()) != 1) {
        // The queue is emptied so that these errors do not turn up in a later openSSLErrors()
        // text.
        ERR_clear_error();
        throw UpdateError::signature("設定されたルート証明書を読めません");
    }
    // The signer is a code-signing certificate, not a mail one: no e-mail purpose is asked of it.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    auto content = memoryBIO(manifestBytes);
    // The signer's certificate and any intermediates come from the message itself, while trust
    // comes from the store, which holds just the configured root. The manifest is passed in
    // because the signature is detached, and CMS_BINARY keeps its bytes from being converted as
    // text.
    if (CMS_verify(cms, nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        throw UpdateError::signature("署名を検証できません（" + openSSLErrors() + "）");
    }
    // The signers are known only after a successful CMS_verify, so this cannot move above it.
    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    int count = signers ? sk_X509_num(signers) : 0;
    X509* leaf = count == 1 ? sk_X509_value(signers, 0) : nullptr;
    // Frees the stack alone. The certificates belong to cms, so the returned pointer is valid only
    // as long as cms is.
    sk_X509_free(signers);
    if (!leaf) throw UpdateError::signature("署名者がひとつではありません");
    return leaf;
}

// Compares in both directions: what is on disk must be listed and match, and then the listed files
// and symlinks must have been met on disk.
void checkFiles(const fs::path& bundle, const Manifest& manifest) {
    std::map<std::string, bool> seen;
    for (const auto& [relative, status] : bundleItems(bundle)) {
        fs::path item = bundle / relative;
        if (fs::is_regular_file(status)) {
            // The lookup goes by the kind found on disk. A path signed as a file but now a symlink
            // is looked up among the symlinks and fails there unless it is listed there too.
            auto expected = manifest.files.find(relative);
            if (expected == manifest.files.end()) throw UpdateError::signature("署名にないファイルがあります: " + relative);
            FileEntry actual;
            try {
                actual = hashFile(item);
            } catch (const std::system_error&) {
                throw UpdateError::signature("読めないファイルがあります: " + relative);
            }
            if (actual.sha256 != expected->second.sha256 || actual.executable != expected->second.executable) {
                throw UpdateError::signature("署名と一致しないファイルがあります: " + relative);
            }
        } else if (fs::is_directory(status)) {
            // A folder added after signing (an empty one too) would be installed unchecked.
            if (!manifest.folders.count(relative)) throw UpdateError::signature("署名にないフォルダがあります: " + relative);
        } else if (fs::is_symlink(status)) {
            auto expected = manifest.symlinks.find(relative);
            if (expected == manifest.symlinks.end()) throw UpdateError::signature("署名にないファイルがあります: " + relative);
            // Compares the link's text without following it, so a target that resolves to the same
            // place but is spelled differently is refused.
            if (fs::read_symlink(item).string() != expected->second) {
                throw UpdateError::signature("署名と一致しないファイルがあります: " + relative);
            }
        } else {
            // Devices, FIFOs and sockets end here, as the manifest has no list for them.
            throw UpdateError::signature("署名にないファイルがあります: " + relative);
        }
        seen[relative] = true;
    }
    for (const auto& [relative, entry] : manifest.files) {
        if (!seen.count(relative)) throw UpdateError::signature("署名にあるファイルがありません: " + relative);
    }
    for (const auto& [relative, target] : manifest.symlinks) {
        if (!seen.count(relative)) throw UpdateError::signature("署名にあるファイルがありません: " + relative);
    }
}

}  // namespace

const std::string& builtInBundleIdentifier() {
    static const std::string identifier = VELMORA_UPDATE_BUNDLE_IDENTIFIER;
    return identifier;
}

// Without a configuration the root and the team id stay unset, and verify() then refuses the
// bundle instead of skipping the check.
Trust Trust::configured() {
    Trust trust;
    if (auto configuration = DriveServiceConfiguration::shared()) {
        trust.rootCertificatePEM = configuration->updateRootCertificate;
        trust.teamId = configuration->updateTeamId;
    }
    return trust;
}

// Items arrive sorted by path and ordered_json keeps the keys as inserted, so the lists do not
// depend on the order in which the file system returns entries.
std::string makeManifest(const fs::path& bundle, const std::string& identifier) {
    JSONCoding::ordered_json files = JSONCoding::ordered_json::array();
    JSONCoding::ordered_json symlinks = JSONCoding::ordered_json::array();
    JSONCoding::ordered_json folders = JSONCoding::ordered_json::array();
    for (const auto& [relative, status] : bundleItems(bundle)) {
        if (fs::is_directory(status)) {
            folders.push_back(relative);
        } else if (fs::is_regular_file(status)) {
            auto entry = hashFile(bundle / relative);
            files.push_back({{"path", relative}, {"sha256", entry.sha256}, {"executable", entry.executable}});
        } else if (fs::is_symlink(status)) {
            symlinks.push_back({{"path", relative}, {"target", fs::read_symlink(bundle / relative).string()}});
        } else {
            // Signing stops here because checkFiles() would refuse such an item anyway.
            throw std::runtime_error("a bundle holds only folders, files and symlinks: " + relative);
        }
    }
    JSONCoding::ordered_json manifest = {
        {"identifier", identifier}, {"files", files}, {"symlinks", symlinks}, {"folders", folders}};
    return JSONCoding::dump(manifest);
}

// The key, the certificate and the signature are dealt with before anything is written, so a
// failure in those steps leaves the bundle as it was. Signing again works too, since the manifest
// leaves out earlier signature files.
void sign(const fs::path& bundle, const std::string& privateKeyPEM, const std::string& certificatePEM,
          const std::string& identifier, const std::string& intermediatesPEM) {
    auto keyBIO = memoryBIO(privateKeyPEM);
    KeyHandle key(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
    auto certificateBIO = memoryBIO(certificatePEM);
    X509Handle certificate(PEM_read_bio_X509(certificateBIO.get(), nullptr, nullptr, nullptr));
    if (!key || !certificate) throw std::runtime_error("cannot read the key or the certificate: " + openSSLErrors());
    Certificates chain(sk_X509_new_null());
    auto chainBIO = memoryBIO(intermediatesPEM);
    while (X509* extra = PEM_read_bio_X509(chainBIO.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), extra);
    ERR_clear_error();  // the end of the intermediates reads as an error

    std::string manifest = makeManifest(bundle, identifier);
    auto content = memoryBIO(manifest);
    // CMS_DETACHED leaves the manifest out of the signature, so verify() needs both files.
    CMSHandle cms(CMS_sign(certificate.get(), key.get(), chain.get(), content.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms) throw std::runtime_error("cannot sign: " + openSSLErrors());
    BIOHandle out(BIO_new(BIO_s_mem()));
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) throw std::runtime_error("cannot encode the signature: " + openSSLErrors());
    char* data = nullptr;
    // data points into the memory of out, which must stay alive until the bytes are copied below.
    long length = BIO_get_mem_data(out.get(), &data);

    fs::create_directories((bundle / manifestPath).parent_path());
    // Writes the same string that was signed. Building or formatting the manifest anew could
    // change its bytes and break the signature.
    Platform::Files::writeAtomically(bundle / manifestPath, manifest, 0644);
    Platform::Files::writeAtomically(bundle / signaturePath, std::string(data, static_cast<std::size_t>(length)), 0644);
}

// Returns normally only when every check has passed; a failed check throws UpdateError::signature.
void verify(const fs::path& bundle, const Trust& trust) {
    if (!trust.rootCertificatePEM || trust.rootCertificatePEM->empty() || !trust.teamId || trust.teamId->empty()) {
        throw UpdateError::signature("署名を確かめるルート証明書とチーム ID が設定されていません");
    }
    auto manifestBytes = Platform::Files::readAll(bundle / manifestPath);
    auto signatureBytes = Platform::Files::readAll(bundle / signaturePath);
    if (!manifestBytes || !signatureBytes) throw UpdateError::signature("署名がありません");

    auto signatureBIO = memoryBIO(*signatureBytes);
    CMSHandle cms(d2i_CMS_bio(signatureBIO.get(), nullptr));
    if (!cms) {
        ERR_clear_error();
        throw UpdateError::signature("署名を読めません");
    }
    // leaf is borrowed from cms, which therefore has to stay alive through the team check.
    X509* leaf = checkChain(cms.get(), *trust.rootCertificatePEM, *manifestBytes);
    if (certificateOU(leaf) != *trust.teamId) throw UpdateError::signature("署名したチームが違います");

    Manifest manifest;
    try {
        // Parsed only after the signature and the team have been accepted, so the JSON parser is
        // not given unsigned input.
        manifest = decodeManifest(*manifestBytes);
    } catch (const DecodingError&) {
        throw UpdateError::signature("署名の一覧を読めません");
    }
    // A bundle correctly signed by the same team for a different app is refused here.
    if (manifest.identifier != trust.bundleIdentifier) throw UpdateError::signature("アプリの識別子が違います");
    try {
        checkFiles(bundle, manifest);
    } catch (const fs::filesystem_error& error) {
        // Covers failures while walking folders or reading links. Failures while hashing are
        // already turned into signature errors inside checkFiles().
        throw UpdateError::signature("読めないフォルダがあります: " + error.path1().lexically_relative(bundle).generic_string());
    }
}

}  // namespace CodeSignature
