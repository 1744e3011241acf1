// The version of a downloaded bundle, read from its Contents/Info.plist (XML or binary) with libplist.
#include "VelmoraDrive/Update/DriveUpdater.h"

#include "Platform/Files.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace DriveUpdater {

namespace {
struct FreePlist {
    void operator()(plist_t node) const { plist_free(node); }
};
}  // namespace

std::optional<std::string> bundleShortVersion(const std::filesystem::path& bundle) {
    auto bytes = Platform::Files::readAll(bundle / "Contents" / "Info.plist");
    // libplist takes the length as 32 bits, so a larger file is turned away rather than cut short
    // by the cast.
    if (!bytes || bytes->empty() || bytes->size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t parsed = nullptr;
    plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &parsed);
    // plist_t is a void pointer, hence the handle's element type. The whole tree is freed on each
    // return below.
    std::unique_ptr<void, FreePlist> root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    plist_t value = plist_dict_get_item(root.get(), "CFBundleShortVersionString");
    if (!value || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    // The value belongs to root and is not freed here, but this call allocates text, which is
    // freed once copied.
    plist_get_string_val(value, &text);
    if (!text) return std::nullopt;
    std::string version(text);
    std::free(text);
    return version;
}

}  // namespace DriveUpdater
