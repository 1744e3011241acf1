// Thumbnails: served from the local cache only, which each download of an image fills.
#include "FileProvider/DriveItem.h"
#include "FileProvider/ExtensionLogMessages.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/PathExtension.h"
#include "FileProvider/ThumbnailImage.h"
#include "FileProvider/Thumbnails.h"
#include "Platform/Files.h"
#include "Shared/DriveSharedStateStore.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace FP = Platform::FileProvider;

namespace {

// A requested edge as a whole number of pixels: truncated, and 0 for what is no size at all.
std::int64_t wholePixels(double edge) {
    // NaN and the infinities have to go first: NaN compares false with everything, so it would
    // pass the `<= 0` test and reach the cast.
    if (!std::isfinite(edge) || edge <= 0) return 0;
    // Capped before the cast, because converting a double that does not fit the integer type is
    // undefined. An edge of 127.9 gives 127, 0.5 gives 0 and 1e12 gives 1000000000.
    return edge >= 1e9 ? std::int64_t(1e9) : static_cast<std::int64_t>(edge);
}

std::string lowercasedASCII(std::string text) {
    // The bytes go in as unsigned char: std::tolower is undefined for negative values other than
    // EOF, which UTF-8 bytes above 0x7F become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// The one gate for both filling and reading the cache, so a node refused here is neither written
// by cacheThumbnail nor looked up by fetchThumbnails.
bool FileProviderExtension::isThumbnailable(const DriveNode& node) {
    if (node.nodeType != NodeType::file) return false;
    // An unknown size counts as unsuitable; the maximum itself is still accepted.
    if (!node.size || *node.size < 1 || *node.size > Thumbnails::maximumImageSize) return false;
    const std::string extension = lowercasedASCII(pathExtension(node.name));
    if (extension.empty()) return false;
    // Judged by the name's extension alone; the contents are not opened here.
    auto type = FP::UniformType::fromFilenameExtension(extension, FP::UniformType::data());
    return type && type->conforms(FP::UniformType::image());
}

void FileProviderExtension::cacheThumbnail(const std::filesystem::path& file, const DriveNode& node) {
    try {
        if (!isThumbnailable(node)) return;
        // fetchThumbnails builds its path from the same node id, content version and side. The two
        // must change together, or its lookups miss what is stored here.
        const auto target = Thumbnails::cacheFile(node.nodeId, DriveItem::contentVersionData(node), Thumbnails::cachedSide);
        std::error_code ec;
        // The error_code overload does not throw on a file system error; it returns false, and the
        // picture is then made anew.
        if (std::filesystem::exists(target, ec)) return;
        auto picture = ThumbnailImage::makeJPEGFromFile(file, Thumbnails::cachedSide);
        if (!picture) return;
        Platform::Files::writeAtomically(target, *picture);
    } catch (...) {
        // No thumbnail; the contents are fetched all the same.
    }
}

std::shared_ptr<FP::Progress> FileProviderExtension::fetchThumbnails(std::vector<FP::ItemIdentifier> identifiers,
                                                                     FP::ThumbnailSize requestedSize,
                                                                     PerThumbnail perThumbnail,
                                                                     FP::ErrorCompletion completion) {
    auto progress = FP::Progress::make(static_cast<std::int64_t>(identifiers.size()));
    const std::int64_t width = wholePixels(requestedSize.width), height = wholePixels(requestedSize.height);
    // The longer edge decides: 64.9 by 128 asks for side 128. The cap keeps the value within int.
    const int side = static_cast<int>(std::min<std::int64_t>(std::max(width, height), 1'000'000'000));
    std::size_t hits = 0;
    for (const auto& identifier : identifiers) {
        std::optional<std::string> data;
        try {
            std::optional<DriveNode> node;
            if (identifier.isItem()) {
                // Opened inside the loop's try, so a failing store costs this item its thumbnail
                // and the remaining items are still answered.
                auto store = DriveSharedState::openMetadataStore();
                node = store.node(identifier.rawValue());
            }
            if (node && isThumbnailable(*node)) {
                const std::string version = DriveItem::contentVersionData(*node);
                data = Platform::Files::readAll(Thumbnails::cacheFile(node->nodeId, version, side));
                // The exact side is tried first, then the side cacheThumbnail writes; the second
                // read is skipped when both are the same.
                if (!data && side != Thumbnails::cachedSide) {
                    data = Platform::Files::readAll(Thumbnails::cacheFile(node->nodeId, version, Thumbnails::cachedSide));
                }
                if (data) ++hits;
            }
        } catch (...) {
            data.reset();  // a store error, or a cache that cannot be read: no thumbnail
        }
        // Called for each identifier in request order, with empty data and no error when there is
        // no thumbnail, so a miss does not fail the request.
        perThumbnail(identifier, std::move(data), nullptr);
        progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
    }
    DriveLog::logThumbnailsServed(identifiers.size(), width, height, hits);
    // Reached after the last item's callback and before the progress object is returned; it
    // reports success even with no hits.
    completion(nullptr);
    return progress;
}
