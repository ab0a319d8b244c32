#include "launcher/update/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/fake_clock.hpp"

namespace kel::update {
namespace {

using namespace std::chrono_literals;
using patchcore::Progress;

class ProgressMapperTest : public ::testing::Test {
 protected:
  void download(std::uint64_t done, std::uint64_t total = 10'000'000) {
    mapper_(Progress{Progress::Downloading{"f", done, total}});
  }
  void apply(std::uint64_t done, std::uint64_t total) { mapper_(Progress{Progress::Applying{done, total}}); }

  test::FakeClock clock_;
  std::vector<StateReport> emitted_;
  ProgressMapper mapper_{clock_.source(), [this](StateReport r) { emitted_.push_back(std::move(r)); }};
};

TEST_F(ProgressMapperTest, MapsEachPhaseToItsTextAndAmounts) {
  mapper_(Progress{Progress::Checking{}});
  download(5, 10);
  apply(1, 3);
  mapper_(Progress{Progress::Verifying{2, 4}});
  mapper_(Progress{Progress::Finished{}});
  ASSERT_EQ(emitted_.size(), 4u);
  EXPECT_EQ(emitted_[0].phase, Phase::Checking);
  EXPECT_EQ(emitted_[0].text, "Verificando atualizações…");
  EXPECT_EQ(emitted_[1].phase, Phase::Downloading);
  EXPECT_EQ(emitted_[1].text, "Baixando atualização");
  EXPECT_EQ(emitted_[1].done, 5u);
  EXPECT_EQ(emitted_[1].total, 10u);
  EXPECT_EQ(emitted_[2].text, "Aplicando atualização");
  EXPECT_EQ(emitted_[2].done, 1u);
  EXPECT_EQ(emitted_[3].text, "Verificando arquivos");
  EXPECT_EQ(emitted_[3].total, 4u);
}

TEST_F(ProgressMapperTest, AtMostOneStatePerHundredMillisecondsExceptChangesAndCompletion) {
  download(0);
  for (int i = 1; i <= 50; ++i) {
    clock_.advance(10ms);
    download(i * 1000);
  }
  // 500 ms of reports every 10 ms: the first report and one per 100 ms.
  EXPECT_EQ(emitted_.size(), 6u);
  download(10'000'000);  // completes the total: shown at once
  EXPECT_EQ(emitted_.size(), 7u);
  apply(0, 5);  // a new phase: shown at once
  apply(1, 5);  // same phase, no time passed: held back
  EXPECT_EQ(emitted_.size(), 8u);
  EXPECT_EQ(emitted_.back().phase, Phase::Applying);
  EXPECT_EQ(mapper_.work_started(), true);
}

TEST_F(ProgressMapperTest, SpeedIsSmoothedWithOneSecondTimeConstantAndGivesTimeLeft) {
  download(0);
  EXPECT_EQ(emitted_.back().speed_bps, 0u);
  EXPECT_FALSE(emitted_.back().eta_s);
  clock_.advance(100ms);
  download(50'000);  // under 200 ms since the first sample: no speed yet
  EXPECT_EQ(emitted_.back().speed_bps, 0u);
  clock_.advance(100ms);
  download(200'000);  // 200 ms: first rate, taken as is
  EXPECT_EQ(emitted_.back().speed_bps, 1'000'000u);
  EXPECT_EQ(emitted_.back().eta_s, 10u);  // ceil(9'800'000 / 1'000'000)
  clock_.advance(500ms);
  download(200'000 + 1'500'000);  // 3 MB/s over 0.5 s
  double expected = 1e6 + (1 - std::exp(-0.5)) * (3e6 - 1e6);
  EXPECT_EQ(emitted_.back().speed_bps, static_cast<std::uint64_t>(std::llround(expected)));
  std::uint64_t left = 10'000'000 - 1'700'000;
  EXPECT_EQ(emitted_.back().eta_s, (left + emitted_.back().speed_bps - 1) / emitted_.back().speed_bps);
}

TEST_F(ProgressMapperTest, PhaseChangeForgetsTheSpeedAndOnlyDownloadsCarryOne) {
  download(0);
  clock_.advance(300ms);
  download(300'000);
  EXPECT_GT(emitted_.back().speed_bps, 0u);
  apply(0, 2);
  EXPECT_EQ(emitted_.back().speed_bps, 0u);
  EXPECT_FALSE(emitted_.back().eta_s);
  clock_.advance(300ms);
  download(400'000);  // back to downloading: a fresh first sample, no speed
  EXPECT_EQ(emitted_.back().phase, Phase::Downloading);
  EXPECT_EQ(emitted_.back().speed_bps, 0u);
  clock_.advance(300ms);
  download(400'000);  // nothing arrived: a known speed of zero has no time left
  EXPECT_EQ(emitted_.back().speed_bps, 0u);
  EXPECT_FALSE(emitted_.back().eta_s);
}

TEST_F(ProgressMapperTest, CheckingAndVerifyingDoNotCountAsWork) {
  mapper_(Progress{Progress::Checking{}});
  mapper_(Progress{Progress::Verifying{1, 2}});
  EXPECT_FALSE(mapper_.work_started());
  download(1, 2);
  EXPECT_TRUE(mapper_.work_started());
}

}  // namespace
}  // namespace kel::update
