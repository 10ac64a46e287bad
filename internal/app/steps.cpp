#include "internal/app/injector.h"

namespace tabfill::app {

InjectorSteps DefaultSteps() {
  InjectorSteps s;
  s.InitMongoDB = InitMongoDB;
  s.InitRedisDB = InitRedisDB;
  s.InitZBCClient = InitZBCClient;
  s.InitMQ = InitMQ;
  s.InitAPIClient = InitAPIClient;
  s.MakeTabfill = MakeTabfill;
  s.JobHandler = OpenJobWorker;
  s.StartOperations = StartOperations;
  return s;
}

}  // namespace tabfill::app
