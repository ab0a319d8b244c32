// Prints, as one JSON object, what the launcher's demo mode sends: the opening
// events, the update and verify sequences with their delays, and the answers
// to "play", "open_post" (each sample slug and an unknown one) and
// "open_note" (each sample release and an unknown one). The page tests compare
// it with what the browser simulator sends.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "launcher/demo.hpp"

namespace {

using kel::OrderedJson;

OrderedJson steps_json(const kel::demo::Steps& steps) {
  OrderedJson out = OrderedJson::array();
  for (const kel::demo::Step& step : steps) out.push_back({step.delay.count(), step.event.to_json()});
  return out;
}

// Every event sent, from the main thread and from the demo's player thread.
struct Sent {
  std::mutex mutex;
  std::vector<kel::Event> events;

  // The events that answer commands (the player thread sends only "state"
  // and "version"), from index `first` on.
  OrderedJson answers_since(std::size_t first) {
    std::lock_guard lock(mutex);
    OrderedJson out = OrderedJson::array();
    for (std::size_t i = first; i < events.size(); ++i) {
      if (events[i].get<kel::PostEv>() || events[i].get<kel::ToastEv>()) out.push_back(events[i].to_json());
    }
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

}  // namespace

int main() {
  auto sent = std::make_shared<Sent>();
  kel::EventSink sink = [sent](kel::Event event) {
    std::lock_guard lock(sent->mutex);
    sent->events.push_back(std::move(event));
  };
  auto demo = kel::demo::Demo::start(sink, std::filesystem::temp_directory_path());

  OrderedJson out = OrderedJson::object();
  {
    std::lock_guard lock(sent->mutex);
    out["opening"] = OrderedJson::array();
    for (std::size_t i = 0; i < 3; ++i) out["opening"].push_back(sent->events.at(i).to_json());
  }
  out["update"] = steps_json(kel::demo::update_steps());
  out["verify"] = steps_json(kel::demo::verify_steps());

  auto answer = [&](kel::Command command) {
    std::size_t first = sent->size();
    demo->command(command);
    return sent->answers_since(first);
  };
  out["play"] = answer(kel::cmd::Play{});
  out["posts"] = OrderedJson::object();
  std::vector<std::string> slugs;
  for (const kel::FeedItem& item : kel::demo::feed_items()) slugs.push_back(item.slug.value_or(""));
  slugs.push_back("sem-noticia");
  for (const std::string& slug : slugs) out["posts"][slug] = answer(kel::cmd::OpenPost{slug});
  out["notes"] = OrderedJson::object();
  for (std::uint32_t cliver : {42u, 41u, 40u, 7u}) {
    out["notes"][std::to_string(cliver)] = answer(kel::cmd::OpenNote{cliver});
  }
  std::puts(out.dump().c_str());
  std::fflush(stdout);
  // The update sequence is still playing on its thread; leave without it.
  std::_Exit(0);
}
