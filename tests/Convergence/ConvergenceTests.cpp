// Convergence of the replica and the service under seeded random scripts of local and remote
// operations, with and without faults (tests/support/ConvergenceHarness.h). CI runs the fixed seeds;
// the soak and the replay of one seed run by hand:
//   VELMORA_CONVERGENCE_SOAK=200 ConvergenceTests --gtest_also_run_disabled_tests --gtest_filter=*Soak*
//   VELMORA_CONVERGENCE_SEED=17 [VELMORA_CONVERGENCE_FAULTS=1] ConvergenceTests --gtest_also_run_disabled_tests --gtest_filter=*Replay*
// With VELMORA_CONVERGENCE_LOG=1 a failing seed prints its log; with VELMORA_CONVERGENCE_RACE=1 the
// extension's work races the clock as on a slow network (such a run is not replayed exactly).
#include "tests/support/ConvergenceHarness.h"

namespace {

struct Seed {
    std::uint64_t seed;
    bool faults;
};

std::ostream& operator<<(std::ostream& out, const Seed& s) { return out << s.seed << (s.faults ? " with faults" : ""); }

class ConvergenceTest : public Convergence::Harness, public testing::WithParamInterface<Seed> {};

TEST_P(ConvergenceTest, TheReplicaAndTheServiceAgreeAfterTheScript) {
    Convergence::Options options;
    options.seed = GetParam().seed;
    options.faults = GetParam().faults;
    run(options);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConvergenceTest,
                         testing::Values(Seed{1, false}, Seed{2, false}, Seed{3, false}, Seed{11, true}, Seed{12, true},
                                         Seed{13, true}),
                         [](const testing::TestParamInfo<Seed>& info) {
                             return "seed" + std::to_string(info.param.seed) + (info.param.faults ? "faults" : "");
                         });

std::uint64_t environmentNumber(const char* name, std::uint64_t otherwise) {
    const char* text = std::getenv(name);
    return text ? std::stoull(text) : otherwise;
}

class ConvergenceByHand : public Convergence::Harness {};

TEST_F(ConvergenceByHand, DISABLED_Replay) {
    Convergence::Options options;
    options.seed = environmentNumber("VELMORA_CONVERGENCE_SEED", 1);
    options.faults = environmentNumber("VELMORA_CONVERGENCE_FAULTS", 0) != 0;
    run(options);
}

TEST_F(ConvergenceByHand, DISABLED_Soak) {
    // Stops at the first seed that fails, which its trace names.
    const std::uint64_t count = environmentNumber("VELMORA_CONVERGENCE_SOAK", 50);
    const std::uint64_t first = environmentNumber("VELMORA_CONVERGENCE_FIRST_SEED", 1000);
    for (std::uint64_t seed = first; seed < first + count && !HasFailure(); ++seed) {
        Convergence::Options options;
        options.seed = seed;
        options.faults = seed % 2 == 1;
        // A fresh world (temporary directories, emulator, host, controller) for every seed.
        TearDown();
        SetUp();
        run(options);
    }
}

}  // namespace
