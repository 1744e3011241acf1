#include "Platform/Defaults.h"

#include "Platform/Bundle.h"
#include "Platform/Environment.h"
#include "Platform/Files.h"
#include "Platform/SafePath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fs = std::filesystem;
using nlohmann::json;

namespace Platform {

std::shared_ptr<Defaults> Defaults::suite(const std::string& name) {
    auto config = Environment::configHome();
    if (!config || !SafePath::isSafeComponent(name)) return nullptr;
    return std::make_shared<Defaults>(*config / name);
}

std::shared_ptr<Defaults> Defaults::standard() {
    std::string name = Bundle::main().identifier.value_or("");
    if (auto s = suite(name.empty() ? "VelmoraDrive.standard" : name)) return s;
    // No configuration directory at all: keep values in this user's private temporary directory, never in
    // a shared one where another user could plant them.
    try {
        return std::make_shared<Defaults>(Files::privateTemporaryDirectory() / "defaults");
    } catch (const std::exception&) {
        return nullptr;
    }
}

Defaults::Defaults(fs::path directory) : directory_(std::move(directory)) {
    if (!directory_.empty()) file_ = directory_ / "defaults.json";
}

json Defaults::dictionary() const {
    if (file_.empty()) return json::object();
    auto text = Files::readAll(file_);
    if (!text) return json::object();
    json parsed = json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

std::optional<json> Defaults::object(const std::string& key) const {
    json all = dictionary();
    auto it = all.find(key);
    if (it == all.end() || it->is_null()) return std::nullopt;
    return *it;
}

bool Defaults::boolValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() != 0;
    if (v->is_number_float()) return v->get<double>() != 0.0;
    if (v->is_string()) {
        std::string s = v->get<std::string>();
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s == "yes" || s == "true" || s == "1";
    }
    return false;
}

std::int64_t Defaults::integerValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (!std::isfinite(d)) return 0;
        if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    if (v->is_string()) {
        try {
            std::size_t used = 0;
            const std::string s = v->get<std::string>();
            long long n = std::stoll(s, &used);
            return used == s.size() ? n : 0;
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::optional<std::string> Defaults::stringValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return v->dump();
    return std::nullopt;
}

template <typename F>
void Defaults::mutate(F&& f) {
    if (directory_.empty()) return;  // a suite without a directory keeps nothing
    std::error_code ec;
    fs::create_directories(directory_, ec);
    Files::FileLock lock(directory_ / ".defaults.lock");
    lock.lock();  // a lock file that cannot be opened does not stop the write
    json all = json::object();
    if (fs::exists(file_, ec)) {
        auto text = Files::readAll(file_);
        // A file that exists but cannot be read now is left alone: writing would drop its other keys.
        if (!text) return;
        json parsed = json::parse(*text, nullptr, false);
        if (parsed.is_object()) {
            all = std::move(parsed);
        } else {
            // A file that does not parse is kept aside rather than overwritten, so no value is lost.
            fs::rename(file_, directory_ / ("defaults.json.unreadable-" + Files::randomHex(4)), ec);
        }
    }
    f(all);
    try {
        Files::writeAtomically(file_, all.dump(2) + "\n");
    } catch (const std::exception&) {
        // Defaults writes never fail towards the caller; the value is simply not kept.
    }
}

void Defaults::set(const std::string& key, json value) {
    if (value.is_null()) return remove(key);
    mutate([&](json& all) { all[key] = std::move(value); });
}

void Defaults::remove(const std::string& key) {
    mutate([&](json& all) { all.erase(key); });
}

void Defaults::removeAll() {
    mutate([&](json& all) { all = json::object(); });
}

}  // namespace Platform
