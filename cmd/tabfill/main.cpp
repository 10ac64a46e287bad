#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/tabfill/cli.h"
#include "cmd/tabfill/version.h"
#include "internal/app/app.h"
#include "internal/app/check/check.h"
#include "service/init/zeebe/runtime.h"
#include "service/logger/logger.h"

int main(int argc, char** argv) {
  namespace logger = service::logger;
  logger::SetVersion(tabfill::kVersion);
  service::Context ctx = logger::NewTagContext(service::Context::Background(), "__main__");
  // Once, before any client is built: lock-order checking would cost CPU on every lock of the job path.
  service::zeebe::TuneRuntime();

  tabfill::cli::App app;
  app.name = "tabfill";
  app.usage = "新增工作表记录服务";
  app.version = tabfill::kVersion;
  app.action = [&ctx](const std::string& conf) {
    return tabfill::app::Run(ctx, {tabfill::app::SetConfigFile(conf), tabfill::app::SetVersion(tabfill::kVersion)});
  };

  int status = 0;
  app.check = [&status](const std::string& conf) {
    status = tabfill::app::check::Run(conf, stdout);
    return service::errors::Ok();
  };

  std::vector<std::string> args(argv + 1, argv + argc);
  bool checking = false;
  if (auto st = tabfill::cli::Run(app, args, stdout, &checking); !st) {
    logger::WithContext(ctx).Errorf("{}", st.error().Message());
    if (checking) status = 1;  // a check that could not run has not passed
  }

  // Client libraries may still hold threads: end without running static destructors.
  logger::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
