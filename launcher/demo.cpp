// Stand-in for the demo player until it lands: the page with the options panel
// and nothing else. Closing always exits at once; no update job ever runs.

#include "launcher/services.hpp"

namespace kel {

namespace {

class Demo final : public Services {
 public:
  explicit Demo(ServiceSetup setup) : setup_(std::move(setup)) {}

  void on_command(const Command& command, Host& host) override {
    offer_to_options(options::handle_demo, command, setup_.profile_dir, [] { return false; }, host);
  }
  void request_close(Host& host) override { host.exit_with(0); }
  void on_job_finished(Phase, Host&) override {}
  void on_close_check(Host&) override {}
  void after_loop() override {}

 private:
  ServiceSetup setup_;
};

}  // namespace

std::unique_ptr<Services> start_demo(ServiceSetup setup) { return std::make_unique<Demo>(std::move(setup)); }

}  // namespace kel
