#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/tabfill/cli.h"
#include "cmd/tabfill/version.h"
#include "internal/app/app.h"
#include "service/init/zeebe/runtime.h"
#include "service/logger/logger.h"

int main(int argc, char** argv) {
  namespace logger = service::logger;
  logger::SetVersion(tabfill::kVersion);
  service::Context ctx = logger::NewTagContext(service::Context::Background(), "__main__");
  // Once, before any client is built: lock-order checking would cost CPU on every lock of the job path.
  service::zeebe::TuneRuntime();
  tabfill::app::SetInjectorSteps(tabfill::app::DefaultSteps());

  tabfill::cli::App app;
  app.name = "tabfill";
  app.usage = "新增工作表记录服务";
  app.version = tabfill::kVersion;
  app.action = [&ctx](const std::string& conf) {
    return tabfill::app::Run(ctx, {tabfill::app::SetConfigFile(conf), tabfill::app::SetVersion(tabfill::kVersion)});
  };

  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = tabfill::cli::Run(app, args, stdout); !st) logger::WithContext(ctx).Errorf("{}", st.error().Message());

  // Client libraries may still hold threads: end without running static destructors.
  logger::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
