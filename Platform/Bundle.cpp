/*
 * Works out which bundle the running program belongs to and keeps the result for the whole process
 * behind one mutex. At start the data goes from make(), which records the compiled-in values,
 * through resolveRunning() and resolve(), which prefer the Info.plist of an enclosing bundle, to
 * setMain(). Readers then call main(), which hands out a copy, so the lock is held only while
 * copying.
 */
#include "Platform/Bundle.h"

#include "Platform/Files.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <plist/plist.h>

namespace fs = std::filesystem;

namespace Platform {

std::optional<std::string> BundleInfo::string(const std::string& key) const {
    if (!infoDictionary.is_object()) return std::nullopt;
    auto it = infoDictionary.find(key);
    // Values are not converted: a CFBundleVersion stored as the integer 42 counts as absent, and
    // version() then gives an empty text.
    if (it == infoDictionary.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string BundleInfo::shortVersion() const { return string("CFBundleShortVersionString").value_or(""); }
std::string BundleInfo::version() const { return string("CFBundleVersion").value_or(""); }

namespace {
std::mutex& bundleMutex() {
    static std::mutex m;
    return m;
}
// The reference is to shared state, so a caller must hold bundleMutex() for as long as it uses it.
BundleInfo& storedBundle() {
    static BundleInfo info;
    return info;
}

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

// Takes over a string that libplist allocated with malloc: copies it, then frees it, so the
// pointer is dead afterwards. Null gives an empty text.
std::string takeCString(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// Dates and data have no use in an information dictionary here; they read as absent (null).
nlohmann::json toJSON(plist_t node) {
    // Recurses through arrays and dictionaries. The nodes are only borrowed from the tree, so
    // nothing here frees them; the root's owner does.
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    case PLIST_STRING: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        return takeCString(text);
    }
    case PLIST_ARRAY: {
        auto array = nlohmann::json::array();
        for (std::uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
            // An element of an unsupported type still adds a null, so later elements keep their
            // index.
            array.push_back(toJSON(plist_array_get_item(node, i)));
        }
        return array;
    }
    case PLIST_DICT: {
        auto object = nlohmann::json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // libplist signals the end of the dictionary with a null key, not with a return value.
            if (key == nullptr) break;
            // The key is a fresh allocation for each entry and must be freed, while the value
            // still belongs to the dictionary.
            std::string name = takeCString(key);
            if (value) object[name] = toJSON(value);
        }
        // The iterator is a plain malloc block that the caller has to release.
        std::free(it);
        return object;
    }
    default:
        return nullptr;
    }
}
}  // namespace

namespace Bundle {

BundleInfo main() {
    std::lock_guard lock(bundleMutex());
    return storedBundle();
}

void setMain(BundleInfo info) {
    std::lock_guard lock(bundleMutex());
    storedBundle() = std::move(info);
}

BundleInfo make(std::string identifier, std::string shortVersion, std::string version, std::string appGroupId) {
    BundleInfo info;
    info.identifier = std::move(identifier);
    // Reads the identifier back from the record because the parameter was moved from just above.
    info.infoDictionary = {
        {"CFBundleIdentifier", *info.identifier},
        {"CFBundleShortVersionString", std::move(shortVersion)},
        {"CFBundleVersion", std::move(version)},
        {"VMAppGroupId", std::move(appGroupId)},
    };
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) info.bundleURL = executable;
    return info;
}

std::optional<fs::path> currentExecutable() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

// Looks only at the text of the path, never at the disk. For "/opt/X.app/Contents/bin/tool" the
// three parents are bin, Contents and X.app.
std::optional<fs::path> containing(const fs::path& executable) {
    fs::path bin = executable.parent_path();
    fs::path contents = bin.parent_path();
    fs::path bundle = contents.parent_path();
    // A path that ends in a slash has an empty filename and bin as its parent, so without the
    // first test the folder itself would pass as a program.
    if (executable.filename().empty() || bin.filename() != "bin" || contents.filename() != "Contents" ||
        bundle.extension() != ".app" || bundle.stem().empty()) {
        return std::nullopt;
    }
    return bundle;
}

std::optional<nlohmann::json> readInfoDictionary(const fs::path& bundle) {
    auto bytes = Files::readAll(bundle / "Contents" / "Info.plist");
    // The parser takes a 32-bit length; a larger file would have its size cut by the cast below.
    if (!bytes || bytes->empty() || bytes->size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_xml(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
    // Owns the tree from here on, so the early return and an exception in toJSON() both free it.
    PlistHandle owned(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    return toJSON(root);
}

BundleInfo resolve(const fs::path& executable, BundleInfo compiledIn) {
    auto bundle = containing(executable);
    if (!bundle) return compiledIn;
    auto dictionary = readInfoDictionary(*bundle);
    if (!dictionary) return compiledIn;

    // Starts from an empty record: apart from the identifier, a key missing from Info.plist is not
    // filled in from the compiled-in values.
    BundleInfo info;
    info.bundlePath = *bundle;
    info.infoDictionary = std::move(*dictionary);
    auto mainExecutable = info.string("CFBundleExecutable");
    auto identifier = info.string("CFBundleIdentifier");
    // With CFBundleExecutable "Main", the program "Main" takes the bundle's identifier, while
    // "Helper" beside it keeps its compiled-in one.
    if (mainExecutable && *mainExecutable == executable.filename().string() && identifier) {
        info.identifier = identifier;
    } else {
        // An extension shares the application's Info.plist but keeps its own identity.
        info.identifier = compiledIn.identifier;
        // Keeps the dictionary entry in step with the identifier field, so both ways of asking
        // give the same answer.
        if (compiledIn.identifier) info.infoDictionary["CFBundleIdentifier"] = *compiledIn.identifier;
        else info.infoDictionary.erase("CFBundleIdentifier");
    }
    return info;
}

BundleInfo resolveRunning(BundleInfo compiledIn) {
    auto executable = currentExecutable();
    return executable ? resolve(*executable, std::move(compiledIn)) : compiledIn;
}

}  // namespace Bundle
}  // namespace Platform
