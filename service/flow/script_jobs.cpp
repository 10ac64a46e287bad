/*
 * Holds promise jobs in a first-in, first-out queue that the engine fills and Drain empties. The
 * queued objects are reachable for the garbage collector only through the Trace callback, so the
 * queue accepts jobs only while that tracer is registered.
 */
#include "service/flow/script_jobs.h"

#include <js/CallAndConstruct.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/TracingAPI.h>
#include <jsapi.h>

namespace service::flow::scripting {

JobQueue::JobQueue(JSContext* cx, const std::atomic<int>* stop) : stop_(stop) {
  // The tracer comes first: without it, queued jobs could be collected, so on failure the queue is
  // not installed.
  attached_ = JS_AddExtraGCRootsTracer(cx, &JobQueue::Trace, this);
  if (attached_) JS::SetJobQueue(cx, this);
}

JobQueue::~JobQueue() = default;

void JobQueue::Detach(JSContext* cx) {
  // Emptied before the tracer goes, so no untraced pointer is left behind. A second Detach does
  // nothing more.
  jobs_.clear();
  if (attached_) JS_RemoveExtraGCRootsTracer(cx, &JobQueue::Trace, this);
  attached_ = false;
}

void JobQueue::Trace(JSTracer* trc, void* self) {
  auto* queue = static_cast<JobQueue*>(self);
  for (auto& job : queue->jobs_) JS::TraceEdge(trc, &job, "promise job");
}

JSObject* JobQueue::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool JobQueue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                 JS::HandleObject) {
  if (!attached_) {
    JS_ReportErrorASCII(cx, "promises are not available");
    return false;
  }
  jobs_.emplace_back(job.get());
  return true;
}

bool JobQueue::Drain(JSContext* cx) {
  JS::RootedObject job(cx);
  JS::RootedValue ignored(cx);
  while (!jobs_.empty()) {
    // Checked before each job, so a chain of short jobs that keeps queueing more still ends on a
    // stop. The remaining jobs stay queued.
    if (stop_->load() != 0) return false;
    // Moved into a rooted variable before the pop, since Trace no longer sees the job afterwards
    // and the call can trigger a collection.
    job = jobs_.front();
    jobs_.pop_front();
    // A job settles the promise its reaction made; what a callback throws rejects that promise, so
    // a failure here is the engine's own (a stop, memory).
    if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) return false;
  }
  return true;
}

// The engine's interface returns nothing here, so a failure is dropped.
void JobQueue::runJobs(JSContext* cx) {
  if (!Drain(cx)) JS_ClearPendingException(cx);
}

::js::UniquePtr<JS::JobQueue::SavedJobQueue> JobQueue::saveJobQueue(JSContext* cx) {
  JS_ReportErrorASCII(cx, "the promise job queue cannot be set aside");
  return nullptr;
}

}  // namespace service::flow::scripting
