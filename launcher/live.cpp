// The live services of a normal run.

#include "launcher/services.hpp"

namespace kel {

namespace {

class Live final : public Services {
 public:
  explicit Live(ServiceSetup setup) : setup_(std::move(setup)) {}

  void on_command(const Command& command, Host& host) override {
    if (offer_to_options(options::handle, command, setup_.profile_dir, [] { return false; }, host)) return;
  }
  void request_close(Host& host) override { host.exit_with(0); }
  void on_job_finished(Phase phase, Host& host) override {
    if (host.exiting() || !setup_.cli.exit_when_ready) return;
    int code = phase == Phase::Ready ? 0 : 1;
    setup_.log->line("--exit-when-ready: fase " + std::string(as_str(phase)) + ", saindo com " +
                     std::to_string(code));
    host.exit_with(code);
  }
  void on_close_check(Host&) override {}
  void after_loop() override {}

 private:
  ServiceSetup setup_;
};

}  // namespace

std::unique_ptr<Services> start_live(ServiceSetup setup) { return std::make_unique<Live>(std::move(setup)); }

}  // namespace kel
