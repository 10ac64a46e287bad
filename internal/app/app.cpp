/*
 * Starts the service, waits for a signal and shuts down. Run calls Init, which applies the
 * options, loads the configuration, sets up logging, starts the operations step if there is one
 * and builds the injector. Init hands back a single Release that undoes this, and Run calls it
 * once a signal other than hang-up arrives.
 */
#include "internal/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/app/signals.h"
#include "service/logger/logger.h"
#include "service/util/formatx/sprintf.h"

namespace tabfill::app {

namespace logger = service::logger;

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

Option SetSteps(InjectorSteps steps) {
  return [steps = std::move(steps)](options& o) { o.Steps = steps; };
}

service::errors::Result<Release> Init(const service::Context& ctx, const std::vector<Option>& opts) {
  options o;
  // Options apply in list order, so a later one overwrites an earlier one for the same field.
  for (const auto& opt : opts) opt(o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();
  // The entry reads the loaded record once; everything after it is handed the record.
  const config::Config& c = config::C;

  logger::WithContext(ctx).Infof(
      "{}", service::formatx::Sprintf("服务启动，运行模式：%s，版本号：%s，进程号：%d", c.RunMode, o.Version,
                                      static_cast<int64_t>(::getpid())));

  auto logger_release = InitLogger(c);
  if (!logger_release) return service::errors::Fail(logger_release.error());
  for (const auto& put_back : config::PutBack()) logger::Errorf("{}", put_back);

  const InjectorSteps steps = o.Steps ? std::move(*o.Steps) : DefaultSteps();
  // Stays empty without a start_operations step, which is why each of its callbacks is tested
  // before use.
  Operations ops;
  if (const auto& start = steps.start_operations) {
    auto started = start(c);
    if (!started) return service::errors::Fail(started.error());
    ops = *started;
  }

  auto built = BuildInjector(steps, c);
  if (!built) {
    // The operations are already running and the caller gets no Release on failure, so they are
    // released here.
    if (ops.release) ops.release();
    return service::errors::Fail(built.error());
  }

  if (const auto& open = steps.JobHandler) open(built->injector);
  if (ops.ready) ops.ready(built->injector);

  Release clients = built->release;
  Release log = *logger_release;
  // The object graph lives until the release chain has run (the worker belongs to it).
  auto graph = std::make_shared<Injector>(built->injector);
  // Captures by value, because Init's locals are gone when this runs. The order matters: stopping
  // is announced first, the logger outlives the clients, and the operations are released last.
  return Release([clients, log, graph, ops] {
    if (ops.stopping) ops.stopping();
    if (clients) clients();
    if (log) log();
    if (ops.release) ops.release();
  });
}

service::errors::Status Run(const service::Context& ctx, const std::vector<Option>& opts) {
  // Built before Init, so the subscription exists before any client or worker starts.
  SignalQueue queue({SIGHUP, SIGINT, SIGTERM, SIGQUIT});

  auto release = Init(ctx, opts);
  if (!release) return service::errors::Fail(release.error());

  while (true) {
    int s = queue.Wait();
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(s));
    if (s != SIGHUP) break;
  }

  (*release)();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  logger::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends the process without static destructors or stdio flushing, hence the explicit flushes
  // above. After a successful Init, control never returns to the caller.
  std::_Exit(0);
}

}  // namespace tabfill::app
