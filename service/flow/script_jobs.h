#pragma once
// Promise reactions of one run. The engine queues them here as promises settle; the run drains them
// after the handler returns, inside its time and memory limits, and whatever is left when the run
// ends goes with it.
#include <atomic>
#include <deque>

#include <js/Promise.h>
#include <js/RootingAPI.h>
#include <js/UniquePtr.h>

namespace service::flow::scripting {

class JobQueue final : public JS::JobQueue {
 public:
  // Installs itself as cx's queue and roots what it holds (Attached says whether that worked); Detach
  // before the context is destroyed, and destroy the queue after it.
  JobQueue(JSContext* cx, const std::atomic<int>* stop);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  ~JobQueue() override;

  // Runs the queued jobs in order, and the jobs they queue, until none is left. False when one failed
  // (its exception is pending, or the failure could not be caught) or a stop was asked for.
  bool Drain(JSContext* cx);
  // Drops the queued jobs unrun.
  void Clear() { jobs_.clear(); }
  void Detach(JSContext* cx);
  bool Attached() const { return attached_; }

  JSObject* getIncumbentGlobal(JSContext* cx) override;
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job,
                         JS::HandleObject allocation_site, JS::HandleObject incumbent_global) override;
  void runJobs(JSContext* cx) override;
  bool empty() const override { return jobs_.empty(); }

 private:
  // Only a debugger sets the queue aside, and none is ever attached here.
  ::js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override;
  static void Trace(JSTracer* trc, void* self);

  const std::atomic<int>* stop_;
  std::deque<JS::Heap<JSObject*>> jobs_;
  bool attached_ = false;
};

}  // namespace service::flow::scripting
