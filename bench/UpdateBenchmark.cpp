// The update's main-thread work on a release of 200 MiB in 2,000 files, against the system tools
// doing the same: extraction against `tar -xzf`, and the signature check against `sha256sum` of
// the same files plus `openssl cms -verify` of the manifest. Wall-clock times (the tools run in
// child processes).
#include "Platform/Files.h"
#include "VelmoraDrive/Update/BundleArchive.h"
#include "VelmoraDrive/Update/CodeSignature.h"
#include "VelmoraDrive/Update/DriveUpdater.h"
#include "tests/support/ThrowAwayPKI.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace {

// One signed and archived release is built on first use and shared by five timings. The
// extractions unpack its archive into folders emptied while the clock is stopped, and the two
// signature checks read the bundle the archive was made from. RatioReporter keeps the time of each
// run under its benchmark name while the usual table is printed, and at the end divides our times
// by those of the tools. The names it looks up contain the iteration count and the real-time
// suffix, so they must agree with the registrations.
constexpr int fileCount = 2000;
// Whole division: 209,715,200 / 2000 gives 104,857 bytes, so the files together come to slightly
// under 200 MiB.
constexpr std::size_t fileSize = 200 * 1024 * 1024 / fileCount;
const char* const teamId = "VLMBENCH01";

void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Contents that compress about as well as programs and resources do (roughly half).
std::string contents(std::mt19937_64& random) {
    std::string bytes(fileSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t word = random();
        // Blocks of 64 bytes alternate: bytes 0 to 63 stay fully random, while 64 to 127 keep the
        // low four bits of each byte, leaving 16 possible values that a compressor can pack
        // tighter.
        if ((i / 64) % 2) word &= 0x0F0F0F0F0F0F0F0Full;
        // The size is no multiple of 8 (104,857 = 13,107 * 8 + 1), so the last word gives a single
        // byte and the bound on i + k stops the rest.
        for (std::size_t k = 0; k < 8 && i + k < bytes.size(); ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
    return bytes;
}

struct Release {
    fs::path folder;
    fs::path bundle;
    fs::path archive;
    fs::path rootFile;
    CodeSignature::Trust trust;

    // The order matters: the bundle is filled, then signed, then archived, so the signature covers
    // the finished files and the archive carries it. The fixed seed gives the same file contents
    // in every run.
    Release() {
        folder = Platform::Files::privateTemporaryDirectory() / ("velmora-update-bench-" + Platform::Files::randomHex(4));
        bundle = folder / "release" / DriveUpdater::bundleName;
        std::mt19937_64 random(27);
        writeBytes(bundle / "Contents" / "Info.plist",
                   "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>2.0</string></dict></plist>");
        // Info.plist is the first of the 2,000 files, hence one fewer here. There are 100 to a
        // folder, so the last, file-1998, lands in group-19.
        for (int i = 0; i < fileCount - 1; ++i) {
            writeBytes(bundle / "Contents" / "Resources" / ("group-" + std::to_string(i / 100)) / ("file-" + std::to_string(i)),
                       contents(random));
        }
        auto root = VelmoraTest::ThrowAwayPKI::root();
        auto signer = VelmoraTest::ThrowAwayPKI::signer(root, teamId);
        CodeSignature::sign(bundle, signer.keyPEM, signer.certificatePEM);
        archive = folder / DriveUpdater::fallbackArchiveName;
        BundleArchive::write(bundle, archive);
        rootFile = folder / "root.pem";
        writeBytes(rootFile, root.certificatePEM);
        // The same root certificate as in root.pem and the same team as the signer's, so our check
        // and openssl start from one root.
        trust = {root.certificatePEM, teamId, CodeSignature::builtInBundleIdentifier()};
    }
    ~Release() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Empties what the previous iteration left. Failure to remove is ignored, but failure to
    // create the folder throws.
    fs::path freshFolder(const char* name) const {
        fs::path target = folder / name;
        std::error_code ignored;
        fs::remove_all(target, ignored);
        fs::create_directories(target);
        return target;
    }

    static const Release& shared() {
        // Built by the first benchmark that asks for it, before its timed loop, and removed when
        // the process exits.
        static const Release release;
        return release;
    }
};

// Marks the run as failed with the tool's own output, so that a tool which stops early does not
// pass for a fast one.
void check(const DriveUpdater::ProcessResult& result, benchmark::State& state) {
    if (result.status != 0) state.SkipWithError(result.output.c_str());
}

void BM_ExtractArchive(benchmark::State& state) {
    const auto& release = Release::shared();
    for (auto _ : state) {
        state.PauseTiming();
        auto target = release.freshFolder("ours");
        state.ResumeTiming();
        BundleArchive::extract(release.archive, target);
    }
}

void BM_TarExtract(benchmark::State& state) {
    const auto& release = Release::shared();
    for (auto _ : state) {
        state.PauseTiming();
        auto target = release.freshFolder("tar");
        state.ResumeTiming();
        // tar does not create the folder given to -C, so freshFolder has to have made it.
        check(DriveUpdater::runProcess("/bin/tar", {"-xzf", release.archive.string(), "-C", target.string()}), state);
    }
}

// The whole step: extraction, `cp -a` out of it, and its removal.
void BM_ExtractApp(benchmark::State& state) {
    const auto& release = Release::shared();
    for (auto _ : state) {
        state.PauseTiming();
        auto work = release.freshFolder("work");
        state.ResumeTiming();
        DriveUpdater::extractApp(release.archive, work);
    }
}

void BM_Verify(benchmark::State& state) {
    const auto& release = Release::shared();
    // The version has to match the one written to Info.plist by Release.
    for (auto _ : state) DriveUpdater::verify(release.bundle, "2.0", release.trust);
}

void BM_Sha256sumAndCMSVerify(benchmark::State& state) {
    const auto& release = Release::shared();
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(release.bundle)) {
        // Files directly in a CodeSignature folder are left out of the hashing. The list is
        // gathered before the loop, so walking the tree is not timed.
        if (entry.is_regular_file() && entry.path().parent_path().filename() != "CodeSignature") files.push_back(entry.path());
    }
    // The signature is detached, so the manifest is passed with -content. -binary keeps its bytes
    // from being converted as text, -purpose any drops the demand for a mail-signing certificate,
    // and the verified content goes to /dev/null.
    const std::vector<std::string> cms = {"cms", "-verify", "-binary", "-inform", "DER",
                                          "-in", (release.bundle / CodeSignature::signaturePath).string(),
                                          "-content", (release.bundle / CodeSignature::manifestPath).string(),
                                          "-CAfile", release.rootFile.string(), "-purpose", "any", "-out", "/dev/null"};
    for (auto _ : state) {
        // All paths go to a single sha256sum process, so its start is paid once per iteration.
        check(DriveUpdater::runProcess("/usr/bin/sha256sum", files), state);
        check(DriveUpdater::runProcess("/usr/bin/openssl", cms), state);
    }
}

// Real time is needed because the tools work in child processes, whose CPU time is not this
// process's. Changing the count of 10 also changes the benchmark's name, and Finalize would then
// no longer find it.
BENCHMARK(BM_ExtractArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ExtractApp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Sha256sumAndCMSVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Prints, after the usual table, how our step compares with the tools in this same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The time is per iteration and in the benchmark's own unit. Both sides of a ratio are
        // registered in milliseconds, so the unit cancels out.
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("extraction / tar -xzf", "BM_ExtractArchive/iterations:10/real_time", "BM_TarExtract/iterations:10/real_time");
        ratio("extractApp (extraction + cp -a + removal) / tar -xzf", "BM_ExtractApp/iterations:10/real_time",
              "BM_TarExtract/iterations:10/real_time");
        ratio("verify / (sha256sum + openssl cms -verify)", "BM_Verify/iterations:10/real_time",
              "BM_Sha256sumAndCMSVerify/iterations:10/real_time");
    }

private:
    void ratio(const char* label, const std::string& ours, const std::string& theirs) {
        // Prints nothing when either side did not run, as under --benchmark_filter, or when the
        // divisor is zero. Otherwise 300 ms against 200 ms prints 1.50, and a value below 1 means
        // ours was faster.
        if (!times_.count(ours) || !times_.count(theirs) || times_[theirs] <= 0) return;
        std::printf("%-55s %.2f\n", label, times_[ours] / times_[theirs]);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
