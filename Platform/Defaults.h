#pragma once
// A defaults suite: typed values under keys, persisted as one JSON file per suite in
// $XDG_CONFIG_HOME/<suite name>/defaults.json. Every read reads the file afresh, so a value written
// by one process is seen by the others at their next read; writes replace the file atomically
// under a lock file, so three processes may write at once without losing each other's keys.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace Platform {

class Defaults {
public:
    // The suite of that name; none when the name is not a single safe path component or there is
    // no configuration directory.
    static std::shared_ptr<Defaults> suite(const std::string& name);
    // The process's own suite, named by the main bundle's identifier; without a configuration directory,
    // a suite in the private temporary directory; none when even that cannot be made.
    static std::shared_ptr<Defaults> standard();

    // A suite kept in that directory; an empty path gives a suite that reads as empty and keeps nothing.
    explicit Defaults(std::filesystem::path directory);

    std::optional<nlohmann::json> object(const std::string& key) const;
    // Reads in the manner of the platform's defaults: a Bool is itself, a number is true when not
    // zero, the texts "YES"/"true"/"1" (any case) are true; anything else, absent included, false.
    bool boolValue(const std::string& key) const;
    // A whole number (a fractional number is truncated, a numeric text is parsed); else 0.
    std::int64_t integerValue(const std::string& key) const;
    // A text (a number gives its decimal form); else nothing.
    std::optional<std::string> stringValue(const std::string& key) const;
    nlohmann::json dictionary() const;

    void set(const std::string& key, nlohmann::json value);  // a null value removes the key
    void remove(const std::string& key);
    void removeAll();

    const std::filesystem::path& fileURL() const { return file_; }

private:
    template <typename F>
    void mutate(F&& f);
    std::filesystem::path directory_;
    std::filesystem::path file_;
};

}  // namespace Platform
