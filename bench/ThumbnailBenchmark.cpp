// The thumbnail of a 6000 × 4000 camera-like JPEG (4:2:0, quality 92, fine detail) at 2048 pixels,
// written as a JPEG file: the extension's thumbnail maker against `vipsthumbnail` making the same
// thumbnail (`vipsthumbnail in.jpg -s 2048 -o out.jpg[Q=80]`, started as a process each time, as a
// thumbnailer would be). Compare the two items' real time.
//
// `vipsthumbnail` is for this comparison only and is not a dependency of the project: install it by
// hand before the run (`apt-get install libvips-tools`). Without it the second item is skipped.
#include "FileProvider/ThumbnailImage.h"
#include "Platform/Files.h"
#include "Platform/Process.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int width = 6000, height = 4000;

struct World {
    fs::path root;
    fs::path image;

    World() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root = tmpl;
        image = root / "photo.jpg";
        // Smooth shading with noise on top, so the file has a photograph's entropy (some 10 MB).
        std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
        std::mt19937 random(42);
        std::uniform_int_distribution<int> noise(-24, 24);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                auto* p = &rgb[(std::size_t(y) * width + x) * 3];
                p[0] = static_cast<unsigned char>(std::clamp(x * 255 / width + noise(random), 0, 255));
                p[1] = static_cast<unsigned char>(std::clamp(y * 255 / height + noise(random), 0, 255));
                p[2] = static_cast<unsigned char>(std::clamp(((x / 40 + y / 40) % 2) * 160 + noise(random), 0, 255));
            }
        tjhandle handle = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long length = 0;
        if (tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &length, TJSAMP_420, 92, 0) != 0)
            throw std::runtime_error("cannot make the JPEG");
        Platform::Files::writeAtomically(image, std::string_view(reinterpret_cast<char*>(out), length));
        tjFree(out);
        tjDestroy(handle);
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_Thumbnail_Extension(benchmark::State& state) {
    auto& w = world();
    const fs::path out = w.root / "extension.jpg";
    for (auto _ : state) {
        auto picture = ThumbnailImage::makeJPEGFromFile(w.image, 2048);
        if (!picture) {
            state.SkipWithError("no thumbnail");
            break;
        }
        Platform::Files::writeAtomically(out, *picture);
    }
}

void BM_Thumbnail_Vipsthumbnail(benchmark::State& state) {
    auto& w = world();
    auto program = Platform::Process::findInPath("vipsthumbnail");
    if (!program) {
        state.SkipWithError("vipsthumbnail is not installed (apt-get install libvips-tools)");
        return;
    }
    const std::string out = (w.root / "vips.jpg").string() + "[Q=80]";
    for (auto _ : state) {
        if (Platform::Process::run(*program, {w.image.string(), "-s", "2048", "-o", out}) != 0) {
            state.SkipWithError("vipsthumbnail failed");
            break;
        }
    }
}

BENCHMARK(BM_Thumbnail_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Thumbnail_Extension)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Thumbnail_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Thumbnail_Extension)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
