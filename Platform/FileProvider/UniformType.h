#pragma once
// Content types of items: a small table of what the programs ask about (folders, data, images and
// the usual image file name extensions), named with the desktop's media types.
#include <optional>
#include <string>
#include <string_view>

namespace Platform::FileProvider {

class UniformType {
public:
    static UniformType folder();  // "inode/directory"
    static UniformType data();    // "application/octet-stream": any file's contents
    static UniformType image();   // "image/*": every image type conforms to it

    // The type of a file name extension (compared without regard to ASCII case) when the table
    // knows one that conforms to `supertype`; nothing otherwise.
    static std::optional<UniformType> fromFilenameExtension(std::string_view extension, const UniformType& supertype);
    // The type a stored identifier names; nothing for an identifier the table does not hold.
    static std::optional<UniformType> fromIdentifier(std::string_view identifier);

    const std::string& identifier() const { return identifier_; }
    // Every type conforms to itself; every type of the table but the folder conforms to data, and
    // the image types to image.
    bool conforms(const UniformType& supertype) const;

    bool operator==(const UniformType& other) const { return identifier_ == other.identifier_; }

private:
    explicit UniformType(std::string identifier) : identifier_(std::move(identifier)) {}
    std::string identifier_;
};

}  // namespace Platform::FileProvider
