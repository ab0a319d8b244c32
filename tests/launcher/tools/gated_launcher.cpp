// KelLauncher with one seam for end-to-end tests of what happens while files
// are being replaced: with KEL_TEST_APPLY_GATE naming a file, every replacement
// of an update first waits until that file exists, and says so by creating the
// same name + ".waiting". The product itself never reads that variable.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "launcher/services.hpp"
#include "patchcore/fsutil.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ApplyGate final : public kel::update::ExeSwapHooks {
 public:
  ApplyGate(fs::path gate, std::shared_ptr<kel::update::ExeSwapHooks> inner)
      : gate_(std::move(gate)), inner_(std::move(inner)) {}

  patchcore::Result<void> before_replace(std::string_view rel) override {
    std::error_code ec;
    if (!fs::exists(gate_, ec)) {
      (void)patchcore::write_atomic(fs::path(gate_.string() + ".waiting"), "");
      while (!fs::exists(gate_, ec)) std::this_thread::sleep_for(20ms);
    }
    return inner_ ? inner_->before_replace(rel) : patchcore::Result<void>{};
  }
  std::optional<fs::path> moved() const override { return inner_ ? inner_->moved() : std::nullopt; }
  std::optional<fs::path> pending_relaunch() const override {
    return inner_ ? inner_->pending_relaunch() : std::nullopt;
  }
  std::expected<std::optional<fs::path>, patchcore::IoError> restore_after_failure() override {
    return inner_ ? inner_->restore_after_failure() : std::optional<fs::path>();
  }
  void save_verify_note(std::string_view text) override {
    if (inner_) inner_->save_verify_note(text);
  }
  void set_exiting() override {
    if (inner_) inner_->set_exiting();
  }

 private:
  fs::path gate_;
  std::shared_ptr<kel::update::ExeSwapHooks> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* gate = std::getenv("KEL_TEST_APPLY_GATE");
  if (!gate || !*gate) return kel::launcher_main(argc, argv, kel::make_services);
  kel::LiveSeams seams{.wrap_swap = [gate = fs::path(gate)](std::shared_ptr<kel::update::ExeSwapHooks> inner) {
    return std::make_shared<ApplyGate>(gate, std::move(inner));
  }};
  return kel::launcher_main(argc, argv, [seams](kel::ServiceSetup setup) {
    return setup.cli.demo ? kel::start_demo(std::move(setup)) : kel::start_live(std::move(setup), seams);
  });
}
