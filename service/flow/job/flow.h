#pragma once
// The job envelope shared by the platform's flow workers: decodes a job's headers and variables,
// resolves the task settings, calls the business handler and completes or fails the job.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/journal/journal.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/json/json.h"

namespace service::api {
class Client;
}

namespace service::flow {

// The business callback: project id and resolved settings in; a document (none or empty: no result)
// or an error out. The error's text becomes the job's failure message.
using Handler =
    std::function<errors::Result<std::optional<Document>>(const std::string& project_id, const Document& settings)>;

// Makes the handler of one job, bound to that job's context (and its view of the job journal).
using HandlerFactory = std::function<Handler(const Context& job_ctx)>;
using JournaledHandlerFactory = std::function<Handler(const Context& job_ctx, journal::JobJournal& journal)>;

// How long a journal entry is kept after a complete that came late or was answered NOT_FOUND: another
// worker may have taken the job meanwhile, and it is still to read the entry within its own lock.
inline constexpr std::chrono::minutes kJournalKeepAfterLateComplete{15};

// Time a job may take, from the start of its handling.
inline constexpr std::chrono::seconds kJobTimeout{60};

// Most of the lock a job may use: a tenth of what is left of it, up to this, is kept back for the
// complete or fail command.
inline constexpr std::chrono::seconds kLockReserve{1};

// When a job's context ends: 60 seconds after its handling begins, or shortly before the end of its
// lock (see kLockReserve) when that comes first: past the lock the engine may hand the job to another
// worker, and work done then would be done twice.
Context::SteadyClock::time_point JobDeadline(const zeebe::Job& job);

// Calls flowHandler and fails the job when it returns an error; logs the outcome. The complete and
// fail commands are sent under a context of their own (zeebe::kCommandTimeout), not the job's.
void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
          const std::shared_ptr<api::Client>& api_client, const Handler& handler);
void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
          const std::shared_ptr<api::Client>& api_client, const Handler& handler, journal::JobJournal& journal);

// Carries one job from its headers to the complete command. Any error means the job must be failed.
// With a journal: the job's entry is claimed once the project is known; a job whose earlier attempt
// left its result there is completed from it, and neither resolution nor the handler runs; otherwise
// the handler's result is noted before the complete is sent, and the entry goes (off the job's path)
// once the complete is accepted within the lock.
errors::Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
                           const std::shared_ptr<api::Client>& api_client, const Handler& handler);
errors::Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
                           const std::shared_ptr<api::Client>& api_client, const Handler& handler,
                           journal::JobJournal& journal);

// One job on a handler thread: the job context (JobDeadline), the two diagnostic lines on standard error,
// the job's handler from the factory, Flow, and the context cancelled at the end.
void RunJob(zeebe::JobClient& client, const zeebe::Job& job, const std::shared_ptr<api::Client>& api_client,
            const HandlerFactory& make_handler);
// The same with the job journal (settings.journal null: off).
void RunJob(zeebe::JobClient& client, const zeebe::Job& job, const std::shared_ptr<api::Client>& api_client,
            const journal::Settings& journal, const JournaledHandlerFactory& make_handler);

// Who the job is, for its journal entry (the project is added once it is read from the variables).
journal::JobIdentity IdentityOf(const zeebe::Job& job);

}  // namespace service::flow
