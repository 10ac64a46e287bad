/*
 * Runs the start-up steps and joins their releases into a single one. Places checks the whole list
 * and works out where each release belongs before anything is built; BuildInjector then calls the
 * steps in turn and inserts each release into a list sorted by place. Chain walks that list from
 * the back, both for the final release and to undo a start-up that failed part way.
 */
#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/app/injector.h"
#include "service/util/formatx/sprintf.h"

namespace tabfill::app {

namespace {

// A release with the index of the step it is placed after.
struct Placed {
  size_t after;
  Release release;
};

// Runs the releases newest first, each once.
Release Chain(std::vector<Placed> releases) {
  // Shared by the copies of the returned function, so calling two copies still runs the releases
  // once; a once_flag itself cannot be copied.
  auto done = std::make_shared<std::once_flag>();
  return [releases = std::move(releases), done] {
    std::call_once(*done, [&] {
      for (auto it = releases.rbegin(); it != releases.rend(); ++it)
        if (it->release) it->release();
    });
  };
}

// Where each step's release is placed: its own index, or that of the step it runs before.
service::errors::Result<std::vector<size_t>> Places(const std::vector<InjectorStep>& steps) {
  if (steps.empty()) return service::errors::Fail("start-up steps are not set");
  std::vector<size_t> out;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (!step.build) return service::errors::Fail("start-up steps are not set");
    if (step.release_before.empty()) {
      out.push_back(i);
      continue;
    }
    // Only the steps before this one are searched, so naming itself, a later step or an unknown
    // one is an error.
    auto it = std::find_if(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(i),
                           [&](const InjectorStep& s) { return s.name == step.release_before; });
    if (it == steps.begin() + static_cast<std::ptrdiff_t>(i)) {
      return service::errors::Fail(
          service::formatx::Sprintf("start-up step %q: no earlier step %q", step.name, step.release_before));
    }
    out.push_back(static_cast<size_t>(it - steps.begin()));
  }
  return out;
}

}  // namespace

bool InjectorSteps::Replace(std::string_view name, StepFunction build) {
  for (auto& step : steps) {
    if (step.name != name) continue;
    step.build = std::move(build);
    return true;
  }
  return false;
}

service::errors::Result<BuildResult> BuildInjector(const InjectorSteps& steps, const config::Config& c) {
  auto places = Places(steps.steps);
  if (!places) return service::errors::Fail(places.error());
  std::vector<Placed> releases;
  Clients clients;
  for (size_t i = 0; i < steps.steps.size(); ++i) {
    auto release = steps.steps[i].build(c, clients);
    if (!release) {
      // Runs while `clients` still holds the objects built so far, so a release that has only a
      // weak pointer finds its object alive.
      Chain(std::move(releases))();
      return service::errors::Fail(release.error());
    }
    if (!*release) continue;
    // After the releases placed at or before its place: those run later.
    const size_t after = (*places)[i];
    // Keeps the list sorted by place, with equal places in build order: a release for place 1
    // turns places 0, 1, 2, 3 into 0, 1, 1, 2, 3, the new one being the second 1.
    auto at = std::find_if(releases.begin(), releases.end(), [after](const Placed& p) { return p.after > after; });
    releases.insert(at, Placed{after, std::move(*release)});
  }
  BuildResult out;
  out.injector.TabfillBll = clients.TabfillBll;
  out.injector.Jobs = clients.Jobs;
  out.injector.RedisDB = clients.RedisDB;
  out.release = Chain(std::move(releases));
  return out;
}

}  // namespace tabfill::app
